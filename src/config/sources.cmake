list(APPEND KESTRANE_CORE_SOURCES
  src/config/advice.cpp
  src/config/config.cpp
  src/config/config_error.cpp
  src/config/findings.cpp
  src/config/sections.cpp
  src/config/setting_reader.cpp
  src/config/validate.cpp
  src/config/yaml_document.cpp
  src/config/nearest_key.cpp)
