// The local context budget and the fast local routing rule (pure, no I/O).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/chat.hpp"
#include "types/intent.hpp"

namespace kestrane {

struct Config;

// Bytes of text one token of budget allows.
inline constexpr std::uint64_t kBytesPerToken = 4;
// Added to the size of every non-system message taken into the window.
inline constexpr std::uint64_t kMessageOverheadBytes = 200;

// Keeps every system and developer message (moved to the front, in their order) and the
// newest non-system messages that fit 4 × max_tokens bytes less the system
// messages' size, the window starting at its first user message. Texts are
// never cut; an empty result means nothing survived.
std::vector<ChatMessage> truncate_for_local(const std::vector<ChatMessage>& messages,
                                            std::uint64_t max_tokens);

// Three quarters of the local context, rounded down.
std::uint64_t fast_route_budget(std::uint64_t max_context);

// Which log texts the fast routing rule uses.
enum class RoutePath { Plain, Streaming };

enum class FastRouteOutcome {
  DirectLocal,  // the client named the local model: send unchanged
  FastLocal,    // the request was rewritten for the local model
  Normal,       // continue on the normal path, request unchanged
};

struct FastRouteDecision {
  FastRouteOutcome outcome = FastRouteOutcome::Normal;
  // The INFO line to log (target kestrane::server), if the rule logs one.
  std::optional<std::string> log_line;
};

// Applies the fast local routing rule to the request, given its fast
// classification. On FastLocal the request's messages become the truncated
// list and its model becomes llm.model; otherwise the request is unchanged.
FastRouteDecision apply_fast_route(const Config& config, ChatCompletionRequest& request,
                                   const IntentClassification& classification, RoutePath path);

// ASCII case-insensitive equality (only A-Z/a-z fold; other bytes exact).
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace kestrane
