list(APPEND KESTRANE_UNIT_TEST_SOURCES
  unit/responses/request_test.cpp
  unit/responses/answer_test.cpp
  unit/responses/events_test.cpp
)
