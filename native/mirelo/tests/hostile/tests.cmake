# The real Mirelo binary under hostile clients: connections dropped at every
# stage, slow readers, a thousand at once, bodies at and over the bounds.
if(OVRA_BUILD_TESTS)
  add_executable(mirelo_hostile_tests
    ${CMAKE_CURRENT_LIST_DIR}/bounds_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/closing_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/concurrency_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dead_peer_send_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/drop_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hostile_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hostile_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../front/mirelo_process.cpp)
  target_include_directories(mirelo_hostile_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../front)
  target_compile_definitions(mirelo_hostile_tests PRIVATE MIRELO_BINARY="$<TARGET_FILE:Mirelo>")
  target_link_libraries(mirelo_hostile_tests PRIVATE mirelo_core GTest::gtest_main)
  add_dependencies(mirelo_hostile_tests Mirelo)
  ovra_warnings(mirelo_hostile_tests)
  gtest_discover_tests(mirelo_hostile_tests TEST_PREFIX "mirelo.hostile." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120)
endif()
