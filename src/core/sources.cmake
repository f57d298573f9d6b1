# What every front shares: the local route, the guard and image passes, the
# relay of event streams and the record of each request.
list(APPEND KESTRANE_SERVER_SOURCES
  src/core/stats.cpp
  src/core/local_route.cpp
  src/core/local_model.cpp
  src/core/sse_scanner.cpp
  src/core/chat_rules.cpp
  src/core/egress.cpp
  src/core/request_images.cpp
  src/core/sse_tap.cpp
  src/core/probe.cpp
  src/core/request_trace.cpp
)
