# Server layer: SSE tap scanning beside plain relaying, statistics, local budget.
find_package(benchmark CONFIG REQUIRED)
add_executable(kestrane_server_bench ${CMAKE_CURRENT_LIST_DIR}/server_bench.cpp)
target_compile_options(kestrane_server_bench PRIVATE ${KESTRANE_WARNINGS})
target_link_libraries(kestrane_server_bench PRIVATE kestrane_server benchmark::benchmark_main)
