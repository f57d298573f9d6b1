// Internals of the listening side shared by its parts: the preface sniffing
// and accept loop (listener.cpp), HTTP/1.1 sessions (h1_session.cpp) and
// HTTP/2 sessions (h2_session.cpp).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <optional>
#include <string>
#include <string_view>

#include "http/ascii.hpp"
#include "http/listener.hpp"
#include "http/message.hpp"

namespace kestrane::http::detail {

inline constexpr std::size_t kHeaderLimit = 64 * 1024;
inline constexpr std::size_t kReadChunk = 16 * 1024;
// The most an HTTP/1.1 body read takes at once (the parser's own limit).
inline constexpr std::size_t kBodyReadChunk = 64 * 1024;
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// One open client connection as a drain sees it. Its members are touched
// only on the connection's executor.
struct Connection {
  explicit Connection(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}
  boost::asio::any_io_executor executor;
  bool draining = false;
  // What the connection's current stage (preface sniffing, HTTP/1.1, HTTP/2)
  // does when the drain reaches it; cleared when the stage ends.
  std::function<void()> on_drain;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// The open connections of one listener and the requests in flight on them.
class ConnectionRegistry {
 public:
  // A connection accepted after drain() is told to drain at once.
  ConnectionPtr add(boost::asio::any_io_executor executor);
  void remove(const ConnectionPtr& connection);
  // Tells every open connection, on its own executor, to drain.
  void drain();
  void request_started() { requests_.fetch_add(1, std::memory_order_relaxed); }
  void request_ended() { requests_.fetch_sub(1, std::memory_order_relaxed); }
  OpenWork open() const;

 private:
  static void tell(const ConnectionPtr& connection);

  mutable std::mutex mutex_;
  std::unordered_set<ConnectionPtr> connections_;
  bool draining_ = false;
  std::atomic<std::size_t> requests_{0};
};

// Counts one request in flight for as long as it lives.
class RequestInFlight {
 public:
  explicit RequestInFlight(ConnectionRegistry& registry) : registry_(registry) { registry_.request_started(); }
  RequestInFlight(const RequestInFlight&) = delete;
  RequestInFlight& operator=(const RequestInFlight&) = delete;
  ~RequestInFlight() { registry_.request_ended(); }

 private:
  ConnectionRegistry& registry_;
};

// The bytes of request bodies held at once by one listener's connections.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  // False (and nothing taken) when `n` more bytes would pass the limit.
  bool take(std::size_t n) {
    const std::size_t before = used_.fetch_add(n, std::memory_order_relaxed);
    if (limit_ == 0 || before + n <= limit_) return true;
    used_.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  void give_back(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// One body's share of the budget, taken as its bytes arrive.
class BodyReservation {
 public:
  BodyReservation() = default;
  explicit BodyReservation(BodyBudget* budget) : budget_(budget) {}
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation() { release(); }
  bool take(std::size_t n) {
    if (budget_ == nullptr) return true;
    if (!budget_->take(n)) return false;
    bytes_ += n;
    return true;
  }
  void release() {
    if (budget_ != nullptr && bytes_ > 0) budget_->give_back(bytes_);
    bytes_ = 0;
  }

 private:
  BodyBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

// What every connection of one listener shares.
struct SessionContext {
  Handler handler;
  ListenerOptions options;
  std::shared_ptr<ConnectionRegistry> connections;
  std::shared_ptr<BodyBudget> bodies;
};

// The answers of the transport itself to a body it would not take.
inline constexpr std::string_view kBodyTimeoutText = "request body not received in time";
inline constexpr std::string_view kBodyBudgetText = "too many request bodies in flight, retry later";
inline constexpr std::string_view kBodyRetryAfterSecs = "1";
using ContextPtr = std::shared_ptr<const SessionContext>;

// Headers that belong to one hop and are set by the transport itself.
bool is_framing_header(std::string_view name);
// The origin form of a request target: an absolute-form target
// ("http://host:port/path?query") loses its scheme and authority; the path of
// an absolute-form target without one is "/".
std::string origin_form(std::string_view target);
// The path of an origin-form target (without the query string).
std::string path_of(std::string_view target);
// base64url without padding, as used by the HTTP2-Settings header.
std::optional<std::string> decode_base64url(std::string_view in);

// A request that switched a connection to HTTP/2 (it becomes stream 1).
struct H2Upgrade {
  std::string settings;  // decoded HTTP2-Settings payload
  Request request;
};

// Serves an HTTP/1.1 connection whose first bytes are in `buffer`. `cancel`
// is the signal bound to the connection's coroutine: it is emitted (terminal)
// when the client goes away while a request is being answered.
boost::asio::awaitable<void> serve_h1(boost::beast::tcp_stream stream, ContextPtr context,
                                      boost::beast::flat_buffer buffer,
                                      std::shared_ptr<boost::asio::cancellation_signal> cancel,
                                      ConnectionPtr connection);

// Serves an HTTP/2 connection; `initial` holds bytes already read (the
// client preface and what followed it).
boost::asio::awaitable<void> serve_h2(boost::asio::ip::tcp::socket socket, ContextPtr context,
                                      std::string initial, std::optional<H2Upgrade> upgrade,
                                      ConnectionPtr connection);

}  // namespace kestrane::http::detail
