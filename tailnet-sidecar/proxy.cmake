# HTTP server, reverse proxy, proxy and redirect handlers.
target_sources(sidecar_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/connection_peer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/backend_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/body_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/event_loops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/exchange.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/framing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/h2_mapping.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/h2_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/h2_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/h2_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/header_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/quote.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/reverse_proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/server_group.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/tls_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/tunnel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/watchdog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/wire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy.cpp)
# HTTP/2 framing, HPACK and flow control (sans I/O, driven by http/h2_session.cpp).
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
target_link_libraries(sidecar_core PUBLIC PkgConfig::NGHTTP2)


if(OVRA_BUILD_TESTS)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tests/proxy ${CMAKE_CURRENT_BINARY_DIR}/tests/proxy)
endif()
