# The engine's file reader.
set(dir ${CMAKE_CURRENT_LIST_DIR})
ovra_fuzz_target(fuzz_engine_gguf_reader
  SOURCES ${dir}/gguf_reader.cpp
  LIBS engine
  SEEDS ${dir}/seeds/gguf_reader
  DICT ${dir}/gguf.dict)
