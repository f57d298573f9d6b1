list(APPEND KESTRANE_CORE_SOURCES
  src/error/error.cpp
  src/error/error_json.cpp
  src/error/error_source.cpp
  src/error/io_error.cpp
  src/error/client_error.cpp)
