list(APPEND KESTRANE_UNIT_TEST_SOURCES
  unit/guard/text_checks_test.cpp
  unit/guard/rules_test.cpp
  unit/guard/corpus_test.cpp
  unit/guard/guard_test.cpp
  unit/guard/evasion_test.cpp
)
