# A measuring tool, not a test: prints the egress guard's findings over file trees.
add_executable(kestrane_guard_scan ${CMAKE_CURRENT_LIST_DIR}/guard_scan.cpp)
target_compile_options(kestrane_guard_scan PRIVATE ${KESTRANE_WARNINGS})
target_link_libraries(kestrane_guard_scan PRIVATE kestrane_core)
