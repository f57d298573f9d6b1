// A small validating scanner that names the first syntax problem and its place.
#include "json/syntax_check.hpp"

#include <vector>

#include "types/unicode.hpp"

namespace kestrane::json_detail {
namespace {

// Walks a JSON text once from front to back and returns the first place where it breaks the
// grammar, or nothing if it is well formed. run() keeps open containers on its own stack and hands
// member names and scalars to helpers, which share the cursor i_. A helper that succeeds leaves i_
// just past what it read. One that fails returns a problem, which is passed up unchanged and ends
// the walk.
class Checker {
 public:
  // Keeps a pointer into the caller's text, not a copy, so the text must outlive the checker.
  explicit Checker(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  // The explicit stack replaces recursion, so deeply nested input does not grow the call stack.
  // Call it once per object, as i_ is not reset.
  std::optional<SyntaxProblem> run() {
    // Containers open above the current point: '[' or '{'.
    std::vector<char> stack;
    // Want stays at Value after an opening bracket, a comma or a member's colon. Empty text
    // therefore ends as an EOF while parsing a value.
    enum class Want { Value, AfterValue } want = Want::Value;
    for (;;) {
      skip_ws();
      if (want == Want::Value) {
        if (i_ == n_) return eof("EOF while parsing a value");
        const unsigned char c = p_[i_];
        if (c == '[' || c == '{') {
          // Tested before the push, so kMaxDepth open containers are accepted and the next bracket
          // is refused. strict_options() gives Boost the same constant.
          if (stack.size() >= kMaxDepth) return at("recursion limit exceeded");
          stack.push_back(static_cast<char>(c));
          ++i_;
          skip_ws();
          if (c == '[') {
            if (i_ == n_) return eof("EOF while parsing a list");
            if (p_[i_] == ']') {
              ++i_;
              stack.pop_back();
              want = Want::AfterValue;
            }
            continue;  // an element follows
          }
          if (i_ == n_) return eof("EOF while parsing an object");
          if (p_[i_] == '}') {
            ++i_;
            stack.pop_back();
            want = Want::AfterValue;
            continue;
          }
          if (auto problem = key()) return problem;
          continue;  // the member's value follows
        }
        if (auto problem = scalar()) return problem;
        want = Want::AfterValue;
        continue;
      }
      // After a value.
      if (stack.empty()) {
        // White space was skipped at the top of the loop, so what remains here is a second value
        // or stray bytes, as in "1 2".
        if (i_ != n_) return at("trailing characters");
        return std::nullopt;
      }
      const bool in_list = stack.back() == '[';
      if (i_ == n_) return eof(in_list ? "EOF while parsing a list" : "EOF while parsing an object");
      const unsigned char c = p_[i_];
      if (c == (in_list ? ']' : '}')) {
        ++i_;
        stack.pop_back();
        continue;
      }
      if (c != ',') return at(in_list ? "expected `,` or `]`" : "expected `,` or `}`");
      ++i_;
      skip_ws();
      if (in_list) {
        // Text that ends after the comma, such as "[1,", passes this test and is reported by the
        // Value branch.
        if (i_ < n_ && p_[i_] == ']') return at("trailing comma");
      } else {
        // key() reads p_[i_] without a bounds check, so the end of the text must be ruled out
        // first.
        if (i_ == n_) return eof("EOF while parsing a value");
        if (p_[i_] == '}') return at("trailing comma");
        if (auto problem = key()) return problem;
      }
      want = Want::Value;
    }
  }

 private:
  void skip_ws() {
    while (i_ < n_ && (p_[i_] == ' ' || p_[i_] == '\n' || p_[i_] == '\r' || p_[i_] == '\t')) ++i_;
  }
  // The offending byte counts as consumed, which makes the column 1-based. In "[1,]" the bracket
  // is at index 3, so consumed is 4 and the column is 4.
  std::optional<SyntaxProblem> at(const char* message) const {
    return SyntaxProblem{message, i_ < n_ ? i_ + 1 : n_, false};
  }
  // Placed at the end of the text. The flag makes syntax_error() choose the Eof category.
  std::optional<SyntaxProblem> eof(const char* message) const {
    return SyntaxProblem{message, n_, true};
  }

  // A member name and its colon; i_ is at the name's first byte (not white space).
  std::optional<SyntaxProblem> key() {
    if (p_[i_] != '"') return at("key must be a string");
    if (auto problem = string()) return problem;
    skip_ws();
    if (i_ == n_) return eof("EOF while parsing an object");
    if (p_[i_] != ':') return at("expected `:`");
    ++i_;
    return std::nullopt;
  }

  std::optional<SyntaxProblem> scalar() {
    const unsigned char c = p_[i_];
    switch (c) {
      case '"': return string();
      case 'n': return literal("null");
      case 't': return literal("true");
      case 'f': return literal("false");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return at("expected value");
    }
  }

  // Checks just the word's own bytes. "nullx" passes here, and run() then rejects the x.
  std::optional<SyntaxProblem> literal(std::string_view word) {
    for (const char w : word) {
      if (i_ == n_) return eof("EOF while parsing a value");
      if (p_[i_] != static_cast<unsigned char>(w)) return at("expected ident");
      ++i_;
    }
    return std::nullopt;
  }

  bool digit() const { return i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9'; }

  std::optional<SyntaxProblem> digits_required() {
    if (i_ == n_) return eof("EOF while parsing a value");
    if (!digit()) return at("invalid number");
    while (digit()) ++i_;
    return std::nullopt;
  }

  std::optional<SyntaxProblem> number() {
    if (p_[i_] == '-') ++i_;
    if (i_ == n_) return eof("EOF while parsing a value");
    if (p_[i_] == '0') {
      ++i_;
      // A leading zero must stand alone: "01" fails at the 1, while "0", "0.5" and "0e1" go on.
      if (digit()) return at("invalid number");
    } else if (auto problem = digits_required()) {
      return problem;
    }
    if (i_ < n_ && p_[i_] == '.') {
      ++i_;
      if (auto problem = digits_required()) return problem;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (auto problem = digits_required()) return problem;
    }
    return std::nullopt;
  }

  // On failure i_ stays on the bad digit or at the end, and *value is left untouched.
  int hex4(unsigned* value) {
    // 0: ok, 1: bad digit, 2: end of text
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ == n_) return 2;
      const unsigned char h = p_[i_];
      unsigned d;
      if (h >= '0' && h <= '9') d = h - '0';
      else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
      else return 1;
      v = v * 16 + d;
      ++i_;
    }
    *value = v;
    return 0;
  }

  std::optional<SyntaxProblem> escape() {
    // i_ is after the backslash.
    if (i_ == n_) return eof("EOF while parsing a string");
    const unsigned char e = p_[i_++];
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return std::nullopt;
      case 'u': break;
      // Steps back so that the error points at the letter after the backslash.
      default: --i_; return at("invalid escape");
    }
    unsigned unit = 0;
    if (int r = hex4(&unit)) return r == 2 ? eof("EOF while parsing a string") : at("invalid escape");
    // A low surrogate cannot come first. hex4() has moved past the four digits, so i_ steps back
    // to report the last of them.
    if (unit >= 0xDC00 && unit <= 0xDFFF) { --i_; return at("lone leading surrogate in hex escape"); }
    if (unit < 0xD800 || unit > 0xDBFF) return std::nullopt;
    if (i_ == n_) return eof("EOF while parsing a string");
    if (p_[i_] != '\\') return at("unexpected end of hex escape");
    ++i_;
    if (i_ == n_) return eof("EOF while parsing a string");
    if (p_[i_] != 'u') return at("unexpected end of hex escape");
    ++i_;
    unsigned low = 0;
    if (int r = hex4(&low)) return r == 2 ? eof("EOF while parsing a string") : at("invalid escape");
    if (low < 0xDC00 || low > 0xDFFF) { --i_; return at("lone leading surrogate in hex escape"); }
    return std::nullopt;
  }

  // One UTF-8 sequence starting at i_ (a byte >= 0x80).
  bool utf8() {
    const std::size_t len =
        utf8_sequence_length(std::string_view(reinterpret_cast<const char*>(p_), n_), i_);
    if (len == 0) return false;
    i_ += len;
    return true;
  }

  std::optional<SyntaxProblem> string() {
    ++i_;  // opening quote
    for (;;) {
      if (i_ == n_) return eof("EOF while parsing a string");
      const unsigned char c = p_[i_];
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      if (c == '\\') {
        ++i_;
        if (auto problem = escape()) return problem;
        continue;
      }
      // Raw control bytes, including newline and tab, must be escaped inside strings.
      if (c < 0x20) return at("control character (\\u0000-\\u001F) found while parsing a string");
      if (c < 0x80) {
        ++i_;
        continue;
      }
      if (!utf8()) return at("invalid unicode code point");
    }
  }

  const unsigned char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
};

}  // namespace

// No value means well formed, which syntax_error() relies on to tell an exponent Boost cannot
// scale from broken syntax.
std::optional<SyntaxProblem> find_syntax_problem(std::string_view text) { return Checker(text).run(); }

JsonError make_json_error(JsonError::Category category, std::string message, std::string_view text,
                          std::size_t consumed, std::string path) {
  if (consumed > text.size()) consumed = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError(category, std::move(message), line, consumed - line_start, std::move(path));
}

}  // namespace kestrane::json_detail
