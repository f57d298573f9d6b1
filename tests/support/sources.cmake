# Shared test helpers: fake servers and bare clients used by the integration tests.
list(APPEND KESTRANE_TEST_SUPPORT_SOURCES
  support/fake_http_server.cpp
  support/raw_client.cpp
  support/fault_upstream.cpp
  support/tls_upstream.cpp
  support/server_runner.cpp
  support/image_corpus.cpp
  support/prompt_cache.cpp
)
