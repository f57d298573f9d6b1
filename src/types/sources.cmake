list(APPEND KESTRANE_CORE_SOURCES
  src/types/chat.cpp
  src/types/glob.cpp
  src/types/intent.cpp
  src/types/unicode.cpp)
