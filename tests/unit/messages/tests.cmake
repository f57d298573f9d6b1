list(APPEND KESTRANE_UNIT_TEST_SOURCES
  unit/messages/converters_test.cpp
)
