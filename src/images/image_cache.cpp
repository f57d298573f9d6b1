// The processed-image cache: memory in front of a directory of files.
#include "images/image_cache.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"

namespace kestrane::images {

namespace fs = std::filesystem;

namespace {

// File name endings by what the entry holds.
constexpr std::string_view kJpeg = ".jpg";
constexpr std::string_view kPng = ".png";
constexpr std::string_view kGif = ".gif";
constexpr std::string_view kWebp = ".webp";
constexpr std::string_view kBmp = ".bmp";
// Deliberately absent from kEndings: it stands for a decision and not an encoding, so
// media_type_of returns nothing for it and callers test for it separately.
constexpr std::string_view kKeep = ".keep";

struct Ending {
  std::string_view ending;
  std::string_view media_type;
};
// Read in both directions, by ending_of when writing and by media_type_of when reading back. A
// media type needs a row here to survive on disk; one without is filed as .jpg and comes back as
// image/jpeg.
constexpr Ending kEndings[] = {{kJpeg, "image/jpeg"},
                               {kPng, "image/png"},
                               {kGif, "image/gif"},
                               {kWebp, "image/webp"},
                               {kBmp, "image/bmp"}};

std::string_view ending_of(const CachedImage& value) {
  if (value.keep_original) return kKeep;
  for (const Ending& e : kEndings) {
    if (e.media_type == value.media_type) return e.ending;
  }
  return kJpeg;
}

std::string_view media_type_of(std::string_view ending) {
  for (const Ending& e : kEndings) {
    if (e.ending == ending) return e.media_type;
  }
  return {};
}

// Must accept exactly what cache_key produces, lower-case digits included. If the two drift apart,
// load_directory passes over the files of earlier runs.
bool is_key(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The whole of a regular file, never through a symbolic link; `touch` marks
// it used now.
std::optional<std::string> read_whole(const fs::path& path, bool touch) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> data;
  // Checked on the open descriptor and not on the path, so the file examined is the file read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file became shorter than fstat said; the size test below then turns the
      // partial read into nullopt.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == bytes.size()) {
      data = std::move(bytes);
      // Sets the modification time to now. load_directory sorts by that time, so the order of use
      // carries over to the next process.
      if (touch) ::futimens(fd, nullptr);
    }
  }
  ::close(fd);
  return data;
}

// Creates the missing directories of `dir`, each for this user alone.
bool make_private_dirs(const fs::path& dir) {
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    // Called for each prefix in turn: /a/b tries /, /a and /a/b. Directories that exist are left
    // as they are, and errno stays set for the message in put.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Why the directory (after resolving links) may not hold the cache: it must
// be a directory of this user that no one else can write to. Empty when fine.
std::string unsafe_dir(const fs::path& dir, fs::path& resolved) {
  std::error_code ec;
  // The caller goes on with `resolved`, so later file access uses the path that was checked here
  // and not the links that led to it.
  resolved = fs::canonical(dir, ec);
  if (ec) return fmt::format("cannot use {}: {}", dir.string(), ec.message());
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) {
    return fmt::format("cannot use {}: {}", resolved.string(), std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fmt::format("cannot use {}: not a directory", dir.string());
  if (st.st_uid != ::geteuid()) {
    return fmt::format("cannot use {}: owned by another user", resolved.string());
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("cannot use {}: writable by group or others", resolved.string());
  }
  return {};
}

// 16 hex digits no other process can guess.
std::string unpredictable_suffix() {
  std::uint64_t v = 0;
  // A short or failed read falls back to random_device, whose values are combined into the same 64
  // bits.
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    std::random_device device;
    v = (std::uint64_t{device()} << 32) ^ device();
  }
  return fmt::format("{:016x}", v);
}

}  // namespace

fs::path resolve_cache_dir(std::string_view setting) {
  fs::path path(setting);
  // An empty setting stays empty, which ImageCache takes as memory only.
  if (path.empty() || path.is_absolute()) return path;
  // A relative XDG_CACHE_HOME is ignored, as the result would depend on the working directory.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/') {
    return fs::path(xdg) / path;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / ".cache" / path;
  }
  // With no usable base directory the empty path again means memory only.
  return {};
}

std::string cache_key(std::string_view payload, std::string_view fingerprint) {
  XXH3_state_t state;
  XXH3_128bits_reset(&state);
  XXH3_128bits_update(&state, fingerprint.data(), fingerprint.size());
  const std::uint64_t length = payload.size();
  // The length separates the two texts. Without it, fingerprint "ab" with payload "c" would hash
  // the same bytes as "a" with "bc".
  XXH3_128bits_update(&state, &length, sizeof length);
  XXH3_128bits_update(&state, payload.data(), payload.size());
  const XXH128_hash_t h = XXH3_128bits_digest(&state);
  // Zero padding keeps every key at 32 digits even when a half starts with zeros, as is_key
  // requires.
  return fmt::format("{:016x}{:016x}", h.high64, h.low64);
}

ImageCache::ImageCache(fs::path dir, std::uint64_t max_bytes)
    : dir_(std::move(dir)), max_bytes_(max_bytes) {
  if (dir_.empty()) return;
  // Created with the first entry; read back when it is there already.
  struct stat st {};
  // lstat sees a dangling link as present, so it is reported by unsafe_dir and not taken for a
  // directory still to be created. Errors other than ENOENT go the same way.
  if (::lstat(dir_.c_str(), &st) != 0 && errno == ENOENT) return;
  fs::path resolved;
  disk_error_ = unsafe_dir(dir_, resolved);
  if (!disk_error_.empty()) {
    // An empty dir_ with dir_created_ still false keeps put from ever trying the disk.
    dir_.clear();
    return;
  }
  dir_ = std::move(resolved);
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
    // Regular files only: a symbolic link is never an entry.
    if (!fs::is_regular_file(e.symlink_status(fec))) continue;
    // Left over from a write that did not finish.
    if (name.find(".tmp-") != std::string::npos) {
      fs::remove(e.path(), fec);
      continue;
    }
    const std::string stem = e.path().stem().string();
    const std::string ext = e.path().extension().string();
    // Files that are not named like an entry are neither counted nor deleted.
    if (!is_key(stem) || (ext != kKeep && media_type_of(ext).empty())) continue;
    const std::uint64_t size = e.file_size(fec);
    if (fec) continue;
    const fs::file_time_type time = e.last_write_time(fec);
    if (fec) continue;
    found.push_back({time, stem, name, size});
  }
  // Oldest first, to match order_. The key settles equal times, so the result does not depend on
  // the order of the directory listing.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.time != b.time ? a.time < b.time : a.key < b.key;
  });
  std::lock_guard lock(mutex_);
  for (Found& f : found) {
    if (index_.count(f.key) != 0) continue;  // the same key under two endings: keep the first
    // The data pointer stays null, so startup reads no contents; get loads them on first use.
    order_.push_back(Entry{f.key, f.file, f.size, nullptr});
    index_[f.key] = std::prev(order_.end());
    disk_bytes_ += f.size;
  }
  // The limit may be lower than in the run that wrote the files; the oldest are then deleted here.
  evict_locked();
}

std::optional<CachedImage> ImageCache::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  Order::iterator entry = it->second;
  // A null pointer implies a file name: evict_locked drops the memory copy only of entries that
  // have a file.
  if (entry->data == nullptr) {
    const fs::path path = dir_ / entry->file;
    std::optional<std::string> bytes = read_whole(path, true);
    if (!bytes || bytes->size() != entry->size) {
      // Removed or changed behind our back: forget it.
      disk_bytes_ -= entry->size;
      index_.erase(it);
      order_.erase(entry);
      return std::nullopt;
    }
    CachedImage value;
    const std::string ext = fs::path(entry->file).extension().string();
    // Nothing but the file name records what the entry was, so the ending restores both the flag
    // and the media type.
    value.keep_original = ext == kKeep;
    if (!value.keep_original) {
      value.media_type = std::string(media_type_of(ext));
      value.bytes = std::move(*bytes);
    }
    entry->data = std::make_shared<const CachedImage>(std::move(value));
    memory_bytes_ += entry->size;
  }
  // splice moves the node without invalidating iterators, so the one held in index_ stays good.
  order_.splice(order_.end(), order_, entry);
  // Holds the data through the next call, which may reset the entry's own pointer to get back
  // under the limit.
  std::shared_ptr<const CachedImage> data = entry->data;
  evict_locked();
  return *data;
}

bool ImageCache::write_file(const std::string& name, const CachedImage& value) {
  const fs::path final_path = dir_ / name;
  // A fresh file under a name no one can plant a link at beforehand.
  const fs::path temp_path = dir_ / (name + ".tmp-" + unpredictable_suffix());
  // O_EXCL refuses a name that already exists, and mode 0600 keeps the contents to this user from
  // the start.
  const int fd =
      ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < value.bytes.size()) {
    const ssize_t n = ::write(fd, value.bytes.data() + written, value.bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // close comes first in the condition so that it runs even after a short write; it can also
  // report a write error of its own.
  const bool ok = ::close(fd) == 0 && written == value.bytes.size();
  std::error_code ec;
  if (!ok) {
    fs::remove(temp_path, ec);
    return false;
  }
  // Both names are in the same directory, so the rename replaces the target in one step and
  // readers see the old file or the whole new one.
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
  // A limit of 0 turns the cache off. An encoding over the limit could never be held, and a known
  // key keeps its first value and its place in the order.
  if (max_bytes_ == 0 || size > max_bytes_ || index_.count(key) != 0) return;
  Entry entry{key, {}, size, std::make_shared<const CachedImage>(value)};
  if (!dir_.empty() && !dir_created_) {
    fs::path resolved;
    disk_error_ = make_private_dirs(dir_)
                      ? unsafe_dir(dir_, resolved)
                      : fmt::format("cannot create {}: {}", dir_.string(), std::strerror(errno));
    if (disk_error_.empty()) {
      dir_ = std::move(resolved);
      dir_created_ = true;
    } else {
      log::warn("kestrane::images", "Image cache kept in memory only: {}", disk_error_);
      // Clearing dir_ makes the failure final: later entries skip the directory instead of trying
      // and warning again.
      dir_.clear();
    }
  }
  if (dir_created_) {
    std::string name = key + std::string(ending_of(value));
    // A failed write is not an error for the caller. The entry keeps an empty file name and lives
    // in memory only.
    if (write_file(name, value)) {
      entry.file = std::move(name);
      disk_bytes_ += size;
    }
  }
  memory_bytes_ += size;
  order_.push_back(std::move(entry));
  index_[key] = std::prev(order_.end());
  // The new entry is last and no larger than the limit, so older ones give way before it does.
  evict_locked();
}

// The caller must hold mutex_. With a limit of 100, an old entry of 60 in both places and a new
// one of 60 in memory only, the first loop drops the old copy from memory and nothing is deleted.
void ImageCache::evict_locked() {
  // Memory first: entries that are on disk drop their copy in memory.
  for (auto it = order_.begin(); it != order_.end() && memory_bytes_ > max_bytes_; ++it) {
    if (it->data != nullptr && !it->file.empty()) {
      memory_bytes_ -= it->size;
      it->data.reset();
    }
  }
  // Reached when dropping copies was not enough or the disk is over its limit. Whole entries go,
  // oldest first, and each total shrinks only by what the entry counted towards it.
  while (!order_.empty() && (memory_bytes_ > max_bytes_ || disk_bytes_ > max_bytes_)) {
    Entry& oldest = order_.front();
    if (oldest.data != nullptr) memory_bytes_ -= oldest.size;
    if (!oldest.file.empty()) {
      std::error_code ec;
      fs::remove(dir_ / oldest.file, ec);
      disk_bytes_ -= oldest.size;
    }
    // Must come before pop_front, because `oldest` refers to the node that pop_front destroys.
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
