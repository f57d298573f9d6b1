// The daily log file behind a bounded queue, written by one background thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kestrane::log {

class FileWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 128'000;

  // `base` is the configured name; each UTC day `day` (days since 1970-01-01) is
  // written to "<base>.<YYYY-MM-DD>".
  explicit FileWriter(std::string base, std::size_t capacity = kDefaultCapacity);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Creates missing directories and opens the file of `day`; a message on failure.
  std::optional<std::string> open(std::int64_t day);
  // Starts the background writer.
  void start();
  // Queues one line; drops it (and counts it) when the queue is full. Never waits
  // for the writer.
  void push(std::string line, std::int64_t day);
  // Writes out everything queued, then stops the writer. Later pushes are dropped.
  void stop();

  std::uint64_t dropped() const;

 private:
  struct Item {
    std::string line;
    std::int64_t day;
  };
  void run();
  void write_item(const Item& item);

  const std::string base_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::uint64_t dropped_ = 0;
  std::thread thread_;
  // Touched by the writer thread only (and by open() before start()).
  std::FILE* file_ = nullptr;
  std::int64_t file_day_ = 0;
  bool reported_open_failure_ = false;
};

}  // namespace kestrane::log
