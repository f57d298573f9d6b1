list(APPEND KESTRANE_UNIT_TEST_SOURCES unit/metrics/metrics_test.cpp)
