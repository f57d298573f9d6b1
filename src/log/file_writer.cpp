// The daily log file: bounded queue that drops new lines when full, one writer thread.
#include "log/file_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "error/error_source.hpp"

namespace kestrane::log {
namespace {

// Turns the day number back into midnight UTC of that day: day 1 becomes 86400 seconds and the
// suffix 1970-01-02.
std::string file_name(const std::string& base, std::int64_t day) {
  std::time_t secs = static_cast<std::time_t>(day * 86400);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}.{:04}-{:02}-{:02}", base, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

FileWriter::FileWriter(std::string base, std::size_t capacity)
    : base_(std::move(base)), capacity_(capacity) {}

FileWriter::~FileWriter() {
  // The writer thread has to be joined before the file is closed, because it may still be writing
  // to it.
  stop();
  if (file_ != nullptr) std::fclose(file_);
}

std::optional<std::string> FileWriter::open(std::int64_t day) {
  std::string name = file_name(base_, day);
  std::filesystem::path parent = std::filesystem::path(name).parent_path();
  if (!parent.empty()) {
    // Every directory made on the way is for this user alone.
    std::filesystem::path partial;
    for (const std::filesystem::path& part : parent) {
      partial /= part;
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
        return fmt::format("Failed to create log directory {}: {}", debug_quote(parent.string()),
                           std::strerror(errno));
      }
    }
  }
  // Log lines say what requests did: the file is readable by this user only.
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
  if (f == nullptr) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    return fmt::format("Failed to open log file {}: {}", debug_quote(name), std::strerror(error));
  }
  if (file_ != nullptr) std::fclose(file_);
  file_ = f;
  file_day_ = day;
  return std::nullopt;
}

void FileWriter::start() {
  std::lock_guard lock(mutex_);
  // A second call does nothing, and a stopped writer cannot be started again.
  if (thread_.joinable() || stopped_) return;
  thread_ = std::thread([this] { run(); });
}

void FileWriter::push(std::string line, std::int64_t day) {
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the insertion, so no line can enter the queue after stop()
    // has set the flag.
    if (stopping_ || queue_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    queue_.push_back({std::move(line), day});
  }
  wake_.notify_one();
}

void FileWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    // Only the first call does the work; a later one returns at once, even if the first is still
    // joining.
    if (stopped_) return;
    stopping_ = true;
    stopped_ = true;
  }
  wake_.notify_one();
  // Read without the lock, which works because start() no longer touches thread_ once stopped_ is
  // set.
  if (thread_.joinable()) {
    thread_.join();
  } else {
    // Never started: write out what was queued on this thread.
    std::deque<Item> rest;
    {
      std::lock_guard lock(mutex_);
      rest.swap(queue_);
    }
    for (const Item& item : rest) write_item(item);
    if (file_ != nullptr) std::fflush(file_);
  }
}

std::uint64_t FileWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void FileWriter::run() {
  std::deque<Item> batch;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping alone does not end the loop: lines still queued are taken and written first.
      if (queue_.empty() && stopping_) break;
      // Taking the whole queue keeps the lock short, so pushes do not wait for disk writes. The
      // batch must be empty here, or its old lines would go back into the queue.
      batch.swap(queue_);
    }
    for (const Item& item : batch) write_item(item);
    batch.clear();
    if (file_ != nullptr) std::fflush(file_);
  }
  if (file_ != nullptr) std::fflush(file_);
}

void FileWriter::write_item(const Item& item) {
  // A new UTC day starts a new file; lines stamped just before midnight that
  // arrive late stay in the newer file rather than reopening the old one.
  if (file_ == nullptr || item.day > file_day_) {
    // A failed open is tried again for each further line that needs it, but reported once until an
    // open succeeds. Meanwhile lines go to the older file, or are discarded if there is none.
    if (auto failure = open(item.day)) {
      if (!reported_open_failure_) {
        std::fprintf(stderr, "%s\n", failure->c_str());
        reported_open_failure_ = true;
      }
      if (file_ == nullptr) return;
    } else {
      reported_open_failure_ = false;
    }
  }
  std::fwrite(item.line.data(), 1, item.line.size(), file_);
}

}  // namespace kestrane::log
