// Metadata blocks cut out of PNG, JPEG, GIF and WebP files by walking their
// structure; pixel data is copied untouched.
#include "images/container_strip.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace kestrane::images {

namespace {

// The cast keeps bytes of 0x80 and above positive. A plain signed char would sign-extend and fill
// the upper bits in be32 and le32. Nothing here checks the range, so the caller must know that
// `pos` is inside `b`.
std::uint8_t byte_at(std::string_view b, std::size_t pos) {
  return static_cast<std::uint8_t>(b[pos]);
}

std::uint32_t be32(std::string_view b, std::size_t pos) {
  return (std::uint32_t{byte_at(b, pos)} << 24) | (std::uint32_t{byte_at(b, pos + 1)} << 16) |
         (std::uint32_t{byte_at(b, pos + 2)} << 8) | byte_at(b, pos + 3);
}

// Least significant byte first, as RIFF stores sizes: the bytes 0A 01 00 00 give 266. All four
// bytes must exist.
std::uint32_t le32(std::string_view b, std::size_t pos) {
  return (std::uint32_t{byte_at(b, pos + 3)} << 24) | (std::uint32_t{byte_at(b, pos + 2)} << 16) |
         (std::uint32_t{byte_at(b, pos + 1)} << 8) | byte_at(b, pos);
}

// Overwrites four bytes that must already be in `out`; it does not grow the string.
void put_le32(std::string& out, std::size_t pos, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[pos + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The end of a GIF sequence of data sub-blocks starting at `pos` (after its
// terminator), or the end of the file when it is cut short.
std::size_t skip_sub_blocks(std::string_view b, std::size_t pos) {
  // A size byte may point past the end. The loop then stops and the file size is returned, so
  // callers can use the result as a slice end without another check. The bytes 02 xx xx 00 at
  // `pos` give pos + 4.
  while (pos < b.size()) {
    const std::size_t size = byte_at(b, pos);
    ++pos;
    if (size == 0) return pos;
    pos += size;
  }
  return b.size();
}

}  // namespace

std::optional<std::string> strip_png(std::string_view b, std::string& reason) {
  constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  // substr clamps its count, so an input shorter than the signature compares unequal instead of
  // throwing.
  if (b.substr(0, kSignature.size()) != kSignature) {
    reason = "no PNG signature";
    return std::nullopt;
  }
  std::string out(kSignature);
  std::size_t pos = kSignature.size();
  // `pos` never passes the end, because it only advances by a total that was checked to fit;
  // otherwise this unsigned subtraction would wrap. A tail too short for a length and a type is
  // dropped.
  while (b.size() - pos >= 8) {
    const std::uint64_t length = be32(b, pos);
    const std::string_view type = b.substr(pos + 4, 4);
    if (length > 0x7FFFFFFFu || !is_letter(type[0]) || !is_letter(type[1]) ||
        !is_letter(type[2]) || !is_letter(type[3])) {
      reason = fmt::format("no PNG chunk at byte {}", pos);
      return std::nullopt;
    }
    // Critical chunks have an upper-case first letter; tRNS is the one
    // ancillary chunk that changes the pixels.
    const bool keep = (type[0] >= 'A' && type[0] <= 'Z') || type == "tRNS";
    // Length, type and CRC take 4 bytes each around the data, so an IHDR with 13 data bytes spans
    // 25. The 64-bit sum cannot wrap.
    const std::uint64_t total = 12 + length;
    if (b.size() - pos < total) {
      // The last chunk is cut short: what there is of it goes out if its type is kept, and the
      // walk ends.
      if (keep) out.append(b.substr(pos));
      return out;
    }
    if (keep) out.append(b.substr(pos, total));
    pos += total;
    if (type == "IEND") break;
  }
  return out;
}

std::optional<std::string> strip_jpeg(std::string_view b, std::string& reason) {
  if (b.size() < 2 || byte_at(b, 0) != 0xFF || byte_at(b, 1) != 0xD8) {
    reason = "no JPEG start marker";
    return std::nullopt;
  }
  std::string out(b.substr(0, 2));
  std::size_t pos = 2;
  while (pos < b.size()) {
    if (byte_at(b, pos) != 0xFF) {
      reason = fmt::format("no JPEG marker at byte {}", pos);
      return std::nullopt;
    }
    while (pos + 1 < b.size() && byte_at(b, pos + 1) == 0xFF) ++pos;  // fill bytes
    // A lone 0xFF at the very end names no marker and is left out.
    if (pos + 1 >= b.size()) break;
    const std::uint8_t marker = byte_at(b, pos + 1);
    if (marker == 0xD9) {  // end of image; anything after it is dropped
      out.append(b.substr(pos, 2));
      break;
    }
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {  // no length
      out.append(b.substr(pos, 2));
      pos += 2;
      continue;
    }
    if (marker == 0x00 || marker == 0xD8) {
      reason = fmt::format("no JPEG marker at byte {}", pos);
      return std::nullopt;
    }
    if (b.size() - pos < 4) break;
    // The length counts its own two bytes but not the marker. With FF E1 00 10 it is 16, so the
    // segment ends at pos + 18. Values below 2 are refused because no valid segment has them.
    const std::size_t length = (std::size_t{byte_at(b, pos + 2)} << 8) | byte_at(b, pos + 3);
    if (length < 2) {
      reason = fmt::format("JPEG segment at byte {} has length {}", pos, length);
      return std::nullopt;
    }
    const bool drop = (marker >= 0xE1 && marker <= 0xEF) || marker == 0xFE;
    const std::size_t end = pos + 2 + length;
    if (end > b.size()) {
      if (!drop) out.append(b.substr(pos));
      break;
    }
    if (!drop) out.append(b.substr(pos, end - pos));
    pos = end;
    // Only a start of scan is followed by data without a length; after any other segment the next
    // marker comes directly.
    if (marker != 0xDA) continue;
    // Entropy-coded data after a start of scan: up to the next marker other
    // than a stuffed 0xFF00 or a restart marker.
    const std::size_t data = pos;
    while (pos < b.size()) {
      const void* ff = std::memchr(b.data() + pos, 0xFF, b.size() - pos);
      if (ff == nullptr) {
        // With no 0xFF left, the rest of the file is scan data; a file cut short in its pixels
        // ends up here.
        pos = b.size();
        break;
      }
      pos = static_cast<std::size_t>(static_cast<const char*>(ff) - b.data());
      if (pos + 1 >= b.size()) {
        pos = b.size();
        break;
      }
      const std::uint8_t next = byte_at(b, pos + 1);
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        // A stuffed zero or a restart marker belongs to the scan, so both bytes are passed over
        // together.
        pos += 2;
      } else if (next == 0xFF) {
        // Moves one byte only, since the second 0xFF may itself begin the marker.
        ++pos;
      } else {
        break;
      }
    }
    // Copies the scan in one piece. `pos` is now on a marker or at the end, so the outer loop
    // carries on with later segments and further scans.
    out.append(b.substr(data, pos - data));
  }
  return out;
}

std::optional<std::string> strip_gif(std::string_view b, std::string& reason) {
  if (b.size() < 13 || (b.substr(0, 6) != "GIF87a" && b.substr(0, 6) != "GIF89a")) {
    reason = "no GIF header";
    return std::nullopt;
  }
  // The low three bits hold an exponent: flags 0x81 give 3 << 2 = 12 bytes, four colours of three
  // bytes. Without the top bit there is no table.
  auto table_size = [](std::uint8_t flags) -> std::size_t {
    return (flags & 0x80) != 0 ? std::size_t{3} << ((flags & 7) + 1) : 0;
  };
  // Six bytes of signature and seven of screen descriptor come before the global colour table,
  // whose flags are in byte 10.
  std::size_t pos = 13 + table_size(byte_at(b, 10));
  if (pos >= b.size()) return std::string(b);
  std::string out(b.substr(0, pos));
  while (pos < b.size()) {
    const std::uint8_t introducer = byte_at(b, pos);
    if (introducer == 0x3B) {  // trailer; anything after it is dropped
      out.push_back(static_cast<char>(0x3B));
      break;
    }
    if (introducer == 0x21) {
      if (pos + 1 >= b.size()) break;
      const std::uint8_t label = byte_at(b, pos + 1);
      // The sub-blocks start after the introducer and the label. An extension cut short ends at
      // the end of the file.
      const std::size_t end = skip_sub_blocks(b, pos + 2);
      if (label != 0xFE && label != 0xFF) out.append(b.substr(pos, end - pos));
      pos = end;
      continue;
    }
    if (introducer == 0x2C) {
      if (b.size() - pos < 11) {
        out.append(b.substr(pos));
        break;
      }
      // The image descriptor takes 10 bytes, then come an optional local colour table and one byte
      // of LZW code size. With flags 0x81 the sub-blocks start at pos + 23.
      const std::size_t data = pos + 10 + table_size(byte_at(b, pos + 9)) + 1;
      // A local colour table that is cut short puts `data` at or past the end, so the slice must
      // stop at the file size.
      const std::size_t end = data < b.size() ? skip_sub_blocks(b, data) : b.size();
      out.append(b.substr(pos, end - pos));
      pos = end;
      continue;
    }
    reason = fmt::format("no GIF block at byte {}", pos);
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> strip_webp(std::string_view b, std::string& reason) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") {
    reason = "no WebP header";
    return std::nullopt;
  }
  std::string out(b.substr(0, 12));
  std::size_t pos = 12;
  while (b.size() - pos >= 8) {
    const std::string_view fourcc = b.substr(pos, 4);
    for (char c : fourcc) {
      // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
      // unsigned they fail the second.
      if (c < 0x20 || c > 0x7E) {
        reason = fmt::format("no WebP chunk at byte {}", pos);
        return std::nullopt;
      }
    }
    const std::uint64_t size = le32(b, pos + 4);
    // RIFF pads odd chunks to an even length without counting the pad byte: size 5 takes 8 + 5 + 1
    // = 14 bytes.
    const std::uint64_t total = 8 + size + (size & 1);
    const bool drop = fourcc == "EXIF" || fourcc == "XMP ";
    if (b.size() - pos < total) {
      if (!drop) out.append(b.substr(pos));
      break;
    }
    if (!drop) {
      // Remembers where the chunk starts in `out`, as dropped chunks make its position differ from
      // `pos`. Its flags byte follows the 8-byte chunk header.
      const std::size_t at = out.size();
      out.append(b.substr(pos, total));
      // The extended header announces EXIF (0x08) and XMP (0x04) chunks.
      if (fourcc == "VP8X" && size >= 1) out[at + 8] = static_cast<char>(out[at + 8] & ~0x0C);
    }
    pos += total;
  }
  // The RIFF size leaves out the tag and the size field itself, hence the 8. It can only be set
  // once every kept chunk is in place.
  put_le32(out, 4, static_cast<std::uint32_t>(out.size() - 8));
  return out;
}

std::optional<std::string> strip_container(std::string_view bytes, std::string_view format,
                                           std::string& reason) {
  if (format == "png") return strip_png(bytes, reason);
  if (format == "jpeg") return strip_jpeg(bytes, reason);
  if (format == "gif") return strip_gif(bytes, reason);
  if (format == "webp") return strip_webp(bytes, reason);
  if (format == "bmp") return std::string(bytes);
  // Worded as a clause, because process_image_bytes joins it to the decoding error with ", and ".
  reason = fmt::format("metadata of {} images cannot be removed without decoding", format);
  return std::nullopt;
}

}  // namespace kestrane::images
