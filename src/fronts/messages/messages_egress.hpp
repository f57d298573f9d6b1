// The egress guard over a Messages request body sent on as received: every
// text (system, text blocks, tool results, tool inputs) scanned with the same
// rules and actions as a chat request.
#pragma once

#include <optional>
#include <string>

#include "guard/guard.hpp"
#include "server/app_state.hpp"
#include "core/egress.hpp"

namespace kestrane {

struct MessagesEgress {
  EgressStep::Kind kind = EgressStep::Kind::Send;
  // Send: the body with its secrets replaced, when there were any.
  std::optional<std::string> redacted_body;
  // Block: the reason, naming rules and places, never a secret.
  std::string block_message;
};

// Nothing happens when the guard is off, does not apply on `path`, or the
// body is not a JSON object (the upstream then answers it).
MessagesEgress guard_messages_body(const AppState& state, const std::string& body,
                                   const std::optional<std::string>& credential, guard::Path path);

// The message of a chat-shaped blocked reply of guard_egress.
std::string blocked_message(const http::Response& reply);

}  // namespace kestrane
