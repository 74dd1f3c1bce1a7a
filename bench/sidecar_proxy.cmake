# The sidecar's HTTPS front and proxy as a program of its own, for
# sidecar_proxy.sh beside this file: the same server, proxy handler and
# backend pool as the sidecar, with who-is answered in-process. Also behind
# sidecar_h2.sh (HTTP/2: the node layer's TLS context offers h2 by ALPN).
add_executable(ovra-bench-proxy ${CMAKE_CURRENT_LIST_DIR}/sidecar_proxy_front.cpp)
target_link_libraries(ovra-bench-proxy PRIVATE sidecar_core)
target_include_directories(ovra-bench-proxy PRIVATE ${PROJECT_SOURCE_DIR}/tailnet-node/src)
ovra_warnings(ovra-bench-proxy)
