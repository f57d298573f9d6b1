// The egress guard where a request leaves for the remote API: findings logged
// and counted, then the request sent (redacted), kept local, or refused.
#pragma once

#include <optional>
#include <string>

#include "guard/guard.hpp"
#include "http/message.hpp"
#include "server/app_state.hpp"
#include "types/chat.hpp"

namespace kestrane {

struct EgressStep {
  enum class Kind { Send, Local, Block };
  Kind kind = Kind::Send;
  // The 403 reply when blocked.
  std::optional<http::Response> reply;
};

// Runs the guard over a request about to go to the upstream on `path`, when
// the guard is on and applies there. Send: the request goes on, its secrets
// (if any) replaced by placeholders. Local: the request's model is now the
// local model's and it must be answered locally, without the authorization.
// Block: the reply names rule ids and message indexes, never a secret.
// Each finding is logged at WARN (target kestrane::guard) with its rule,
// message index, field and offset, and counted per rule and action.
EgressStep guard_egress(const AppState& state, ChatCompletionRequest& request,
                        const std::optional<std::string>& authorization, guard::Path path);

// The message of a JSON error reply of the proxy's ({"error":{"message":...}}),
// for a front that gives the same reason in its own error shape.
std::string reply_error_message(const http::Response& reply);
// The code of such a reply ("JSON_ERROR"), or empty.
std::string reply_error_code(const http::Response& reply);

}  // namespace kestrane
