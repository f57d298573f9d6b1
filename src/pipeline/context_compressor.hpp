// Shortens long tool outputs (file listings, file contents, diffs) behind a
// note that tells the model what was left out and how to get it.
//
// What comes out for a text depends only on that text and the settings, never
// on where it stands in a conversation or on what follows it: a message is
// shortened, or not, the first time it is sent and the same way on every
// later turn, so the remote API's prompt cache keeps matching.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace kestrane {

// What a tool output looks like, by its content alone.
enum class ToolOutputKind : std::uint8_t {
  Listing,  // every non-empty line names a file or directory (ls, find, glob output)
  Diff,     // a unified diff with at least one hunk
  File,     // anything else: a file's lines or a command's output
};

class ContextCompressor {
 public:
  explicit ContextCompressor(TextCompressionConfig config) : config_(std::move(config)) {}

  static ToolOutputKind kind_of(std::string_view text);

  // The shortened form of a tool output, or nullopt when it goes on whole
  // (compression off, or within the limit of its kind):
  // - a listing of more than `max-files-in-listing` entries keeps its first
  //   entries, then "[entries 21-300 of 300 omitted; list again with a
  //   narrower path or pattern to see them]";
  // - a diff of more than `max-diff-hunks` hunks keeps its first hunks, then
  //   "[hunks 11-25 of 25 omitted (files: a.cpp, b.cpp); diff those files
  //   again to see them]";
  // - any other text of more than `max-lines-per-file` lines keeps its first
  //   lines, then "[lines 51-370 of 370 omitted; read the file again with an
  //   offset to see them]".
  // What is kept is the text's own first bytes, line endings untouched. A cut
  // that would not make the text shorter is not made.
  std::optional<std::string> shorten_tool_output(std::string_view text) const;

  // A text of more than `max-files-in-listing` lines becomes the notice
  // "[Output truncated: L lines -> showing first N]" and its first N lines,
  // each ended by "\n"; a shorter text comes back unchanged. A plain cut by
  // line count, not used on requests.
  std::string compress(std::string_view text) const;
  // Whether compress would change the text.
  bool shortens(std::string_view text) const;

  const TextCompressionConfig& config() const { return config_; }

 private:
  std::optional<std::string> cut(std::string_view text) const;
  TextCompressionConfig config_;
};

}  // namespace kestrane
