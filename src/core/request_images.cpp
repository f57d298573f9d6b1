// Inline images of chat requests through the image service.
#include "core/request_images.hpp"

// GCC 12 pairs the coroutine frame's sized delete with the wrong allocation
// function when it inlines the frame; the pairing is correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>

#include <vector>

#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "server/app_state.hpp"
#include "fronts/chat/handlers.hpp"

namespace kestrane {

namespace {

constexpr std::string_view kTarget = "kestrane::images";

struct ImageSlot {
  std::size_t message = 0;
  std::size_t part = 0;
  std::string* url = nullptr;
};

// The inline image parts of a request, in order.
std::vector<ImageSlot> inline_images(ChatCompletionRequest& request) {
  std::vector<ImageSlot> slots;
  for (std::size_t m = 0; m < request.messages.size(); ++m) {
    std::vector<ContentPart>* parts = request.messages[m].content.parts();
    if (parts == nullptr) continue;
    for (std::size_t p = 0; p < parts->size(); ++p) {
      auto* image = std::get_if<ContentPart::Image>(&(*parts)[p].part);
      if (image == nullptr) continue;
      if (!images::parse_data_url(image->image_url.url)) continue;  // never fetched
      slots.push_back({m, p, &image->image_url.url});
    }
  }
  return slots;
}

void record(const AppState& state, const images::InlineImage& image) {
  switch (image.outcome) {
    case images::Outcome::Replaced:
    case images::Outcome::Kept:
      state.stats->update(
          [&](Stats& s) { s.record_image(image.bytes_in, image.bytes_out, image.cache_hit); });
      break;
    case images::Outcome::Failed:
    case images::Outcome::Undecodable:
      state.stats->update([](Stats& s) { s.record_image_failure(); });
      break;
    case images::Outcome::Skipped:
      break;
  }
}

}  // namespace

boost::asio::awaitable<std::optional<http::Response>> process_request_images(
    const AppState& state, ChatCompletionRequest& request) {
  if (state.images == nullptr) co_return std::nullopt;
  std::vector<ImageSlot> slots = inline_images(request);
  if (slots.empty()) co_return std::nullopt;

  // The request stays untouched on this side until the work is done; the
  // pool reads the URLs while this coroutine waits.
  images::ImageService& service = *state.images;
  std::vector<images::InlineImage> done = co_await service.run([&service, &slots] {
    std::vector<images::InlineImage> out;
    out.reserve(slots.size());
    for (const ImageSlot& slot : slots) {
      out.push_back(service.process_url(*slot.url));
      // A request that is refused needs no further work.
      if (out.back().outcome == images::Outcome::Undecodable) break;
    }
    return out;
  });

  for (std::size_t i = 0; i < done.size(); ++i) {
    images::InlineImage& image = done[i];
    const ImageSlot& slot = slots[i];
    record(state, image);
    switch (image.outcome) {
      case images::Outcome::Replaced:
        *slot.url = std::move(image.data);
        break;
      case images::Outcome::Failed:
        log::warn(kTarget, "Image at messages[{}].content[{}] ({}) sent on unprocessed: {}",
                  slot.message, slot.part, image.format, image.reason);
        break;
      case images::Outcome::Undecodable: {
        metrics::registry().refused(400);
        const std::string message =
            fmt::format("image at messages[{}].content[{}] is not a decodable image: {}",
                        slot.message, slot.part, image.reason);
        log::warn(kTarget, "Chat request refused: {}", message);
        co_return error_response(Error::invalid_request(message));
      }
      case images::Outcome::Kept:
      case images::Outcome::Skipped:
        break;
    }
  }
  co_return std::nullopt;
}

boost::asio::awaitable<images::InlineImage> process_inline_image(const AppState& state,
                                                                 std::string payload) {
  if (state.images == nullptr) co_return images::InlineImage{};
  images::ImageService& service = *state.images;
  images::InlineImage image =
      co_await service.run([&service, &payload] { return service.process_base64(payload); });
  record(state, image);
  if (image.outcome == images::Outcome::Failed) {
    log::warn(kTarget, "Image ({}) sent on unprocessed: {}", image.format, image.reason);
  }
  co_return image;
}

}  // namespace kestrane
