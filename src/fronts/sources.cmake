# The three fronts: each reads its own body, converts where it must and shapes
# its errors; the rest is the core's.
list(APPEND KESTRANE_SERVER_SOURCES
  src/fronts/chat/handlers.cpp
  src/fronts/chat/stream.cpp
  src/fronts/chat/chat_events.cpp
  src/fronts/messages/messages_events.cpp
  src/fronts/messages/messages_handlers.cpp
  src/fronts/responses/responses_handler.cpp
  src/fronts/responses/responses_events.cpp
  src/fronts/responses/responses_local.cpp
)
