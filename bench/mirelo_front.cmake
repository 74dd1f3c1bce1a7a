# Mirelo's front: per-request cost of its pure parts. The end-to-end figures
# against nginx come from mirelo_health.sh beside this file.
add_executable(mirelo_front_bench ${CMAKE_CURRENT_LIST_DIR}/mirelo_front_bench.cpp)
target_link_libraries(mirelo_front_bench PRIVATE mirelo_core model_testing benchmark::benchmark)
ovra_warnings(mirelo_front_bench)
