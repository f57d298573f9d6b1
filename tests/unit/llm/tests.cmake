list(APPEND KESTRANE_UNIT_TEST_SOURCES
  unit/llm/request_body_test.cpp)
