// Metadata blocks cut out of image files by walking their structure, for
// images the decoder cannot read.
#include "images/container_strip.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "guard/text_checks.hpp"

namespace kestrane::images {
namespace {

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

const std::string kPngSignature = "\x89PNG\r\n\x1a\n";

std::string png_chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data +
         be32(guard::crc32(type + data));
}

std::string ihdr(std::uint32_t width, std::uint32_t height) {
  return png_chunk("IHDR", be32(width) + be32(height) + bytes({8, 2, 0, 0, 0}));
}

std::string jpeg_segment(int marker, const std::string& data) {
  const std::size_t n = data.size() + 2;
  return bytes({0xFF, marker, static_cast<int>(n >> 8), static_cast<int>(n & 0xFF)}) + data;
}

std::string webp_chunk(const std::string& fourcc, const std::string& data) {
  std::string out = fourcc + le32(static_cast<std::uint32_t>(data.size())) + data;
  if (data.size() % 2 == 1) out.push_back('\0');
  return out;
}
std::string riff(const std::string& chunks) {
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WEBP" + chunks;
}

struct Case {
  const char* name;
  const char* format;
  std::string input;
  std::string expected;
};

TEST(ContainerStrip, MetadataBlocksGoPixelDataStays) {
  // PNG: text, EXIF and profile chunks go; critical chunks and tRNS stay.
  const std::string png_head = kPngSignature + ihdr(4, 4);
  const std::string plte = png_chunk("PLTE", bytes({0, 0, 0, 255, 255, 255}));
  const std::string trns = png_chunk("tRNS", bytes({0}));
  const std::string idat = png_chunk("IDAT", "pixeldata-pixeldata");
  const std::string iend = png_chunk("IEND", "");
  const std::string text = png_chunk("tEXt", std::string("Comment\0at home, 52.1N 4.3E", 28));
  const std::string exif = png_chunk("eXIf", std::string("MM\0*GPS", 7));
  const std::string iccp = png_chunk("iCCP", "profile");
  const std::string png_clean = png_head + plte + trns + idat + iend;
  const std::string png_full =
      png_head + text + plte + exif + trns + iccp + idat + png_chunk("iTXt", "XML:com.adobe.xmp") +
      iend + "appended";

  // JPEG: APP1..APP15 and COM go; APP0, tables, frame, scan and data stay.
  const std::string app0 = jpeg_segment(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
  const std::string app1 = jpeg_segment(0xE1, std::string("Exif\0\0GPS 52.1N", 15));
  const std::string app13 = jpeg_segment(0xED, "Photoshop 3.0 IPTC");
  const std::string com = jpeg_segment(0xFE, "private note");
  const std::string dqt = jpeg_segment(0xDB, std::string(65, '\1'));
  const std::string sof = jpeg_segment(0xC0, bytes({8, 0, 4, 0, 4, 1, 1, 0x11, 0}));
  const std::string sos = jpeg_segment(0xDA, bytes({1, 1, 0, 0, 63, 0}));
  // Stuffed 0xFF00 and a restart marker belong to the data.
  const std::string scan = bytes({0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56});
  const std::string soi = bytes({0xFF, 0xD8});
  const std::string eoi = bytes({0xFF, 0xD9});
  const std::string jpeg_clean = soi + app0 + dqt + sof + sos + scan + eoi;
  const std::string jpeg_full =
      soi + app0 + app1 + dqt + com + sof + app13 + sos + scan + eoi + "trailer with GPS";

  // GIF: comment and application extensions go.
  const std::string gif_head = "GIF89a" + bytes({4, 0, 4, 0, 0x80, 0, 0}) + bytes({0, 0, 0, 9, 9, 9});
  const std::string comment = bytes({0x21, 0xFE, 5}) + "hello" + bytes({0});
  const std::string app = bytes({0x21, 0xFF, 11}) + "XMP DataXMP" + bytes({3, 'x', 'm', 'p', 0});
  const std::string gce = bytes({0x21, 0xF9, 4, 0, 0, 0, 0, 0});
  const std::string image = bytes({0x2C, 0, 0, 0, 0, 4, 0, 4, 0, 0, 2, 2, 0x4C, 0x01, 0});
  const std::string gif_clean = gif_head + gce + image + bytes({0x3B});
  const std::string gif_full = gif_head + comment + gce + app + image + bytes({0x3B}) + "after";

  // WebP: EXIF and XMP chunks go, and the extended header no longer announces them.
  const std::string vp8l = webp_chunk("VP8L", "\x2f\1\2\3\4");
  const std::string vp8x = [](int flags) {
    return webp_chunk("VP8X", bytes({flags, 0, 0, 0, 3, 0, 0, 3, 0, 0}));
  }(0x10 | 0x08 | 0x04);
  const std::string vp8x_clean = webp_chunk("VP8X", bytes({0x10, 0, 0, 0, 3, 0, 0, 3, 0, 0}));
  const std::string webp_full =
      riff(vp8x + vp8l + webp_chunk("EXIF", std::string("MM\0*GPS", 7)) + webp_chunk("XMP ", "<x:xmpmeta/>"));
  const std::string webp_clean = riff(vp8x_clean + vp8l);

  const Case cases[] = {
      {"png", "png", png_full, png_clean},
      {"png cut in its pixel data", "png", (png_head + text + idat).substr(0, png_head.size() + text.size() + 14),
       png_head + idat.substr(0, 14)},
      {"png cut in a text chunk", "png", (png_head + idat + text).substr(0, png_head.size() + idat.size() + 15),
       png_head + idat},
      {"jpeg", "jpeg", jpeg_full, jpeg_clean},
      {"jpeg cut in its scan", "jpeg", soi + app1 + sof + sos + scan.substr(0, 4),
       soi + sof + sos + scan.substr(0, 4)},
      {"jpeg cut in an APP1", "jpeg", soi + app0 + app1.substr(0, 9), soi + app0},
      {"gif", "gif", gif_full, gif_clean},
      {"gif cut in a comment", "gif", gif_head + gce + comment.substr(0, 5), gif_head + gce},
      {"webp", "webp", webp_full, webp_clean},
      {"clean png as it was", "png", png_clean, png_clean},
      {"bmp has no metadata blocks", "bmp", std::string("BM\x10\0\0\0pixels", 12),
       std::string("BM\x10\0\0\0pixels", 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    std::optional<std::string> out = strip_container(c.input, c.format, reason);
    ASSERT_TRUE(out.has_value()) << reason;
    EXPECT_EQ(*out, c.expected);
  }
}

TEST(ContainerStrip, StructureThatCannotBeWalkedIsRefused) {
  const std::string png_head = kPngSignature + ihdr(4, 4);
  const Case cases[] = {
      {"png chunk type of digits", "png", png_head + be32(4) + "1234" + "abcd" + be32(0), ""},
      {"png without signature", "png", "\x89PNX\r\n\x1a\n", ""},
      {"jpeg without a marker", "jpeg", bytes({0xFF, 0xD8, 0x12, 0x34}), ""},
      {"jpeg segment length 1", "jpeg", bytes({0xFF, 0xD8, 0xFF, 0xE1, 0, 1}), ""},
      {"gif unknown block", "gif", "GIF89a" + bytes({1, 0, 1, 0, 0, 0, 0, 0x99}), ""},
      {"webp chunk name with a control byte", "webp", riff("VP8\x01" + le32(0)), ""},
      {"tiff is not walked", "tiff", std::string("II*\0", 4) + "....", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    EXPECT_FALSE(strip_container(c.input, c.format, reason).has_value());
    EXPECT_FALSE(reason.empty());
  }
}

}  // namespace
}  // namespace kestrane::images
