list(APPEND KESTRANE_UNIT_TEST_SOURCES
  unit/json/reader_test.cpp
  unit/json/writer_test.cpp
  unit/json/client_forms_test.cpp
  unit/json/round_trip_test.cpp
  unit/json/scan_usage_test.cpp
  unit/json/span_walk_test.cpp
  unit/json/usage_shapes_test.cpp)
