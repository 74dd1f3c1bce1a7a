# Mirelo's byte- and value-level cores.
set(dir ${CMAKE_CURRENT_LIST_DIR})
ovra_fuzz_target(fuzz_mirelo_request_reader
  SOURCES ${dir}/request_reader.cpp
  LIBS mirelo_core
  SEEDS ${dir}/seeds/request_reader
  DICT ${dir}/http.dict)

ovra_fuzz_target(fuzz_mirelo_json_reader
  SOURCES ${dir}/json_reader.cpp
  LIBS mirelo_core
  SEEDS ${dir}/seeds/json_reader
  DICT ${dir}/json.dict)

ovra_fuzz_target(fuzz_mirelo_chat_request
  SOURCES ${dir}/chat_request.cpp
  LIBS mirelo_core
  SEEDS ${dir}/seeds/chat_request
  DICT ${dir}/chat.dict)

ovra_fuzz_target(fuzz_mirelo_schema_converter
  SOURCES ${dir}/schema_converter.cpp
  LIBS mirelo_core
  SEEDS ${dir}/seeds/schema_converter
  DICT ${dir}/schema.dict)
# The built-in model's schema content checks are internal to the model layer.
target_include_directories(fuzz_mirelo_schema_converter PRIVATE ${PROJECT_SOURCE_DIR}/native/model/src)

ovra_fuzz_target(fuzz_mirelo_stream_delta
  SOURCES ${dir}/stream_delta.cpp
  LIBS mirelo_core
  SEEDS ${dir}/seeds/stream_delta)
