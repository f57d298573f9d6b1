// The egress guard over a body relayed as received: every text of its
// request view scanned, findings logged by place and counted, and redactions
// given as edits of the original bytes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/egress.hpp"
#include "core/request_view.hpp"
#include "guard/guard.hpp"
#include "json/span_walk.hpp"

namespace kestrane {

struct AppState;

struct BodyGuard {
  EgressStep::Kind kind = EgressStep::Kind::Send;
  // Send: each redacted text's literal replaced by its redacted form.
  std::vector<json::Edit> edits;
  // Block: the reason, naming rules and places, never a secret.
  std::string block_message;
};

// Nothing happens when the guard is off or does not apply on `path`. A
// finding inside a signed block is never edited: the request takes
// egress-guard.signed-block-action instead (block, or keep it local).
BodyGuard guard_view(const AppState& state, const RequestView& view,
                     const std::optional<std::string>& credential, guard::Path path);

}  // namespace kestrane
