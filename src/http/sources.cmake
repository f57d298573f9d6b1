# Transport: listener, HTTP/1.1 and HTTP/2 sessions, routing with CORS, outbound client.
list(APPEND KESTRANE_HTTP_SOURCES
  src/http/client.cpp
  src/http/client_exchange.cpp
  src/http/client_parse.cpp
  src/http/client_pool.cpp
  src/http/client_tls.cpp
  src/http/client_url.cpp
  src/http/listener.cpp
  src/http/message.cpp
  src/http/router.cpp
)
