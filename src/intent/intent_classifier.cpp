// The classifier prompts, the tolerant reader of the model's reply, and the routing decision.
#include "intent/intent_classifier.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "json/codec.hpp"
#include "log/log.hpp"

namespace kestrane {

// Holds the model's instructions, reads its reply and picks a route. parse_classification_response
// cuts the likely JSON out of the reply, parses it and fills a classification member by member
// over defaults. make_routing_decision checks the configured local list, the remote list and the
// confidence threshold, in that order, and the first that applies decides. It reads only the
// intent and the confidence; reasoning and sub_intent do not affect the route.
const std::string_view kClassifierSystemPrompt =
    "You are a JSON-only response bot. Respond with valid JSON only, no markdown.";

// The four member names asked for here are the keys parse_classification_response looks up, so
// both must change together; a key it does not find just leaves a default.
const std::string_view kClassifierPrompt =
    "You are an intent classifier for a code assistant.\n"
    "Classify the user's request into one of these categories:\n"
    "\n"
    "- SHELL: File operations, greps, listings, basic scripting (ls, find, grep, cat, etc.)\n"
    "- SIMPLE_CODE: One-liner fixes, syntax questions, regex help, small code changes\n"
    "- DEBUG: Error log analysis, stack trace investigation, debugging help\n"
    "- ARCHITECTURE: Design discussions, refactoring plans, new features, system design\n"
    "- EXPLORATION: \"How does this work?\", \"Find where X is defined\", understanding codebases\n"
    "- REVIEW: Code review, security audit, performance analysis\n"
    "- META: Questions about the AI itself, conversation management\n"
    "- VISION: User references an image, screenshot, or diagram\n"
    "\n"
    "Respond with a JSON object:\n"
    "{\"intent\": \"CATEGORY\", \"confidence\": 0.0-1.0, \"reasoning\": \"brief explanation\", "
    "\"sub_intent\": optional}\n"
    "\n"
    "Only output the JSON, nothing else.";

namespace {

constexpr std::string_view kLog = "kestrane::intent";

// Length in bytes of a Unicode White_Space character at the start of s, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  // Plain char may be signed, so bytes from 0x80 up need this cast before they can be compared
  // with values such as 0xC2.
  const auto c0 = static_cast<unsigned char>(s[0]);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
  if (s.size() >= 2 && c0 == 0xC2) {
    const auto c1 = static_cast<unsigned char>(s[1]);
    return c1 == 0x85 || c1 == 0xA0 ? 2 : 0;
  }
  if (s.size() < 3 || (c0 & 0xF0u) != 0xE0u) return 0;
  const auto c1 = static_cast<unsigned char>(s[1]), c2 = static_cast<unsigned char>(s[2]);
  if ((c1 & 0xC0u) != 0x80u || (c2 & 0xC0u) != 0x80u) return 0;
  // Joins the payload bits of the three bytes: E3 80 80 gives 0x3000, the ideographic space.
  const std::uint32_t cp = ((c0 & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (c2 & 0x3Fu);
  const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                     cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? 3 : 0;
}

// Length in bytes of a Unicode White_Space character at the end of s, or 0.
std::size_t trailing_space(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    // The character must fill the whole tail. For a text ending in C2 A0, length 1 sees only the
    // lone A0 and fails, then length 2 matches.
    if (leading_space(tail) == len) return len;
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

// The part of the reply that should hold the classification JSON.
std::string_view classification_json(std::string_view reply) {
  constexpr std::string_view kOpenFence = "```json";
  constexpr std::string_view kCloseFence = "```";
  if (const std::size_t fence = reply.find(kOpenFence); fence != std::string_view::npos) {
    std::size_t start = reply.find('[', fence);
    if (start == std::string_view::npos) start = reply.find('{', fence);
    if (start != std::string_view::npos) {
      const std::size_t end = reply.find(kCloseFence, start);
      // The search begins past the opening fence, so that one is not taken for the closing one. A
      // reply cut off before its closing fence keeps everything from start on.
      return reply.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    }
  }
  // Braces are tried first, so an unfenced [{...}] yields the inner object. The last >= first test
  // rejects a reply like "} {", where the length would wrap around.
  for (const auto& [open, close] : {std::pair{'{', '}'}, std::pair{'[', ']'}}) {
    const std::size_t first = reply.find(open);
    const std::size_t last = reply.rfind(close);
    if (first != std::string_view::npos && last != std::string_view::npos && last >= first) {
      return reply.substr(first, last - first + 1);
    }
  }
  return trim_unicode_space(reply);
}

float number_as_f32(const JsonValue& value) {
  return std::visit(
      [](const auto& v) -> float {
        using T = std::decay_t<decltype(v)>;
        // A model may write 1 or 0.9, so integers and doubles are both accepted; if constexpr
        // drops the cast for alternatives that cannot convert.
        if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t> ||
                      std::is_same_v<T, double>) {
          return static_cast<float>(v);
        } else {
          return 0.0f;
        }
      },
      value.variant());
}

// ASCII-case-insensitive equality of two texts of the same byte length.
bool same_name(std::string_view entry, std::string_view name) {
  if (entry.size() != name.size()) return false;
  for (std::size_t i = 0; i < entry.size(); ++i) {
    // Folds A to Z only, whatever the locale; other bytes must match exactly.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(entry[i]) != fold(name[i])) return false;
  }
  return true;
}

// The confidence as log lines show it: shortest round-trip form, "NaN" and "inf" spelled out.
std::string confidence_text(float confidence) {
  if (std::isnan(confidence)) return "NaN";
  if (std::isinf(confidence)) return confidence > 0 ? "inf" : "-inf";
  return format_f32_shortest(confidence);
}

bool lists(const std::vector<std::string>& entries, Intent intent) {
  for (const std::string& entry : entries) {
    if (same_name(entry, intent.name())) return true;
  }
  return false;
}

}  // namespace

Result<IntentClassification> IntentClassifier::parse_classification_response(std::string_view reply) {
  auto value = read_json_value(classification_json(reply));
  if (!value) {
    return Error::intent(
        fmt::format("Failed to parse intent classification: {}", value.error().display()));
  }

  // These defaults survive for each member that is missing or of the wrong type. A reply without a
  // confidence keeps 0.0, so unless an explicit list names its intent, it is routed as low
  // confidence under any threshold above zero.
  IntentClassification result{Intent::Unknown, 0.0f, "No reasoning provided", std::nullopt};
  if (const JsonValue* intent = value->find("intent"); intent && intent->is_string()) {
    result.intent = Intent::from_str(*intent->as_string());
  }
  if (const JsonValue* confidence = value->find("confidence"); confidence && confidence->is_number()) {
    result.confidence = number_as_f32(*confidence);
  }
  if (const JsonValue* reasoning = value->find("reasoning"); reasoning && reasoning->is_string()) {
    result.reasoning = *reasoning->as_string();
  }
  // A JSON null is not a string, so it leaves sub_intent unset, just like a missing member.
  if (const JsonValue* sub = value->find("sub_intent"); sub && sub->is_string()) {
    result.sub_intent = *sub->as_string();
  }
  return result;
}

Route IntentClassifier::make_routing_decision(const IntentClassification& classification) const {
  const Intent intent = classification.intent;
  // An explicit entry wins whatever the confidence, and an intent named in both lists stays local
  // because this list is read first.
  if (lists(routing_.local_only_intents, intent)) {
    log::debug(kLog, "Routing: {} -> LOCAL_ONLY (explicit)", intent.name());
    return Route::LocalOnly;
  }
  if (lists(routing_.remote_only_intents, intent)) {
    log::debug(kLog, "Routing: {} -> REMOTE_ONLY (explicit)", intent.name());
    return Route::RemoteOnly;
  }

  // A NaN on either side compares false, so it counts as low confidence.
  if (classification.confidence >= routing_.confidence_threshold) {
    // Each case returns, so none of these intents goes on to the low-confidence code. With a
    // threshold of 0.7, Shell at 0.8 stays local; with 0.85 it skips this switch.
    switch (intent) {
      case Intent::Shell:
      case Intent::Meta:
        log::debug(kLog, "Routing: {} -> LOCAL_ONLY (high confidence)", intent.name());
        return Route::LocalOnly;
      case Intent::SimpleCode:
      case Intent::Debug:
      case Intent::Review:
      case Intent::Vision:
        log::debug(kLog, "Routing: {} -> LOCAL_THEN_REMOTE", intent.name());
        return Route::LocalThenRemote;
      case Intent::Architecture:
      case Intent::Exploration:
        log::debug(kLog, "Routing: {} -> REMOTE_ONLY", intent.name());
        return Route::RemoteOnly;
      case Intent::Unknown:
        // The keyword classifier gives Unknown a confidence of 0.3, so its misses get here only
        // when the threshold is no higher than that.
        if (routing_.uncertain_fallback_to_remote) {
          log::debug(kLog, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)");
          return Route::RemoteOnly;
        }
        log::debug(kLog, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE");
        return Route::LocalThenRemote;
    }
  }

  // Checked up front so that confidence_text does not build a string for a line that would be
  // dropped.
  const bool logged = log::enabled(log::Level::Debug, kLog);
  if (routing_.uncertain_fallback_to_remote) {
    if (logged) {
      log::debug(kLog, "Routing: {} ({}) -> REMOTE_ONLY (low confidence fallback)", intent.name(),
                 confidence_text(classification.confidence));
    }
    return Route::RemoteOnly;
  }
  if (logged) {
    log::debug(kLog, "Routing: {} ({}) -> LOCAL_THEN_REMOTE (low confidence)", intent.name(),
               confidence_text(classification.confidence));
  }
  return Route::LocalThenRemote;
}

}  // namespace kestrane
