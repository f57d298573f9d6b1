// Test images through libvips.
#include "support/image_corpus.hpp"

#include <vips/vips.h>

#include <stdexcept>
#include <string_view>

namespace kestrane::testing {

namespace {

// Generates test images in memory with libvips and reads encoded bytes back into plain facts. The
// generators start from a flat canvas or from blurred noise, draw or join bands where needed, and
// return the encoded file as a string. Fixed seeds keep the random-looking content repeatable. Img
// releases the image references on every path, while check turns a libvips error code into an
// exception; read_image instead reports undecodable bytes through its result. Library start-up
// happens on first use.
void ensure_vips() {
  // The static runs the start-up once, even with several threads; a failure is remembered and
  // throws on each later call.
  static const bool ready = VIPS_INIT("kestrane-tests") == 0;
  if (!ready) throw std::runtime_error("libvips did not start");
}

// Owns one image reference.
struct Img {
  // Passed by address as the output of libvips calls, which overwrite it without releasing an old
  // value, so it must still be null then.
  VipsImage* p = nullptr;
  Img() = default;
  explicit Img(VipsImage* q) : p(q) {}
  Img(Img&& o) noexcept : p(o.p) { o.p = nullptr; }
  Img& operator=(Img&& o) noexcept {
    // Swapping leaves the old reference in the source, whose destructor releases it.
    std::swap(p, o.p);
    return *this;
  }
  ~Img() {
    if (p != nullptr) g_object_unref(p);
  }
};

void check(int rc, const char* what) {
  if (rc != 0) {
    // The text is copied first because the error buffer is shared and cleared on the next line;
    // otherwise old errors would show up in later messages.
    std::string message = std::string(what) + ": " + vips_error_buffer();
    vips_error_clear();
    throw std::runtime_error(message);
  }
}

std::string take(void* buffer, size_t length) {
  std::string out(static_cast<const char*>(buffer), length);
  // libvips allocates the encoded buffer with GLib, so it has to go back through g_free.
  g_free(buffer);
  return out;
}

// A constant-colour RGB image, writable in memory.
Img canvas(int width, int height, double r, double g, double b) {
  ensure_vips();
  Img black;
  check(vips_black(&black.p, width, height, "bands", 3, nullptr), "black");
  double add[3] = {r, g, b};
  double mul[3] = {1, 1, 1};
  Img coloured;
  // Black is zero, so 0 * 1 + r leaves the wanted colour in the band. The result is floating
  // point, and the cast below clips it to 0..255.
  check(vips_linear(black.p, &coloured.p, mul, add, 3, nullptr), "linear");
  Img u8;
  check(vips_cast_uchar(coloured.p, &u8.p, nullptr), "cast");
  // libvips images are computed lazily; the drawing calls change pixels in place and need this
  // real memory copy.
  Img memory(vips_image_copy_memory(u8.p));
  if (memory.p == nullptr) check(-1, "copy_memory");
  return memory;
}

Img noise(int width, int height) {
  ensure_vips();
  Img bands[3];
  const double means[3] = {128, 100, 160};
  // Seeds 1, 2 and 3 give the bands different but repeatable noise; one shared seed would
  // correlate them.
  for (int i = 0; i < 3; ++i) {
    check(vips_gaussnoise(&bands[i].p, width, height, "mean", means[i], "sigma", 35.0, "seed",
                          i + 1, nullptr),
          "gaussnoise");
  }
  VipsImage* in[3] = {bands[0].p, bands[1].p, bands[2].p};
  Img joined;
  check(vips_bandjoin(in, &joined.p, 3, nullptr), "bandjoin");
  Img blurred;
  // A slight blur ties neighbouring pixels together, closer to a photo than independent noise.
  check(vips_gaussblur(joined.p, &blurred.p, 1.2, nullptr), "gaussblur");
  Img u8;
  check(vips_cast_uchar(blurred.p, &u8.p, nullptr), "cast");
  return u8;
}

}  // namespace

std::string screenshot_png(int width, int height) {
  Img page = canvas(width, height, 255, 255, 255);
  double bar[3] = {40, 44, 52};
  check(vips_draw_rect(page.p, bar, 3, 0, 0, width, 40, "fill", TRUE, nullptr), "draw bar");
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    // Unsigned overflow wraps, which serves as the generator's modulus. The upper bits are
    // returned because the low bits of such a generator repeat quickly.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  // Lines are 22 pixels apart with words 12 high. A height of 100 gives lines at 60 and 82; 104
  // would no longer fit.
  for (int y = 60; y + 14 < height; y += 22) {
    int x = 20 + static_cast<int>(next() % 4) * 32;
    // The modulus needs a width of at least 3. At width 900 a line ends between 561 and 860.
    const int line_end = width - 40 - static_cast<int>(next() % (width / 3));
    while (x < line_end) {
      // Words are 12 to 101 pixels wide. The last one may pass line_end or even the page edge,
      // where libvips clips it.
      const int w = 12 + static_cast<int>(next() % 90);
      double ink[3] = {static_cast<double>(next() % 3 == 0 ? 170 : 30), 40.0,
                       static_cast<double>(next() % 4 == 0 ? 200 : 40)};
      check(vips_draw_rect(page.p, ink, 3, x, y, w, 12, "fill", TRUE, nullptr), "draw word");
      x += w + 9;
    }
  }
  // A picture in a panel on the right, as in a browser or an image viewer:
  // what makes real screenshots megabytes as PNG.
  Img picture = noise(width / 3, height / 2);
  Img composed;
  // At width 900 the panel is 300 wide and starts at 580, leaving a 20 pixel margin. It covers the
  // words beneath it.
  check(vips_insert(page.p, picture.p, &composed.p, width - width / 3 - 20, height / 4, nullptr),
        "insert");
  void* buffer = nullptr;
  size_t length = 0;
  check(vips_pngsave_buffer(composed.p, &buffer, &length, "compression", 6, nullptr), "pngsave");
  return take(buffer, length);
}

std::string rgba_png(int width, int height, bool hole) {
  Img rgb = noise(width, height);
  Img alpha = canvas(width, height, 255, 255, 255);
  Img one;
  check(vips_extract_band(alpha.p, &one.p, 0, nullptr), "extract");
  // The extracted band is lazy too, so it is copied to memory before the hole is drawn.
  Img alpha_band(vips_image_copy_memory(one.p));
  if (hole) {
    double clear[1] = {0};
    // The hole is centred and half as wide and high: a 100x80 image is cleared from (25, 20) over
    // 50x40 pixels. The colour bands keep their noise there.
    check(vips_draw_rect(alpha_band.p, clear, 1, width / 4, height / 4, width / 2, height / 2,
                         "fill", TRUE, nullptr),
          "draw hole");
  }
  Img rgba;
  check(vips_bandjoin2(rgb.p, alpha_band.p, &rgba.p, nullptr), "bandjoin2");
  void* buffer = nullptr;
  size_t length = 0;
  check(vips_pngsave_buffer(rgba.p, &buffer, &length, nullptr), "pngsave");
  return take(buffer, length);
}

std::string animated_gif(int width, int height, int frames) {
  ensure_vips();
  std::vector<Img> pages;
  std::vector<VipsImage*> raw;
  for (int i = 0; i < frames; ++i) {
    // The background shifts with the frame, from (0, 200, 90) to (60, 150, 90); from frame 5 on,
    // red and green are clipped at 255 and 0.
    pages.push_back(canvas(width, height, 60.0 * i, 200 - 50.0 * i, 90));
    double dot[3] = {250, 250, 0};
    check(vips_draw_rect(pages.back().p, dot, 3, 10 * i, 10, 20, 20, "fill", TRUE, nullptr),
          "draw dot");
    // Growth of pages moves the Img owners but not the images they point to, so these raw pointers
    // stay valid.
    raw.push_back(pages.back().p);
  }
  Img strip;
  // One column stacks the frames vertically: three of 64x48 become a 64x144 strip, which
  // page-height 48 later divides into three pages.
  check(vips_arrayjoin(raw.data(), &strip.p, frames, "across", 1, nullptr), "arrayjoin");
  // Metadata is set on a separate copy, since an image may be shared inside libvips.
  Img copy;
  check(vips_copy(strip.p, &copy.p, nullptr), "copy");
  vips_image_set_int(copy.p, "page-height", height);
  void* buffer = nullptr;
  size_t length = 0;
  // If the built-in GIF saver fails, for instance because this libvips lacks it, the error is
  // cleared and the ImageMagick saver is tried.
  if (vips_gifsave_buffer(copy.p, &buffer, &length, nullptr) != 0) {
    vips_error_clear();
    check(vips_magicksave_buffer(copy.p, &buffer, &length, "format", "gif", nullptr),
          "gif save");
  }
  return take(buffer, length);
}

std::string photo_webp(int width, int height) {
  Img image = noise(width, height);
  void* buffer = nullptr;
  size_t length = 0;
  check(vips_webpsave_buffer(image.p, &buffer, &length, "Q", 90, nullptr), "webpsave");
  return take(buffer, length);
}

std::string photo_bmp(int width, int height) {
  Img image = noise(width, height);
  void* buffer = nullptr;
  size_t length = 0;
  // libvips writes BMP through ImageMagick; a build without that support throws here.
  check(vips_magicksave_buffer(image.p, &buffer, &length, "format", "bmp", nullptr), "bmp save");
  return take(buffer, length);
}

std::string photo_tiff(int width, int height) {
  Img image = noise(width, height);
  void* buffer = nullptr;
  size_t length = 0;
  check(vips_tiffsave_buffer(image.p, &buffer, &length, nullptr), "tiffsave");
  return take(buffer, length);
}

std::string flat_png(int width, int height) {
  Img image = canvas(width, height, 30, 120, 200);
  void* buffer = nullptr;
  size_t length = 0;
  check(vips_pngsave_buffer(image.p, &buffer, &length, "compression", 9, nullptr), "pngsave");
  return take(buffer, length);
}

ImageFacts read_image(const std::string& bytes) {
  ensure_vips();
  ImageFacts facts;
  // Detection looks at the bytes. Unknown data returns with ok false, and a known format that
  // fails to open below still has its loader name set.
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (loader == nullptr) {
    vips_error_clear();
    return facts;
  }
  facts.loader = loader;
  Img image(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
  if (image.p == nullptr) {
    vips_error_clear();
    return facts;
  }
  facts.ok = true;
  facts.width = vips_image_get_width(image.p);
  // The default load opens one page, so a three-frame GIF reports the height of one frame and,
  // from its header, three pages.
  facts.height = vips_image_get_page_height(image.p);
  facts.bands = vips_image_get_bands(image.p);
  facts.pages = vips_image_get_n_pages(image.p);
  facts.orientation = vips_image_get_orientation(image.p);
  facts.has_alpha = vips_image_hasalpha(image.p) != 0;
  gchar** fields = vips_image_get_fields(image.p);
  for (gchar** f = fields; f != nullptr && *f != nullptr; ++f) {
    const std::string_view name(*f);
    for (std::string_view prefix :
         {"exif-", "xmp-data", "iptc-data", "icc-profile-data", "png-comment", "gif-comment",
          "jpeg-comment"}) {
      // Prefix matching also catches derived names, so a single EXIF block can add several
      // entries; the break keeps a name from being added twice.
      if (name.substr(0, prefix.size()) == prefix) {
        facts.metadata.emplace_back(name);
        break;
      }
    }
  }
  // The field list and its strings belong to the caller.
  g_strfreev(fields);
  return facts;
}

}  // namespace kestrane::testing
