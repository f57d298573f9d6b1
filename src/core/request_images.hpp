// The image step of every chat path: each inline image of a request is
// processed off the event loops before the request goes anywhere.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_view.hpp"
#include "http/message.hpp"
#include "images/image_service.hpp"
#include "types/chat.hpp"

namespace kestrane {

struct AppState;

// Replaces each inline image of `request` by its processed form. nullopt when
// the request goes on; the 400 reply when an image does not decode at all,
// naming its message and part. Images that cannot be processed go on as they
// came, with one WARN line each. Does nothing when the image pipeline is off.
boost::asio::awaitable<std::optional<http::Response>> process_request_images(
    const AppState& state, ChatCompletionRequest& request);

// The inline images of a body relayed as received, processed off the event
// loops: the edits that put the processed ones in place of the originals, or
// the reason the request is refused (an image that does not decode at all,
// named by its place). Nothing happens when the image pipeline is off.
struct ViewImageEdits {
  std::vector<json::Edit> edits;
  std::optional<std::string> refusal;
};
boost::asio::awaitable<ViewImageEdits> process_view_images(const AppState& state,
                                                           std::string_view body,
                                                           const RequestView& view);

}  // namespace kestrane
