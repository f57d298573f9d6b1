// Reads token usage out of server-sent-event lines as the bytes pass by.
#include "core/sse_scanner.hpp"

#include "json/codec.hpp"

namespace kestrane {

// Returns false without touching `usage` for a line with no usable counts, so callers read it only
// after true.
bool parse_sse_usage_line(std::string_view line, SseUsage& usage) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kPrefix = "data: ";
  if (line.size() < kPrefix.size() || line.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view payload = line.substr(kPrefix.size());
  if (payload == "[DONE]") return false;
  // Without the word (or an escape that could spell it) there is no usage member.
  if (payload.find("usage") == std::string_view::npos &&
      payload.find("\\u") == std::string_view::npos) {
    return false;
  }
  std::optional<UsageCounts> counts = scan_usage(payload);
  if (!counts || !counts->prompt_tokens || !counts->completion_tokens) return false;
  // Only a pair of zeros is refused: 12 prompt and 0 completion tokens still count.
  if (*counts->prompt_tokens == 0 && *counts->completion_tokens == 0) return false;
  usage.prompt_tokens = *counts->prompt_tokens;
  usage.completion_tokens = *counts->completion_tokens;
  return true;
}

namespace {

std::string_view without_line_end(std::string_view line) {
  // The line feed has to go first, since the CR of "x\r\n" is last only once it is gone.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

bool is_usage_only_event(std::string_view line) {
  line = without_line_end(line);
  constexpr std::string_view kPrefix = "data: ";
  if (line.size() < kPrefix.size() || line.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view payload = line.substr(kPrefix.size());
  // Both member names must be there, or escapes that could spell them.
  const bool escapes = payload.find("\\u") != std::string_view::npos;
  if (!escapes && (payload.find("usage") == std::string_view::npos ||
                   payload.find("choices") == std::string_view::npos)) {
    return false;
  }
  std::optional<UsageCounts> counts = scan_usage(payload);
  // An event with usage but a non-empty "choices" array still carries reply content, so it has to
  // stay in the stream.
  return counts && counts->usage_object && counts->choices_empty;
}

std::string UsageEventFilter::feed(std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size());
  while (!chunk.empty()) {
    const std::size_t lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      if (passing_line_) {
        out.append(chunk);
      } else if (held_.size() + chunk.size() > kMaxPendingSseLine) {
        // Too long to be held: pass it on unread, up to its line feed.
        out.append(held_);
        out.append(chunk);
        held_.clear();
        passing_line_ = true;
        // The overlong line is passed on, so the blank line after it must be too.
        dropped_event_ = false;
      } else {
        held_.append(chunk);
      }
      return out;
    }
    const std::string_view piece = chunk.substr(0, lf + 1);
    chunk.remove_prefix(lf + 1);
    if (passing_line_) {
      out.append(piece);
      passing_line_ = false;
      continue;
    }
    if (held_.empty()) {
      complete_line(piece, out);
    } else {
      held_.append(piece);
      // `held_` is cleared only after this call, which reads it through a view.
      complete_line(held_, out);
      held_.clear();
    }
  }
  return out;
}

void UsageEventFilter::complete_line(std::string_view line, std::string& out) {
  const std::string_view text = without_line_end(line);
  // Only the first blank line after a dropped event goes; a second one finds the flag reset and is
  // passed on.
  if (text.empty() && dropped_event_) {
    // The blank line that ended the dropped event.
    dropped_event_ = false;
    return;
  }
  // Set anew by each line that gets here, so a kept line right after a dropped one keeps its own
  // blank line.
  dropped_event_ = is_usage_only_event(text);
  if (!dropped_event_) out.append(line);
}

std::string UsageEventFilter::release() {
  std::string held = std::move(held_);
  held_.clear();
  return held;
}

void SseLineScanner::keep_unfinished(std::string_view tail) {
  // The rest of an overlong line is ignored here until `feed` meets its line feed and resets the
  // flag.
  if (discarding_) return;
  if (pending_.size() + tail.size() > kMaxPendingSseLine) {
    pending_.clear();
    pending_.shrink_to_fit();
    discarding_ = true;
    return;
  }
  pending_.append(tail);
}

}  // namespace kestrane
