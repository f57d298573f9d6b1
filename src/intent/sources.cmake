list(APPEND KESTRANE_CORE_SOURCES
  src/intent/fast_classifier.cpp
  src/intent/intent_classifier.cpp
  src/intent/keyword_matcher.cpp
  src/intent/request_class.cpp
  src/intent/tool_call_sides.cpp
  src/intent/user_text.cpp)
# Calls the local model client, whose implementation needs the HTTP layer.
list(APPEND KESTRANE_SERVER_SOURCES
  src/intent/model_classify.cpp)
