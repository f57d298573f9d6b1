// The local context budget and the fast local routing rule (pure, no I/O).
#include "core/local_route.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <span>

#include "config/config.hpp"
#include "core/request_trace.hpp"
#include "core/stats.hpp"
#include "intent/fast_classifier.hpp"
#include "intent/tool_call_sides.hpp"
#include "json/codec.hpp"
#include "server/app_state.hpp"
#include "types/glob.hpp"

namespace kestrane {
namespace {

std::uint64_t tokens_of(std::uint64_t bytes) {
  return bytes / kBytesPerToken + (bytes % kBytesPerToken != 0 ? 1 : 0);
}

std::uint64_t bytes_of(std::uint64_t tokens) {
  return tokens > UINT64_MAX / kBytesPerToken ? UINT64_MAX : tokens * kBytesPerToken;
}

// Decodes base64 from `text` until `want` bytes are out or the text ends.
std::string decode_base64_prefix(std::string_view text, std::size_t want) {
  static constexpr auto kTable = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    t['-'] = 62;
    t['_'] = 63;
    return t;
  }();
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (out.size() >= want) break;
    const signed char v = kTable[static_cast<unsigned char>(c)];
    if (v < 0) {
      if (c == '=') break;
      continue;  // line breaks and spaces inside the payload
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::uint32_t be16(const unsigned char* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t le16(const unsigned char* p) { return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8); }
std::uint32_t le24(const unsigned char* p) { return le16(p) | (std::uint32_t{p[2]} << 16); }
std::uint32_t be32(const unsigned char* p) { return (be16(p) << 16) | be16(p + 2); }

using Dimensions = std::pair<std::uint32_t, std::uint32_t>;

std::optional<Dimensions> jpeg_dimensions(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 2;
  while (i + 4 <= data.size()) {
    if (p[i] != 0xFF) return std::nullopt;
    const unsigned marker = p[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    const std::size_t length = be16(p + i + 2);
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                       marker != 0xCC;
    if (frame) {
      if (i + 9 > data.size()) return std::nullopt;
      return Dimensions{be16(p + i + 7), be16(p + i + 5)};
    }
    if (length < 2) return std::nullopt;
    i += 2 + length;
  }
  return std::nullopt;
}

// The fit in a reason: "prompt 3,100 tokens ≤ budget 6,144", or ">" when it does not fit.
std::string fit_figures(const LocalFit& fit) {
  return fmt::format("prompt {} tokens {} budget {}", grouped(fit.prompt_tokens),
                     fit.messages ? "≤" : ">", grouped(fit.budget_tokens));
}

std::string conf_text(float confidence) { return fmt::format("{:.2f}", confidence); }

// "SHELL 0.80 keyword=ls"
std::string intent_evidence(const IntentClassification& c, std::string_view keyword) {
  std::string out = fmt::format("{} {}", c.intent.name(), conf_text(c.confidence));
  if (!keyword.empty()) out += fmt::format(" keyword={}", keyword);
  return out;
}

std::string route_line(std::string_view route, const std::string& reason) {
  return fmt::format("Route: {}; reason: {}", route, reason);
}

// A plan that sends the fitted request to the local model.
void take_local(LocalPlan& plan, const Config& config, const ChatCompletionRequest& request,
                std::vector<ChatMessage> messages) {
  plan.kind = LocalPlan::Kind::Local;
  plan.request = request;  // every other member as the client sent it
  plan.request.model = config.llm.model;
  plan.request.messages = std::move(messages);
}

LocalPlan plan_continuation(const Config& config, const ChatCompletionRequest& request,
                            const RequestClassification& rc, const LocalRouteContext& context) {
  LocalPlan plan;
  plan.request_class = RequestClass::ToolContinuation;
  std::string id;
  std::optional<Side> side;
  for (const std::string& candidate : rc.tool_call_ids) {
    if (context.sides == nullptr) break;
    if ((side = context.sides->side_of(candidate))) {
      id = candidate;
      break;
    }
  }
  if (!side) {
    id = rc.tool_call_ids.empty() ? std::string("(no id)") : rc.tool_call_ids.front();
    plan.reason = fmt::format("tool_continuation {} unknown: remote", id);
    plan.log_line = route_line("remote", plan.reason);
    return plan;
  }
  if (*side == Side::Remote) {
    plan.reason = fmt::format("tool_continuation {} remote", id);
    plan.log_line = route_line("remote", plan.reason);
    return plan;
  }
  LocalFit fit = fit_request(request, local_context_tokens(config, context));
  if (!fit.messages) {
    // The whole conversation goes remote: the local side cannot take it any more.
    plan.kind = LocalPlan::Kind::NoFit;
    plan.reason = fmt::format("fallback no_fit: tool_continuation {} local; {}", id, fit_figures(fit));
    plan.log_line = route_line("remote", plan.reason);
    return plan;
  }
  plan.reason = fmt::format("tool_continuation {} local; {}", id, fit_figures(fit));
  plan.log_line = route_line("local LLM", plan.reason);
  take_local(plan, config, request, std::move(*fit.messages));
  return plan;
}

LocalPlan plan_auxiliary(const Config& config, const ChatCompletionRequest& request,
                         const RequestClassification& rc, const LocalRouteContext& context) {
  LocalPlan plan;
  plan.request_class = RequestClass::Auxiliary;
  const std::string evidence = fmt::format("auxiliary model={} pattern={}", request.model, rc.pattern);
  if (!config.routing.auxiliary_to_local) {
    plan.reason = evidence + " remote: routing.auxiliary-to-local is off";
  } else if (context.local_down) {
    plan.reason = evidence + " remote: the local model does not answer";
  } else {
    LocalFit fit = fit_request(request, local_context_tokens(config, context));
    if (!fit.messages) {
      plan.kind = LocalPlan::Kind::NoFit;
      plan.reason = fmt::format("fallback no_fit: {}; {}", evidence, fit_figures(fit));
    } else {
      plan.reason = fmt::format("{}; {}", evidence, fit_figures(fit));
      plan.log_line = route_line("local LLM", plan.reason);
      take_local(plan, config, request, std::move(*fit.messages));
      return plan;
    }
  }
  plan.log_line = route_line("remote", plan.reason);
  return plan;
}

}  // namespace

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(std::string_view url) {
  if (!url.starts_with("data:")) return std::nullopt;
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos || url.substr(0, comma).find(";base64") == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view payload = url.substr(comma + 1);
  // Enough for the fixed headers; JPEG frames may sit behind metadata segments.
  std::string head = decode_base64_prefix(payload, 32);
  const auto* p = reinterpret_cast<const unsigned char*>(head.data());
  if (head.size() >= 24 && head.starts_with("\x89PNG\r\n\x1a\n") && head.substr(12, 4) == "IHDR") {
    return Dimensions{be32(p + 16), be32(p + 20)};
  }
  if (head.size() >= 10 && (head.starts_with("GIF87a") || head.starts_with("GIF89a"))) {
    return Dimensions{le16(p + 6), le16(p + 8)};
  }
  if (head.size() >= 30 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") {
    const std::string_view chunk = std::string_view(head).substr(12, 4);
    if (chunk == "VP8X") return Dimensions{le24(p + 24) + 1, le24(p + 27) + 1};
    if (chunk == "VP8 " && p[23] == 0x9d && p[24] == 0x01 && p[25] == 0x2a) {
      return Dimensions{le16(p + 26) & 0x3FFF, le16(p + 28) & 0x3FFF};
    }
    if (chunk == "VP8L" && p[20] == 0x2f) {
      const std::uint32_t bits = std::uint32_t{p[21]} | (std::uint32_t{p[22]} << 8) |
                                 (std::uint32_t{p[23]} << 16) | (std::uint32_t{p[24]} << 24);
      return Dimensions{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    return std::nullopt;
  }
  if (head.size() >= 4 && p[0] == 0xFF && p[1] == 0xD8) {
    return jpeg_dimensions(decode_base64_prefix(payload, 256 * 1024));
  }
  return std::nullopt;
}

std::uint64_t image_tokens(const ImageUrl& image) {
  auto size = image_dimensions(image.url);
  if (!size || size->first == 0 || size->second == 0) return kUnknownImageTokens;
  const std::uint64_t pixels = std::uint64_t{size->first} * size->second;
  return pixels / kPixelsPerImageToken + (pixels % kPixelsPerImageToken != 0 ? 1 : 0);
}

std::uint64_t message_prompt_bytes(const ChatMessage& message) {
  std::uint64_t bytes = message.content.text_size();
  if (const auto* parts = message.content.parts()) {
    for (const ContentPart& part : *parts) {
      if (const auto* image = std::get_if<ContentPart::Image>(&part.part)) {
        bytes = saturating_add(bytes, bytes_of(image_tokens(image->image_url)));
      }
    }
  }
  if (message.tool_calls) {
    for (const ToolCall& call : *message.tool_calls) {
      bytes = saturating_add(bytes, call.function.name.size() + call.function.arguments.size());
    }
  }
  return bytes;
}

std::uint64_t tool_definition_bytes(const std::vector<Tool>& tools) {
  // {"type":"function","function":{"name":"…","description":"…","parameters":…}}
  constexpr std::uint64_t kEnvelope = 73;
  std::uint64_t bytes = 0;
  for (const Tool& tool : tools) {
    std::uint64_t one = kEnvelope + tool.type.size() + tool.function.name.size();
    if (tool.function.description) one += tool.function.description->size();
    if (tool.function.parameters) one += write_json(*tool.function.parameters).size();
    for (const RawMember& m : tool.extra) one += m.name.size() + m.json.size() + 4;
    for (const RawMember& m : tool.function.extra) one += m.name.size() + m.json.size() + 4;
    bytes = saturating_add(bytes, one);
  }
  return bytes;
}

std::vector<ChatMessage> truncate_for_local(const std::vector<ChatMessage>& messages,
                                            std::uint64_t max_tokens, std::uint64_t reserved_bytes) {
  std::vector<ChatMessage> result;
  std::uint64_t system_bytes = reserved_bytes;
  for (const ChatMessage& m : messages) {
    if (!is_instruction_role(m.role)) continue;
    result.push_back(m);
    system_bytes = saturating_add(system_bytes, message_prompt_bytes(m));
  }

  std::uint64_t byte_budget = bytes_of(max_tokens);
  byte_budget = byte_budget > system_bytes ? byte_budget - system_bytes : 0;

  // Walk from the newest message back; remember where the window starts.
  std::uint64_t total = 0;
  auto window_begin = messages.end();
  for (auto it = messages.end(); it != messages.begin();) {
    --it;
    if (is_instruction_role(it->role)) {
      continue;
    }
    total = saturating_add(total, saturating_add(message_prompt_bytes(*it), kMessageOverheadBytes));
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
                                                      std::uint64_t max_tokens,
                                                      std::uint64_t reserved_bytes) {
  std::vector<ChatMessage> kept = truncate_for_local(messages, max_tokens, reserved_bytes);
  const bool asks = std::any_of(messages.begin(), messages.end(),
                                [](const ChatMessage& m) { return m.role == MessageRole::User; });
  // The window is a suffix of the conversation that starts at a user message:
  // holding any user message, it holds the last one.
  const bool holds_question = std::any_of(kept.begin(), kept.end(), [](const ChatMessage& m) {
    return m.role == MessageRole::User;
  });
  if (kept.empty() || (asks && !holds_question)) return std::nullopt;
  // Instructions and tools alone larger than the budget leave nothing to answer with.
  if (reserved_bytes > bytes_of(max_tokens)) return std::nullopt;
  return kept;
}

LocalFit fit_request(const ChatCompletionRequest& request, std::uint64_t context_tokens) {
  LocalFit fit;
  fit.budget_tokens = fast_route_budget(context_tokens);
  const std::uint64_t tools = request.tools ? tool_definition_bytes(*request.tools) : 0;
  fit.messages = fit_for_local(request.messages, fit.budget_tokens, tools);

  std::uint64_t bytes = tools;
  auto add = [&](const ChatMessage& m) {
    bytes = saturating_add(bytes, message_prompt_bytes(m));
    if (!is_instruction_role(m.role)) bytes = saturating_add(bytes, kMessageOverheadBytes);
  };
  if (fit.messages) {
    for (const ChatMessage& m : *fit.messages) add(m);
  } else {
    // The least the local model could be given: the instructions and the last user message on.
    const auto& ms = request.messages;
    auto last_user = std::find_if(ms.rbegin(), ms.rend(),
                                  [](const ChatMessage& m) { return m.role == MessageRole::User; });
    const auto from = last_user == ms.rend() ? ms.begin() : std::prev(last_user.base());
    for (auto it = ms.begin(); it != ms.end(); ++it) {
      if (it >= from || is_instruction_role(it->role)) add(*it);
    }
  }
  fit.prompt_tokens = tokens_of(bytes);
  return fit;
}

std::uint64_t local_context_tokens(const Config& config, const LocalRouteContext& context) {
  return context.reported_context != 0 ? context.reported_context : config.llm.max_context;
}

LocalRouteContext local_route_context(const AppState& state) {
  LocalRouteContext context;
  context.sides = state.tool_call_sides.get();
  if (state.local_check) {
    context.reported_context = state.local_check->reported_context();
    context.local_down = state.local_check->known_down();
  }
  return context;
}

bool lists_intent(const std::vector<std::string>& entries, std::string_view intent_name) {
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
    return ascii_iequals(entry, intent_name);
  });
}

LocalPlan plan_local_route(const Config& config, const ChatCompletionRequest& request,
                           const IntentClassification& classification, RoutePath path,
                           const LocalRouteContext& context, std::string_view keyword) {
  LocalPlan plan;
  plan.classification = classification;
  const bool plain = path == RoutePath::Plain;
  if (request.model == config.llm.model) {
    // The client asked for the local model itself: nothing else may answer.
    plan.kind = LocalPlan::Kind::Local;
    plan.must_stay_local = true;
    plan.request = request;
    plan.reason = fmt::format("explicit model={} is llm.model", request.model);
    return plan;
  }

  std::string_view intent_name = classification.intent.name();
  plan.must_stay_local = lists_intent(config.routing.local_only_intents, intent_name);
  // A NaN on either side compares false, so it never passes.
  const bool listed = lists_intent(config.routing.fast_local_intents, intent_name);
  const bool confident = classification.confidence >= config.routing.confidence_threshold;
  const bool fast = listed && confident;
  const std::string evidence = intent_evidence(classification, keyword);
  if (!fast && !plan.must_stay_local) {
    // A plain request goes on to the pipeline, which decides again; a stream
    // was decided here, by the fast rule.
    const char* next = plain ? "pipeline" : "fast_local";
    const char* then = plain ? "" : ": remote";
    if (classification.reasoning == FastClassifier::kNoUserWords) {
      plan.reason = fmt::format("{} unclassified: no words of the user in the last user message{}",
                                next, then);
    } else if (listed) {
      plan.reason = fmt::format("{} {} below routing.confidence-threshold {}{}", next, evidence,
                                conf_text(config.routing.confidence_threshold), then);
    } else {
      plan.reason = fmt::format("{} {}{}", next, evidence, then);
    }
    // The remote path logs where the request goes; the reason is for the record.
    return plan;
  }
  const std::string rule = plan.must_stay_local
                               ? fmt::format("explicit {} routing.local-only-intents", evidence)
                               : fmt::format("fast_local {}", evidence);

  const std::size_t sent = request.messages.size();
  LocalFit fit = fit_request(request, local_context_tokens(config, context));
  if (!fit.messages) {
    plan.kind = LocalPlan::Kind::NoFit;
    plan.reason = fmt::format("fallback no_fit: {}; {}", rule, fit_figures(fit));
    plan.log_line =
        plain ? fmt::format("Fast routing (non-stream): intent={} conf={:.2f} — all {} messages "
                            "exceed local budget, falling back; reason: {}",
                            intent_name, classification.confidence, sent, plan.reason)
              : fmt::format("Fast routing: intent={} conf={:.2f} — all {} messages exceed local "
                            "budget, falling back to remote; reason: {}",
                            intent_name, classification.confidence, sent, plan.reason);
    return plan;
  }
  plan.reason = fmt::format("{}; {}", rule, fit_figures(fit));
  plan.log_line = fmt::format("{}: intent={} conf={:.2f} → local LLM, messages {}/{}; reason: {}",
                              plain ? "Fast routing (non-stream)" : "Fast routing", intent_name,
                              classification.confidence, fit.messages->size(), sent, plan.reason);
  take_local(plan, config, request, std::move(*fit.messages));
  return plan;
}

LocalPlan plan_fast_local(const Config& config, const ChatCompletionRequest& request,
                          bool streaming, const LocalRouteContext& context) {
  const RoutePath path = streaming ? RoutePath::Streaming : RoutePath::Plain;
  const FastClassifier::Explained words =
      FastClassifier::classify_explained(request.messages, config.routing.ignore_tags);
  if (request.model != config.llm.model) {
    const RequestClassification rc =
        classify_request(request, config.routing.auxiliary_models, config.routing.ignore_tags);
    if (rc.request_class != RequestClass::Ordinary) {
      LocalPlan plan = rc.request_class == RequestClass::ToolContinuation
                           ? plan_continuation(config, request, rc, context)
                           : plan_auxiliary(config, request, rc, context);
      // For the record only: the class decided.
      plan.classification = words.classification;
      return plan;
    }
  }
  return plan_local_route(config, request, words.classification, path, context, words.keyword);
}

LocalPlan plan_fast_local(const Config& config, const ChatCompletionRequest& request,
                          bool streaming) {
  return plan_fast_local(config, request, streaming, LocalRouteContext{});
}

LocalPlan plan_fast_local(const AppState& state, const ChatCompletionRequest& request,
                          bool streaming) {
  return plan_fast_local(state.config, request, streaming, local_route_context(state));
}

bool auxiliary_model(const Config& config, std::string_view model) {
  return std::ranges::any_of(config.routing.auxiliary_models,
                             [&](const std::string& pattern) { return glob_match(pattern, model, GlobCase::IgnoreAscii); });
}

bool local_plan_needed(const AppState& state, std::string_view model, bool class_may_decide,
                       const std::optional<std::vector<std::string>>& user_texts) {
  const Config& config = state.config;
  const RoutingConfig& routing = config.routing;
  if (model == config.llm.model || class_may_decide || !user_texts) return true;
  std::string joined;
  for (const std::string& t : *user_texts) {
    if (!joined.empty()) joined.push_back('\n');
    joined += t;
  }
  ChatMessage user;
  user.role = MessageRole::User;
  user.content = MessageContent(std::move(joined));
  const FastClassifier::Explained words =
      FastClassifier::classify_explained(std::span<const ChatMessage>(&user, 1), routing.ignore_tags);
  const std::string_view intent = words.classification.intent.name();
  if (lists_intent(routing.local_only_intents, intent)) return true;
  if (lists_intent(routing.fast_local_intents, intent) &&
      words.classification.confidence >= routing.confidence_threshold) {
    return true;
  }
  // Remote: the record still says what the words were classified as.
  LocalPlan plan;
  plan.classification = words.classification;
  plan.reason = fmt::format("fast_local {}: remote", intent_evidence(words.classification, words.keyword));
  trace_local_plan(plan);
  return false;
}

}  // namespace kestrane
