// Memory return with an allocator that has a heap per thread: its collect
// runs on every event loop's own thread.
#include "server/memory_return.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace kestrane {
namespace {

std::mutex seen_mutex;
std::set<std::thread::id> seen;

void record_thread() {
  std::lock_guard lock(seen_mutex);
  seen.insert(std::this_thread::get_id());
}

TEST(MemoryReturn, ThreadHeapCollectRunsOnEveryLoop) {
  set_thread_heap_collect(&record_thread);
  boost::asio::io_context first(1);
  boost::asio::io_context second(1);
  start_memory_return({first.get_executor(), second.get_executor()}, {std::chrono::milliseconds(5), 0});
  std::thread::id first_id;
  std::thread::id second_id;
  std::thread a([&] {
    first_id = std::this_thread::get_id();
    first.run_for(std::chrono::milliseconds(100));
  });
  std::thread b([&] {
    second_id = std::this_thread::get_id();
    second.run_for(std::chrono::milliseconds(100));
  });
  a.join();
  b.join();
  set_thread_heap_collect(nullptr);
  EXPECT_EQ(seen, (std::set<std::thread::id>{first_id, second_id}));
}

}  // namespace
}  // namespace kestrane
