list(APPEND KESTRANE_INTEGRATION_TEST_SOURCES
  integration/images/image_requests_test.cpp
)
