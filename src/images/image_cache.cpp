// The processed-image cache: memory in front of a directory of files.
#include "images/image_cache.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace kestrane::images {

namespace fs = std::filesystem;

namespace {

// File name endings by what the entry holds.
constexpr std::string_view kJpeg = ".jpg";
constexpr std::string_view kPng = ".png";
constexpr std::string_view kKeep = ".keep";

// Any media type other than PNG gets the JPEG ending. get() turns the ending back into a media
// type, so the two mappings must stay in step.
std::string_view ending_of(const CachedImage& value) {
  if (value.keep_original) return kKeep;
  return value.media_type == "image/png" ? kPng : kJpeg;
}

bool is_key(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

}  // namespace

// An empty result means a cache in memory only. It comes from an empty setting, or from a relative
// one when XDG_CACHE_HOME is not an absolute path and HOME is unset or empty. With only
// HOME=/home/u set, "a/b" becomes /home/u/.cache/a/b.
fs::path resolve_cache_dir(std::string_view setting) {
  fs::path path(setting);
  if (path.empty() || path.is_absolute()) return path;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/') {
    return fs::path(xdg) / path;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / ".cache" / path;
  }
  return {};
}

std::string cache_key(std::string_view payload, std::string_view fingerprint) {
  XXH3_state_t state;
  XXH3_128bits_reset(&state);
  XXH3_128bits_update(&state, fingerprint.data(), fingerprint.size());
  const std::uint64_t length = payload.size();
  // The length stands between the two texts so that bytes cannot move from one to the other
  // unnoticed: "ab" with "c" and "a" with "bc" would otherwise feed the hash the same bytes.
  XXH3_128bits_update(&state, &length, sizeof length);
  XXH3_128bits_update(&state, payload.data(), payload.size());
  const XXH128_hash_t h = XXH3_128bits_digest(&state);
  // Zero padding keeps each half at 16 digits, so the key has the 32 characters that is_key()
  // demands even when a half starts with zeros.
  return fmt::format("{:016x}{:016x}", h.high64, h.low64);
}

ImageCache::ImageCache(fs::path dir, std::uint64_t max_bytes)
    : dir_(std::move(dir)), max_bytes_(max_bytes) {
  if (dir_.empty()) return;
  // Created with the first entry; read back when it is there already.
  std::error_code ec;
  if (!fs::exists(dir_, ec)) return;
  if (!fs::is_directory(dir_, ec)) {
    disk_error_ = fmt::format("cannot use {}: not a directory", dir_.string());
    dir_.clear();
    return;
  }
  dir_created_ = true;
  load_directory();
}

void ImageCache::load_directory() {
  struct Found {
    fs::file_time_type time;
    std::string key;
    std::string file;
    std::uint64_t size;
  };
  std::vector<Found> found;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir_, ec)) {
    const std::string name = e.path().filename().string();
    std::error_code fec;
    if (!e.is_regular_file(fec)) continue;
    // Left over from a write that did not finish.
    if (name.find(".tmp-") != std::string::npos) {
      fs::remove(e.path(), fec);
      continue;
    }
    const std::string stem = e.path().stem().string();
    const std::string ext = e.path().extension().string();
    if (!is_key(stem) || (ext != kJpeg && ext != kPng && ext != kKeep)) continue;
    const std::uint64_t size = e.file_size(fec);
    if (fec) continue;
    const fs::file_time_type time = e.last_write_time(fec);
    if (fec) continue;
    found.push_back({time, stem, name, size});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    // Oldest file first gives the order that order_ needs, least recently used at the front; the
    // key settles equal times.
    return a.time != b.time ? a.time < b.time : a.key < b.key;
  });
  std::lock_guard lock(mutex_);
  for (Found& f : found) {
    if (index_.count(f.key) != 0) continue;  // the same key under two endings: keep the first
    order_.push_back(Entry{f.key, f.file, f.size, nullptr});
    index_[f.key] = std::prev(order_.end());
    disk_bytes_ += f.size;
  }
  evict_locked();
}

std::optional<CachedImage> ImageCache::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  Order::iterator entry = it->second;
  if (entry->data == nullptr) {
    const fs::path path = dir_ / entry->file;
    std::optional<std::string> bytes = read_whole(path);
    if (!bytes || bytes->size() != entry->size) {
      // Removed or changed behind our back: forget it.
      disk_bytes_ -= entry->size;
      index_.erase(it);
      order_.erase(entry);
      return std::nullopt;
    }
    CachedImage value;
    const std::string ext = fs::path(entry->file).extension().string();
    value.keep_original = ext == kKeep;
    if (!value.keep_original) {
      value.media_type = ext == kPng ? "image/png" : "image/jpeg";
      value.bytes = std::move(*bytes);
    }
    entry->data = std::make_shared<const CachedImage>(std::move(value));
    memory_bytes_ += entry->size;
    std::error_code ec;
    // load_directory() sorts by file time, so this carries the use over to the next start. An
    // error is ignored because only the order depends on it.
    fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
  }
  // splice moves the node without copying it, so the iterator held in index_ stays valid.
  order_.splice(order_.end(), order_, entry);
  // This reference keeps the image alive: evict_locked() may drop the entry's own copy when
  // memory-only entries ahead of it fill the limit.
  std::shared_ptr<const CachedImage> data = entry->data;
  evict_locked();
  return *data;
}

// Needs mutex_ held, since temp_counter_ has no lock of its own. On false, put() keeps the entry
// in memory only.
bool ImageCache::write_file(const std::string& name, const CachedImage& value) {
  const fs::path final_path = dir_ / name;
  const fs::path temp_path =
      dir_ / fmt::format("{}.tmp-{}-{}", name, static_cast<long>(::getpid()), ++temp_counter_);
  {
    std::ofstream out(temp_path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(value.bytes.data(), static_cast<std::streamsize>(value.bytes.size()));
    // A buffered write may fail only when it leaves the buffer, so the stream is tested after the
    // flush. The enclosing block closes the file before the rename.
    out.flush();
    if (!out) {
      out.close();
      std::error_code ec;
      fs::remove(temp_path, ec);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temp_path, final_path, ec);
  if (ec) {
    fs::remove(temp_path, ec);
    return false;
  }
  return true;
}

void ImageCache::put(const std::string& key, const CachedImage& value) {
  const std::uint64_t size = value.bytes.size();
  std::lock_guard lock(mutex_);
  // An entry larger than the whole limit would push out everything else and then itself. A key
  // already present keeps its value and its place in the order.
  if (max_bytes_ == 0 || size > max_bytes_ || index_.count(key) != 0) return;
  Entry entry{key, {}, size, std::make_shared<const CachedImage>(value)};
  if (!dir_.empty() && !dir_created_) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    // The error code decides, not the return value, which is false also for a directory that
    // already exists. After a failure the next put() tries again.
    dir_created_ = !ec;
  }
  if (dir_created_) {
    std::string name = key + std::string(ending_of(value));
    if (write_file(name, value)) {
      entry.file = std::move(name);
      disk_bytes_ += size;
    }
  }
  memory_bytes_ += size;
  order_.push_back(std::move(entry));
  index_[key] = std::prev(order_.end());
  evict_locked();
}

// Needs mutex_ held. Take a limit of 100 and two entries, each on disk and in memory: 60 bytes
// (older) and 50. Memory stands at 110, so the first pass drops the older copy and leaves 50. Disk
// still stands at 110, so the second loop removes the older entry with its file.
void ImageCache::evict_locked() {
  // Memory first: entries that are on disk drop their copy in memory.
  for (auto it = order_.begin(); it != order_.end() && memory_bytes_ > max_bytes_; ++it) {
    if (it->data != nullptr && !it->file.empty()) {
      memory_bytes_ -= it->size;
      it->data.reset();
    }
  }
  while (!order_.empty() && (memory_bytes_ > max_bytes_ || disk_bytes_ > max_bytes_)) {
    Entry& oldest = order_.front();
    // The first pass may already have subtracted this copy; doing it twice would wrap the unsigned
    // total.
    if (oldest.data != nullptr) memory_bytes_ -= oldest.size;
    if (!oldest.file.empty()) {
      std::error_code ec;
      fs::remove(dir_ / oldest.file, ec);
      disk_bytes_ -= oldest.size;
    }
    // The key lives in the list node, so the index entry must go before pop_front() frees it.
    index_.erase(oldest.key);
    order_.pop_front();
  }
}

std::uint64_t ImageCache::disk_bytes() const {
  std::lock_guard lock(mutex_);
  return disk_bytes_;
}

std::size_t ImageCache::entries() const {
  std::lock_guard lock(mutex_);
  return index_.size();
}

}  // namespace kestrane::images
