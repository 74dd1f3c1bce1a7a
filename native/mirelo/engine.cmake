# The chat engine: request model, session builder, runner, responses, the chat route.
target_sources(mirelo_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/chat_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chat_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/completion_response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ids.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_delta.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/streaming_responder.cpp)

if(OVRA_BUILD_TESTS)
  add_executable(mirelo_engine_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine/chat_request_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine/chat_runner_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine/completion_response_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine/session_builder_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine/stream_delta_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine/stream_events_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine/streaming_responder_test.cpp)
  target_link_libraries(mirelo_engine_tests PRIVATE mirelo_testing GTest::gtest_main)
  ovra_warnings(mirelo_engine_tests)
  gtest_discover_tests(mirelo_engine_tests TEST_PREFIX "mirelo.engine." DISCOVERY_TIMEOUT 60)

  # Against the real binary.
  add_executable(mirelo_engine_e2e ${CMAKE_CURRENT_LIST_DIR}/tests/engine/chat_end_to_end_test.cpp)
  target_link_libraries(mirelo_engine_e2e PRIVATE mirelo_testing GTest::gtest_main)
  ovra_warnings(mirelo_engine_e2e)
  gtest_discover_tests(mirelo_engine_e2e TEST_PREFIX "mirelo.engine.e2e." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120)
endif()

# The openai client package against the real binary (installed by
# scripts/install-deps.sh with npm ci from the pinned lock file).
if(OVRA_BUILD_TESTS)
  find_program(NODE_PROGRAM node REQUIRED)
  add_test(NAME mirelo.engine.client.openai
    COMMAND ${NODE_PROGRAM} ${CMAKE_CURRENT_LIST_DIR}/tests/client/chat_client_test.mjs $<TARGET_FILE:Mirelo>
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/tests/client)
  set_tests_properties(mirelo.engine.client.openai PROPERTIES TIMEOUT 120)
endif()
