list(APPEND KESTRANE_UNIT_TEST_SOURCES unit/error/error_test.cpp)
