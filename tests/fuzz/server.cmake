# libFuzzer target for the SSE line scanner of the streaming path.
add_executable(fuzz_sse_scanner
  ${CMAKE_CURRENT_LIST_DIR}/server/sse_scanner_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/src/server/sse_scanner.cpp)
target_include_directories(fuzz_sse_scanner PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(fuzz_sse_scanner PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_sse_scanner PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_sse_scanner PRIVATE kestrane_core)
