# What every front shares: the local route, the guard and image passes, the
# relay of event streams and the record of each request.
list(APPEND KESTRANE_SERVER_SOURCES
  src/core/stats.cpp
  src/core/local_route.cpp
  src/core/local_model.cpp
  src/core/chat_rules.cpp
  src/core/egress.cpp
  src/core/request_images.cpp
  src/core/request_view.cpp
  src/core/header_policy.cpp
  src/core/relay_stream.cpp
  src/core/body_guard.cpp
  src/core/probe.cpp
  src/core/request_trace.cpp
  src/core/view_compression.cpp
)
# The event splitter is pure: the converters share it.
list(APPEND KESTRANE_CORE_SOURCES src/core/sse.cpp)
