// The local context budget and the fast local routing rule (pure, no I/O).
#include "server/local_route.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "config/config.hpp"
#include "server/stats.hpp"

namespace kestrane {

// Instruction messages stay even when they alone exceed the budget. For example, 1000 tokens allow
// 4000 bytes; 1000 bytes of instructions leave 3000; messages of 1000 bytes count 1200 each, so
// the newest two fit (2400) and the third (3600) ends the window.
std::vector<ChatMessage> truncate_for_local(const std::vector<ChatMessage>& messages,
                                            std::uint64_t max_tokens) {
  std::vector<ChatMessage> result;
  std::uint64_t system_bytes = 0;
  for (const ChatMessage& m : messages) {
    if (!is_instruction_role(m.role)) continue;
    result.push_back(m);
    system_bytes = saturating_add(system_bytes, m.content.text_size());
  }

  std::uint64_t byte_budget = max_tokens > UINT64_MAX / kBytesPerToken
                                  ? UINT64_MAX
                                  : max_tokens * kBytesPerToken;
  // Clamped at 0, since the unsigned subtraction would wrap to a huge budget. With 0 left no
  // message fits, as each costs at least the overhead.
  byte_budget = byte_budget > system_bytes ? byte_budget - system_bytes : 0;

  // Walk from the newest message back; remember where the window starts.
  std::uint64_t total = 0;
  // Stays at the end when not even the newest message fits.
  auto window_begin = messages.end();
  for (auto it = messages.end(); it != messages.begin();) {
    --it;
    if (is_instruction_role(it->role)) {
      continue;
    }
    total = saturating_add(total, saturating_add(it->content.text_size(), kMessageOverheadBytes));
    // Stops at the first message that does not fit instead of trying older, smaller ones, so the
    // window has no gaps.
    if (total > byte_budget) break;
    window_begin = it;
  }

  // The window is every non-system message from window_begin on; it starts at its first user.
  auto first_user = std::find_if(window_begin, messages.end(), [](const ChatMessage& m) {
    return m.role == MessageRole::User;
  });
  // Assistant or tool messages before the first user message are dropped; without a user message
  // in the window, none of it is kept.
  for (auto it = first_user; it != messages.end(); ++it) {
    // Instruction messages inside the window are already at the front; copying them here would
    // double them.
    if (!is_instruction_role(it->role)) result.push_back(*it);
  }
  return result;
}

std::uint64_t fast_route_budget(std::uint64_t max_context) {
  // Saturates like the rest of the budget arithmetic instead of wrapping.
  std::uint64_t tripled = max_context > UINT64_MAX / 3 ? UINT64_MAX : max_context * 3;
  // Multiplying first loses less to rounding: 4098 gives 12294 and then 3073, while dividing first
  // would give 3072.
  return tripled >> 2;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Folds by hand so that the result does not depend on the locale.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

FastRouteDecision apply_fast_route(const Config& config, ChatCompletionRequest& request,
                                   const IntentClassification& classification, RoutePath path) {
  if (request.model == config.llm.model) return {FastRouteOutcome::DirectLocal, std::nullopt};

  std::string_view intent_name = classification.intent.name();
  const auto& fast = config.routing.fast_local_intents;
  bool listed = std::any_of(fast.begin(), fast.end(), [&](const std::string& entry) {
    return ascii_iequals(entry, intent_name);
  });
  // A NaN on either side compares false, so it never passes.
  if (!listed || !(classification.confidence >= config.routing.confidence_threshold)) {
    return {FastRouteOutcome::Normal, std::nullopt};
  }

  // Taken before the messages are replaced; the log line shows it as the total.
  std::size_t sent = request.messages.size();
  std::vector<ChatMessage> kept =
      truncate_for_local(request.messages, fast_route_budget(config.llm.max_context));
  bool plain = path == RoutePath::Plain;
  if (kept.empty()) {
    return {FastRouteOutcome::Normal,
            plain ? fmt::format("Fast routing (non-stream): intent={} conf={:.2f} — all {} "
                                "messages exceed local budget, falling back",
                                intent_name, classification.confidence, sent)
                  : fmt::format("Fast routing: intent={} conf={:.2f} — all {} messages exceed "
                                "local budget, falling back to remote",
                                intent_name, classification.confidence, sent)};
  }
  // Read before the move below, which leaves kept in an unspecified state.
  std::size_t kept_count = kept.size();
  // The request is first changed here, after every early return, which keeps it untouched for
  // DirectLocal and Normal.
  request.messages = std::move(kept);
  request.model = config.llm.model;
  return {FastRouteOutcome::FastLocal,
          fmt::format("{}: intent={} conf={:.2f} → local LLM, messages {}/{}",
                      plain ? "Fast routing (non-stream)" : "Fast routing", intent_name,
                      classification.confidence, kept_count, sent)};
}

}  // namespace kestrane
