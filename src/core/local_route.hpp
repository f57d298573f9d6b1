// The local context budget and the fast local routing rule (pure, no I/O).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/local_model.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace kestrane {

struct AppState;
struct Config;
class ToolCallSides;

// Bytes of text one token of budget allows.
inline constexpr std::uint64_t kBytesPerToken = 4;
// Added to the size of every non-system message taken into the window.
inline constexpr std::uint64_t kMessageOverheadBytes = 200;

// One image of unknown size (a URL, or a payload whose header cannot be read)
// is taken for this many tokens; one of known size for width × height / 750,
// rounded up.
inline constexpr std::uint64_t kUnknownImageTokens = 1600;
inline constexpr std::uint64_t kPixelsPerImageToken = 750;

// Width and height from the header of a base64 data URL's PNG, GIF, WebP or
// JPEG payload.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(std::string_view url);
std::uint64_t image_tokens(const ImageUrl& image);

// What a message takes of the local budget, in bytes: its text, the names
// and arguments of its tool calls, and its images at kBytesPerToken per
// estimated token (the per-message overhead not included).
std::uint64_t message_prompt_bytes(const ChatMessage& message);
// The JSON size of the tool definitions as the local model receives them.
std::uint64_t tool_definition_bytes(const std::vector<Tool>& tools);

// Keeps every system and developer message (moved to the front, in their order) and the
// newest non-system messages that fit 4 × max_tokens bytes less the system
// messages' size and `reserved_bytes` (the tool definitions), the window
// starting at its first user message. Texts are never cut; an empty result
// means nothing survived.
std::vector<ChatMessage> truncate_for_local(const std::vector<ChatMessage>& messages,
                                            std::uint64_t max_tokens,
                                            std::uint64_t reserved_bytes = 0);

// Three quarters of the local context, rounded down.
std::uint64_t fast_route_budget(std::uint64_t max_context);

// The conversation as the local model receives it: truncate_for_local within
// `max_tokens`, provided the result still holds the last user message (whole:
// texts are never cut). nullopt when it does not, or when nothing survives.
std::optional<std::vector<ChatMessage>> fit_for_local(const std::vector<ChatMessage>& messages,
                                                      std::uint64_t max_tokens,
                                                      std::uint64_t reserved_bytes = 0);

// The whole prompt of a request (instructions, tool definitions, messages,
// images) against three quarters of a local context of `context_tokens`.
struct LocalFit {
  // The fitted conversation; nullopt when the newest user turn and what
  // follows do not fit.
  std::optional<std::vector<ChatMessage>> messages;
  // Tokens of the prompt the local model would get: the fitted one, or when
  // nothing fits the smallest one (instructions, tools, the last user message on).
  std::uint64_t prompt_tokens = 0;
  std::uint64_t budget_tokens = 0;
};
LocalFit fit_request(const ChatCompletionRequest& request, std::uint64_t context_tokens);

// What the plan reads besides the configuration and the request.
struct LocalRouteContext {
  // Which side made each tool call; null: every call is unknown.
  const ToolCallSides* sides = nullptr;
  // The context the local server reports; 0: llm.max-context.
  std::uint64_t reported_context = 0;
  // The local model is known not to answer.
  bool local_down = false;
};
// The shared memory, the reported context and the readiness of `state`.
LocalRouteContext local_route_context(const AppState& state);

// The local context the budget is taken from.
std::uint64_t local_context_tokens(const Config& config, const LocalRouteContext& context);

// The request's class first (a tool continuation goes to the side that made
// its call, an auxiliary request to the local model when it is up and fits),
// then the fast local rule on the user's own words. Every plan has a reason
// and a log line.
LocalPlan plan_fast_local(const Config& config, const ChatCompletionRequest& request,
                          bool streaming, const LocalRouteContext& context);
LocalPlan plan_fast_local(const AppState& state, const ChatCompletionRequest& request,
                          bool streaming);

// Whether a front must build the whole request as chat completions for the
// plan: false only when the newest user words (`user_texts`) already rule the
// local model out under the routing settings, no class can decide
// (`class_may_decide`: a tool result last, or no tools) and the model is not
// the local one. When false, the record gets the words' classification.
bool local_plan_needed(const AppState& state, std::string_view model, bool class_may_decide,
                       const std::optional<std::vector<std::string>>& user_texts);

// Whether `model` is one of routing.auxiliary-models: without tools, a
// request is a side request (a class that decides) only for such a model.
bool auxiliary_model(const Config& config, std::string_view model);

// Which log texts the fast routing rule uses.
enum class RoutePath { Plain, Streaming };

// The fast local rule for a request of the given classification: naming the
// local model sends it there unchanged; an intent listed in
// routing.fast-local-intents at or above routing.confidence-threshold, or in
// routing.local-only-intents, sends it there with its conversation fitted to
// three quarters of the local context. Pure: the request is not changed.
// `keyword` is the one that decided the classification, for the reason.
LocalPlan plan_local_route(const Config& config, const ChatCompletionRequest& request,
                           const IntentClassification& classification, RoutePath path,
                           const LocalRouteContext& context = {}, std::string_view keyword = {});

// 12480 as "12,480".
std::string grouped(std::uint64_t n);

// Whether one of the entries names the intent (ASCII case-insensitive).
bool lists_intent(const std::vector<std::string>& entries, std::string_view intent_name);

// ASCII case-insensitive equality (only A-Z/a-z fold; other bytes exact).
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace kestrane
