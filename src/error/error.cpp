// The one error type: kinds, display and debug texts, and the HTTP reply.
#include "error/error.hpp"

#include <fmt/format.h>

#include <array>

#include "config/config_error.hpp"
#include "error/client_error.hpp"
#include "error/io_error.hpp"
#include "json/codec.hpp"
#include "types/unicode.hpp"

namespace kestrane {
namespace {

// Maps each error kind to its name, text prefix, HTTP status and reply code through one table, and
// builds the JSON error body from them. An Error carries either a message or a copied source
// error, and the source's text wins when there is one. reply_body combines status, code and
// display text through error_reply_body, which also serves callers that have no Error.
struct KindInfo {
  std::string_view name;
  std::string_view prefix;
  int status;
  std::string_view code;
};

// Rows are found by the numeric value of Error::Kind, so their order must match the enumerators. A
// new kind needs a row at the same position and a larger array size.
constexpr std::array<KindInfo, 15> kKinds{{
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
    {"LocalUnavailable", "Local model unavailable: ", 503, "LOCAL_MODEL_UNAVAILABLE"},
    {"NotFound", "Not found: ", 404, "NOT_FOUND"},
    {"Forbidden", "Forbidden: ", 403, "FORBIDDEN"},
}};

const KindInfo& info(Error::Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// The message as a JSON string; ill-formed UTF-8 becomes U+FFFD so the body stays valid JSON.
void append_message(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    append_json_string(out, text);
    return;
  }
  std::string clean;
  // U+FFFD takes three bytes in UTF-8, so each replaced byte grows the text by two; the spare
  // eight cover four of them.
  clean.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    // Zero means no well-formed sequence starts here. Only one byte is skipped, so valid text
    // right after it is kept.
    if (len == 0) {
      clean += "\uFFFD";
      ++i;
    } else {
      clean.append(text.substr(i, len));
      i += len;
    }
  }
  append_json_string(out, clean);
}

}  // namespace

Error::Error(const ConfigError& e) : kind_(Kind::Config), source_(std::make_shared<ConfigError>(e)) {}
// The copy is made as the concrete type, so its overrides and cause chain outlive the caller's
// object.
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

std::string_view error_type_for_status(int status) {
  switch (status) {
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 429: return "rate_limit_error";
    // So 502 gives server_error and 422 gives invalid_request_error.
    default: return status >= 500 ? "server_error" : "invalid_request_error";
  }
}

std::string error_reply_body(int status, std::string_view code, std::string_view message) {
  std::string out = R"({"error":{"code":)";
  append_json_string(out, code);
  out += R"(,"message":)";
  // Unlike the code, the message may hold arbitrary bytes, so it goes through the UTF-8 repair.
  append_message(out, message);
  out += R"(,"param":null,"type":)";
  append_json_string(out, error_type_for_status(status));
  out += "}}";
  return out;
}

std::string Error::reply_body() const { return error_reply_body(http_status(), code(), display()); }

}  // namespace kestrane
