# Guided generation's mask and token check at a real vocabulary; the
# end-to-end figures of the GGUF backend come from mirelo_gguf.sh.
add_executable(mirelo_guided_bench ${CMAKE_CURRENT_LIST_DIR}/mirelo_guided_bench.cpp)
target_include_directories(mirelo_guided_bench PRIVATE ${CMAKE_SOURCE_DIR}/native/model/gguf/src)
target_link_libraries(mirelo_guided_bench PRIVATE model_gguf engine engine_tokenizer benchmark::benchmark)
ovra_warnings(mirelo_guided_bench)
