list(APPEND KESTRANE_SERVER_SOURCES
  src/server/stats.cpp
  src/server/local_route.cpp
  src/server/sse_scanner.cpp
  src/server/chat_rules.cpp
  src/server/egress.cpp
  src/server/handlers.cpp
  src/server/request_images.cpp
  src/server/stream.cpp
  src/server/sse_tap.cpp
  src/server/probe.cpp
  src/server/memory_return.cpp
  src/server/server.cpp
  src/server/routes.cpp
)
