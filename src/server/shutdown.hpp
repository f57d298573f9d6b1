// Stopping the server: a first stop request drains it, a later one cuts what is left.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include "http/listener.hpp"

namespace kestrane {

// Stop requests for a running server, made and read on one executor (the one
// the server runs on; signal handlers run there too).
class StopRequests {
 public:
  explicit StopRequests(boost::asio::any_io_executor executor) : wake_(std::move(executor)) {}

  // The first request starts a drain; a later one ends the drain at once.
  void request() {
    ++count_;
    wake_.cancel();
  }
  int count() const { return count_; }

  // Completes once at least `n` requests were made.
  boost::asio::awaitable<void> wait_for(int n);

 private:
  boost::asio::steady_timer wake_;
  int count_ = 0;
};

// Closes the listener and waits until its connections ended, the grace ran
// out or a further stop request came; logs the drain and what it cut.
// Returns whether everything in flight finished.
boost::asio::awaitable<bool> drain(http::Listener& listener, StopRequests& stop, std::chrono::milliseconds grace);

}  // namespace kestrane
