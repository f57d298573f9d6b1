list(APPEND KESTRANE_UNIT_TEST_SOURCES
  unit/pipeline/stages_test.cpp)
