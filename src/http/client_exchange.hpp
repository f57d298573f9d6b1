// One request and its reply on one outbound connection: connecting (through
// a proxy, with TLS), sending, reading the head and the body, the deadlines,
// and the failures in the client's classification.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error/client_error.hpp"
#include "http/client.hpp"
#include "http/client_connection.hpp"
#include "http/client_parse.hpp"
#include "http/client_url.hpp"

namespace kestrane::http {

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  using Failure = std::optional<ClientError>;

  Exchange(std::shared_ptr<ConnectionPool> pool, std::string url, const ClientOptions& options);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The whole request's time limit from now (0 = none).
  void set_total_timeout(std::chrono::milliseconds total);
  // Uses a pooled connection.
  void attach(std::shared_ptr<Connection> connection);
  // Connecting is bounded by the connect time-out as well.
  void begin_connect();
  void end_connect();

  // Opens a new connection to the target (through the proxy when given) and attaches it.
  asio::awaitable<Failure> open(const Target& target, const Target* proxy, const std::string& key,
                                asio::ssl::context* tls);
  asio::awaitable<Failure> send(const std::string& head, const std::string& body);
  // Reads up to the final response head (a 100 Continue is skipped).
  asio::awaitable<Failure> read_head();
  ResponseHead& head() { return head_; }
  const BodyDecoder& decoder() const { return decoder_; }

  // Moves the body bytes already received into `out`.
  Failure take_buffered(std::string& out);
  // Appends the next body bytes to `out` (nothing at the end of the body). The
  // exchange finishes by itself at the end or on a failure.
  asio::awaitable<Failure> read_body(std::string& out);
  bool body_done() const { return decoder_.done(); }
  // The connection may carry another request.
  bool reusable() const;

  // Ends the exchange at once: the connection goes back to the pool when
  // `reuse`, and is closed otherwise. Safe to call more than once.
  void finish(bool reuse);

 private:
  enum class Stage { Connect, Send, Head };
  void arm(std::optional<std::chrono::steady_clock::time_point> deadline);
  void on_deadline();
  asio::steady_timer& own_timer();
  // Starts the wait of a pooled connection's request timer (its mutex held).
  static void wait_request(const std::shared_ptr<Connection>& connection, asio::steady_timer& timer);
  ClientError sending_failure(Stage stage, const boost::system::error_code& ec) const;
  ClientError body_failure(const boost::system::error_code& ec) const;
  std::string sending_message() const { return "error sending request for url (" + url_ + ")"; }

  std::weak_ptr<ConnectionPool> pool_;
  asio::any_io_executor executor_;
  std::string url_;
  std::chrono::milliseconds connect_timeout_;
  std::chrono::seconds tcp_keepalive_;

  // Shared with the deadline timer's handler, which may run on another thread.
  mutable std::mutex mutex_;
  bool finished_ = false;
  std::shared_ptr<Connection> connection_;
  std::optional<tcp::resolver> resolver_;
  // For connecting and for striking again after a deadline; made when first
  // needed (a pooled connection's request uses the connection's timer).
  std::optional<asio::steady_timer> timer_;
  std::atomic<bool> timed_out_{false};

  std::optional<std::chrono::steady_clock::time_point> total_deadline_;
  bool connecting_ = false;
  ResponseHead head_;
  BodyDecoder decoder_;
  bool keep_alive_ = false;
};

}  // namespace kestrane::http
