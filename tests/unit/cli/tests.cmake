list(APPEND KESTRANE_UNIT_TEST_SOURCES unit/cli/cli_test.cpp)
