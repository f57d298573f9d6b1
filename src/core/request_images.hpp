// The image step of every chat path: each inline image of a request is
// processed off the event loops before the request goes anywhere.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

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

// One image given as its base64 payload (the Messages front's image source),
// processed off the event loops and counted. Without an image service the
// result is Skipped.
boost::asio::awaitable<images::InlineImage> process_inline_image(const AppState& state,
                                                                 std::string payload);

}  // namespace kestrane
