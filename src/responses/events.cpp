// What the proxy reads from a relayed Responses answer on its way through.
#include "responses/events.hpp"

#include <charconv>
#include <iterator>

#include "json/codec.hpp"
#include "json/span_walk.hpp"

namespace kestrane::responses {

// Picks token usage and stream progress out of Responses answers. A whole body is read in one
// call, while EventScanner takes chunks cut at arbitrary points: feed joins them into lines and
// line inspects each one. The scanner remembers the highest sequence number, whether a closing
// event came, and its usage. Just the likely closing events are parsed into a tree.
std::optional<std::optional<ResponsesUsage>> plain_body_usage(std::string_view body) {
  // The answer is relayed as received: only its usage is read, without a tree.
  static constexpr std::string_view kNames[] = {"input_tokens", "output_tokens",
                                                "input_tokens_details.cached_tokens",
                                                "output_tokens_details.reasoning_tokens"};
  std::uint64_t counts[std::size(kNames)];
  std::optional<json::MemberCounts> read = json::member_counts(body, "usage", kNames, counts);
  if (!read) return std::nullopt;
  // An engaged outer value with an empty inner one means no usage was found; a bare nullopt here
  // would read as the failure above.
  if (!read->found) return std::optional<ResponsesUsage>();
  ResponsesUsage u;
  // The indexes follow the order of kNames, so change both together.
  u.input_tokens = counts[0];
  u.output_tokens = counts[1];
  u.cached_tokens = counts[2];
  u.reasoning_tokens = counts[3];
  return u;
}

void EventScanner::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    std::size_t lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      if (overlong_) return;
      // Bounds the memory held for an unfinished line: past the limit it is dropped, and overlong_
      // discards the rest up to its newline.
      if (pending_.size() + chunk.size() > kMaxEventLine) {
        pending_.clear();
        overlong_ = true;
        return;
      }
      pending_.append(chunk);
      return;
    }
    std::string_view piece = chunk.substr(0, lf);
    chunk.remove_prefix(lf + 1);
    if (overlong_) {
      overlong_ = false;
      continue;
    }
    if (pending_.empty()) {
      line(piece);
    } else {
      pending_.append(piece);
      // Moved out and cleared so that the next line starts from an empty buffer.
      std::string whole = std::move(pending_);
      pending_.clear();
      line(whole);
    }
  }
}

void EventScanner::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.substr(0, 5) != "data:") return;
  text.remove_prefix(5);
  // The type, where it comes first as the API writes it, says at once
  // whether this is a final event; the number follows it.
  const std::optional<std::string_view> leading = json::leading_type(text);
  // The subtraction relies on leading being a view into text.
  const std::size_t after_type =
      leading ? static_cast<std::size_t>(leading->data() - text.data()) + leading->size() : 0;
  constexpr std::string_view kSequence = "\"sequence_number\"";
  if (std::size_t at = text.find(kSequence, after_type); at != std::string_view::npos) {
    std::string_view rest = text.substr(at + kSequence.size());
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == ':' || rest[i] == '\t')) ++i;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(rest.data() + i, rest.data() + rest.size(), n);
    // For "sequence_number": 42, parsing stops at the comma with 42. A missing or overflowing
    // number leaves last_sequence_ alone.
    if (ec == std::errc() && end != rest.data() + i) {
      if (!last_sequence_ || n > *last_sequence_) last_sequence_ = n;
    }
  }
  // Without a leading type this is a rough filter that quoted text can also pass; the parsed type
  // decides below.
  const bool final_event =
      leading ? *leading == "response.completed" || *leading == "response.incomplete" ||
                    *leading == "response.failed" || *leading == "error"
              : text.find("response.completed") != std::string_view::npos ||
                    text.find("response.incomplete") != std::string_view::npos ||
                    text.find("response.failed") != std::string_view::npos ||
                    text.find("\"error\"") != std::string_view::npos;
  if (!final_event) return;
  auto parsed = read_json_value(text);
  if (!parsed.ok()) return;
  const std::string* type = nullptr;
  if (const JsonValue* t = parsed.value().find("type")) type = t->as_string();
  if (type == nullptr) return;
  if (*type == "error") {
    ended_ = true;
    return;
  }
  if (*type != "response.completed" && *type != "response.incomplete" && *type != "response.failed") return;
  ended_ = true;
  if (const JsonValue* response = parsed.value().find("response")) {
    // A closing event without usage keeps what was read before.
    if (auto usage = read_usage(*response)) usage_ = usage;
  }
}

}  // namespace kestrane::responses
