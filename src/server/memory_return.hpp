// Gives freed heap memory back to the system. The allocator keeps what a
// burst of streams freed (1,000 aborted streams leave tens of megabytes
// mapped); a check every few seconds hands it back when enough lies free.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>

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

// Runs the checks on the executor for as long as its context runs.
void start_memory_return(boost::asio::any_io_executor executor, MemoryReturnOptions options = {});

// One check: gives free heap memory back when more than `free_threshold`
// bytes lie free. Returns whether it did.
bool return_free_memory(std::size_t free_threshold);

}  // namespace kestrane
