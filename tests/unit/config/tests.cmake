list(APPEND KESTRANE_UNIT_TEST_SOURCES unit/config/config_test.cpp)
list(APPEND KESTRANE_UNIT_TEST_SOURCES unit/config/notes_test.cpp)
list(APPEND KESTRANE_UNIT_TEST_SOURCES unit/config/findings_test.cpp)
