list(APPEND KESTRANE_CORE_SOURCES
  src/json/json_error.cpp
  src/json/number_format.cpp
  src/json/reader.cpp
  src/json/span_walk.cpp
  src/json/syntax_check.cpp
  src/json/typed_content.cpp
  src/json/typed_handler.cpp
  src/json/unknown_members.cpp
  src/json/usage_scan.cpp
  src/json/value.cpp
  src/json/writer.cpp)
