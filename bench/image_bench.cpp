// The image section: for each corpus image, bytes out / bytes in, image tokens
// before and after by the two published formulas, time per image (p50, p99 of
// alternating rounds) and the cost of a cache hit.
//
//   kestrane_image_bench [rounds]      (default 7 rounds; run on a quiet machine)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "images/image_pipeline.hpp"
#include "images/image_service.hpp"
#include "support/image_corpus.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace img = kestrane::images;
namespace corpus = kestrane::testing;

// Tiles of 512 after fitting into 2048x2048 and then the shorter side into 768.
std::uint64_t tile_tokens(double w, double h) {
  if (w <= 0 || h <= 0) return 0;
  const double fit = std::min(1.0, 2048.0 / std::max(w, h));
  w *= fit;
  h *= fit;
  const double shrink = std::min(1.0, 768.0 / std::min(w, h));
  w = std::floor(w * shrink);
  h = std::floor(h * shrink);
  const auto tiles = static_cast<std::uint64_t>(std::ceil(w / 512) * std::ceil(h / 512));
  return 85 + 170 * tiles;
}

std::uint64_t area_tokens(double w, double h) { return static_cast<std::uint64_t>(w * h / 750); }

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Item {
  const char* name;
  std::string bytes;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::vector<Item> items = {
      {"screenshot 1280x800 png", corpus::screenshot_png(1280, 800)},
      {"screenshot 2560x1600 png", corpus::screenshot_png(2560, 1600)},
      {"screenshot 3840x2160 png", corpus::screenshot_png(3840, 2160)},
      {"photo jpeg with EXIF GPS", read_file(std::string(KESTRANE_SOURCE_DIR) +
                                             "/tests/unit/images/fixtures/photo_gps_exif.jpg")},
      {"png with transparency 2000x1000", corpus::rgba_png(2000, 1000, true)},
      {"animated gif 400x300x3", corpus::animated_gif(400, 300, 3)},
      {"webp 1600x1200", corpus::photo_webp(1600, 1200)},
      {"bmp 1600x1200", corpus::photo_bmp(1600, 1200)},
  };
  const img::ImageSettings settings = img::ImageSettings::from(kestrane::ImagePipelineConfig{});

  // Alternating rounds: every image once per round, so load changes hit all alike.
  std::vector<std::vector<double>> ms(items.size());
  std::vector<img::ProcessedImage> last(items.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto start = Clock::now();
      last[i] = img::process_image_bytes(items[i].bytes, settings);
      ms[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }

  std::printf("%-34s %10s %10s %7s %11s %11s %11s %11s %9s %9s %8s\n", "image", "bytes in",
              "bytes out", "out/in", "tiles in", "tiles out", "area in", "area out", "p50 ms",
              "p99 ms", "outcome");
  for (std::size_t i = 0; i < items.size(); ++i) {
    const corpus::ImageFacts before = corpus::read_image(items[i].bytes);
    const img::ProcessedImage& out = last[i];
    const bool replaced = out.outcome == img::Outcome::Replaced;
    const double w0 = before.width, h0 = before.height;
    const double w1 = replaced ? out.width : w0, h1 = replaced ? out.height : h0;
    const std::size_t bytes_out = replaced ? out.bytes.size() : items[i].bytes.size();
    std::printf("%-34s %10zu %10zu %7.3f %11llu %11llu %11llu %11llu %9.1f %9.1f %8s\n",
                items[i].name, items[i].bytes.size(), bytes_out,
                static_cast<double>(bytes_out) / static_cast<double>(items[i].bytes.size()),
                static_cast<unsigned long long>(tile_tokens(w0, h0)),
                static_cast<unsigned long long>(tile_tokens(w1, h1)),
                static_cast<unsigned long long>(area_tokens(w0, h0)),
                static_cast<unsigned long long>(area_tokens(w1, h1)), percentile(ms[i], 0.5),
                percentile(ms[i], 0.99), replaced ? "replaced" : "kept");
  }

  // A cache hit against a miss, for the 2560x1600 screenshot (memory cache).
  img::ImageServiceOptions options;
  options.settings = settings;
  options.use_cache = true;
  const std::string payload = img::base64_encode(items[1].bytes);
  std::vector<double> miss, hit;
  for (int r = 0; r < rounds; ++r) {
    img::ImageService service(options);
    auto start = Clock::now();
    (void)service.process_base64(payload);
    miss.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    const img::InlineImage again = service.process_base64(payload);
    hit.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!again.cache_hit) std::fprintf(stderr, "expected a cache hit\n");
  }
  const double miss50 = percentile(miss, 0.5), hit50 = percentile(hit, 0.5);
  std::printf("\ncache, 2560x1600 screenshot as base64 (%zu bytes): miss p50 %.2f ms, hit p50 %.3f ms"
              " (%.2f%% of a miss)\n",
              payload.size(), miss50, hit50, 100.0 * hit50 / miss50);
  return 0;
}
