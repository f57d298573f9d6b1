list(APPEND KESTRANE_CORE_SOURCES
  src/pipeline/context_compressor.cpp
  src/pipeline/image_processor.cpp
  src/pipeline/pipeline_stages.cpp
  src/pipeline/tool_preselector.cpp)
# Builds and calls the local model client, which needs the HTTP layer.
list(APPEND KESTRANE_SERVER_SOURCES
  src/pipeline/pipeline.cpp)
