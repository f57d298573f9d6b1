# Images: bytes and tokens before and after, time per image, cost of a cache hit.
# Makes its corpus with libvips (the tests' corpus maker).
add_executable(kestrane_image_bench ${CMAKE_CURRENT_SOURCE_DIR}/image_bench.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/image_corpus.cpp)
target_compile_options(kestrane_image_bench PRIVATE ${KESTRANE_WARNINGS})
target_include_directories(kestrane_image_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(kestrane_image_bench PRIVATE kestrane_images PkgConfig::VIPS)
target_compile_definitions(kestrane_image_bench PRIVATE KESTRANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
