# What Mirelo's tests share: the real binary started as a user would, a
# loopback connection, hostile clients and the server they run against, and
# request fragments and id shapes.
add_library(mirelo_testing STATIC
  ${CMAKE_CURRENT_LIST_DIR}/hostile_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hostile_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mirelo_process.cpp)
target_include_directories(mirelo_testing PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(mirelo_testing PRIVATE MIRELO_BINARY="$<TARGET_FILE:Mirelo>")
target_link_libraries(mirelo_testing PUBLIC mirelo_core model_testing common_testing)
add_dependencies(mirelo_testing Mirelo)
ovra_warnings(mirelo_testing)
