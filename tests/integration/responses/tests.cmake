list(APPEND KESTRANE_INTEGRATION_TEST_SOURCES
  integration/responses/relay_test.cpp
  integration/responses/local_test.cpp
)
