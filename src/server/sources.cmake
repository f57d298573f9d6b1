list(APPEND KESTRANE_SERVER_SOURCES
  src/server/stats.cpp
  src/server/local_route.cpp
  src/server/local_model.cpp
  src/server/sse_scanner.cpp
  src/server/chat_rules.cpp
  src/server/egress.cpp
  src/server/handlers.cpp
  src/server/stream.cpp
  src/server/sse_tap.cpp
  src/server/probe.cpp
  src/server/memory_return.cpp
  src/server/server.cpp
  src/server/routes.cpp
  src/server/messages_egress.cpp
  src/server/messages_stream.cpp
  src/server/messages_handlers.cpp
)
list(APPEND KESTRANE_SERVER_SOURCES
  src/server/responses_handler.cpp
  src/server/responses_stream.cpp
  src/server/responses_local.cpp
  src/server/shutdown.cpp
  src/server/surface.cpp
)
