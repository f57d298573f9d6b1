// Shortens long tool outputs behind a note of what was left out.
#include "pipeline/context_compressor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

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

// The lines of a text as views without their "\n" (a "\r" before it stays);
// a final "\n" ends the last line rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Where line `index` begins in `text`: the views point into it.
std::size_t offset_of(std::string_view text, const std::vector<std::string_view>& lines, std::size_t index) {
  return index < lines.size() ? static_cast<std::size_t>(lines[index].data() - text.data()) : text.size();
}

// The first `count` lines of `text` as written, then the note on a line of its
// own, ended like the kept lines are.
std::string kept_with_note(std::string_view text, const std::vector<std::string_view>& lines,
                           std::size_t count, std::string_view note) {
  std::string out(text.substr(0, offset_of(text, lines, count)));
  const bool crlf = count > 0 && !lines[count - 1].empty() && lines[count - 1].back() == '\r';
  out += '[';
  out += note;
  out += crlf ? "]\r\n" : "]\n";
  return out;
}

// "@@ -12,5 +12,7 @@ ...": the old and new line counts of the hunk.
std::optional<std::pair<std::uint64_t, std::uint64_t>> hunk_header(std::string_view line) {
  if (!starts_with(line, "@@ -")) return std::nullopt;
  std::size_t i = 4;
  auto range = [&](std::uint64_t& count) {
    std::size_t digits = i;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) != 0) ++i;
    if (i == digits) return false;
    count = 1;
    if (i < line.size() && line[i] == ',') {
      std::size_t from = ++i;
      while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) != 0) ++i;
      if (i == from) return false;
      auto [end, ec] = std::from_chars(line.data() + from, line.data() + i, count);
      if (ec != std::errc()) return false;
    }
    return true;
  };
  std::uint64_t old_count = 0;
  std::uint64_t new_count = 0;
  if (!range(old_count)) return std::nullopt;
  if (line.substr(i, 2) != " +") return std::nullopt;
  i += 2;
  if (!range(new_count)) return std::nullopt;
  if (line.substr(i, 3) != " @@") return std::nullopt;
  return std::pair{old_count, new_count};
}

// A file name of a diff header line: "+++ b/src/a.cpp\t2026-..." gives "src/a.cpp".
std::string_view diff_path(std::string_view name) {
  if (std::size_t tab = name.find('\t'); tab != std::string_view::npos) name = name.substr(0, tab);
  if (starts_with(name, "a/") || starts_with(name, "b/")) name.remove_prefix(2);
  return name;
}

struct Hunk {
  std::size_t start;  // its first line, the file header before it included
  std::string_view file;
};

// The hunks of a unified diff; empty when the text has none after a "+++ " header.
std::vector<Hunk> diff_hunks(const std::vector<std::string_view>& lines) {
  std::vector<Hunk> hunks;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t pending = kNone;  // first line since the last hunk
  std::string_view file;
  bool header = false;
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string_view line = without_cr(lines[i]);
    auto counts = header ? hunk_header(line) : std::nullopt;
    if (!counts) {
      if (pending == kNone) pending = i;
      if (starts_with(line, "diff --git ")) {
        if (std::size_t b = line.rfind(" b/"); b != std::string_view::npos) file = line.substr(b + 3);
      } else if (starts_with(line, "--- ") && i + 1 < lines.size() && starts_with(lines[i + 1], "+++ ")) {
        header = true;
        std::string_view old_name = diff_path(line.substr(4));
        std::string_view new_name = diff_path(without_cr(lines[i + 1]).substr(4));
        file = new_name != "/dev/null" ? new_name : old_name;
        ++i;
      }
      ++i;
      continue;
    }
    hunks.push_back(Hunk{pending == kNone ? i : pending, file});
    pending = kNone;
    auto [old_left, new_left] = *counts;
    ++i;
    // The hunk's body, by its line counts: a removed line that reads like a
    // header ("--- x") is still part of it.
    while (i < lines.size() && (old_left > 0 || new_left > 0)) {
      const std::string_view body = without_cr(lines[i]);
      const char c = body.empty() ? ' ' : body.front();
      if (c == ' ') {
        if (old_left > 0) --old_left;
        if (new_left > 0) --new_left;
      } else if (c == '-' && old_left > 0) {
        --old_left;
      } else if (c == '+' && new_left > 0) {
        --new_left;
      } else if (c != '\\') {
        break;
      }
      ++i;
    }
    while (i < lines.size() && starts_with(lines[i], "\\")) ++i;
  }
  return hunks;
}

// "-rw-r--r--  1 dev dev 120 Dec  1 12:00 a.txt": a long listing line.
bool long_listing_line(std::string_view line) {
  if (line.size() < 11 || std::string_view("-dlcbpsD").find(line[0]) == std::string_view::npos) return false;
  for (std::size_t i = 1; i < 10; ++i) {
    if (std::string_view("rwxsStTl-").find(line[i]) == std::string_view::npos) return false;
  }
  return line.find(' ', 10) != std::string_view::npos;
}

// One name a listing gives: a path or a file name without white space, or a
// directory heading ("src/core:"), or the "total 48" of a long listing.
bool listing_entry(std::string_view line) {
  if (long_listing_line(line)) return true;
  if (starts_with(line, "total ") &&
      line.find_first_not_of("0123456789", 6) == std::string_view::npos && line.size() > 6) {
    return true;
  }
  bool alnum = false;
  for (char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || u >= 0x80) {
      alnum = true;
    } else if (std::string_view("._/-~+@,:").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return alnum;
}

bool is_listing(const std::vector<std::string_view>& lines) {
  bool any = false;
  for (std::string_view line : lines) {
    line = without_cr(line);
    if (line.empty()) continue;
    if (!listing_entry(line)) return false;
    any = true;
  }
  return any;
}

}  // namespace

ToolOutputKind ContextCompressor::kind_of(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  if (!diff_hunks(lines).empty()) return ToolOutputKind::Diff;
  if (is_listing(lines)) return ToolOutputKind::Listing;
  return ToolOutputKind::File;
}

std::optional<std::string> ContextCompressor::shorten_tool_output(std::string_view text) const {
  if (!config_.enabled) return std::nullopt;
  std::optional<std::string> out = cut(text);
  // A cut whose note outweighs what it leaves out is not worth making.
  if (out && out->size() >= text.size()) return std::nullopt;
  return out;
}

std::optional<std::string> ContextCompressor::cut(std::string_view text) const {
  const std::vector<std::string_view> lines = split_lines(text);

  if (std::vector<Hunk> hunks = diff_hunks(lines); !hunks.empty()) {
    if (hunks.size() <= config_.max_diff_hunks) return std::nullopt;
    const std::size_t kept = static_cast<std::size_t>(config_.max_diff_hunks);
    // The files of the hunks left out, each once, in order.
    std::vector<std::string_view> files;
    for (std::size_t i = kept; i < hunks.size(); ++i) {
      if (hunks[i].file.empty()) continue;
      if (std::find(files.begin(), files.end(), hunks[i].file) == files.end()) files.push_back(hunks[i].file);
    }
    std::string note = fmt::format("hunks {}-{} of {} omitted", kept + 1, hunks.size(), hunks.size());
    if (!files.empty()) {
      constexpr std::size_t kNamed = 10;
      note += " (files: ";
      for (std::size_t i = 0; i < files.size() && i < kNamed; ++i) {
        if (i > 0) note += ", ";
        note += files[i];
      }
      if (files.size() > kNamed) note += fmt::format(" and {} more", files.size() - kNamed);
      note += ')';
    }
    note += "; diff those files again to see them";
    return kept_with_note(text, lines, hunks[kept].start, note);
  }

  if (is_listing(lines)) {
    std::uint64_t entries = 0;
    for (std::string_view line : lines) entries += without_cr(line).empty() ? 0 : 1;
    const std::uint64_t limit = config_.max_files_in_listing;
    if (entries <= limit) return std::nullopt;
    // Up to and including the limit-th entry.
    std::size_t count = 0;
    for (std::uint64_t seen = 0; count < lines.size() && seen < limit; ++count) {
      if (!without_cr(lines[count]).empty()) ++seen;
    }
    return kept_with_note(
        text, lines, count,
        fmt::format("entries {}-{} of {} omitted; list again with a narrower path or pattern to see them",
                    limit + 1, entries, entries));
  }

  const std::uint64_t limit = config_.max_lines_per_file;
  if (lines.size() <= limit) return std::nullopt;
  return kept_with_note(text, lines, static_cast<std::size_t>(limit),
                        fmt::format("lines {}-{} of {} omitted; read the file again with an offset to see them",
                                    limit + 1, lines.size(), lines.size()));
}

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
