# The chat engine: request model, session builder, runner, responses, the chat route.
target_sources(mirelo_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ChatRequest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ChatRunner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CompletionResponse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Ids.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SessionBuilder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StreamDelta.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StreamEvents.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StreamingResponder.cpp)

if(OVRA_BUILD_TESTS)
  add_executable(mirelo_engine_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine/ChatRequestTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine/ChatRunnerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine/CompletionResponseTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine/SessionBuilderTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine/StreamDeltaTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine/StreamEventsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine/StreamingResponderTest.cpp)
  target_link_libraries(mirelo_engine_tests PRIVATE mirelo_core GTest::gtest_main)
  ovra_warnings(mirelo_engine_tests)
  gtest_discover_tests(mirelo_engine_tests TEST_PREFIX "mirelo.engine." DISCOVERY_TIMEOUT 60)

  # Against the real binary; the process helper is the front's.
  add_executable(mirelo_engine_e2e
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine/ChatEndToEndTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/front/MireloProcess.cpp)
  target_include_directories(mirelo_engine_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests/front)
  target_compile_definitions(mirelo_engine_e2e PRIVATE MIRELO_BINARY="$<TARGET_FILE:Mirelo>")
  target_link_libraries(mirelo_engine_e2e PRIVATE mirelo_core GTest::gtest_main)
  ovra_warnings(mirelo_engine_e2e)
  add_dependencies(mirelo_engine_e2e Mirelo)
  gtest_discover_tests(mirelo_engine_e2e TEST_PREFIX "mirelo.engine.e2e." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120)
endif()

# The openai client package against the real binary (installed by
# scripts/install-deps.sh with npm ci from the pinned lock file).
find_program(NODE_PROGRAM node)
if(OVRA_BUILD_TESTS AND NODE_PROGRAM)
  add_test(NAME mirelo.engine.client.openai
    COMMAND ${NODE_PROGRAM} ${CMAKE_CURRENT_LIST_DIR}/tests/client/chat-client.test.mjs $<TARGET_FILE:Mirelo>
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/tests/client)
  set_tests_properties(mirelo.engine.client.openai PROPERTIES TIMEOUT 120)
endif()
