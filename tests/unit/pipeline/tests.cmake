list(APPEND KESTRANE_UNIT_TEST_SOURCES
  unit/pipeline/stages_test.cpp)
list(APPEND KESTRANE_UNIT_TEST_SOURCES unit/pipeline/view_compression_test.cpp)
