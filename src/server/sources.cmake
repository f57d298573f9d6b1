# Application state, the route table, the watch endpoints and the process's
# life (drain, memory return).
list(APPEND KESTRANE_SERVER_SOURCES
  src/server/cpus.cpp
  src/server/memory_return.cpp
  src/server/models.cpp
  src/server/server.cpp
  src/server/routes.cpp
  src/server/shutdown.cpp
  src/server/surface.cpp
  src/server/watch_handlers.cpp
)
