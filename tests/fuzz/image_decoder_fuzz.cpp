// Fuzzes the image pipeline with arbitrary bytes: whatever the format sniffed,
// it never crashes, and an image it replaces is a small, readable encoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "images/image_pipeline.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kestrane::images::ImageSettings settings = [] {
    kestrane::images::ImageSettings s;
    s.max_dimension = 64;
    s.allowed_extensions = {".bmp", ".gif", ".jpeg", ".jpg", ".png", ".webp"};
    return s;
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const kestrane::images::ProcessedImage out = kestrane::images::process_image_bytes(bytes, settings);
  if (out.outcome == kestrane::images::Outcome::Replaced) {
    if (out.bytes.empty()) __builtin_trap();
    if (out.media_type != "image/jpeg" && out.media_type != "image/png") __builtin_trap();
    if (out.width > 64 || out.height > 64) __builtin_trap();
  }
  if (out.outcome == kestrane::images::Outcome::Undecodable && out.reason.empty()) __builtin_trap();
  return 0;
}
