// The Messages API front: "/v1/messages", "/v1/messages/count_tokens" and
// the Messages-shaped 404 for every other path under "/v1/messages/".
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "fronts/chat/handlers.hpp"

namespace kestrane {

// Reads and counts a Messages request and sends it by messages.mode: relayed
// to the Messages upstream (native) or converted for the chat upstream
// (translate), or answered by the local model when the local route takes it.
// The client's credentials go to the remote API only and are never logged.
boost::asio::awaitable<http::Response> messages_handler(SharedState state, http::Request request);

// Relayed in native mode; otherwise the proxy's own estimate.
boost::asio::awaitable<http::Response> count_tokens_handler(SharedState state,
                                                            http::Request request);

// 404 not_found_error in the Messages shape.
http::Response messages_not_found(const http::Request& request);

// A Messages-shaped error reply with the error type a client expects for `status`.
http::Response messages_error(int status, std::string_view message);

}  // namespace kestrane
