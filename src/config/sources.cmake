list(APPEND KESTRANE_CORE_SOURCES
  src/config/config_error.cpp)
