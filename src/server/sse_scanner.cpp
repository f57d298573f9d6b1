// Reads token usage out of server-sent-event lines as the bytes pass by.
#include "server/sse_scanner.hpp"

#include "json/codec.hpp"

namespace kestrane {

// Examines event-stream lines for two classes: SseLineScanner reports token counts, and
// UsageEventFilter takes usage-only events out of the relayed bytes. Both join lines split across
// chunks and limit how much of an unfinished line they keep, but past that limit the scanner
// discards the line while the filter passes it on. Substring tests come before scan_usage(), which
// spares many payloads the scan.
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
  if (*counts->prompt_tokens == 0 && *counts->completion_tokens == 0) return false;
  // Written only after all checks, so a false return leaves the caller's value unchanged.
  usage.prompt_tokens = *counts->prompt_tokens;
  usage.completion_tokens = *counts->completion_tokens;
  return true;
}

// An overlong line loses its held part too, and discarding_ stays set until feed() meets the line
// feed.
void SseLineScanner::keep_unfinished(std::string_view tail) {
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
