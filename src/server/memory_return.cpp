// Gives freed heap memory back to the system: glibc's malloc_trim, or the
// collect of an allocator with a heap per thread.
#include "server/memory_return.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <malloc.h>

#include <atomic>
#include <functional>

namespace kestrane {

namespace asio = boost::asio;

bool return_free_memory(std::size_t free_threshold) {
#if defined(__GLIBC__)
  // fordblks: free bytes held inside the heap's arenas (not mmapped chunks,
  // which go back when freed).
  const struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks < free_threshold) return false;
  ::malloc_trim(0);
  return true;
#else
  (void)free_threshold;
  return false;
#endif
}

void tune_allocator() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  ::mallopt(M_TOP_PAD, 1024 * 1024);
#endif
}

namespace {

std::atomic<void (*)()> thread_heap_collect{nullptr};

void every(asio::any_io_executor executor, std::chrono::milliseconds interval, std::function<void()> check) {
  asio::co_spawn(
      executor,
      [interval, check = std::move(check)]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          timer.expires_after(interval);
          co_await timer.async_wait(asio::use_awaitable);
          check();
        }
      },
      asio::detached);
}

}  // namespace

void set_thread_heap_collect(void (*collect)()) { thread_heap_collect = collect; }

void start_memory_return(const std::vector<asio::any_io_executor>& loops, MemoryReturnOptions options) {
  if (loops.empty()) return;
  if (auto collect = thread_heap_collect.load()) {
    for (const auto& loop : loops) every(loop, options.interval, collect);
    return;
  }
  every(loops.front(), options.interval, [threshold = options.free_threshold] { return_free_memory(threshold); });
}

}  // namespace kestrane
