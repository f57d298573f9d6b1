// Keeps the members of a chat request that the records do not know: a second,
// light walk over a text that the strict reader has already accepted, so the
// walk can take the JSON grammar for granted.
#include "json/unknown_members.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "json/span_walk.hpp"

namespace kestrane::json_detail {
namespace {

// Walks the request text again beside the records already filled from it, and copies into them the
// bytes they have no member for. One Walker holds the position in the text and nested callbacks
// move it on, so each callback must consume exactly one value. Array indexes tie the text to the
// records, which must therefore still hold their elements in text order. The name lists decide
// what is known: a name left out is stored as an extra even if a record has that member.
constexpr std::string_view kRequestNames[] = {"model", "messages", "temperature", "top_p", "max_tokens", "stream",
                                 "stream_options", "tools", "tool_choice", "stop"};
constexpr std::string_view kMessageNames[] = {"role", "content", "name", "tool_call_id", "tool_calls"};
constexpr std::string_view kPartNames[] = {"type", "text", "image_url"};
constexpr std::string_view kToolNames[] = {"type", "function"};
constexpr std::string_view kToolFunctionNames[] = {"name", "description", "parameters"};
constexpr std::string_view kToolCallNames[] = {"id", "type", "function"};
constexpr std::string_view kToolCallFunctionNames[] = {"name", "arguments"};

template <std::size_t N>
bool known(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

class Walker {
 public:
  explicit Walker(std::string_view text) : s_(text) {}

  // The members of one object; `member(name)` must consume the member's value.
  template <class F>
  void object(F&& member) {
    ws();
    ++p_;  // '{'
    ws();
    // An empty object has to return here, since the loop would try to read a name at '}'.
    if (s_[p_] == '}') {
      ++p_;
      return;
    }
    for (;;) {
      ws();
      std::string name = string();
      ws();
      ++p_;  // ':'
      ws();
      member(name);
      ws();
      // One increment takes either separator: after '}' the position is just past the object,
      // after ',' it is before the next name.
      if (s_[p_++] == '}') return;  // otherwise ','
    }
  }

  // The elements of one array; `element(index)` must consume the element.
  template <class F>
  void array(F&& element) {
    ws();
    ++p_;  // '['
    ws();
    if (s_[p_] == ']') {
      ++p_;
      return;
    }
    for (std::size_t i = 0;; ++i) {
      ws();
      element(i);
      ws();
      if (s_[p_++] == ']') return;  // otherwise ','
    }
  }

  // The next value's first byte.
  char peek() {
    // Skips white space but not the byte itself, so a following value() or array() starts at the
    // same value.
    ws();
    return s_[p_];
  }

  // Passes over one value and returns its bytes.
  std::string_view value() {
    ws();
    const std::size_t start = p_;
    std::size_t depth = 0;
    // Depth starts at 0, so a string or scalar ends after one pass, while a container runs until
    // its own bracket closes: {"a":[1,2]} takes the depth through 1, 2, 1, 0. Strings are skipped
    // whole, so a bracket inside one does not count.
    do {
      const char c = s_[p_];
      if (c == '"') {
        skip_string();
      } else if (c == '{' || c == '[') {
        ++depth;
        ++p_;
      } else if (c == '}' || c == ']') {
        --depth;
        ++p_;
      } else if (depth == 0) {
        while (p_ < s_.size() && !ends_scalar(s_[p_])) ++p_;
      } else {
        ++p_;
      }
    } while (depth > 0);
    // The view points into the walked text, so whatever must outlive that text has to be copied,
    // as keep() does.
    return s_.substr(start, p_ - start);
  }

 private:
  static bool ends_scalar(char c) {
    return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }

  void ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }

  // The text is valid JSON, so the closing quote is there: the first quote
  // not escaped by an odd run of backslashes.
  void skip_string() {
    const std::size_t start = ++p_;
    for (;;) {
      const auto* quote = static_cast<const char*>(std::memchr(s_.data() + p_, '"', s_.size() - p_));
      const std::size_t at = static_cast<std::size_t>(quote - s_.data());
      std::size_t slashes = 0;
      while (at - slashes > start && s_[at - slashes - 1] == '\\') ++slashes;
      p_ = at + 1;
      // In "a\"" the quote at offset 3 follows one backslash, so the search goes on and ends at 4;
      // in "a\\" the quote at 4 follows two and closes the string.
      if (slashes % 2 == 0) return;
    }
  }

  // A string literal, unescaped.
  std::string string() {
    const std::size_t start = p_;
    skip_string();
    return json::decode_string(s_.substr(start, p_ - start));
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

void keep(RawMembers& extra, std::string name, std::string_view json) {
  extra.push_back(RawMember{std::move(name), std::string(json)});
}

void tool_call_function(Walker& w, ToolCallFunction& f) {
  w.object([&](std::string& name) {
    if (known(kToolCallFunctionNames, name)) return void(w.value());
    keep(f.extra, std::move(name), w.value());
  });
}

void tool_call(Walker& w, ToolCall& call) {
  w.object([&](std::string& name) {
    // Tested before the list, which also holds "function": in the other order the whole function
    // would be skipped and its extras lost.
    if (name == "function") return tool_call_function(w, call.function);
    if (known(kToolCallNames, name)) return void(w.value());
    keep(call.extra, std::move(name), w.value());
  });
}

void part(Walker& w, ContentPart& p) {
  // A part of unknown type is stored whole, so its members are not sorted into extras as well.
  if (auto* raw = std::get_if<ContentPart::Raw>(&p.part)) {
    raw->json.assign(w.value());
    return;
  }
  w.object([&](std::string& name) {
    if (known(kPartNames, name)) return void(w.value());
    keep(p.extra, std::move(name), w.value());
  });
}

void message(Walker& w, ChatMessage& m) {
  w.object([&](std::string& name) {
    // Content that is not an array falls through to the known names. The '[' in the text is the
    // ground for dereferencing parts() without a null check.
    if (name == "content" && w.peek() == '[') {
      auto& parts = *m.content.parts();
      return w.array([&](std::size_t i) { part(w, parts[i]); });
    }
    if (name == "tool_calls" && w.peek() == '[') {
      auto& calls = *m.tool_calls;
      return w.array([&](std::size_t i) { tool_call(w, calls[i]); });
    }
    if (known(kMessageNames, name)) return void(w.value());
    keep(m.extra, std::move(name), w.value());
  });
}

void tool_function(Walker& w, ToolFunction& f) {
  w.object([&](std::string& name) {
    if (known(kToolFunctionNames, name)) return void(w.value());
    keep(f.extra, std::move(name), w.value());
  });
}

void tool(Walker& w, Tool& t) {
  w.object([&](std::string& name) {
    if (name == "function") return tool_function(w, t.function);
    if (known(kToolNames, name)) return void(w.value());
    keep(t.extra, std::move(name), w.value());
  });
}

}  // namespace

// Looks at the records alone, without the text, and stops at the first raw part.
bool has_raw_parts(const ChatCompletionRequest& request) {
  for (const ChatMessage& m : request.messages) {
    const std::vector<ContentPart>* parts = m.content.parts();
    if (parts == nullptr) continue;
    for (const ContentPart& p : *parts) {
      if (std::holds_alternative<ContentPart::Raw>(p.part)) return true;
    }
  }
  return false;
}

void keep_raw_parts(std::string_view json, ChatCompletionRequest& request) {
  Walker w(json);
  w.object([&](std::string& name) {
    if (name != "messages") return void(w.value());
    w.array([&](std::size_t i) {
      ChatMessage& m = request.messages[i];
      w.object([&](std::string& member) {
        if (member != "content" || w.peek() != '[') return void(w.value());
        auto& parts = *m.content.parts();
        w.array([&](std::size_t k) {
          if (auto* raw = std::get_if<ContentPart::Raw>(&parts[k].part)) {
            raw->json.assign(w.value());
          } else {
            // The result is dropped, but the call must stay: it moves the position to the
            // separator that array() reads next.
            w.value();
          }
        });
      });
    });
  });
}

void keep_unknown_members(std::string_view json, ChatCompletionRequest& request) {
  Walker w(json);
  w.object([&](std::string& name) {
    if (name == "messages") {
      return w.array([&](std::size_t i) { message(w, request.messages[i]); });
    }
    // A null here falls through and is passed over as a known name, so the optional is
    // dereferenced just for an array.
    if (name == "tools" && w.peek() == '[') {
      auto& tools = *request.tools;
      return w.array([&](std::size_t i) { tool(w, tools[i]); });
    }
    // Known values are passed over whole, so unknown members inside stream_options, for one, are
    // not kept.
    if (known(kRequestNames, name)) return void(w.value());
    keep(request.extra, std::move(name), w.value());
  });
}

}  // namespace kestrane::json_detail
