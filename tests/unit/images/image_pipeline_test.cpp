// Inline images through the pipeline: format, metadata, size, encoding, determinism.
#include "images/image_pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "config/config.hpp"
#include "guard/text_checks.hpp"
#include "support/image_corpus.hpp"

namespace kestrane::images {
namespace {

using testing::read_image;

// Reads the raw bytes; binary mode prevents any translation of line ends. A missing file gives an
// empty string and no error, which the ASSERT on the original in CorpusTable catches.
std::string fixture(const char* name) {
  std::ifstream in(std::string(KESTRANE_SOURCE_DIR) + "/tests/unit/images/fixtures/" + name,
                   std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What an untouched configuration gives. The expected sizes in the tables depend on these
// defaults, so changing a default can change the rows.
ImageSettings default_settings() { return ImageSettings::from(ImagePipelineConfig{}); }

TEST(ImagePipeline, CorpusTable) {
  struct Case {
    const char* name;
    // A function and not the bytes, so each image is built only when its row runs and the large
    // ones are not all held at once.
    std::function<std::string()> make;
    // Found from the bytes and reported for skipped and undecodable input too; empty when no known
    // signature is there.
    const char* format;
    Outcome outcome;
    const char* media_type;  // of the encoding that goes on, for Replaced
    int width;               // of the image that goes on
    int height;
    bool alpha;
  };
  // The longer side comes down to 1024 and the other follows: 2560x1600 gives 1600 * 1024 / 2560 =
  // 640, and 3840x2160 gives 576. Images within the limit keep their size, but the BMP and the GIF
  // are still encoded anew as JPEG. Alpha picks the encoding: real transparency stays PNG, while a
  // band that is opaque throughout is dropped and gives a JPEG.
  const Case cases[] = {
      {"screenshot 2560x1600 png", [] { return testing::screenshot_png(2560, 1600); }, "png",
       Outcome::Replaced, "image/jpeg", 1024, 640, false},
      {"screenshot 3840x2160 png", [] { return testing::screenshot_png(3840, 2160); }, "png",
       Outcome::Replaced, "image/jpeg", 1024, 576, false},
      // Orientation 6 (90 degrees clockwise): 320x240 stored, 240x320 upright.
      {"photo with EXIF GPS", [] { return fixture("photo_gps_exif.jpg"); }, "jpeg",
       Outcome::Replaced, "image/jpeg", 240, 320, false},
      {"png with transparency", [] { return testing::rgba_png(2000, 1000, true); }, "png",
       Outcome::Replaced, "image/png", 1024, 512, true},
      {"png with an opaque alpha band", [] { return testing::rgba_png(1500, 1500, false); },
       "png", Outcome::Replaced, "image/jpeg", 1024, 1024, false},
      {"animated gif: first frame", [] { return testing::animated_gif(200, 100, 3); }, "gif",
       Outcome::Replaced, "image/jpeg", 200, 100, false},
      {"webp", [] { return testing::photo_webp(1600, 1200); }, "webp", Outcome::Replaced,
       "image/jpeg", 1024, 768, false},
      {"bmp", [] { return testing::photo_bmp(800, 600); }, "bmp", Outcome::Replaced,
       "image/jpeg", 800, 600, false},
      {"small clean png stays", [] { return testing::flat_png(16, 16); }, "png", Outcome::Kept,
       "", 16, 16, false},
      {"tiff is not allowed", [] { return testing::photo_tiff(64, 64); }, "tiff",
       Outcome::Skipped, "", 0, 0, false},
      {"garbage after a png signature",
       [] { return std::string("\x89PNG\r\n\x1a\n") + std::string(200, 'z'); }, "png",
       Outcome::Undecodable, "", 0, 0, false},
      {"not an image", [] { return std::string("hello, this is text and not a picture"); }, "",
       Outcome::Undecodable, "", 0, 0, false},
  };
  const ImageSettings settings = default_settings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string original = c.make();
    ASSERT_FALSE(original.empty());
    const ProcessedImage first = process_image_bytes(original, settings);
    EXPECT_EQ(first.format, c.format);
    // A wrong outcome ends the whole table, because the checks that follow read fields that depend
    // on it.
    ASSERT_EQ(first.outcome, c.outcome) << first.reason;
    if (c.outcome == Outcome::Undecodable) {
      EXPECT_FALSE(first.reason.empty());
    }
    if (c.outcome != Outcome::Replaced) {
      // Only Replaced carries new bytes, so a caller has to look at the outcome before it uses
      // them.
      EXPECT_TRUE(first.bytes.empty());
      if (c.outcome == Outcome::Kept) {
        EXPECT_EQ(first.width, static_cast<std::uint32_t>(c.width));
      }
      continue;
    }
    EXPECT_EQ(first.media_type, c.media_type);
    // Read back from the encoded bytes, so type, size and orientation are checked on the image
    // that goes on and not only on the fields reported beside it.
    const testing::ImageFacts facts = read_image(first.bytes);
    ASSERT_TRUE(facts.ok);
    // One side has to be a std::string; comparing two char pointers would compare addresses.
    EXPECT_EQ(sniff_format(first.bytes),
              c.media_type == std::string("image/png") ? "png" : "jpeg");
    EXPECT_EQ(facts.width, c.width);
    EXPECT_EQ(facts.height, c.height);
    // The GIF goes in with three frames and must come out with one.
    EXPECT_EQ(facts.pages, 1);
    // 1 means upright. The photo stored with 6 is turned in its pixels, so a viewer that obeys the
    // tag must not turn it a second time.
    EXPECT_EQ(facts.orientation, 1);
    EXPECT_EQ(facts.has_alpha, c.alpha);
    // The message is evaluated only on failure, when the list has a first element, so front() is
    // not called on an empty one.
    EXPECT_TRUE(facts.metadata.empty()) << facts.metadata.front();
    EXPECT_EQ(first.width, static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(first.height, static_cast<std::uint32_t>(c.height));
    // Twice the same bytes.
    const ProcessedImage second = process_image_bytes(original, settings);
    EXPECT_EQ(second.bytes, first.bytes);
    EXPECT_EQ(second.media_type, first.media_type);
  }
}

TEST(ImagePipeline, PrivateMetadataDoesNotLeave) {
  const std::string photo = fixture("photo_gps_exif.jpg");
  // The fixture carries them; the processed image must not.
  for (const char* secret : {"SN0042", "TestCam", "private note", "someone"}) {
    // Were a string missing from the fixture, not finding it in the output would prove nothing.
    ASSERT_NE(photo.find(secret), std::string::npos) << secret;
  }
  const testing::ImageFacts before = read_image(photo);
  EXPECT_EQ(before.orientation, 6);
  EXPECT_FALSE(before.metadata.empty());
  const ProcessedImage out = process_image_bytes(photo, default_settings());
  ASSERT_EQ(out.outcome, Outcome::Replaced) << out.reason;
  // "Exif" opens the metadata block of a JPEG, so its absence shows that the block is gone and not
  // just the known values inside it.
  for (const char* secret : {"SN0042", "TestCam", "private note", "someone", "Exif", "GPS"}) {
    EXPECT_EQ(out.bytes.find(secret), std::string::npos) << secret;
  }
}

TEST(ImagePipeline, SettingsDecideSizeQualityAndStripping) {
  const std::string shot = testing::screenshot_png(1280, 800);
  ImageSettings small = default_settings();
  // The longer side of 1280x800 becomes 400, the other 800 * 400 / 1280 = 250.
  small.max_dimension = 400;
  const ProcessedImage at400 = process_image_bytes(shot, small);
  ASSERT_EQ(at400.outcome, Outcome::Replaced);
  EXPECT_EQ(read_image(at400.bytes).width, 400);
  EXPECT_EQ(read_image(at400.bytes).height, 250);

  // Copied from small and not from the defaults: both results then have the same pixel size, and
  // only the quality can make the byte counts differ.
  ImageSettings low = small;
  low.jpeg_quality = 20;
  const ProcessedImage at20 = process_image_bytes(shot, low);
  ASSERT_EQ(at20.outcome, Outcome::Replaced);
  EXPECT_LT(at20.bytes.size(), at400.bytes.size());

  // Without stripping, the photo keeps its camera tags (but is still upright).
  ImageSettings keep = default_settings();
  keep.strip_metadata = false;
  const ProcessedImage kept = process_image_bytes(fixture("photo_gps_exif.jpg"), keep);
  ASSERT_EQ(kept.outcome, Outcome::Replaced) << kept.reason;
  EXPECT_NE(kept.bytes.find("SN0042"), std::string::npos);
  // 320 would mean that the image went out as stored, without being turned.
  EXPECT_EQ(read_image(kept.bytes).width, 240);

  // An allowed list without .png passes screenshots on unchanged.
  ImageSettings no_png = default_settings();
  // No file name is passed in, so the extensions are held against the format found in the bytes.
  no_png.allowed_extensions = {".jpg"};
  EXPECT_EQ(process_image_bytes(shot, no_png).outcome, Outcome::Skipped);
}

// A PNG of the given size with a text chunk: the header reads, the pixels do not.
std::string declared_png(std::uint32_t width, std::uint32_t height) {
  // PNG stores numbers with the highest byte first. Each cast keeps the low 8 bits of the shifted
  // value: 50000 is 0xC350 and becomes 00 00 C3 50.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // The length counts the data alone, while the checksum covers type and data. With both right,
  // reading gets past the chunks and fails only at the pixels.
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data +
           be32(guard::crc32(type + data));
  };
  // The lengths are given because the literals hold zero bytes: without the 5, the end of the
  // header data would stop after two bytes. The three bytes in IDAT only begin a zlib stream, so
  // no pixel row can come out of them.
  return std::string("\x89PNG\r\n\x1a\n") +
         chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x02\0\0\0", 5)) +
         chunk("tEXt", std::string("Comment\0home at 52.1N 4.3E", 27)) +
         chunk("IDAT", std::string("\x78\x9c\x01", 3)) + chunk("IEND", "");
}

// An image that cannot be decoded does not leave with its metadata: its
// metadata blocks are cut out, or the request is refused.
TEST(ImagePipeline, UndecodedImagesLeaveWithoutTheirMetadataOrNotAtAll) {
  const std::string photo = fixture("photo_gps_exif.jpg");
  const std::string tiff = testing::photo_tiff(64, 64);
  struct Case {
    const char* name;
    std::string bytes;
    bool strip;
    Outcome outcome;
    const char* media_type;  // for Replaced
  };
  // The result depends on the format. JPEG and PNG come back as Replaced, with the metadata blocks
  // cut out of bytes that were never decoded; the cut TIFF gives Undecodable and no bytes. The
  // same cut JPEG with stripping off gives Failed, so it is not passed on with its tags. The
  // 50000x50000 header claims 2.5 billion pixels in a tiny file.
  const Case cases[] = {
      {"jpeg cut short", photo.substr(0, photo.size() * 3 / 4), true, Outcome::Replaced,
       "image/jpeg"},
      {"png declaring 50000x50000", declared_png(50000, 50000), true, Outcome::Replaced,
       "image/png"},
      {"png cut short", declared_png(64, 64), true, Outcome::Replaced, "image/png"},
      {"tiff cut short", tiff.substr(0, tiff.size() / 2), true, Outcome::Undecodable, ""},
      {"jpeg cut short, stripping off", photo.substr(0, photo.size() * 3 / 4), false,
       Outcome::Failed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageSettings settings = default_settings();
    settings.strip_metadata = c.strip;
    // TIFF is not in the default list; without this the row would end as Skipped, as it does in
    // CorpusTable.
    settings.allowed_extensions.push_back(".tiff");
    const ProcessedImage out = process_image_bytes(c.bytes, settings);
    ASSERT_EQ(out.outcome, c.outcome) << out.reason;
    // Holds for Replaced here as well: a result that was cut and not decoded says why.
    EXPECT_FALSE(out.reason.empty());
    if (c.outcome != Outcome::Replaced) {
      EXPECT_TRUE(out.bytes.empty());
      continue;
    }
    EXPECT_EQ(out.media_type, c.media_type);
    // Blocks are removed and not overwritten, so the result is shorter than even the cut input.
    EXPECT_LT(out.bytes.size(), c.bytes.size());
    // One list for both sources: the camera strings and the note belong to the photo, "52.1N" and
    // "tEXt" to declared_png.
    for (const char* secret : {"SN0042", "TestCam", "private note", "Exif", "52.1N", "tEXt"}) {
      EXPECT_EQ(out.bytes.find(secret), std::string::npos) << secret;
    }
  }
}

TEST(ImagePipeline, DataUrlsAndBase64) {
  struct Case {
    const char* url;
    bool inline_image;
    const char* media_type;
    const char* payload;
  };
  // Scheme and base64 marker are read in either case, parameters between them are passed over, and
  // a missing media type comes back empty. Refused are a data URL without the marker, one without
  // a comma and an ordinary link.
  const Case cases[] = {
      {"data:image/png;base64,iVBO", true, "image/png", "iVBO"},
      {"DATA:image/jpeg;name=a.jpg;BASE64,/9j/", true, "image/jpeg", "/9j/"},
      {"data:;base64,AAAA", true, "", "AAAA"},
      {"data:image/svg+xml,<svg/>", false, "", ""},
      {"data:image/png;base64", false, "", ""},
      {"https://example.com/a.png", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<DataUrl> parsed = parse_data_url(c.url);
    ASSERT_EQ(parsed.has_value(), c.inline_image);
    if (!parsed) continue;
    EXPECT_EQ(parsed->media_type, c.media_type);
    EXPECT_EQ(parsed->payload, c.payload);
  }
  // Lengths 0 to 6 go through each remainder of a division by 3 and so through each padding: "f"
  // gives Zg==, "fo" gives Zm8=, "foo" gives Zm9v.
  for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    const std::string encoded = base64_encode(bytes);
    EXPECT_EQ(base64_decode(encoded), std::string(bytes)) << encoded;
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  // Line breaks inside the payload are passed over: Zm9v is "foo" and YmE= is "ba".
  EXPECT_EQ(base64_decode("Zm9v\r\nYmE="), "fooba");
  // Refused in turn: a character outside the alphabet, a lone fifth character whose 6 bits make no
  // byte, padding in the middle, and three padding characters.
  for (const char* bad : {"Zm9v!", "Zm9vY", "Zm=9v", "Z==="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(ImagePipeline, FingerprintChangesWithEverySetting) {
  const ImageSettings base = default_settings();
  // Each copy differs from base in one setting, so an equal fingerprint points to the setting it
  // leaves out. The new values have to differ from the defaults, or the copy would equal base and
  // the check would fail.
  std::vector<ImageSettings> changed(4, base);
  changed[0].max_dimension = 512;
  changed[1].jpeg_quality = 80;
  changed[2].strip_metadata = false;
  changed[3].allowed_extensions.pop_back();
  for (const ImageSettings& s : changed) EXPECT_NE(s.fingerprint(), base.fingerprint());
  // Spelling of the extensions does not matter.
  ImagePipelineConfig config;
  config.allowed_extensions = {"PNG", ".Jpg"};
  // Lower case, a leading dot and sorted order: two configurations that spell or order the same
  // list differently give equal settings.
  EXPECT_EQ(ImageSettings::from(config).allowed_extensions,
            (std::vector<std::string>{".jpg", ".png"}));
}

}  // namespace
}  // namespace kestrane::images
