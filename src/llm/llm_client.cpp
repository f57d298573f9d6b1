// The client through which the proxy asks the local model for a completion of its own.
#include "llm/llm_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "config/config_error.hpp"
#include "http/client.hpp"
#include "json/codec.hpp"
#include "log/log.hpp"

namespace kestrane {
namespace {

constexpr std::string_view kLog = "kestrane::llm";

using HeadersResult = Result<http::ClientResponse, ClientError>;
// Hands the outcome of the POST to the waiting call; thread-safe, and holds one
// late outcome until the last owner drops it.
using HeadersChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<HeadersResult>)>;

// Runs the POST on its own, so that giving up on it never waits for it: a
// response that arrives after the caller left is dropped with the channel,
// which aborts its transfer.
boost::asio::awaitable<void> send_request(std::shared_ptr<http::Client> client, http::ClientRequest request,
                                          std::shared_ptr<HeadersChannel> channel) {
  std::optional<HeadersResult> outcome(co_await client->post(std::move(request)));
  channel->try_send(boost::system::error_code(), std::move(outcome));
}

// Keeps time arithmetic far from overflow; no real limit comes close.
std::chrono::seconds limit_seconds(std::uint64_t secs) {
  constexpr std::uint64_t kMax = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMax)));
}

// The body as UTF-8 text: each ill-formed sequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t j = 1;
    for (; j < len && i + j < s.size(); ++j) {
      const auto d = static_cast<unsigned char>(s[i + j]);
      if (j == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) break;
    }
    if (len != 0 && j == len) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len == 0 ? 1 : j;
  }
  return out;
}

// The charset parameter of a Content-Type value, lower-cased, or empty.
std::string charset_of(const std::string* content_type) {
  if (content_type == nullptr) return {};
  std::string lowered;
  for (char c : *content_type) lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const std::size_t at = lowered.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view value = std::string_view(lowered).substr(at + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// A reply body as text: decoded by the charset its Content-Type names, UTF-8
// when it names none or one that is not known.
std::string body_text(std::string_view body, const http::Headers& headers) {
  const std::string charset = charset_of(http::find_header(headers, "content-type"));
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8_lossy(body);
  // Web content labelled Latin-1 or ASCII is Windows-1252 in practice.
  static constexpr std::array<std::string_view, 8> kWindows1252{
      "iso-8859-1", "iso8859-1", "latin1", "l1", "us-ascii", "ascii", "windows-1252", "cp1252"};
  const bool western = std::find(kWindows1252.begin(), kWindows1252.end(), charset) != kWindows1252.end();
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(western ? "windows-1252" : charset.c_str(), &status);
  if (U_FAILURE(status)) return utf8_lossy(body);
  const icu::UnicodeString decoded(body.data(), static_cast<int32_t>(body.size()), converter, status);
  ucnv_close(converter);
  if (U_FAILURE(status)) return utf8_lossy(body);
  std::string text;
  decoded.toUTF8String(text);
  return text;
}

}  // namespace

Result<LlmClient> LlmClient::create(LlmConfig config, boost::asio::any_io_executor executor) {
  http::ClientOptions options;
  options.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit_seconds(config.timeout_secs));
  if (config.timeout_secs == 0) options.total_timeout = std::chrono::milliseconds(1);
  auto client = http::Client::create(std::move(executor), options);
  if (!client) return Error(ConfigError::validation(client.error()));
  return LlmClient(std::move(config), std::move(client).value());
}

boost::asio::awaitable<Result<ChatCompletionResponse>> LlmClient::chat_completion(
    std::vector<ChatMessage> messages, std::string system_prompt) const {
  using namespace boost::asio::experimental::awaitable_operators;

  http::ClientRequest request{config_.endpoint, {}, request_body(messages, system_prompt)};
  const auto executor = co_await boost::asio::this_coro::executor;
  auto channel = std::make_shared<HeadersChannel>(executor, 1);
  boost::asio::co_spawn(executor, send_request(client_, std::move(request), channel), boost::asio::detached);

  // Whichever finishes first cancels the other. An abandoned request ends by
  // the HTTP client's own time limit at the latest (create() sets it to the same time).
  boost::asio::steady_timer timer(executor, limit_seconds(config_.timeout_secs));
  auto outcome =
      co_await (channel->async_receive(boost::asio::use_awaitable) || timer.async_wait(boost::asio::use_awaitable));
  if (outcome.index() == 1) {
    log::error(kLog, "LLM request timeout after {}s", config_.timeout_secs);
    co_return Error::timeout(fmt::format("LLM request timed out after {}s", config_.timeout_secs));
  }

  HeadersResult sent = std::move(*std::get<0>(outcome));
  if (!sent) {
    log::error(kLog, "LLM request error: {}", sent.error().display());
    co_return Error(sent.error());
  }
  http::ClientResponse response = std::move(sent).value();

  if (response.status < 200 || response.status > 299) {
    auto body = co_await response.read_all();
    const std::string text = body ? body_text(*body, response.headers) : std::string();
    const std::string status = http::status_text(response.status);
    log::error(kLog, "LLM request failed: {} - {}", status, text);
    co_return Error::llm(fmt::format("Request failed with status {}: {}", status, text));
  }

  auto body = co_await response.read_all();
  if (!body) co_return Error::llm(fmt::format("Failed to parse LLM response: {}", body.error().display()));
  auto decoded = read_chat_response(*body);
  if (!decoded) {
    co_return Error::llm(fmt::format("Failed to parse LLM response: {}", decoded.error().display()));
  }
  co_return std::move(decoded).value();
}

}  // namespace kestrane
