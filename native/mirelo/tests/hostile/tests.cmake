# The real Mirelo binary under hostile clients: connections dropped at every
# stage, slow readers, a thousand at once, bodies at and over the bounds.
if(OVRA_BUILD_TESTS)
  add_executable(mirelo_hostile_tests
    ${CMAKE_CURRENT_LIST_DIR}/BoundsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ClosingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ConcurrencyTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DeadPeerSendTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DropTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HostileClient.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HostileServer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../front/MireloProcess.cpp)
  target_include_directories(mirelo_hostile_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../front)
  target_compile_definitions(mirelo_hostile_tests PRIVATE MIRELO_BINARY="$<TARGET_FILE:Mirelo>")
  target_link_libraries(mirelo_hostile_tests PRIVATE mirelo_core GTest::gtest_main)
  add_dependencies(mirelo_hostile_tests Mirelo)
  ovra_warnings(mirelo_hostile_tests)
  gtest_discover_tests(mirelo_hostile_tests TEST_PREFIX "mirelo.hostile." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120)
endif()
