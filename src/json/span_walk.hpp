// One pass over a JSON text that reports every value with its path and its
// byte span in the text, without building a tree: what a relay needs to read
// a few members, look at every string and splice changes into the bytes it
// received, leaving every other byte as it came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::json {

// A range [begin, end) of byte offsets into the walked text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
  std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
};

enum class Kind : unsigned char { Object, Array, String, Number, True, False, Null };

// One step from the root towards a value: a member name, or an array index.
struct Step {
  bool in_array = false;
  std::size_t index = 0;     // in_array
  std::string_view key;      // !in_array: the decoded member name
  Span key_span;             // !in_array: the name's literal, quotes included
};

// The steps from the root to the value being reported; empty for the root.
class Path {
 public:
  std::size_t depth() const { return steps_.size(); }
  const Step& operator[](std::size_t i) const { return steps_[i]; }
  const Step& back() const { return steps_.back(); }
  // The member name at step i, or empty for an index (or past the end).
  std::string_view key(std::size_t i) const {
    return i < steps_.size() && !steps_[i].in_array ? steps_[i].key : std::string_view();
  }
  // Renders as the fronts name places: "messages.1.content.0.text".
  std::string dotted() const;

 private:
  friend class Walker;
  std::vector<Step> steps_;
  // Owned copies of names with escapes, one slot per depth; each string stays
  // where it is while the vector grows, so the steps' views remain valid.
  std::vector<std::unique_ptr<std::string>> decoded_keys_;
};

// What a walk reports. Containers are reported when they open and again when
// they close (with their whole span); every other value once.
class Visitor {
 public:
  virtual ~Visitor() = default;
  // Return false to stop the walk (the walk then reports no error).
  virtual bool open(const Path& path, Kind kind, std::size_t begin) {
    (void)path, (void)kind, (void)begin;
    return true;
  }
  virtual bool close(const Path& path, Kind kind, Span span) {
    (void)path, (void)kind, (void)span;
    return true;
  }
  // A string (span includes its quotes; `escaped` when it holds a backslash),
  // number, true, false or null.
  virtual bool scalar(const Path& path, Kind kind, Span span, bool escaped) {
    (void)path, (void)kind, (void)span, (void)escaped;
    return true;
  }
};

// Hands every event of a walk to two visitors, so that one walk serves both.
class TeeVisitor : public Visitor {
 public:
  TeeVisitor(Visitor& first, Visitor& second) : first_(first), second_(second) {}
  bool open(const Path& path, Kind kind, std::size_t begin) override {
    return first_.open(path, kind, begin) && second_.open(path, kind, begin);
  }
  bool close(const Path& path, Kind kind, Span span) override {
    return first_.close(path, kind, span) && second_.close(path, kind, span);
  }
  bool scalar(const Path& path, Kind kind, Span span, bool escaped) override {
    return first_.scalar(path, kind, span, escaped) && second_.scalar(path, kind, span, escaped);
  }

 private:
  Visitor& first_;
  Visitor& second_;
};

struct WalkError {
  std::string message;  // "expected `:` at line 1 column 9"
  std::size_t offset = 0;
};

// The nesting that every front accepts; deeper bodies are refused as not JSON.
inline constexpr std::size_t kMaxWalkDepth = 128;

// Walks one JSON value (white space around it allowed). Strict RFC 8259
// syntax; member names given twice are reported as they come.
std::optional<WalkError> walk(std::string_view text, Visitor& visitor,
                              std::size_t max_depth = kMaxWalkDepth);

// The text of a string literal (quotes included), unescaped into `out`.
// The literal must be one the walker accepted.
void decode_string(std::string_view literal, std::string& out);
std::string decode_string(std::string_view literal);

// The counts of a top-level object member of a JSON text (an answer's
// "usage"): counts[i] is its member names[i] ("output_tokens", or one level
// further down "input_tokens_details.cached_tokens") when that is a
// non-negative integer within 64 bits, else 0. A member given twice counts
// as its last. nullopt when the text is not JSON.
struct MemberCounts {
  bool object = false;  // the text is an object
  bool found = false;   // and its member is one
};
std::optional<MemberCounts> member_counts(std::string_view text, std::string_view member,
                                          std::span<const std::string_view> names,
                                          std::span<std::uint64_t> counts);

// The type of an event as the APIs write it: the value of a "type" member
// that comes first in a JSON object ({"type":"message_stop",...}) and holds
// no escape; nullopt for any other text, which the caller reads in full.
// Nothing after the value is looked at.
std::optional<std::string_view> leading_type(std::string_view text);

// A JSON text the walker accepted, without the white space between its
// tokens; every token's bytes stay as written.
std::string compact(std::string_view text);

// A change to the walked text: the bytes of `span` replaced by `text`.
struct Edit {
  Span span;
  std::string text;
};

// The text with every edit applied. Edits must not overlap; their order does
// not matter. Without edits the text comes back unchanged.
std::string apply_edits(std::string_view text, std::vector<Edit> edits);

}  // namespace kestrane::json
