list(APPEND KESTRANE_CORE_SOURCES
  src/guard/text_checks.cpp
  src/guard/rules.cpp
  src/guard/scanner.cpp
  src/guard/guard.cpp)
