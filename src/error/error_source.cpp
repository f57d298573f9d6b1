// Debug quoting shared by every error's diagnostic form.
#include "error/error_source.hpp"

#include <fmt/format.h>

namespace kestrane {

// Works byte by byte and escapes only what is listed here; other bytes, including multi-byte UTF-8
// and ill-formed sequences, are copied unchanged.
std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else if (byte == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          // U+0080..U+009F, the C1 controls, written in UTF-8 as C2 80..C2 9F.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace kestrane
