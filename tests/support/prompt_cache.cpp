// The prompt cache model of the replay tests.
#include "support/prompt_cache.hpp"

#include <fmt/format.h>

#include <functional>
#include <vector>

#include "core/local_route.hpp"
#include "json/span_walk.hpp"

namespace kestrane::testing {

namespace {

// The images of a body: string values that are base64 data URLs of images,
// and the "data" of a "source" object.
class ImageFinder : public json::Visitor {
 public:
  ImageFinder(std::string_view body, std::vector<json::Edit>& edits) : body_(body), edits_(edits) {}
  // Returning true keeps the walk going whatever was found, so a body with several images gets one
  // edit for each image that can be measured.
  bool scalar(const json::Path& path, json::Kind kind, json::Span span, bool) override {
    if (kind != json::Kind::String) return true;
    const std::string text = json::decode_string(span.of(body_));
    const std::size_t d = path.depth();
    // The depth check comes first because d - 2 would wrap around on a shorter path.
    const bool source_data = d >= 2 && path.key(d - 1) == "data" && path.key(d - 2) == "source";
    if (source_data) {
      // A source object holds bare base64, so a data URL prefix is added for measuring, while the
      // hash covers the payload alone.
      stand_in(span, "data:;base64," + text, text);
    } else if (text.starts_with("data:image/")) {
      stand_in(span, text, text);
    }
    return true;
  }

 private:
  void stand_in(json::Span span, const std::string& url, const std::string& payload) {
    const auto size = image_dimensions(url);
    // An image whose size can't be read keeps its text and is billed by length.
    if (!size) return;
    const std::uint64_t pixels = std::uint64_t{size->first} * size->second;
    // Rounds up: at 750 pixels per token, 100 x 100 gives 10749 / 750 = 14 tokens, so the 16 hash
    // digits are padded with dots to 56 bytes.
    const std::uint64_t tokens = (pixels + kPixelsPerImageToken - 1) / kPixelsPerImageToken;
    std::string text = fmt::format("{:016x}", std::hash<std::string>{}(payload));
    text.resize(static_cast<std::size_t>(tokens * 4), '.');
    edits_.push_back(json::Edit{span, "\"" + text + "\""});
  }

  std::string_view body_;
  std::vector<json::Edit>& edits_;
};

}  // namespace

std::string billed_text(std::string_view body) {
  std::vector<json::Edit> edits;
  ImageFinder finder(body, edits);
  // A truthy result from the walk discards any edits gathered so far.
  if (json::walk(body, finder)) return std::string(body);
  return json::apply_edits(body, std::move(edits));
}

CacheReading PromptCacheModel::next(std::string_view request) {
  const std::string body = billed_text(request);
  std::lock_guard lock(mutex_);
  std::size_t shared = 0;
  while (shared < body.size() && shared < previous_.size() && body[shared] == previous_[shared]) ++shared;
  // Both divisions round down: 5 shared bytes of 10 give 1 read and 1 written.
  const CacheReading reading{shared / 4, (body.size() - shared) / 4};
  previous_ = body;
  return reading;
}

TokenUsage reported_usage(const CacheReading& reading, std::uint64_t output, UsageStyle style) {
  if (style == UsageStyle::CacheIncluded) {
    return usage_cache_included(reading.read + reading.written, output, reading.read);
  }
  return usage_cache_excluded(0, output, reading.read, reading.written);
}

}  // namespace kestrane::testing
