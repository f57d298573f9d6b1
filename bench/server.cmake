# Micro benchmarks of the proxy's per-request work: SSE tap scanning, statistics, local budget.
find_package(benchmark REQUIRED)
add_executable(kestrane_server_bench ${CMAKE_CURRENT_LIST_DIR}/server/server_bench.cpp)
target_link_libraries(kestrane_server_bench PRIVATE kestrane_server benchmark::benchmark_main)
