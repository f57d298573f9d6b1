// A time limit that moves with nearly every use of what it guards: a kept-alive
// connection waiting for its next request, an idle pooled connection, the
// request a pooled connection carries. Its timer is not re-armed at each move:
// it is armed only when none is pending or the new deadline is earlier, and a
// timer that strikes before the deadline then in force waits on for that one.
//
// The owner serialises every call (one thread, or a mutex it holds) and arms
// the timer through `wait`, a callable given the timer that starts its
// asynchronous wait; that wait's handler, unless aborted, calls `struck`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>

namespace kestrane::http {

class MovingDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MovingDeadline(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  template <class Wait>
  void move_to(Clock::time_point at, Wait&& wait) {
    deadline_ = at;
    if (!armed_ || timer_.expiry() > at) arm(at, wait);
  }

  // No limit until the next move; a pending timer then finds none and stops.
  void clear() { deadline_.reset(); }

  // In the timer's handler: true when the deadline has passed (it is cleared
  // then); otherwise the timer waits on for a later deadline, or stops.
  template <class Wait>
  bool struck(Wait&& wait) {
    armed_ = false;
    if (!deadline_) return false;
    if (Clock::now() < *deadline_) {
      arm(*deadline_, wait);
      return false;
    }
    deadline_.reset();
    return true;
  }

  void cancel() { timer_.cancel(); }

 private:
  template <class Wait>
  void arm(Clock::time_point at, Wait& wait) {
    armed_ = true;
    timer_.expires_at(at);
    wait(timer_);
  }

  boost::asio::steady_timer timer_;
  std::optional<Clock::time_point> deadline_;
  bool armed_ = false;
};

}  // namespace kestrane::http
