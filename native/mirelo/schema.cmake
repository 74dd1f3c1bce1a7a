# JSON Schema conversion and tool-call interception.
target_sources(mirelo_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/JSONSchemaConverter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ToolCalls.cpp)

if(OVRA_BUILD_TESTS)
  add_executable(mirelo_schema_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/schema/JSONSchemaConverterTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/schema/ToolCallsTest.cpp)
  target_link_libraries(mirelo_schema_tests PRIVATE mirelo_core GTest::gtest_main)
  ovra_warnings(mirelo_schema_tests)
  gtest_discover_tests(mirelo_schema_tests TEST_PREFIX "mirelo.schema." DISCOVERY_TIMEOUT 60)
endif()
