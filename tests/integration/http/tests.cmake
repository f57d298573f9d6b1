# Integration tests of the transport: the real listener and client on 127.0.0.1.
list(APPEND KESTRANE_INTEGRATION_TEST_SOURCES
  integration/http/fake_http_server_test.cpp
  integration/http/client_test.cpp
  integration/http/client_tls_test.cpp
  integration/http/listener_test.cpp
)
