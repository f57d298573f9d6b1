# Unit tests of the transport's pure parts.
list(APPEND KESTRANE_UNIT_TEST_SOURCES
  unit/http/client_parse_test.cpp
)
