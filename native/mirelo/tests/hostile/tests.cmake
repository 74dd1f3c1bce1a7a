# The real Mirelo binary under hostile clients, and the connection faults
# they showed.
if(OVRA_BUILD_TESTS)
  add_executable(mirelo_hostile_tests
    ${CMAKE_CURRENT_LIST_DIR}/DeadPeerSendTest.cpp)
  target_include_directories(mirelo_hostile_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../front)
  target_link_libraries(mirelo_hostile_tests PRIVATE mirelo_core GTest::gtest_main)
  ovra_warnings(mirelo_hostile_tests)
  gtest_discover_tests(mirelo_hostile_tests TEST_PREFIX "mirelo.hostile." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120)
endif()
