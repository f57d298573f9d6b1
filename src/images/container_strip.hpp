// Metadata removal without decoding: the blocks of an image file that carry
// metadata are cut out while the pixel data is copied as it is. Used for
// images the decoder cannot read (cut short, or too large to decode), which
// must not leave with their metadata either.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrane::images {

// The file without its metadata blocks, or nullopt (with `reason`) when its
// structure cannot be walked. A file cut short keeps what it has of the
// pixel data; whatever follows the end marker is dropped.
//   PNG: every ancillary chunk except tRNS (critical chunks and tRNS stay).
//   JPEG: APP1 to APP15 and COM segments (APP0, JFIF, stays).
//   GIF: comment and application extensions.
//   WebP: EXIF and XMP chunks, with their VP8X flags cleared and the RIFF
//   size set again.
std::optional<std::string> strip_png(std::string_view bytes, std::string& reason);
std::optional<std::string> strip_jpeg(std::string_view bytes, std::string& reason);
std::optional<std::string> strip_gif(std::string_view bytes, std::string& reason);
std::optional<std::string> strip_webp(std::string_view bytes, std::string& reason);

// By the format sniffed from the bytes ("png", "jpeg", "gif", "webp"); a BMP
// has no metadata blocks and comes back as it is; any other format cannot be
// walked.
std::optional<std::string> strip_container(std::string_view bytes, std::string_view format,
                                           std::string& reason);

}  // namespace kestrane::images
