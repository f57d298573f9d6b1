// Cuts long texts to their first lines behind a one-line notice.
#include "pipeline/context_compressor.hpp"

#include <fmt/format.h>

#include <cstring>

namespace kestrane {
namespace {

// Lines as text lines are usually counted: a final "\n" ends the last line
// rather than starting an empty one.
std::uint64_t count_lines(std::string_view text) {
  std::uint64_t lines = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (nl == nullptr) return lines + 1;
    ++lines;
    p = static_cast<const char*>(nl) + 1;
  }
  return lines;
}

}  // namespace

bool ContextCompressor::shortens(std::string_view text) const {
  return count_lines(text) > config_.max_files_in_listing;
}

std::string ContextCompressor::compress(std::string_view text) const {
  const std::uint64_t limit = config_.max_files_in_listing;
  const std::uint64_t lines = count_lines(text);
  if (lines <= limit) return std::string(text);

  std::string out = fmt::format("[Output truncated: {} lines -> showing first {}]\n", lines, limit);
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < limit; ++i) {
    // Fewer than `limit` lines would have returned above, so each line exists.
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.append(line);
    out += '\n';
    pos = end + 1;
  }
  return out;
}

}  // namespace kestrane
