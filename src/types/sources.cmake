list(APPEND KESTRANE_CORE_SOURCES
  src/types/chat.cpp
  src/types/intent.cpp
  src/types/unicode.cpp)
