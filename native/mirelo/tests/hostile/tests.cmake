# The real Mirelo binary under hostile clients: connections dropped at every
# stage, slow readers, a thousand at once, bodies at and over the bounds,
# stalls, heads without the token, standard error closed or unread.
add_executable(mirelo_hostile_tests
  ${CMAKE_CURRENT_LIST_DIR}/bounds_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/closing_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/concurrency_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dead_peer_send_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deadlines_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drop_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/early_auth_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standard_error_test.cpp)
target_link_libraries(mirelo_hostile_tests PRIVATE mirelo_testing GTest::gtest_main)
ovra_warnings(mirelo_hostile_tests)
gtest_discover_tests(mirelo_hostile_tests TEST_PREFIX "mirelo.hostile." DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120)
