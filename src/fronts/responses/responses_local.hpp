// The local route of the Responses front: the request converted to chat
// completions for the local model, and its answer converted back.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "http/message.hpp"
#include "json/value.hpp"
#include "server/app_state.hpp"

namespace kestrane {

enum class LocalReason {
  Classifier,  // the fast local rule decides
  Guard,       // the egress guard keeps the request on this machine
};

// The local model's answer in the Responses shape, or an error reply when the
// request must stay local but cannot be served there; nullopt when the
// request goes to the remote API instead.
boost::asio::awaitable<std::optional<http::Response>> try_local_responses(
    std::shared_ptr<const AppState> state, const JsonValue& body, bool stream, LocalReason reason);

}  // namespace kestrane
