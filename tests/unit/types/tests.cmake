list(APPEND KESTRANE_UNIT_TEST_SOURCES
  unit/types/chat_test.cpp
  unit/types/intent_test.cpp
  unit/types/unicode_test.cpp)
