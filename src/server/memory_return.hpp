// Gives freed heap memory back to the system. The allocator keeps what a
// burst of streams freed (1,000 aborted streams leave tens of megabytes
// mapped); a check every few seconds hands it back when enough lies free.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <vector>

namespace kestrane {

struct MemoryReturnOptions {
  std::chrono::milliseconds interval{std::chrono::seconds(2)};
  // Free heap bytes above which the allocator is asked to give them back.
  std::size_t free_threshold = 4 * 1024 * 1024;
};

// Keeps request-sized blocks (a 2 MiB body and its copies) inside the heap
// instead of fresh mappings, and stops free() from giving the heap's top back
// on every request: both cost page faults on each large request. Freed memory
// goes back through the periodic check instead. Call once at start-up.
void tune_allocator();

// An allocator with a heap per thread (the executable may link one in place
// of glibc's malloc) gives memory back from the thread that holds it. Set at
// start-up, before the server starts, `collect` runs on every event loop at
// each check in place of the glibc check.
void set_thread_heap_collect(void (*collect)());

// Runs the checks for as long as the loops run: the glibc check on the first
// executor, or the thread heap collect on each.
void start_memory_return(const std::vector<boost::asio::any_io_executor>& loops, MemoryReturnOptions options = {});

// One check: gives free heap memory back when more than `free_threshold`
// bytes lie free. Returns whether it did.
bool return_free_memory(std::size_t free_threshold);

}  // namespace kestrane
