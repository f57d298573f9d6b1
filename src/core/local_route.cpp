// The local context budget and the fast local routing rule (pure, no I/O).
#include "core/local_route.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "config/config.hpp"
#include "intent/fast_classifier.hpp"
#include "core/stats.hpp"

namespace kestrane {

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
  byte_budget = byte_budget > system_bytes ? byte_budget - system_bytes : 0;

  // Walk from the newest message back; remember where the window starts.
  std::uint64_t total = 0;
  auto window_begin = messages.end();
  for (auto it = messages.end(); it != messages.begin();) {
    --it;
    if (is_instruction_role(it->role)) {
      continue;
    }
    total = saturating_add(total, saturating_add(it->content.text_size(), kMessageOverheadBytes));
    if (total > byte_budget) break;
    window_begin = it;
  }

  // The window is every non-system message from window_begin on; it starts at its first user.
  auto first_user = std::find_if(window_begin, messages.end(), [](const ChatMessage& m) {
    return m.role == MessageRole::User;
  });
  for (auto it = first_user; it != messages.end(); ++it) {
    if (!is_instruction_role(it->role)) result.push_back(*it);
  }
  return result;
}

std::uint64_t fast_route_budget(std::uint64_t max_context) {
  // Saturates like the rest of the budget arithmetic instead of wrapping.
  std::uint64_t tripled = max_context > UINT64_MAX / 3 ? UINT64_MAX : max_context * 3;
  return tripled >> 2;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::vector<ChatMessage>> fit_for_local(const std::vector<ChatMessage>& messages,
                                                      std::uint64_t max_tokens) {
  std::vector<ChatMessage> kept = truncate_for_local(messages, max_tokens);
  const bool asks = std::any_of(messages.begin(), messages.end(),
                                [](const ChatMessage& m) { return m.role == MessageRole::User; });
  // The window is a suffix of the conversation that starts at a user message:
  // holding any user message, it holds the last one.
  const bool holds_question = std::any_of(kept.begin(), kept.end(), [](const ChatMessage& m) {
    return m.role == MessageRole::User;
  });
  if (kept.empty() || (asks && !holds_question)) return std::nullopt;
  return kept;
}

bool lists_intent(const std::vector<std::string>& entries, std::string_view intent_name) {
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
    return ascii_iequals(entry, intent_name);
  });
}

LocalPlan plan_local_route(const Config& config, const ChatCompletionRequest& request,
                           const IntentClassification& classification, RoutePath path) {
  LocalPlan plan;
  plan.classification = classification;
  if (request.model == config.llm.model) {
    // The client asked for the local model itself: nothing else may answer.
    plan.kind = LocalPlan::Kind::Local;
    plan.must_stay_local = true;
    plan.request = request;
    return plan;
  }

  std::string_view intent_name = classification.intent.name();
  plan.must_stay_local = lists_intent(config.routing.local_only_intents, intent_name);
  // A NaN on either side compares false, so it never passes.
  const bool fast = lists_intent(config.routing.fast_local_intents, intent_name) &&
                    classification.confidence >= config.routing.confidence_threshold;
  if (!fast && !plan.must_stay_local) return plan;

  const std::size_t sent = request.messages.size();
  const bool plain = path == RoutePath::Plain;
  std::optional<std::vector<ChatMessage>> kept =
      fit_for_local(request.messages, fast_route_budget(config.llm.max_context));
  if (!kept) {
    plan.kind = LocalPlan::Kind::NoFit;
    plan.log_line =
        plain ? fmt::format("Fast routing (non-stream): intent={} conf={:.2f} — all {} messages "
                            "exceed local budget, falling back",
                            intent_name, classification.confidence, sent)
              : fmt::format("Fast routing: intent={} conf={:.2f} — all {} messages exceed local "
                            "budget, falling back to remote",
                            intent_name, classification.confidence, sent);
    return plan;
  }
  plan.kind = LocalPlan::Kind::Local;
  plan.log_line = fmt::format("{}: intent={} conf={:.2f} → local LLM, messages {}/{}",
                              plain ? "Fast routing (non-stream)" : "Fast routing", intent_name,
                              classification.confidence, kept->size(), sent);
  // Every other member as the client sent it.
  plan.request = request;
  plan.request.model = config.llm.model;
  plan.request.messages = std::move(*kept);
  return plan;
}

LocalPlan plan_fast_local(const Config& config, const ChatCompletionRequest& request,
                          bool streaming) {
  return plan_local_route(config, request, FastClassifier::classify_fast(request.messages),
                          streaming ? RoutePath::Streaming : RoutePath::Plain);
}

}  // namespace kestrane
