// The span walk: an iterative, allocation-light pass over a JSON text.
#include "json/span_walk.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>

#include "types/unicode.hpp"

namespace kestrane::json {

std::string Path::dotted() const {
  std::string out;
  for (const Step& s : steps_) {
    if (!out.empty()) out.push_back('.');
    if (s.in_array) {
      out += std::to_string(s.index);
    } else {
      out.append(s.key);
    }
  }
  return out;
}

class Walker {
 public:
  Walker(std::string_view text, Visitor& visitor, std::size_t max_depth)
      : t_(text), v_(visitor), max_depth_(max_depth) {}

  std::optional<WalkError> run() {
    ws();
    if (!value_loop()) return std::move(error_);
    if (stopped_) return std::nullopt;
    ws();
    if (p_ != t_.size()) return fail("trailing characters");
    return std::nullopt;
  }

 private:
  struct Frame {
    Kind kind;
    std::size_t begin;
  };

  bool eof() const { return p_ >= t_.size(); }
  char peek() const { return t_[p_]; }

  void ws() {
    while (p_ < t_.size()) {
      char c = t_[p_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++p_;
    }
  }

  std::optional<WalkError> fail(std::string_view what) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < p_ && i < t_.size(); ++i) {
      if (t_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    WalkError e;
    e.message = std::string(what) + " at line " + std::to_string(line) + " column " +
                std::to_string(column);
    e.offset = p_;
    error_ = std::move(e);
    return error_;
  }
  bool error(std::string_view what) {
    fail(what);
    return false;
  }
  bool stop() {
    stopped_ = true;
    return true;
  }

  // A string literal starting at p_ (a quote); p_ ends after its closing quote.
  bool string(bool& escaped) {
    escaped = false;
    ++p_;
    for (;;) {
      // Plain runs go fast: look for the next quote or backslash.
      const char* start = t_.data() + p_;
      const char* end = t_.data() + t_.size();
      const char* q = start;
      while (q != end && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
      p_ += static_cast<std::size_t>(q - start);
      if (eof()) return error("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
      escaped = true;
      ++p_;
      if (eof()) return error("EOF while parsing a string");
      c = peek();
      if (c == 'u') {
        ++p_;
        for (int i = 0; i < 4; ++i, ++p_) {
          if (eof()) return error("EOF while parsing a string");
          if (!std::isxdigit(static_cast<unsigned char>(peek()))) return error("invalid escape");
        }
        continue;
      }
      if (std::strchr("\"\\/bfnrt", c) == nullptr || c == '\0') return error("invalid escape");
      ++p_;
    }
  }

  bool digits() {
    std::size_t from = p_;
    while (!eof() && peek() >= '0' && peek() <= '9') ++p_;
    return p_ != from;
  }

  bool number() {
    if (peek() == '-') ++p_;
    if (eof()) return error("EOF while parsing a value");
    if (peek() == '0') {
      ++p_;
    } else if (!digits()) {
      return error("invalid number");
    }
    if (!eof() && peek() == '.') {
      ++p_;
      if (!digits()) return error("invalid number");
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++p_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++p_;
      if (!digits()) return error("invalid number");
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (t_.substr(p_, word.size()) != word) return error("expected value");
    p_ += word.size();
    return true;
  }

  // Reads a member name at p_ and makes it the path's last step.
  bool key() {
    if (eof()) return error("EOF while parsing an object");
    if (peek() != '"') return error("key must be a string");
    std::size_t begin = p_;
    bool escaped = false;
    if (!string(escaped)) return false;
    Step step;
    step.key_span = Span{begin, p_};
    std::size_t depth = path_.steps_.size();
    if (escaped) {
      if (path_.decoded_keys_.size() <= depth) path_.decoded_keys_.resize(depth + 1);
      auto& slot = path_.decoded_keys_[depth];
      if (!slot) slot = std::make_unique<std::string>();
      decode_string(step.key_span.of(t_), *slot);
      step.key = *slot;
    } else {
      step.key = t_.substr(begin + 1, p_ - begin - 2);
    }
    path_.steps_.push_back(step);
    ws();
    if (eof()) return error("EOF while parsing an object");
    if (peek() != ':') return error("expected `:`");
    ++p_;
    return true;
  }

  bool value_loop() {
    for (;;) {
      // A value starts at p_ (after white space).
      ws();
      if (eof()) return error("EOF while parsing a value");
      const std::size_t begin = p_;
      const char c = peek();
      if (c == '{' || c == '[') {
        const Kind kind = c == '{' ? Kind::Object : Kind::Array;
        if (frames_.size() >= max_depth_) return error("recursion limit exceeded");
        if (!v_.open(path_, kind, begin)) return stop();
        frames_.push_back(Frame{kind, begin});
        ++p_;
        ws();
        if (!eof() && peek() == (kind == Kind::Object ? '}' : ']')) {
          ++p_;
          if (!close_frame()) return true;
        } else if (kind == Kind::Object) {
          if (!key()) return false;
          continue;
        } else {
          Step step;
          step.in_array = true;
          path_.steps_.push_back(step);
          continue;
        }
      } else {
        bool escaped = false;
        Kind kind;
        if (c == '"') {
          kind = Kind::String;
          if (!string(escaped)) return false;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          kind = Kind::Number;
          if (!number()) return false;
        } else if (c == 't') {
          kind = Kind::True;
          if (!literal("true")) return false;
        } else if (c == 'f') {
          kind = Kind::False;
          if (!literal("false")) return false;
        } else if (c == 'n') {
          kind = Kind::Null;
          if (!literal("null")) return false;
        } else {
          return error("expected value");
        }
        if (!v_.scalar(path_, kind, Span{begin, p_}, escaped)) return stop();
      }
      // After a value: the next element, or the end of one or more containers.
      for (;;) {
        if (frames_.empty()) return true;
        ws();
        if (eof()) {
          return error(frames_.back().kind == Kind::Object ? "EOF while parsing an object"
                                                           : "EOF while parsing a list");
        }
        const Frame& top = frames_.back();
        const char n = peek();
        if (n == ',') {
          ++p_;
          Step last = path_.steps_.back();
          path_.steps_.pop_back();
          ws();
          if (top.kind == Kind::Object) {
            if (!key()) return false;
          } else {
            last.index += 1;
            path_.steps_.push_back(last);
          }
          break;
        }
        if (n != (top.kind == Kind::Object ? '}' : ']')) {
          return error(top.kind == Kind::Object ? "expected `,` or `}`" : "expected `,` or `]`");
        }
        ++p_;
        path_.steps_.pop_back();
        if (!close_frame()) return true;
      }
    }
  }

  // The container whose closing bracket was just read; false when the visitor stops.
  bool close_frame() {
    Frame f = frames_.back();
    frames_.pop_back();
    if (!v_.close(path_, f.kind, Span{f.begin, p_})) {
      stopped_ = true;
      return false;
    }
    return true;
  }

  std::string_view t_;
  Visitor& v_;
  std::size_t max_depth_;
  std::size_t p_ = 0;
  Path path_;
  std::vector<Frame> frames_;
  std::optional<WalkError> error_;
  bool stopped_ = false;
};

std::optional<WalkError> walk(std::string_view text, Visitor& visitor, std::size_t max_depth) {
  Walker walker(text, visitor, max_depth);
  return walker.run();
}

namespace {

unsigned hex4(std::string_view s) {
  unsigned v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
  }
  return v;
}

}  // namespace

void decode_string(std::string_view literal, std::string& out) {
  out.clear();
  if (literal.size() < 2) return;
  std::string_view s = literal.substr(1, literal.size() - 2);
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bs = s.find('\\', i);
    if (bs == std::string_view::npos) {
      out.append(s.substr(i));
      return;
    }
    out.append(s.substr(i, bs - i));
    i = bs + 1;
    if (i >= s.size()) return;
    char c = s[i++];
    switch (c) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = hex4(s.substr(i));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && s.substr(i, 2) == "\\u") {
          std::uint32_t low = hex4(s.substr(i + 2));
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        // A surrogate left out of its pair has no character of its own.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        append_utf8(out, cp);
        break;
      }
      default: out.push_back(c); break;  // '"', '\\', '/'
    }
  }
}

std::string decode_string(std::string_view literal) {
  std::string out;
  decode_string(literal, out);
  return out;
}

std::string compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

std::string apply_edits(std::string_view text, std::vector<Edit> edits) {
  if (edits.empty()) return std::string(text);
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.span.begin < b.span.begin; });
  std::size_t size = text.size();
  for (const Edit& e : edits) size = size - e.span.size() + e.text.size();
  std::string out;
  out.reserve(size);
  std::size_t at = 0;
  for (const Edit& e : edits) {
    out.append(text.substr(at, e.span.begin - at));
    out.append(e.text);
    at = e.span.end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace kestrane::json
