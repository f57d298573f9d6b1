list(APPEND KESTRANE_INTEGRATION_TEST_SOURCES
  integration/server/probe_test.cpp
)
# The tests that drive the real listener join once the transport provides one.
set(_kestrane_listener_sources ${KESTRANE_HTTP_SOURCES})
list(FILTER _kestrane_listener_sources INCLUDE REGEX "listener")
if(_kestrane_listener_sources)
  list(APPEND KESTRANE_INTEGRATION_TEST_SOURCES
    integration/server/curl_client.cpp
    integration/server/proxy_fixture.cpp
    integration/server/routes_test.cpp
    integration/server/plain_paths_test.cpp
    integration/server/stream_test.cpp
    integration/server/server_test.cpp
  )
endif()
