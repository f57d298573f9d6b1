# The running proxy from outside: start-up lines, /ready, /metrics through the
# Prometheus parser (Debian's python3-prometheus-client) and the dashboard in
# headless Chromium; the dashboard screenshot stays in the build tree.
set(KESTRANE_SYSTEM_PYTHON /usr/bin/python3)
if(NOT EXISTS ${KESTRANE_SYSTEM_PYTHON})
  message(STATUS "/usr/bin/python3 not found: observability test not added")
  return()
endif()
add_test(NAME observability
  COMMAND ${KESTRANE_SYSTEM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/observability_test.py
          $<TARGET_FILE:kestrane> ${CMAKE_CURRENT_BINARY_DIR}/artifacts)
set_tests_properties(observability PROPERTIES TIMEOUT 240 LABELS e2e)
