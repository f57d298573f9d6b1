# The local model client, classifier fallback and pipeline against a fake local model.
list(APPEND KESTRANE_INTEGRATION_TEST_SOURCES
  integration/llm/llm_client_test.cpp
)
