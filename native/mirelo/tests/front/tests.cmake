# Unit tests of the front, and end-to-end tests of the real Mirelo binary.
add_executable(mirelo_front_tests
  ${CMAKE_CURRENT_LIST_DIR}/auth_router_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diagnostics_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/error_mapping_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/health_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_failure_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read_request_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_reader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/response_writer_test.cpp)
target_link_libraries(mirelo_front_tests PRIVATE mirelo_testing GTest::gtest_main)
ovra_warnings(mirelo_front_tests)
# The context-size message is checked in the English grouping.
gtest_discover_tests(mirelo_front_tests TEST_PREFIX "mirelo.front." DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "LC_ALL=C" TIMEOUT 60)

add_executable(mirelo_front_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/end_to_end_test.cpp)
target_link_libraries(mirelo_front_e2e_tests PRIVATE mirelo_testing GTest::gtest_main)
ovra_warnings(mirelo_front_e2e_tests)
gtest_discover_tests(mirelo_front_e2e_tests TEST_PREFIX "mirelo.front.e2e." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
