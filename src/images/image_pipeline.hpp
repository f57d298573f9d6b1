// Processing of one inline image: format read from its bytes, orientation
// applied, metadata stripped, scaled and re-encoded by the image settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane {
struct ImagePipelineConfig;
}

namespace kestrane::images {

// The settings that decide the bytes an image leaves as; part of the cache key.
struct ImageSettings {
  std::uint32_t max_dimension = 1024;
  int jpeg_quality = 75;
  bool strip_metadata = true;
  // Lower-case extensions with their leading point (".png").
  std::vector<std::string> allowed_extensions;

  static ImageSettings from(const ImagePipelineConfig& config);
  // A stable text of every setting, hashed into cache keys.
  std::string fingerprint() const;
};

// What happened to one image.
enum class Outcome : std::uint8_t {
  Replaced,     // the processed encoding goes on in place of the original
  Kept,         // the original goes on: already small enough and clean
  Skipped,      // not an inline base64 image, or a format outside allowed-extensions
  Failed,       // could not be processed; the original goes on (it has no metadata
                // blocks, or stripping is off)
  Undecodable,  // not an image at all, or not decoded and its metadata cannot be
                // removed: the request is refused
};

struct ProcessedImage {
  Outcome outcome = Outcome::Skipped;
  // For Replaced: the new encoding and its media type ("image/jpeg", "image/png";
  // the image's own type when only its metadata blocks were cut out).
  std::string media_type;
  std::string bytes;
  // The format read from the original bytes ("png", "jpeg", ...); empty when unknown.
  std::string format;
  // For Failed and Undecodable: why.
  std::string reason;
  std::uint32_t width = 0;  // of the image that goes on, when decoded
  std::uint32_t height = 0;
};

// An inline image URL taken apart: "data:<type>[;...];base64,<payload>".
struct DataUrl {
  std::string_view media_type;
  std::string_view payload;  // still base64
};
// nullopt for anything other than a base64 data URL.
std::optional<DataUrl> parse_data_url(std::string_view url);
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);
std::string make_data_url(std::string_view media_type, std::string_view bytes);

// The format named by the leading bytes ("png", "jpeg", "gif", "webp", "bmp",
// "tiff", "heif", "avif", "svg", ...), or empty when no image format matches.
std::string sniff_format(std::string_view bytes);

// Processes decoded image bytes; never throws. Deterministic: the same bytes
// and settings always give the same result. With strip_metadata, an image
// that cannot be decoded is Replaced by the file with its metadata blocks cut
// out (media type of its own format), stays Failed when it has none, and is
// Undecodable when its structure cannot be walked.
ProcessedImage process_image_bytes(std::string_view bytes, const ImageSettings& settings);

// One-time library set-up (thread count, caches); safe to call more than once.
void init_image_library();

}  // namespace kestrane::images
