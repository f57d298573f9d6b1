// Compact JSON writer for the chat records and generic values.
#include <array>
#include <cstdint>
#include <cstring>
#include <variant>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/codec.hpp"
#include "json/escapes.hpp"
#include "json/number_format.hpp"

namespace kestrane {
namespace {

// 0: copy as is; otherwise the character after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  for (const auto& [c, letter] : json_detail::kOneLetterEscapes) t[static_cast<unsigned char>(c)] = letter;
  return t;
}
// Filled at compile time and used by the short path, the tail of the long path and put_escape. It
// has to flag the same bytes as escape_mask, or the same character would be written differently
// depending on the length of the text around it.
constexpr std::array<char, 256> kEscape = make_escape_table();

#if defined(__SSE2__)
// Bit i set when byte i of the block needs an escape.
int escape_mask(__m128i v) {
  // A byte is a control character when its unsigned minimum with 0x1F is itself.
  const __m128i hits = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
  // Gathers the top bit of each of the 16 comparison bytes, so a block whose only hit is its third
  // byte gives 4. Bytes from 0x80 up match none of the three tests, so UTF-8 sequences pass
  // through whole.
  return _mm_movemask_epi8(hits);
}
#endif

// Writes the escape of byte c (2 or 6 bytes) at w; returns the end.
char* put_escape(char* w, unsigned char c) {
  // Call this only for a byte with a nonzero entry in kEscape; for a plain byte it would write a
  // backslash followed by a zero byte. The caller provides room for up to 6 bytes at w.
  static constexpr char kHex[] = "0123456789abcdef";
  const char e = kEscape[c];
  *w++ = '\\';
  if (e == 'u') {
    const char esc[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    std::memcpy(w, esc, 5);
    return w + 5;
  }
  *w++ = e;
  return w;
}

// Texts shorter than this are appended piecewise.
constexpr std::size_t kLongText = 48;
// The width of one SSE2 register; the loads, stores and pointer steps of the long path depend on
// it.
constexpr std::size_t kBlock = 16;

// A long text written through a pointer: `out` is sized ahead with room for a
// 16-byte block and one escape past the write position, and trimmed at the end.
void append_long_json_string(std::string& out, std::string_view text) {
  // Text already in the output stays untouched: writing starts at the old end. The text must not
  // be a view into out, since resizing can move the buffer away from under it.
  const std::size_t at = out.size();
  // Worst case of one turn: 15 plain bytes and then a 6-byte escape take 21 bytes, and a full
  // block store takes 16. Both fit in the 22 reserved here.
  constexpr std::size_t kSlack = kBlock + 6;
  // Source code escapes about one byte in twelve.
  out.resize(at + text.size() + text.size() / 8 + 2 + kSlack);
  char* w = out.data() + at;
  // The last position from which a block and an escape still fit. It has to be computed again
  // whenever the buffer is resized.
  char* limit = out.data() + out.size() - kSlack;
  const char* p = text.data();
  const char* const end = p + text.size();
  *w++ = '"';
  for (;;) {
    // The size guess can be too low, as for a text made of control characters, where each byte
    // becomes six. The check runs at the top of each turn, so the writes below it do without one.
    if (w > limit) {
      // Resizing may move the buffer, which makes w and limit stale; the offset survives the move
      // and both pointers are rebuilt from it.
      const auto written = static_cast<std::size_t>(w - out.data());
      out.resize(2 * out.size());
      w = out.data() + written;
      limit = out.data() + out.size() - kSlack;
    }
#if defined(__SSE2__)
    if (end - p >= static_cast<std::ptrdiff_t>(kBlock)) {
      // Copies the whole block, then keeps what precedes the first byte to escape.
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      const int mask = escape_mask(v);
      // This test also has to come first because __builtin_ctz is undefined for zero.
      if (mask == 0) {
        p += kBlock;
        w += kBlock;
        continue;
      }
      // The lowest set bit is the first byte to escape: a mask of binary 10100 gives k = 2. Two
      // bytes of the stored block are kept, the escape overwrites what follows them, and the next
      // turn loads again from just after the escaped byte, so the later hit is found then.
      const int k = __builtin_ctz(static_cast<unsigned>(mask));
      p += k;
      w = put_escape(w + k, static_cast<unsigned char>(*p++));
      continue;
    }
#endif
    // Fewer than 16 bytes are left, and the slack holds them with one escape.
    while (p != end && kEscape[static_cast<unsigned char>(*p)] == 0) *w++ = *p++;
    // Leaving here, after the plain run, also covers a text that ends exactly on a block or on an
    // escape: the run is then empty.
    if (p == end) break;
    w = put_escape(w, static_cast<unsigned char>(*p++));
  }
  *w++ = '"';
  // Cuts off the unused slack, including bytes of a stored block that lie past the write position.
  out.resize(static_cast<std::size_t>(w - out.data()));
}

// Appends to a string owned by the caller, which must outlive the Writer. Each method writes one
// complete JSON piece at the end of that string and never looks back, so commas are decided before
// an element is written, not after.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void value(const JsonValue& v) {
    // Overload resolution picks the method for the stored type. Arrays and objects call value()
    // again for their elements, so nesting is handled by recursion.
    std::visit([this](const auto& x) { scalar_or_container(x); }, v.variant());
  }

  void request(const ChatCompletionRequest& r) {
    // The model and messages are always written, which gives each later member something to put
    // its leading comma after. Optional members are left out when unset, while a set false or 0 is
    // still written.
    out_.append("{\"model\":");
    append_json_string(out_, r.model);
    out_.append(",\"messages\":[");
    for (std::size_t i = 0; i < r.messages.size(); ++i) {
      if (i) out_.push_back(',');
      message(r.messages[i]);
    }
    out_.push_back(']');
    if (r.temperature) {
      out_.append(",\"temperature\":");
      json_detail::append_f32_json(out_, *r.temperature);
    }
    if (r.top_p) {
      out_.append(",\"top_p\":");
      json_detail::append_f32_json(out_, *r.top_p);
    }
    if (r.max_tokens) {
      out_.append(",\"max_tokens\":");
      out_.append(std::to_string(*r.max_tokens));
    }
    if (r.stream) {
      out_.append(",\"stream\":");
      out_.append(*r.stream ? "true" : "false");
    }
    if (r.stream_options) {
      // An options object that is present but has no include_usage is kept as {}, so it stays
      // distinct from options that were never given.
      if (r.stream_options->include_usage) {
        out_.append(",\"stream_options\":{\"include_usage\":");
        out_.append(*r.stream_options->include_usage ? "true" : "false");
        out_.push_back('}');
      } else {
        out_.append(",\"stream_options\":{}");
      }
    }
    if (r.tools) {
      out_.append(",\"tools\":[");
      for (std::size_t i = 0; i < r.tools->size(); ++i) {
        if (i) out_.push_back(',');
        tool((*r.tools)[i]);
      }
      out_.push_back(']');
    }
    if (r.tool_choice) {
      out_.append(",\"tool_choice\":");
      tool_choice(*r.tool_choice);
    }
    if (r.stop) {
      out_.append(",\"stop\":");
      // The stop value keeps the shape it is held in: a single string is written bare, and a list
      // as an array even when it has one entry or none.
      if (const auto* one = std::get_if<std::string>(&*r.stop)) {
        append_json_string(out_, *one);
      } else {
        const auto& list = std::get<std::vector<std::string>>(*r.stop);
        out_.push_back('[');
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (i) out_.push_back(',');
          append_json_string(out_, list[i]);
        }
        out_.push_back(']');
      }
    }
    extra(r.extra);
    out_.push_back('}');
  }

 private:
  void scalar_or_container(std::nullptr_t) { out_.append("null"); }
  void scalar_or_container(bool b) { out_.append(b ? "true" : "false"); }
  // Integers are printed exactly, without passing through double, which would lose digits above
  // 2^53.
  void scalar_or_container(std::uint64_t u) { out_.append(std::to_string(u)); }
  void scalar_or_container(std::int64_t i) { out_.append(std::to_string(i)); }
  void scalar_or_container(double d) { json_detail::append_f64_json(out_, d); }
  void scalar_or_container(const std::string& s) { append_json_string(out_, s); }
  void scalar_or_container(const JsonArray& a) {
    out_.push_back('[');
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i) out_.push_back(',');
      value(a[i]);
    }
    out_.push_back(']');
  }
  void scalar_or_container(const JsonObject& o) {
    out_.push_back('{');
    bool first = true;
    // The map iterates in byte order of the names, so equal objects give identical text.
    for (const auto& [k, v] : o) {
      if (!first) out_.push_back(',');
      first = false;
      append_json_string(out_, k);
      out_.push_back(':');
      value(v);
    }
    out_.push_back('}');
  }

  void message(const ChatMessage& m) {
    out_.append("{\"role\":\"");
    out_.append(role_name(m.role));
    out_.append("\",\"content\":");
    content(m.content);
    if (m.name) {
      out_.append(",\"name\":");
      append_json_string(out_, *m.name);
    }
    if (m.tool_call_id) {
      out_.append(",\"tool_call_id\":");
      append_json_string(out_, *m.tool_call_id);
    }
    if (m.tool_calls) {
      out_.append(",\"tool_calls\":[");
      for (std::size_t i = 0; i < m.tool_calls->size(); ++i) {
        if (i) out_.push_back(',');
        const ToolCall& c = (*m.tool_calls)[i];
        out_.append("{\"id\":");
        append_json_string(out_, c.id);
        out_.append(",\"type\":");
        append_json_string(out_, c.type);
        out_.append(",\"function\":{\"name\":");
        append_json_string(out_, c.function.name);
        out_.append(",\"arguments\":");
        append_json_string(out_, c.function.arguments);
        // These extras belong inside the function object, so they go before its closing brace;
        // those of the call itself follow after it. Swapping the two would move members to the
        // wrong level.
        extra(c.function.extra);
        out_.push_back('}');
        extra(c.extra);
        out_.push_back('}');
      }
      out_.push_back(']');
    }
    extra(m.extra);
    out_.push_back('}');
  }

  void content(const MessageContent& c) {
    // A non-empty form goes between the quotes untouched, so it must already be escaped; passing
    // it through append_json_string would escape its backslashes a second time.
    if (const std::string_view form = c.json_form(); !form.empty()) {
      out_.push_back('"');
      out_.append(form);
      out_.push_back('"');
      return;
    }
    if (const std::string* text = c.text()) {
      append_json_string(out_, *text);
      return;
    }
    if (c.is_none()) {
      out_.append("null");
      return;
    }
    out_.push_back('[');
    bool first = true;
    // Reached only when the content has neither form nor text and is not none, which is what the
    // dereference of parts() relies on.
    for (const ContentPart& part : *c.parts()) {
      if (!first) out_.push_back(',');
      first = false;
      if (const auto* raw = std::get_if<ContentPart::Raw>(&part.part)) {
        // A raw part is already a complete JSON value, so the members and closing brace added to
        // the other kinds are skipped.
        out_.append(raw->json);
        continue;
      }
      if (const auto* t = std::get_if<ContentPart::Text>(&part.part)) {
        out_.append("{\"type\":\"text\",\"text\":");
        append_json_string(out_, t->text);
      } else {
        const ImageUrl& img = std::get<ContentPart::Image>(part.part).image_url;
        out_.append("{\"type\":\"image_url\",\"image_url\":{\"url\":");
        append_json_string(out_, img.url);
        if (img.detail) {
          out_.append(",\"detail\":");
          append_json_string(out_, *img.detail);
        }
        out_.push_back('}');
      }
      extra(part.extra);
      out_.push_back('}');
    }
    out_.push_back(']');
  }

  void tool(const Tool& t) {
    out_.append("{\"type\":");
    append_json_string(out_, t.type);
    out_.append(",\"function\":{\"name\":");
    append_json_string(out_, t.function.name);
    if (t.function.description) {
      out_.append(",\"description\":");
      append_json_string(out_, *t.function.description);
    }
    if (t.function.parameters) {
      out_.append(",\"parameters\":");
      // The parameters are a generic JsonValue and are written through value(), with their object
      // members in name order.
      value(*t.function.parameters);
    }
    extra(t.function.extra);
    out_.push_back('}');
    extra(t.extra);
    out_.push_back('}');
  }

  void tool_choice(const ToolChoice& c) {
    if (const std::string* mode = std::get_if<std::string>(&c.choice)) {
      append_json_string(out_, *mode);
      return;
    }
    const ToolChoiceObject& o = std::get<ToolChoiceObject>(c.choice);
    out_.append("{\"type\":");
    append_json_string(out_, o.type);
    out_.append(",\"function\":{\"name\":");
    append_json_string(out_, o.function.name);
    out_.append("}}");
  }

  // Members kept from the received document, after the known ones.
  void extra(const RawMembers& members) {
    // Each member brings its own leading comma, so the enclosing object must already have one. The
    // name is escaped here, but the value is copied as it stands and must be valid JSON.
    for (const RawMember& m : members) {
      out_.push_back(',');
      append_json_string(out_, m.name);
      out_.push_back(':');
      out_.append(m.json);
    }
  }

  std::string& out_;
};

// A close upper guess of the written size for most requests, so that the
// output grows once at most.
std::size_t estimated_size(const ChatCompletionRequest& request) {
  // One 800-byte message and a 5-byte model name give 256 + 5 + 64 + 800 + 100 = 1225. A low guess
  // costs only another allocation, since the string still grows on demand.
  std::size_t size = 256 + request.model.size();
  for (const ChatMessage& m : request.messages) {
    // Source code in a message escapes about one byte in twelve.
    size += 64 + m.content.text_size() + m.content.text_size() / 8;
    if (const auto* parts = m.content.parts()) size += 64 * parts->size();
  }
  if (request.tools) size += 1024 * request.tools->size();
  return size;
}

}  // namespace

// Appends text as a quoted JSON string; an empty text gives "". As on the long path, text must not
// view into out.
void append_json_string(std::string& out, std::string_view text) {
  if (text.size() >= kLongText) return append_long_json_string(out, text);
  // Holds the longest escape, a backslash, 'u' and four digits.
  char esc[6];
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    // Plain runs are appended in one piece: for a"b the loop appends a, then the escaped quote,
    // then b.
    const char* run = p;
    while (p < end && kEscape[static_cast<unsigned char>(*p)] == 0) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    out.append(esc, static_cast<std::size_t>(put_escape(esc, static_cast<unsigned char>(*p++)) - esc));
  }
  out.push_back('"');
}

std::string write_json(const ChatCompletionRequest& request) {
  std::string out;
  out.reserve(estimated_size(request));
  Writer(out).request(request);
  return out;
}

std::string write_json(const JsonValue& value) {
  std::string out;
  Writer(out).value(value);
  return out;
}

}  // namespace kestrane
