// The listening side: one TCP listener serving HTTP/1.1 and cleartext HTTP/2.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "error/result.hpp"
#include "http/message.hpp"

namespace kestrane::http {

// Binds and listens on an address (port 0 picks a free port).
class Listener {
 public:
  // Fails with an Io error when binding fails.
  static Result<std::unique_ptr<Listener>> bind(boost::asio::any_io_executor executor,
                                                const boost::asio::ip::tcp::endpoint& endpoint);
  virtual ~Listener() = default;
  virtual boost::asio::ip::tcp::endpoint local_endpoint() const = 0;
  // Accepts connections and serves each with the handler until the listener is
  // closed; each connection runs on its own strand. Returns only on a fatal error.
  virtual boost::asio::awaitable<Result<Unit>> serve(Handler handler) = 0;
  // Stops accepting; open connections keep running until they end.
  virtual void close() = 0;
};

}  // namespace kestrane::http
