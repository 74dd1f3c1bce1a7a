# The front: entry, listener, request reader, router, writer, health routes.
target_sources(mirelo_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Auth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ChatRoute.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ErrorMapping.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Failure.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Health.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ModelFailure.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JSONReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JSONWriter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NumberFormat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RequestReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ResponseWriter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Router.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Unicode.cpp)

add_executable(Mirelo ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(Mirelo PRIVATE mirelo_core)
ovra_warnings(Mirelo)

if(OVRA_BUILD_TESTS)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/front/tests.cmake)
endif()
