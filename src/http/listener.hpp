// The listening side: one TCP listener serving HTTP/1.1 and cleartext HTTP/2.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "error/result.hpp"
#include "http/message.hpp"

namespace kestrane::http {

// Limits on client connections; a zero duration switches a limit off.
struct ListenerOptions {
  // An HTTP/1.1 connection waiting for its next request is closed after this.
  std::chrono::milliseconds keep_alive_timeout{std::chrono::seconds(75)};
  // A request's header must be complete this long after its first byte (for
  // the first request of a connection: after the connection was accepted).
  std::chrono::milliseconds header_timeout{std::chrono::seconds(60)};
  // An HTTP/2 connection with no open stream is closed after this.
  std::chrono::milliseconds http2_idle_timeout{std::chrono::seconds(180)};
  // Request bodies longer than this are flagged as too large, not stored.
  std::size_t max_body_bytes = kDefaultMaxRequestBody;
  // A request body must have arrived whole this long after the end of its
  // header; past it the request gets 408 (HTTP/1.1: and the connection closes).
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  // Bytes of request bodies held at once over all connections of the
  // listener, counted as they arrive and until the handler has answered; a
  // body that does not fit gets 503 with Retry-After. 0: no bound.
  std::size_t max_inflight_body_bytes = std::size_t{256} * 1024 * 1024;
};

// What is still open on a listener: client connections, and requests being
// answered on them (a streamed reply counts until its last byte).
struct OpenWork {
  std::size_t connections = 0;
  std::size_t requests = 0;
};

// Binds and listens on an address (port 0 picks a free port).
class Listener {
 public:
  // Fails with an Io error when binding fails.
  static Result<std::unique_ptr<Listener>> bind(boost::asio::any_io_executor executor,
                                                const boost::asio::ip::tcp::endpoint& endpoint,
                                                ListenerOptions options = {});
  // Deals accepted connections to the event loops in turn. Each loop must be
  // run by a single thread: a connection runs on its loop without a strand.
  static Result<std::unique_ptr<Listener>> bind(const std::vector<boost::asio::any_io_executor>& loops,
                                                const boost::asio::ip::tcp::endpoint& endpoint,
                                                ListenerOptions options = {});
  virtual ~Listener() = default;
  virtual boost::asio::ip::tcp::endpoint local_endpoint() const = 0;
  // Accepts connections and serves each with the handler until the listener is
  // closed; each connection runs on its own strand. A client that goes away
  // cancels the work done for its request (the handler's coroutine and the
  // reply's body stream). Returns only on a fatal error.
  virtual boost::asio::awaitable<Result<Unit>> serve(Handler handler) = 0;
  // Stops accepting; open connections keep running until they end.
  virtual void close() = 0;
  // Stops accepting and lets every open connection end once its requests in
  // flight are answered: an HTTP/1.1 connection between requests closes at
  // once, one answering a request closes after its reply; an HTTP/2
  // connection gets a GOAWAY and closes after its open streams. From any thread.
  virtual void drain() = 0;
  // From any thread.
  virtual OpenWork open_work() const = 0;
};

}  // namespace kestrane::http
