find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)
find_package(nlohmann_json 3.11 REQUIRED)
if(OVRA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(OVRA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Asio, Beast and URL compiled once instead of in every translation unit,
# in four units so that they build side by side:
# on 2-core machines this is most of the saving.
add_library(boost_sources STATIC
  ${CMAKE_SOURCE_DIR}/cmake/boost_asio.cpp
  ${CMAKE_SOURCE_DIR}/cmake/boost_asio_ssl.cpp
  ${CMAKE_SOURCE_DIR}/cmake/boost_beast.cpp
  ${CMAKE_SOURCE_DIR}/cmake/boost_url.cpp)
target_compile_definitions(boost_sources PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_URL_NO_LIB
  BOOST_ASIO_NO_DEPRECATED
  # Coroutine frames and handlers come from a per-thread cache of this many
  # blocks each; a request's chain of nested frames outgrows Asio's default
  # of two and every further frame went to malloc. With sixteen keep-alive
  # connections on a loop, a cache of 16 still sent about five frames per
  # proxied request to malloc; 64 holds them (a few hundred KiB per thread at
  # most). Every unit that includes Asio must agree on it (it sizes a
  # per-thread table): hence PUBLIC here.
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=64)
target_include_directories(boost_sources SYSTEM PUBLIC ${Boost_INCLUDE_DIRS})
target_link_libraries(boost_sources PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
