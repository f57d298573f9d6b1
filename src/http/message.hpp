// Protocol-neutral requests and responses shared by the HTTP/1.1 and HTTP/2 sessions.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/client_error.hpp"
#include "error/result.hpp"

namespace kestrane::http {

// Largest request body the listener buffers unless its options say otherwise;
// longer bodies are flagged, not stored.
inline constexpr std::size_t kDefaultMaxRequestBody = 32 * 1024 * 1024;

struct Header {
  std::string name;  // lower case
  std::string value;
};
using Headers = std::vector<Header>;

// First header with this name (ASCII case-insensitive), or nullptr.
const std::string* find_header(const Headers& headers, std::string_view name);

// The raw (not percent-decoded) value of the first query parameter `name` of a
// request target ("/path?a=1&b=2"); empty for "b" or "b=", nullopt when absent.
std::optional<std::string_view> query_parameter(std::string_view target, std::string_view name);

struct Request {
  std::string method;
  std::string path;     // without the query string
  std::string target;   // as sent (path and query)
  Headers headers;      // names lower-cased by the transport
  std::string body;     // at most the listener's body limit
  bool body_too_large = false;        // more than the body limit was sent
  std::optional<std::string> body_error;  // the body could not be read (reason)
  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// One step of a streamed body: a chunk, the end (nullopt), or a failure.
using StreamItem = Result<std::optional<std::string>, ClientError>;

// An asynchronous source of body chunks. next() is never called again after it
// returned the end or an error, and never while a previous call is pending.
// Destroying the stream abandons it (an outbound transfer behind it is aborted).
// A pending next() honours terminal cancellation: it completes at once (with an
// error), and the caller then destroys the stream. The listener cancels it so
// when the client goes away.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<StreamItem> next() = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;                    // used when stream is null
  std::unique_ptr<BodyStream> stream;  // streamed body; ended abruptly on error

  static Response json(int status, std::string body);
  static Response text(int status, std::string body);  // text/plain; charset=utf-8
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// True inside a handler (or a body stream) whose client has gone away: the
// listener cancelled the work, and what failed because of that is no failure
// worth a log line or a count.
inline boost::asio::awaitable<bool> client_gone() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace kestrane::http
