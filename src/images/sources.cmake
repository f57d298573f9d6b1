# Image processing behind one call, and its content-hash cache. Only these
# sources see libvips.
list(APPEND KESTRANE_IMAGES_SOURCES
  src/images/image_pipeline.cpp
  src/images/container_strip.cpp
  src/images/image_cache.cpp
  src/images/image_service.cpp)
