list(APPEND KESTRANE_UNIT_TEST_SOURCES
  unit/server/stats_test.cpp
  unit/server/memory_return_test.cpp
  unit/server/local_route_test.cpp
  unit/server/local_model_test.cpp
  unit/server/chat_rules_test.cpp
  unit/server/cpus_test.cpp
)
