// Pure rules of the chat entry: body rejections, the two request headers, and
// the answers the proxy builds itself.
#include "core/chat_rules.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <string>

#include "error/error.hpp"
#include "json/codec.hpp"
#include "log/log.hpp"
#include "core/local_route.hpp"
#include "core/stats.hpp"

namespace kestrane {

// Turns an HTTP request into a chat request or a refusal, and derives the small values around it:
// the authorization, the bypass flag, size estimates and the upstream's host. read_chat_body tests
// the content type and the body's flags before it parses, so the body is moved out only once those
// tests have passed. The content type and the authorization both go through is_header_text before
// they are used. The functions keep no state between calls except read_bypass, whose set of logged
// values is shared by all callers under a mutex.
std::string modified_model_name(std::string_view model) { return std::string(model); }

namespace {

constexpr std::string_view kWhitespace = " \t";

// Blank or empty input gives an empty view. The result points into the caller's text and must not
// outlive it.
std::string_view trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(kWhitespace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kWhitespace);
  return s.substr(b, e - b + 1);
}

bool ends_with_iequals(std::string_view s, std::string_view suffix) {
  // The size test comes first: without it the subtraction would wrap for a name shorter than the
  // suffix.
  return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

bool is_header_text(std::string_view value) {
  for (char ch : value) {
    // Bytes from 0x80 up become 128 to 255 and fail the upper bound, whether or not char is
    // signed.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool is_json_content_type(std::string_view value) {
  if (!is_header_text(value)) return false;
  // Without a ';' find gives npos and substr keeps the whole value. "application/problem+json ;
  // charset=utf-8" is cut to "application/problem+json" with the blank before the ';' trimmed off.
  std::string_view essence = trim(value.substr(0, value.find(';')));
  std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!ascii_iequals(type, "application") || subtype.empty()) return false;
  return ascii_iequals(subtype, "json") || ends_with_iequals(subtype, "+json");
}

Result<ChatCompletionRequest, http::Response> read_chat_body(http::Request& request,
                                                             ReadOptions options) {
  // Refusals in the error shape of the API: SDKs read error.message.
  auto refuse = [](int status, std::string_view code, std::string_view message) {
    return http::Response::json(status, error_reply_body(status, code, message));
  };
  const std::string* content_type = request.header("content-type");
  if (content_type == nullptr || !is_json_content_type(*content_type)) {
    return refuse(415, "UNSUPPORTED_MEDIA_TYPE", "Expected request with `Content-Type: application/json`");
  }
  // Tested before the read error, so a body with both marks is answered 413.
  if (request.body_too_large) {
    return refuse(413, "REQUEST_TOO_LARGE",
                  "Failed to buffer the request body: length limit exceeded (server.max-body-bytes)");
  }
  if (request.body_error) {
    return refuse(400, "INVALID_REQUEST", "Failed to buffer the request body: " + *request.body_error);
  }
  // From here on request.body must not be read again, even when parsing fails.
  auto parsed = read_chat_request(std::make_shared<const std::string>(std::move(request.body)), options);
  if (parsed.ok()) return std::move(parsed).value();
  const JsonError& e = parsed.error();
  // Text that is not JSON gives 400; well-formed JSON that does not fit a chat request gives 422.
  if (e.is_syntax()) {
    return refuse(400, "JSON_ERROR", "Failed to parse the request body as JSON: " + e.display());
  }
  // A failure at the top level has no element path to name.
  std::string where = e.path() == "." ? std::string() : e.path() + ": ";
  return refuse(422, "INVALID_REQUEST",
                "Failed to deserialize the JSON body into the target type: " + where + e.display());
}

std::optional<std::string> read_authorization(const http::Headers& headers) {
  const std::string* value = http::find_header(headers, "authorization");
  // A missing header and one with invalid bytes look the same to the caller.
  if (value == nullptr || !is_header_text(*value)) return std::nullopt;
  return *value;
}

bool read_bypass(const http::Headers& headers) {
  const std::string* value = http::find_header(headers, "x-kestrane-bypass");
  if (value == nullptr) return false;
  // The whole value is compared, without trimming here, so "1" bypasses but "1 " falls through to
  // the log.
  for (std::string_view yes : {"true", "1", "yes"}) {
    if (ascii_iequals(*value, yes)) return true;
  }
  for (std::string_view no : {"false", "0", "no"}) {
    if (ascii_iequals(*value, no)) return false;
  }
  // Each distinct value is logged once; a client sending ever new values
  // fills a small set, after which nothing more is logged.
  constexpr std::size_t kMaxLoggedValues = 32;
  constexpr std::size_t kMaxShown = 64;
  static std::mutex mutex;
  static std::set<std::string, std::less<>> logged;
  // Cut before it is used as the key: values that agree in their first 64 bytes count as one, and
  // the set holds at most 32 such short strings.
  std::string shown = value->substr(0, kMaxShown);
  {
    std::lock_guard lock(mutex);
    // The size test comes first, so a full set takes no more entries. The lock ends with this
    // block, before the line is written to the log.
    if (logged.size() >= kMaxLoggedValues || !logged.insert(shown).second) return false;
  }
  log::warn("kestrane::server",
            "x-kestrane-bypass: {} ignored (true, 1 or yes bypass; false, 0 or no do not): the request is not "
            "bypassed",
            debug_quote(shown));
  return false;
}

std::uint64_t estimate_prompt_tokens(const std::vector<ChatMessage>& messages) {
  std::uint64_t total = 0;
  // Divided per message, not on the sum: texts of 7 and 5 bytes give 1 + 1 = 2, where 12 / 4 would
  // give 3.
  for (const ChatMessage& m : messages) total = saturating_add(total, m.content.text_size() / 4);
  return total;
}

std::uint64_t estimate_body_bytes(const std::vector<ChatMessage>& messages) {
  std::uint64_t total = 0;
  // The same texts of 7 and 5 bytes give 12 here.
  for (const ChatMessage& m : messages) total = saturating_add(total, m.content.text_size());
  return total;
}

std::string cache_answer() {
  return R"({"error":{"code":"CACHE_NOT_IMPLEMENTED","message":"Caching is not yet implemented"}})";
}

std::string upstream_host(std::string_view url) {
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  while (url.substr(0, kHttps.size()) == kHttps) url.remove_prefix(kHttps.size());
  while (url.substr(0, kHttp.size()) == kHttp) url.remove_prefix(kHttp.size());
  // "host:8443/v1" gives "host:8443"; without a "/" the whole rest is kept.
  return std::string(url.substr(0, url.find('/')));
}

std::string upstream_probe_target(std::string_view url) {
  std::string host = upstream_host(url);
  // A colon after any IPv6 literal's closing bracket starts the port.
  const std::size_t bracket = host.rfind(']');
  // For "[a::b]" the search starts at index 5, finds no colon, and ":443" is added. Started at 0
  // it would stop at the colon inside the brackets and add no port.
  const std::size_t colon = host.find(':', bracket == std::string::npos ? 0 : bracket);
  if (colon == std::string::npos) host += ":443";
  return host;
}

}  // namespace kestrane
