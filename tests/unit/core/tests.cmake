list(APPEND KESTRANE_UNIT_TEST_SOURCES
  unit/core/sse_test.cpp
  unit/core/relay_stream_test.cpp
  unit/core/request_view_test.cpp
  unit/core/header_policy_test.cpp
)
