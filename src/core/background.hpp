// Work that runs on its own while its owner waits for it in slices: a stream
// that must send a keep-alive while the next chunk is slow to come waits a
// few seconds at a time, and the chunk is never lost to a wait that ended.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace kestrane {

template <class T>
class Background {
 public:
  // Starts `work` on `executor` at once. What the work refers to must live
  // until it ends, which may be after this object is gone: give it owners.
  Background(boost::asio::any_io_executor executor, boost::asio::awaitable<T> work)
      : shared_(std::make_shared<Shared>(executor)) {
    // The completion handler owns the state too: the spawned work's last
    // step clears its cancellation slot, which lives in the state.
    boost::asio::co_spawn(executor, run(shared_, std::move(work)),
                          boost::asio::bind_cancellation_slot(
                              shared_->stop.slot(), [keep = shared_](std::exception_ptr) {}));
  }
  // Unfinished work is cancelled (terminal cancellation: a transfer is aborted).
  ~Background() {
    if (shared_ && !shared_->finished) shared_->stop.emit(boost::asio::cancellation_type::terminal);
  }
  Background(Background&&) noexcept = default;
  Background& operator=(Background&&) = delete;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Waits until the work has ended or `limit` has passed (or the waiter is
  // cancelled): whether it has ended.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) {
    if (!shared_->finished) {
      shared_->wake.expires_after(limit);
      boost::system::error_code ec;
      co_await shared_->wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    co_return shared_->finished;
  }

  bool finished() const { return shared_->finished; }
  // The work's result once it has ended; nullopt when it ended by throwing.
  std::optional<T> take() { return std::move(shared_->value); }

 private:
  struct Shared {
    explicit Shared(boost::asio::any_io_executor executor) : wake(executor) {}
    std::optional<T> value;
    bool finished = false;
    boost::asio::steady_timer wake;
    boost::asio::cancellation_signal stop;
  };

  static boost::asio::awaitable<void> run(std::shared_ptr<Shared> shared,
                                          boost::asio::awaitable<T> work) {
    // The result is a named local: a co_await inside a call's arguments is a
    // temporary GCC 12 can destroy twice.
    try {
      T result = co_await std::move(work);
      shared->value.emplace(std::move(result));
    } catch (...) {
      // Ends like any other result: the owner sees no value.
    }
    shared->finished = true;
    shared->wake.cancel();
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace kestrane
