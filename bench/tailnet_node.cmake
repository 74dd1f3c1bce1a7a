# Round trips of the node layer's LocalAPI client against the development
# node: who-is (on every proxied request) and status, from 1 and 16 callers.
add_executable(tailnet_node_bench ${CMAKE_CURRENT_LIST_DIR}/tailnet_node_bench.cpp)
target_link_libraries(tailnet_node_bench PRIVATE tailnet_node)
target_include_directories(tailnet_node_bench PRIVATE ${CMAKE_SOURCE_DIR}/tailnet-node/src)
target_compile_definitions(tailnet_node_bench PRIVATE OVRA_DEVNODE_PATH="$<TARGET_FILE:ovra-devnode>")
add_dependencies(tailnet_node_bench ovra-devnode)
ovra_warnings(tailnet_node_bench)
