# The Messages API records and the pure conversions to and from chat completions.
list(APPEND KESTRANE_CORE_SOURCES
  src/messages/reader.cpp
  src/messages/to_chat.cpp
  src/messages/from_chat.cpp
  src/messages/stream.cpp)
