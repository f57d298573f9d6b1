list(APPEND KESTRANE_CORE_SOURCES
  src/responses/request.cpp
  src/responses/answer.cpp
  src/responses/events.cpp
)
