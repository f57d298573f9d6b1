list(APPEND KESTRANE_UNIT_TEST_SOURCES
  unit/images/image_pipeline_test.cpp
  unit/images/image_cache_test.cpp
  unit/images/container_strip_test.cpp
)
