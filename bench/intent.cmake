# Keyword classification + routing + compression throughput.
find_package(benchmark CONFIG REQUIRED)
add_executable(kestrane_intent_bench ${CMAKE_CURRENT_LIST_DIR}/intent_bench.cpp)
target_compile_options(kestrane_intent_bench PRIVATE ${KESTRANE_WARNINGS})
target_link_libraries(kestrane_intent_bench PRIVATE kestrane_server benchmark::benchmark)
