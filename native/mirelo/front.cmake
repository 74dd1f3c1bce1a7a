# The front: entry, listener, request reader, router, writer, health routes.
target_sources(mirelo_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/auth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chat_route.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunked_body.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wait_set.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deadline_watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diagnostics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/error_mapping.cpp
  ${CMAKE_CURRENT_LIST_DIR}/failure.cpp
  ${CMAKE_CURRENT_LIST_DIR}/health.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_failure.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/number_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/response_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/router.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unicode.cpp)

add_executable(Mirelo ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(Mirelo PRIVATE mirelo_core)
ovra_warnings(Mirelo)

if(OVRA_BUILD_TESTS)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/front/tests.cmake)
endif()
