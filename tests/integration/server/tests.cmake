list(APPEND KESTRANE_INTEGRATION_TEST_SOURCES
  integration/server/curl_client.cpp
  integration/server/proxy_fixture.cpp
  integration/server/routes_test.cpp
  integration/server/plain_paths_test.cpp
  integration/server/stream_test.cpp
  integration/server/client_leaves_test.cpp
  integration/server/descriptor_flood_test.cpp
  integration/server/probe_test.cpp
  integration/server/server_test.cpp
  integration/server/egress_test.cpp
  integration/server/messages_test.cpp
)
list(APPEND KESTRANE_INTEGRATION_TEST_SOURCES integration/server/recent_requests_test.cpp)
list(APPEND KESTRANE_INTEGRATION_TEST_SOURCES integration/server/reload_test.cpp)
list(APPEND KESTRANE_INTEGRATION_TEST_SOURCES integration/server/models_test.cpp)
list(APPEND KESTRANE_INTEGRATION_TEST_SOURCES integration/server/routing_reasons_test.cpp)
list(APPEND KESTRANE_INTEGRATION_TEST_SOURCES integration/server/evasions_test.cpp)
list(APPEND KESTRANE_INTEGRATION_TEST_SOURCES integration/server/keepalive_test.cpp)
list(APPEND KESTRANE_INTEGRATION_TEST_SOURCES integration/server/prefix_replay_test.cpp)
list(APPEND KESTRANE_INTEGRATION_TEST_SOURCES integration/server/routing_corpus_test.cpp)
