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


if(OVRA_BUILD_TESTS)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tests/proxy ${CMAKE_CURRENT_BINARY_DIR}/tests/proxy)
endif()
