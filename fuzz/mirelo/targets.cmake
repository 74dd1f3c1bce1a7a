# Mirelo's byte- and value-level cores.
set(dir ${CMAKE_CURRENT_LIST_DIR})
ovra_fuzz_target(fuzz_mirelo_request_reader
  SOURCES ${dir}/request_reader.cpp
  LIBS mirelo_core
  SEEDS ${dir}/seeds/request_reader
  DICT ${dir}/http.dict)
