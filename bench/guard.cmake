# Egress guard: Hyperscan database against the same rules run one by one in RE2.
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
kestrane_benchmark(kestrane_guard_bench guard_bench.cpp kestrane_core PkgConfig::RE2)
target_compile_definitions(kestrane_guard_bench PRIVATE KESTRANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
