// The local context budget and the fast local routing rule (pure, no I/O).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/local_model.hpp"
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

// The conversation as the local model receives it: truncate_for_local within
// `max_tokens`, provided the result still holds the last user message (whole:
// texts are never cut). nullopt when it does not, or when nothing survives.
std::optional<std::vector<ChatMessage>> fit_for_local(const std::vector<ChatMessage>& messages,
                                                      std::uint64_t max_tokens);

// Which log texts the fast routing rule uses.
enum class RoutePath { Plain, Streaming };

// The fast local rule for a request of the given classification: naming the
// local model sends it there unchanged; an intent listed in
// routing.fast-local-intents at or above routing.confidence-threshold, or in
// routing.local-only-intents, sends it there with its conversation fitted to
// three quarters of the local context. Pure: the request is not changed.
LocalPlan plan_local_route(const Config& config, const ChatCompletionRequest& request,
                           const IntentClassification& classification, RoutePath path);

// Whether one of the entries names the intent (ASCII case-insensitive).
bool lists_intent(const std::vector<std::string>& entries, std::string_view intent_name);

// ASCII case-insensitive equality (only A-Z/a-z fold; other bytes exact).
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace kestrane
