# The stream delta rule: cost of one snapshot as the text already sent grows.
# The end-to-end streaming figures come from mirelo_stream.sh beside this file.
add_executable(mirelo_stream_bench ${CMAKE_CURRENT_LIST_DIR}/mirelo_stream_bench.cpp)
target_link_libraries(mirelo_stream_bench PRIVATE mirelo_core benchmark::benchmark)
ovra_warnings(mirelo_stream_bench)
