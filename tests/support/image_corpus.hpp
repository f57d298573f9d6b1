// Images made with libvips at run time for the image tests, and a reader of
// what came out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrane::testing {

// A screenshot: white page, lines of dark "words", a title bar and a picture panel, as PNG.
std::string screenshot_png(int width, int height);
// RGBA PNG; with `hole` a block of fully transparent pixels, else every pixel opaque.
std::string rgba_png(int width, int height, bool hole);
// An animated GIF of `frames` frames of width x height.
std::string animated_gif(int width, int height, int frames);
// Photo-like noise saved as WebP, BMP or TIFF.
std::string photo_webp(int width, int height);
std::string photo_bmp(int width, int height);
std::string photo_tiff(int width, int height);
// A flat-coloured PNG: tiny as a file, bigger as a JPEG.
std::string flat_png(int width, int height);

// What libvips reads back from an encoded image.
struct ImageFacts {
  bool ok = false;
  std::string loader;  // "jpegload_buffer", "pngload_buffer", ...
  int width = 0;
  int height = 0;
  int bands = 0;
  int pages = 1;
  int orientation = 1;
  bool has_alpha = false;
  // Metadata fields present: exif-data, xmp-data, iptc-data, icc-profile-data, comments.
  std::vector<std::string> metadata;
};
ImageFacts read_image(const std::string& bytes);

}  // namespace kestrane::testing
