list(APPEND KESTRANE_CORE_SOURCES
  src/log/log.cpp
  src/log/file_writer.cpp
  src/log/request_id.cpp)
