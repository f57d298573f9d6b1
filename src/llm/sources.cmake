list(APPEND KESTRANE_CORE_SOURCES
  src/llm/llm_request.cpp)
# The client is built on http::Client, so it links with the HTTP layer.
list(APPEND KESTRANE_SERVER_SOURCES
  src/llm/llm_client.cpp)
