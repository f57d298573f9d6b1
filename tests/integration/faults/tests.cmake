# The proxy under injected upstream faults: deliveries, reply endings, statistics.
list(APPEND KESTRANE_INTEGRATION_TEST_SOURCES
  integration/faults/faults_test.cpp
)
