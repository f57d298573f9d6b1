# Observability: measurements (no sockets), the Prometheus exposition, the
# readiness check of the local model and the embedded dashboard page.
list(APPEND KESTRANE_CORE_SOURCES
  src/metrics/metrics.cpp
  src/metrics/pricing.cpp
  src/metrics/recent_requests.cpp)

file(READ ${CMAKE_CURRENT_LIST_DIR}/dashboard.html KESTRANE_DASHBOARD_HTML)
configure_file(${CMAKE_CURRENT_LIST_DIR}/dashboard_page.cpp.in
               ${CMAKE_BINARY_DIR}/generated/metrics/dashboard_page.cpp @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/dashboard.html)
list(APPEND KESTRANE_SERVER_SOURCES
  src/metrics/exposition.cpp
  src/metrics/local_check.cpp
  ${CMAKE_BINARY_DIR}/generated/metrics/dashboard_page.cpp)
