list(APPEND KESTRANE_UNIT_TEST_SOURCES unit/log/log_test.cpp)
list(APPEND KESTRANE_UNIT_TEST_SOURCES unit/log/request_log_test.cpp)
list(APPEND KESTRANE_UNIT_TEST_SOURCES unit/log/color_test.cpp)
