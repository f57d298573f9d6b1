list(APPEND KESTRANE_UNIT_TEST_SOURCES unit/config/config_test.cpp)
