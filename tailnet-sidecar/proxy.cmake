# HTTP server, reverse proxy, proxy and redirect handlers.
target_sources(sidecar_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/http/Address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/BackendPool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/BodyReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/Exchange.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/Framing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/HeaderPolicy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/Message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/ReverseProxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/Server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/Stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/Tunnel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/Wire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy.cpp)

# g++ 12 misreads the frame allocator of asio's awaitables as a mismatched pair.
set_property(SOURCE
  ${CMAKE_CURRENT_LIST_DIR}/http/Exchange.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/ReverseProxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/Server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/Tunnel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/BackendPool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/BodyReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/Stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy.cpp
  APPEND PROPERTY COMPILE_OPTIONS -Wno-mismatched-new-delete)

if(OVRA_BUILD_TESTS)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tests/proxy ${CMAKE_CURRENT_BINARY_DIR}/tests/proxy)
endif()
