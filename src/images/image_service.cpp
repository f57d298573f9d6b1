// Inline images through the cache and the pipeline.
#include "images/image_service.hpp"

#include <algorithm>
#include <thread>

#include "config/config.hpp"

namespace kestrane::images {

ImageServiceOptions ImageServiceOptions::from(const Config& config) {
  ImageServiceOptions o;
  o.settings = ImageSettings::from(config.image_pipeline);
  // A size limit of 0 turns the cache off, whatever the switch says.
  o.use_cache = config.cache.image_hash_cache && config.cache.image_cache_max_mb > 0;
  o.cache_dir = resolve_cache_dir(config.cache.cache_dir);
  // Capped at 2^40 so that the shift by 20 below gives at most 2^60 and cannot overflow 64 bits.
  const std::uint64_t max_mb = std::min<std::uint64_t>(config.cache.image_cache_max_mb, 1ull << 40);
  o.cache_max_bytes = max_mb << 20;
  // hardware_concurrency() may return 0 when the number is unknown; the lower bound makes that one
  // thread.
  o.threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  return o;
}

ImageService::ImageService(ImageServiceOptions options)
    : options_(std::move(options)),
      fingerprint_(options_.settings.fingerprint()),
      pool_(std::max(1u, options_.threads)) {
  init_image_library();
  if (options_.use_cache) {
    cache_ = std::make_unique<ImageCache>(options_.cache_dir, options_.cache_max_bytes);
  }
}

ImageService::~ImageService() {
  // stop() gives up work not yet started and join() waits for what is running, which may still use
  // cache_ and options_; both must therefore happen before the members go.
  pool_.stop();
  pool_.join();
}

std::uint64_t base64_decoded_size(std::string_view text) {
  std::size_t n = text.size();
  std::size_t pad = 0;
  while (n > 0 && pad < 2 && text[n - 1] == '=') {
    --n;
    ++pad;
  }
  // Each full group of 4 digits gives 3 bytes, and a rest of 2 or 3 digits gives 1 or 2: "QUI="
  // counts 3 digits, so 2 bytes.
  return n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1);
}

InlineImage ImageService::process_base64(std::string_view payload) const {
  InlineImage out;
  std::string key;
  if (cache_ != nullptr) {
    // The key covers the base64 text itself, so a hit needs no decoding of the payload; the same
    // image with other line breaks gets another key.
    key = cache_key(payload, fingerprint_);
    if (std::optional<CachedImage> hit = cache_->get(key)) {
      out.cache_hit = true;
      out.bytes_in = base64_decoded_size(payload);
      if (hit->keep_original) {
        out.outcome = Outcome::Kept;
        out.bytes_out = out.bytes_in;
      } else {
        out.outcome = Outcome::Replaced;
        out.media_type = std::move(hit->media_type);
        out.bytes_out = hit->bytes.size();
        out.data = base64_encode(hit->bytes);
      }
      return out;
    }
  }
  std::optional<std::string> bytes = base64_decode(payload);
  if (!bytes) {
    out.outcome = Outcome::Undecodable;
    out.reason = "invalid base64";
    return out;
  }
  out.bytes_in = bytes->size();
  ProcessedImage processed = process_image_bytes(*bytes, options_.settings);
  out.outcome = processed.outcome;
  out.format = std::move(processed.format);
  out.reason = std::move(processed.reason);
  switch (processed.outcome) {
    case Outcome::Replaced:
      // Copied, not moved, because the cache entry below still needs the media type.
      out.media_type = processed.media_type;
      out.bytes_out = processed.bytes.size();
      out.data = base64_encode(processed.bytes);
      if (cache_ != nullptr) {
        cache_->put(key, CachedImage{false, std::move(processed.media_type),
                                     std::move(processed.bytes)});
      }
      break;
    case Outcome::Kept:
      out.bytes_out = out.bytes_in;
      if (cache_ != nullptr) cache_->put(key, CachedImage{true, {}, {}});
      break;
    // Not cached, so the same payload is processed afresh next time.
    case Outcome::Skipped:
    case Outcome::Failed:
    case Outcome::Undecodable:
      break;
  }
  return out;
}

InlineImage ImageService::process_url(std::string_view url) const {
  std::optional<DataUrl> data_url = parse_data_url(url);
  if (!data_url) return InlineImage{};
  InlineImage out = process_base64(data_url->payload);
  // Cached bytes carry no URL prefix, so it is added here for hits and new results alike.
  if (out.outcome == Outcome::Replaced) out.data = "data:" + out.media_type + ";base64," + out.data;
  return out;
}

}  // namespace kestrane::images
