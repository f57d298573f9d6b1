// Stopping the server: the drain of a listener within the grace time.
#include "server/shutdown.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "log/log.hpp"

namespace kestrane {

namespace asio = boost::asio;

// Waits for stop requests and gives open connections a limited time to end. wait_for() sleeps on a
// timer that request() cancels, and tests the count again after each wake-up. drain() polls the
// listener and returns true only when no connection is left; a further request or the deadline
// makes it return false.
asio::awaitable<void> StopRequests::wait_for(int n) {
  while (count_ < n) {
    // expires_at() cancels a wait already pending on the timer, so only one coroutine may wait
    // here at a time.
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<bool> drain(http::Listener& listener, StopRequests& stop, std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  // Requests made so far are the baseline: if the count is 1 here, reaching 2 ends the drain
  // early.
  const int requests_before = stop.count();
  const auto start = Clock::now();
  const auto deadline = start + grace;
  listener.drain();
  http::OpenWork open = listener.open_work();
  log::info("kestrane::server",
            "Stopping: new connections are refused; {} open connections with {} requests in flight get up to {} s "
            "to finish",
            open.connections, open.requests, std::chrono::duration_cast<std::chrono::seconds>(grace).count());
  // Connections end on their own event loops: their count is looked at every
  // few milliseconds until it reaches zero.
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    open = listener.open_work();
    const auto now = Clock::now();
    if (open.connections == 0) {
      log::info("kestrane::server", "Stopped: every request in flight finished after {:.1f} s",
                std::chrono::duration<double>(now - start).count());
      co_return true;
    }
    const bool again = stop.count() > requests_before;
    if (again || now >= deadline) {
      log::warn("kestrane::server", "Stopping now ({}): cutting {} open connections with {} requests in flight",
                again ? "a second stop signal" : "the grace time ran out", open.connections, open.requests);
      co_return false;
    }
    // The last sleep is cut to the deadline: with 5 ms left it waits 5 ms, not 20.
    tick.expires_at(std::min(deadline, now + std::chrono::milliseconds(20)));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace kestrane
