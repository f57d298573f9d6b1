// One inline image through libvips: read, orient, strip, scale, re-encode.
#include "images/image_pipeline.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "config/config.hpp"
#include "images/container_strip.hpp"
#include "log/log.hpp"

namespace kestrane::images {

namespace {

// Folds ASCII letters only, whatever the locale; other bytes pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Only the text is folded, so the prefix must be given in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// The padding sign also yields -1, so base64_decode() has to deal with '=' before it asks here.
int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Owns one reference of a VipsObject.
template <class T>
struct VipsRef {
  // Open to the libvips calls, which store their result through &p. It must be null at that point,
  // or the reference it held would be lost.
  T* p = nullptr;
  VipsRef() = default;
  explicit VipsRef(T* q) : p(q) {}
  VipsRef(const VipsRef&) = delete;
  VipsRef& operator=(const VipsRef&) = delete;
  ~VipsRef() {
    if (p != nullptr) g_object_unref(p);
  }
  void reset(T* q) {
    // Takes over the caller's reference to q. Passing the pointer already held works only if the
    // caller owns an additional reference to it.
    if (p != nullptr) g_object_unref(p);
    p = q;
  }
};
using Image = VipsRef<VipsImage>;

// The libvips error text, taken and cleared in one step under its lock (the
// buffer is shared by every thread; the text may hold another image's note).
std::string take_vips_error() {
  char* copy = vips_error_buffer_copy();
  std::string text = copy != nullptr ? copy : "";
  g_free(copy);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // One line for the log: libvips ends each of its messages with a line feed.
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
    text.replace(at, 1, "; ");
  }
  // Never empty on purpose: has_transparency() reports failure through a non-empty error text, and
  // its caller tests just that.
  return text.empty() ? std::string("unknown libvips error") : text;
}

// The extensions under which a format may be allowed.
std::vector<std::string_view> extensions_of(std::string_view format) {
  if (format == "jpeg") return {".jpg", ".jpeg"};
  if (format == "tiff") return {".tif", ".tiff"};
  if (format == "heif") return {".heic", ".heif"};
  // The returned view points into this string, so it has to outlive the call. The next call on the
  // same thread that gets this far overwrites it, so the result must be used before then.
  static thread_local std::string one;
  one = "." + std::string(format);
  return {one};
}

// One matching extension is enough: ".jpg" alone admits every JPEG. The comparison is exact and
// relies on ImageSettings::from() having lowered the case and added the point. An empty list
// admits nothing.
bool format_allowed(std::string_view format, const ImageSettings& settings) {
  for (std::string_view ext : extensions_of(format)) {
    if (std::find(settings.allowed_extensions.begin(), settings.allowed_extensions.end(), ext) !=
        settings.allowed_extensions.end()) {
      return true;
    }
  }
  return false;
}

// Metadata fields that stripping removes: EXIF, XMP, IPTC, embedded
// profiles and the comments of each format.
bool is_metadata_field(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kPrefixes = {
      "exif-data", "xmp-data", "iptc-data", "icc-profile-data",
      "png-comment-", "gif-comment", "jpeg-comment", "magick-"};
  for (std::string_view prefix : kPrefixes) {
    if (name.substr(0, prefix.size()) == prefix) {
      // ImageMagick's own fields are decoder notes, not carried metadata,
      // except for its comment and profile entries.
      if (prefix == "magick-") {
        // By this test "magick-profile-exif" counts as metadata and "magick-format" does not.
        return name.find("comment") != std::string_view::npos ||
               name.find("profile") != std::string_view::npos;
      }
      return true;
    }
  }
  return false;
}

bool has_metadata(VipsImage* image) {
  // The array and its strings belong to the caller, so the loop runs to its end without an early
  // return that would skip g_strfreev().
  gchar** fields = vips_image_get_fields(image);
  bool found = false;
  for (gchar** f = fields; f != nullptr && *f != nullptr; ++f) {
    if (is_metadata_field(*f)) found = true;
  }
  g_strfreev(fields);
  return found;
}

// True when the image has an alpha band with at least one pixel that is not opaque.
bool has_transparency(VipsImage* image, std::string& error) {
  // False has two meanings, "opaque" and "could not tell"; the second also sets error, which the
  // caller must check before it trusts the result.
  if (!vips_image_hasalpha(image)) return false;
  Image alpha;
  // The alpha band is the last one, index 3 in an RGBA image of 4 bands.
  if (vips_extract_band(image, &alpha.p, image->Bands - 1, nullptr) != 0) {
    error = take_vips_error();
    return false;
  }
  double min = 0;
  if (vips_min(alpha.p, &min, nullptr) != 0) {
    error = take_vips_error();
    return false;
  }
  const double opaque = image->BandFmt == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
  // The smallest alpha value settles it: with 8-bit bands, a minimum of 254 means some pixel lets
  // light through, while 255 means that all are opaque.
  return min < opaque;
}

}  // namespace

ImageSettings ImageSettings::from(const ImagePipelineConfig& config) {
  ImageSettings s;
  s.max_dimension = config.max_dimension;
  s.jpeg_quality = config.jpeg_quality;
  s.strip_metadata = config.strip_metadata;
  for (const std::string& ext : config.allowed_extensions) {
    std::string e = lower_text(ext);
    // "PNG" and ".png" in the configuration both end up as ".png", the form that format_allowed()
    // compares with.
    if (!e.empty() && e.front() != '.') e.insert(e.begin(), '.');
    s.allowed_extensions.push_back(std::move(e));
  }
  // Sorting makes the fingerprint independent of the order in the configuration, so reordering the
  // list does not invalidate cached entries.
  std::sort(s.allowed_extensions.begin(), s.allowed_extensions.end());
  return s;
}

// Every setting that affects the result must appear here, or the cache would return images made
// under other settings. The defaults with ".jpg" and ".png" allowed give
// "v1;max=1024;q=75;strip=1;allowed=.jpg,.png,".
std::string ImageSettings::fingerprint() const {
  std::string out = fmt::format("v1;max={};q={};strip={};allowed=", max_dimension, jpeg_quality,
                                strip_metadata ? 1 : 0);
  for (const std::string& ext : allowed_extensions) out += ext + ",";
  return out;
}

// Both views in the result point into url, which must outlive them. In
// "data:image/png;base64,QUI=" the comma is at 21, so head is the 16 characters
// "image/png;base64", cut at its semicolon into the media type and the marker.
std::optional<DataUrl> parse_data_url(std::string_view url) {
  if (!starts_with_ci(url, "data:")) return std::nullopt;
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view head = url.substr(5, comma - 5);
  // The last semicolon is taken because other parameters may come before the base64 marker, as in
  // "image/png;name=x;base64".
  const std::size_t semi = head.rfind(';');
  if (semi == std::string_view::npos || lower_text(head.substr(semi + 1)) != "base64") {
    return std::nullopt;
  }
  std::string_view media = head.substr(0, head.find(';'));
  return DataUrl{media, url.substr(comma + 1)};
}

// Skips blanks and line breaks and accepts text without padding. For "QUI=" the digits are 16, 20
// and 8: after two digits 12 bits are held and the top 8 give 65 ('A'), leaving 4; the third digit
// makes 10, which give 66 ('B') and leave 2 unused bits.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t digits = 0;
  std::size_t pad = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return std::nullopt;  // data after padding
    const int d = base64_digit(c);
    if (d < 0) return std::nullopt;
    ++digits;
    // Old bits fall off the top of the unsigned value without harm, since fewer than 14 low bits
    // are ever still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A single digit left over carries 6 bits, too few for a byte.
  if (digits % 4 == 1 || pad > 2) return std::nullopt;
  // Padding may be missing, but where present it must fill the last group of four: "QUI=" passes,
  // "QUI==" does not.
  if (pad > 0 && (digits + pad) % 4 != 0) return std::nullopt;
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended into the
    // neighbouring bits.
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kDigits[(v >> 18) & 63]);
    out.push_back(kDigits[(v >> 12) & 63]);
    out.push_back(kDigits[(v >> 6) & 63]);
    out.push_back(kDigits[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes remain, and the missing ones count as zero bits. 'A' alone (65) gives the
    // digits 16 and 16, so "QQ=="; "AB" gives "QUI=".
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kDigits[(v >> 18) & 63]);
    out.push_back(kDigits[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kDigits[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string make_data_url(std::string_view media_type, std::string_view bytes) {
  std::string out = "data:";
  out += media_type;
  out += ";base64,";
  out += base64_encode(bytes);
  return out;
}

std::string sniff_format(std::string_view b) {
  auto at = [&](std::size_t pos, std::string_view sig) {
    // The size test comes first because substr() throws when pos lies beyond the end.
    return b.size() >= pos + sig.size() && b.substr(pos, sig.size()) == sig;
  };
  if (at(0, "\x89PNG\r\n\x1a\n")) return "png";
  if (at(0, "\xFF\xD8\xFF")) return "jpeg";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "gif";
  if (at(0, "RIFF") && at(8, "WEBP")) return "webp";
  if (at(0, "BM")) return "bmp";
  // The explicit length keeps the zero byte, at which a plain literal would be cut off.
  if (at(0, std::string_view("II*\0", 4)) || at(0, std::string_view("MM\0*", 4))) return "tiff";
  // In this container family the brand follows "ftyp" at byte 8; a brand not listed here falls
  // through to the libvips lookup below.
  if (at(4, "ftyp")) {
    if (at(8, "avif") || at(8, "avis")) return "avif";
    if (at(8, "heic") || at(8, "heix") || at(8, "mif1") || at(8, "msf1") || at(8, "hevc")) {
      return "heif";
    }
  }
  if (at(0, std::string_view("\0\0\0\x0cJXL ", 8)) || at(0, "\xFF\x0A")) return "jxl";
  if (at(0, "<svg") || at(0, "<?xml")) return "svg";
  if (at(0, std::string_view("\0\0\1\0", 4))) return "ico";
  // Anything else libvips recognises is named by its loader ("tiffload_buffer" -> "tiff").
  const char* loader = vips_foreign_find_load_buffer(b.data(), b.size());
  // A failed lookup leaves a message in the shared error buffer, which a later take_vips_error()
  // would otherwise report as its own.
  vips_error_clear();
  if (loader == nullptr) return {};
  std::string name = loader;
  // Loader names come in two styles: "VipsForeignLoadTiffBuffer" loses its first 15 characters and
  // then "Buffer", while "tiffload_buffer" loses "_buffer" and then "load". Both end as "tiff".
  if (name.rfind("VipsForeignLoad", 0) == 0) name = name.substr(15);
  for (const char* suffix : {"Buffer", "_buffer"}) {
    const std::size_t at_suffix = name.rfind(suffix);
    if (at_suffix != std::string::npos) name.resize(at_suffix);
  }
  if (const std::size_t load = name.rfind("load"); load != std::string::npos) name.resize(load);
  return lower_text(name);
}

void init_image_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("kestrane") != 0) return;
    // Decoder warnings (a truncated file, a bad profile) are for debugging
    // only: what they mean for a request is decided from the results.
    g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                            G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
          // Only the levels listed above arrive here; critical messages and errors stay with
          // GLib's own handling.
          log::debug("kestrane::images", "libvips: {}", message);
        },
        nullptr);
    // Requests run on their own pool; libvips works on the calling thread
    // alone and keeps no operation cache between images.
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
  });
}

namespace {

ProcessedImage decode_and_encode(std::string_view bytes, const ImageSettings& settings) {
  ProcessedImage out;
  out.format = sniff_format(bytes);
  if (out.format.empty()) {
    out.outcome = Outcome::Undecodable;
    out.reason = "not an image format";
    return out;
  }
  if (!format_allowed(out.format, settings)) {
    out.outcome = Outcome::Skipped;
    out.reason = "format " + out.format + " is not in image-pipeline.allowed-extensions";
    return out;
  }

  // The header alone: a payload whose header does not read is not an image.
  Image header(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
  if (header.p == nullptr) {
    out.outcome = Outcome::Undecodable;
    out.reason = take_vips_error();
    return out;
  }
  const int width = vips_image_get_width(header.p);
  const int page_height = vips_image_get_page_height(header.p);
  const int n_pages = vips_image_get_n_pages(header.p);
  const int orientation = vips_image_get_orientation(header.p);
  // A small file may announce an enormous picture; such images are not decoded.
  constexpr double kMaxPixels = 100e6;
  if (static_cast<double>(width) * vips_image_get_height(header.p) > kMaxPixels) {
    out.outcome = Outcome::Failed;
    out.reason = fmt::format("{}x{} pixels is more than this proxy decodes", width,
                             vips_image_get_height(header.p));
    return out;
  }
  const int longer = std::max(width, page_height);
  const bool must_scale = longer > 0 && static_cast<std::uint32_t>(longer) > settings.max_dimension;
  const bool must_strip = settings.strip_metadata && has_metadata(header.p);
  const bool must_orient = orientation > 1;
  const bool animated = n_pages > 1;
  const bool must_change = must_scale || must_strip || must_orient || animated;

  auto fail = [&](std::string reason) {
    out.outcome = Outcome::Failed;
    out.reason = std::move(reason);
    out.media_type.clear();
    out.bytes.clear();
    return out;
  };

  // Decoded at (or, where the format allows, shrunk on load to) the target
  // size, turned upright, colours converted to sRGB, the first frame only.
  const int target = static_cast<int>(std::min<std::uint32_t>(settings.max_dimension, 10000000));
  Image thumb;
  if (vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &thumb.p, target,
                            "height", target, "size", VIPS_SIZE_DOWN, "option_string",
                            "fail_on=error", nullptr) != 0) {
    return fail(take_vips_error());
  }

  // Decoded once into memory (at most max-dimension squared): the alpha test
  // and the encoder both read it, and the loader reads its input only once.
  VipsImage* in_memory = vips_image_copy_memory(thumb.p);
  if (in_memory == nullptr) return fail(take_vips_error());
  thumb.reset(in_memory);

  std::string alpha_error;
  const bool transparent = has_transparency(thumb.p, alpha_error);
  if (!alpha_error.empty()) return fail(alpha_error);
  Image encoded_from;
  VipsImage* source = thumb.p;
  if (!transparent && vips_image_hasalpha(thumb.p)) {
    if (vips_extract_band(thumb.p, &encoded_from.p, 0, "n", thumb.p->Bands - 1, nullptr) != 0) {
      return fail(take_vips_error());
    }
    source = encoded_from.p;
  }

  void* buffer = nullptr;
  std::size_t length = 0;
  int rc = 0;
  const gboolean strip = settings.strip_metadata ? TRUE : FALSE;
  if (transparent) {
    out.media_type = "image/png";
    rc = vips_pngsave_buffer(source, &buffer, &length, "strip", strip, "compression", 6, nullptr);
  } else {
    out.media_type = "image/jpeg";
    rc = vips_jpegsave_buffer(source, &buffer, &length, "Q", settings.jpeg_quality, "strip", strip,
                              "optimize_coding", TRUE, nullptr);
  }
  if (rc != 0) return fail(take_vips_error());
  out.bytes.assign(static_cast<const char*>(buffer), length);
  g_free(buffer);
  out.width = static_cast<std::uint32_t>(vips_image_get_width(source));
  out.height = static_cast<std::uint32_t>(vips_image_get_height(source));

  if (must_change || out.bytes.size() < bytes.size()) {
    out.outcome = Outcome::Replaced;
  } else {
    out.outcome = Outcome::Kept;
    out.media_type.clear();
    out.bytes.clear();
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(page_height);
  }
  return out;
}

std::string_view media_type_of(std::string_view format) {
  if (format == "png") return "image/png";
  if (format == "jpeg") return "image/jpeg";
  if (format == "gif") return "image/gif";
  if (format == "webp") return "image/webp";
  return "image/bmp";
}

}  // namespace

ProcessedImage process_image_bytes(std::string_view bytes, const ImageSettings& settings) {
  init_image_library();
  ProcessedImage out = decode_and_encode(bytes, settings);
  if (out.outcome != Outcome::Failed || !settings.strip_metadata) return out;
  // Not decoded, but it must not leave with its metadata: the metadata blocks
  // are cut out of the file, or the image is refused when even that fails.
  std::string reason;
  std::optional<std::string> stripped = strip_container(bytes, out.format, reason);
  if (!stripped) {
    out.outcome = Outcome::Undecodable;
    out.reason = fmt::format("{}, and {}", out.reason, reason);
    return out;
  }
  if (*stripped != bytes) {
    out.outcome = Outcome::Replaced;
    out.media_type = media_type_of(out.format);
    out.bytes = std::move(*stripped);
    out.reason += "; sent with its metadata removed";
  }
  return out;
}

}  // namespace kestrane::images
