// Reading server-sent events.
#include "core/sse.hpp"

namespace kestrane {

std::size_t SseSplitter::event_end(std::string_view text, std::size_t from) {
  // A blank line is a line feed right after the line feed that ended the
  // line before it (a CR between them allowed), or one at the very start.
  std::size_t at = from;
  for (;;) {
    const std::size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) return std::string_view::npos;
    const std::size_t line_start = at;
    std::string_view line = text.substr(line_start, lf - line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return lf + 1;
    at = lf + 1;
  }
}

std::optional<std::string_view> sse_field(std::string_view line, std::string_view name) {
  if (line.size() < name.size() + 1 || line.substr(0, name.size()) != name ||
      line[name.size()] != ':') {
    return std::nullopt;
  }
  line.remove_prefix(name.size() + 1);
  if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return line;
}

std::optional<std::string> sse_data(std::string_view event) {
  std::optional<std::string> data;
  for_each_sse_line(event, [&](std::string_view line) {
    std::optional<std::string_view> value = sse_field(line, "data");
    if (!value) return;
    if (data) {
      data->push_back('\n');
      data->append(*value);
    } else {
      data.emplace(*value);
    }
  });
  return data;
}

}  // namespace kestrane
