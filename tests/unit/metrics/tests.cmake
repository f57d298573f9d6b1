list(APPEND KESTRANE_UNIT_TEST_SOURCES unit/metrics/metrics_test.cpp)
list(APPEND KESTRANE_UNIT_TEST_SOURCES unit/metrics/recent_requests_test.cpp)
list(APPEND KESTRANE_UNIT_TEST_SOURCES unit/metrics/pricing_test.cpp)
list(APPEND KESTRANE_UNIT_TEST_SOURCES unit/metrics/paths_test.cpp)
