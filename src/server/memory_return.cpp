// Gives freed heap memory back to the system (glibc's malloc_trim).
#include "server/memory_return.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <malloc.h>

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

void start_memory_return(asio::any_io_executor executor, MemoryReturnOptions options) {
  asio::co_spawn(
      executor,
      [options]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          timer.expires_after(options.interval);
          co_await timer.async_wait(asio::use_awaitable);
          return_free_memory(options.free_threshold);
        }
      },
      asio::detached);
}

}  // namespace kestrane
