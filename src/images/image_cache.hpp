// Processed images kept by a hash of the image as sent and the settings, in
// memory and in a directory that outlives the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestrane::images {

// What the cache remembers of one image: either its processed encoding, or
// that the original goes on as it came.
struct CachedImage {
  bool keep_original = false;
  std::string media_type;  // "image/jpeg" or "image/png" when not keep_original
  std::string bytes;
  friend bool operator==(const CachedImage&, const CachedImage&) = default;
};

// The cache directory of a `cache.cache-dir` setting: absolute as written; a
// relative path is taken under $XDG_CACHE_HOME, or ~/.cache without it.
std::filesystem::path resolve_cache_dir(std::string_view setting);

// 32 hex digits over the payload and the settings fingerprint.
std::string cache_key(std::string_view payload, std::string_view fingerprint);

// Bounded by max_bytes of stored encodings, on disk and in memory alike; the
// entry used longest ago goes first. Files are written to a fresh temporary
// file under an unpredictable name and renamed, so a reader never sees half a
// file. Thread-safe.
class ImageCache {
 public:
  // An empty directory keeps entries in memory only. Entries found in the
  // directory are read back; a missing directory is created with the first
  // entry (mode 0700, missing parents too). A path that, links resolved, is
  // not a directory of this user closed to group and others leaves the cache
  // in memory only, with `disk_error()` saying why. Entries are regular files
  // (0600) and never read or written through a symbolic link.
  ImageCache(std::filesystem::path dir, std::uint64_t max_bytes);

  std::optional<CachedImage> get(const std::string& key);
  void put(const std::string& key, const CachedImage& value);

  std::uint64_t disk_bytes() const;
  std::size_t entries() const;
  const std::string& disk_error() const { return disk_error_; }

 private:
  struct Entry {
    std::string key;
    std::string file;       // name inside dir_, empty when memory only
    std::uint64_t size = 0;  // bytes of the encoding
    std::shared_ptr<const CachedImage> data;  // null when only on disk
  };
  using Order = std::list<Entry>;  // least recently used first

  void load_directory();
  void evict_locked();
  bool write_file(const std::string& name, const CachedImage& value);

  std::filesystem::path dir_;
  std::uint64_t max_bytes_;
  std::string disk_error_;
  mutable std::mutex mutex_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> index_;
  std::uint64_t disk_bytes_ = 0;
  std::uint64_t memory_bytes_ = 0;
  bool dir_created_ = false;
};

}  // namespace kestrane::images
