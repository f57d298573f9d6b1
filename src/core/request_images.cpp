// Inline images of chat requests through the image service.
#include "core/request_images.hpp"


#include <fmt/format.h>

#include <vector>

#include "json/codec.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "server/app_state.hpp"
#include "fronts/chat/handlers.hpp"
#include "core/request_trace.hpp"

namespace kestrane {

namespace {

// Finds the inline images of a chat request, has the image service process them off the event
// loops, and puts the results back in place. One path works on a parsed request and rewrites its
// URL strings directly; the other works on a raw body and returns edits keyed to spans of it. Both
// collect their inputs first, wait for one service run, then apply the outcomes in order on the
// request's own coroutine. An undecodable image ends either path with a refusal, and token savings
// are noted after that can no longer happen.
constexpr std::string_view kTarget = "kestrane::images";

struct ImageSlot {
  std::size_t message = 0;
  std::size_t part = 0;
  // Points into the request itself, so its message and part lists must not be resized while slots
  // exist.
  std::string* url = nullptr;
};

// The inline image parts of a request, in order.
std::vector<ImageSlot> inline_images(ChatCompletionRequest& request) {
  std::vector<ImageSlot> slots;
  for (std::size_t m = 0; m < request.messages.size(); ++m) {
    // Null when the content holds no part list; such a message has no image to collect.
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

// Kept images count their bytes and cache hit just as replaced ones do; skipped images leave the
// statistics untouched.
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
  // The lambda borrows `slots` from this coroutine's frame, which stays alive while it is
  // suspended here.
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

  // The images sent in a processed form, as they came and as they go; what
  // they save counts once the request is known to go on.
  std::vector<std::pair<std::string, const std::string*>> saved;
  // Results match slots by index. After an undecodable image `done` may be shorter than `slots`,
  // so its size bounds the loop.
  for (std::size_t i = 0; i < done.size(); ++i) {
    images::InlineImage& image = done[i];
    const ImageSlot& slot = slots[i];
    record(state, image);
    switch (image.outcome) {
      case images::Outcome::Replaced:
        // The original URL must be moved out before the next assignment overwrites it. The pointer
        // then refers to the same string in the request, which holds the processed URL by the time
        // savings are noted.
        saved.emplace_back(std::move(*slot.url), slot.url);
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
  // Noted here and not inside the service run, because the note goes to the current trace, a
  // thread-local of the request's code. At 750 pixels a token, 1500×1000 reduced to 750×500 saves
  // 2000 - 500 = 1500 tokens.
  for (const auto& [before, after] : saved) note_image_saving(before, *after, false);
  co_return std::nullopt;
}

boost::asio::awaitable<ViewImageEdits> process_view_images(const AppState& state,
                                                           std::string_view body,
                                                           const RequestView& view) {
  ViewImageEdits out;
  if (state.images == nullptr || view.images.empty()) co_return out;
  std::vector<std::string> payloads;
  payloads.reserve(view.images.size());
  // The body holds JSON text, so escapes such as \/ are undone before the service sees the
  // payload.
  for (const ViewImage& image : view.images) payloads.push_back(json::decode_string(image.data.of(body)));

  images::ImageService& service = *state.images;
  std::vector<images::InlineImage> done = co_await service.run([&service, &payloads, &view] {
    std::vector<images::InlineImage> results;
    results.reserve(payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      results.push_back(view.images[i].data_url ? service.process_url(payloads[i])
                                                : service.process_base64(payloads[i]));
      if (results.back().outcome == images::Outcome::Undecodable) break;
    }
    return results;
  });

  for (std::size_t i = 0; i < done.size(); ++i) {
    images::InlineImage& image = done[i];
    const ViewImage& place = view.images[i];
    record(state, image);
    switch (image.outcome) {
      case images::Outcome::Replaced: {
        json::Edit data;
        data.span = place.data;
        append_json_string(data.text, image.data);
        out.edits.push_back(std::move(data));
        // The processed image may have another format, so a separately declared media type is
        // rewritten along with the data.
        if (place.media_type) {
          json::Edit type;
          type.span = *place.media_type;
          append_json_string(type.text, image.media_type);
          out.edits.push_back(std::move(type));
        }
        break;
      }
      case images::Outcome::Failed:
        log::warn(kTarget, "Image at {} ({}) sent on unprocessed: {}", place.path, image.format,
                  image.reason);
        break;
      case images::Outcome::Undecodable:
        metrics::registry().refused(400);
        out.refusal = fmt::format("image at {} is not a decodable image: {}", place.path, image.reason);
        log::warn(kTarget, "Request refused: {}", *out.refusal);
        // Edits gathered from earlier images are dropped, so a refusal never comes with a partial
        // set.
        out.edits.clear();
        co_return out;
      case images::Outcome::Kept:
      case images::Outcome::Skipped:
        break;
    }
  }
  // A second pass, reached when nothing was refused. It still needs `done[i].data`, so the edits
  // above must copy that text, not move it out. The flag is inverted because the note asks whether
  // the payload is bare base64.
  for (std::size_t i = 0; i < done.size(); ++i) {
    if (done[i].outcome == images::Outcome::Replaced) {
      note_image_saving(payloads[i], done[i].data, !view.images[i].data_url);
    }
  }
  co_return out;
}

}  // namespace kestrane
