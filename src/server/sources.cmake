list(APPEND KESTRANE_SERVER_SOURCES
  src/server/stats.cpp
  src/server/local_route.cpp
  src/server/sse_scanner.cpp
  src/server/chat_rules.cpp
)
