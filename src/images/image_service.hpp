// The image work of requests: one call per inline image, run on a small pool
// of its own threads so that decoding never holds an event loop, with the
// processed-image cache in front.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "images/image_cache.hpp"
#include "images/image_pipeline.hpp"

namespace kestrane {
struct Config;
}

namespace kestrane::images {

// One inline image after processing.
struct InlineImage {
  Outcome outcome = Outcome::Skipped;
  // For Replaced: the new media type and base64 payload (or data URL, for process_url).
  std::string media_type;
  std::string data;
  std::string format;  // read from the bytes; empty when unknown
  std::string reason;  // for Failed and Undecodable
  bool cache_hit = false;
  std::uint64_t bytes_in = 0;   // decoded bytes of the original
  std::uint64_t bytes_out = 0;  // decoded bytes of what goes on
};

struct ImageServiceOptions {
  ImageSettings settings;
  bool use_cache = true;
  std::filesystem::path cache_dir;  // empty: in memory only
  std::uint64_t cache_max_bytes = 256ull << 20;
  unsigned threads = 1;

  static ImageServiceOptions from(const Config& config);
};

class ImageService {
 public:
  explicit ImageService(ImageServiceOptions options);
  ~ImageService();
  ImageService(const ImageService&) = delete;
  ImageService& operator=(const ImageService&) = delete;

  // A base64 payload (the part after "base64," of a data URL, or the data
  // of a Messages image source), on the calling thread.
  InlineImage process_base64(std::string_view payload) const;
  // An image URL: data URLs with base64 are processed, anything else is
  // Skipped and never fetched. For Replaced, `data` holds the new data URL.
  InlineImage process_url(std::string_view url) const;

  // Runs `work` on the service's threads; the awaiting coroutine resumes on
  // its own executor.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F work) {
    using R = std::invoke_result_t<F&>;
    co_return co_await boost::asio::co_spawn(
        pool_.get_executor(),
        [work = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return work(); },
        boost::asio::use_awaitable);
  }

  const ImageSettings& settings() const { return options_.settings; }
  // Null when the cache is off.
  ImageCache* cache() const { return cache_.get(); }

 private:
  ImageServiceOptions options_;
  std::string fingerprint_;
  std::unique_ptr<ImageCache> cache_;
  boost::asio::thread_pool pool_;
};

// Decoded length of a base64 text without line breaks.
std::uint64_t base64_decoded_size(std::string_view text);

}  // namespace kestrane::images
