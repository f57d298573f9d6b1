// The one error type: kinds, display and debug texts, and the HTTP reply.
#include "error/error.hpp"

#include <fmt/format.h>

#include <array>

#include "config/config_error.hpp"
#include "error/client_error.hpp"
#include "error/io_error.hpp"

namespace kestrane {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view prefix;
  int status;
  std::string_view code;
};

constexpr std::array<KindInfo, 12> kKinds{{
    {"Config", "Configuration error: ", 500, "CONFIG_ERROR"},
    {"Http", "HTTP request error: ", 502, "HTTP_ERROR"},
    {"Json", "JSON error: ", 400, "JSON_ERROR"},
    {"Llm", "LLM inference error: ", 502, "LLM_ERROR"},
    {"Intent", "Intent classification error: ", 500, "INTENT_ERROR"},
    {"Image", "Image processing error: ", 422, "IMAGE_ERROR"},
    {"Io", "IO error: ", 500, "IO_ERROR"},
    {"Timeout", "Timeout error: ", 504, "TIMEOUT_ERROR"},
    {"InvalidRequest", "Invalid request: ", 400, "INVALID_REQUEST"},
    {"Upstream", "Upstream error: ", 502, "UPSTREAM_ERROR"},
    {"Routing", "Routing error: ", 500, "ROUTING_ERROR"},
    {"ToolExecution", "Tool execution error: ", 500, "TOOL_EXECUTION_ERROR"},
}};

const KindInfo& info(Error::Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// Length of the valid UTF-8 sequence starting at text[i], or 0 if it is not valid.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

// A JSON string literal; invalid UTF-8 becomes U+FFFD so the body stays valid JSON.
void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t len = utf8_sequence_length(text, i);
      if (len == 0) {
        out += "\uFFFD";
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace

Error::Error(const ConfigError& e) : kind_(Kind::Config), source_(std::make_shared<ConfigError>(e)) {}
Error::Error(const ClientError& e) : kind_(Kind::Http), source_(std::make_shared<ClientError>(e)) {}
Error::Error(const IoError& e) : kind_(Kind::Io), source_(std::make_shared<IoError>(e)) {}

std::string Error::display() const {
  const KindInfo& k = info(kind_);
  std::string out(k.prefix);
  out += source_ ? source_->display() : message_;
  return out;
}

std::string Error::debug() const {
  const KindInfo& k = info(kind_);
  return fmt::format("{}({})", k.name, source_ ? source_->debug() : debug_quote(message_));
}

int Error::http_status() const { return info(kind_).status; }

std::string_view Error::code() const { return info(kind_).code; }

std::string Error::reply_body() const {
  std::string out = R"({"error":{"code":)";
  append_json_string(out, code());
  out += R"(,"message":)";
  append_json_string(out, display());
  out += "}}";
  return out;
}

}  // namespace kestrane
