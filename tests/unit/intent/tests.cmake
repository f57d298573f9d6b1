list(APPEND KESTRANE_UNIT_TEST_SOURCES
  unit/intent/fast_classifier_test.cpp
  unit/intent/parse_response_test.cpp
  unit/intent/routing_test.cpp
  unit/intent/user_text_test.cpp
  unit/intent/request_class_test.cpp)
