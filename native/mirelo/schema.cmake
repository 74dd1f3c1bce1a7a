# JSON Schema conversion and tool-call interception.
target_sources(mirelo_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/json_schema_converter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tool_calls.cpp)

if(OVRA_BUILD_TESTS)
  add_executable(mirelo_schema_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/schema/json_schema_converter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/schema/tool_calls_test.cpp)
  target_link_libraries(mirelo_schema_tests PRIVATE mirelo_testing GTest::gtest_main)
  ovra_warnings(mirelo_schema_tests)
  gtest_discover_tests(mirelo_schema_tests TEST_PREFIX "mirelo.schema." DISCOVERY_TIMEOUT 60)
endif()
