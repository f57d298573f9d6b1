// The processed-image cache: hits, bounds, atomic files and restarts.
#include "images/image_cache.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "config/config.hpp"
#include "images/image_service.hpp"
#include "support/image_corpus.hpp"

namespace kestrane::images {
namespace {

namespace fs = std::filesystem;

// Names a directory of its own for one test and removes it at both ends. It does not create the
// directory; the cache does that. Declare it before the caches that use it, so that it is
// destroyed after them.
class TempDir {
 public:
  explicit TempDir(const char* name)
      : path_(fs::temp_directory_path() /
              (std::string(name) + "-" + std::to_string(::getpid()))) {
    // A crashed run may have left files under the same process id, and they would be loaded as
    // entries.
    fs::remove_all(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Besides counting, fails on any temporary name, so each call also checks that finished writes
// leave no partial file behind.
std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    ++n;
  }
  return n;
}

CachedImage jpeg(std::size_t size, char fill) { return CachedImage{false, "image/jpeg", std::string(size, fill)}; }

TEST(ImageCache, KeepsOldestOutFirstAndSurvivesARestart) {
  TempDir dir("kestrane-image-cache");
  const std::string a = cache_key("a", "s"), b = cache_key("b", "s"), c = cache_key("c", "s");
  {
    // Two entries of 400 bytes fit the bound of 1000; a third would make 1200, so one has to go.
    ImageCache cache(dir.path(), 1000);
    cache.put(a, jpeg(400, 'a'));
    cache.put(b, CachedImage{false, "image/png", std::string(400, 'b')});
    ASSERT_TRUE(cache.get(a).has_value());  // a is now used more recently than b
    cache.put(c, jpeg(400, 'c'));           // over 1000 bytes: b goes
    EXPECT_FALSE(cache.get(b).has_value());
    EXPECT_EQ(cache.disk_bytes(), 800u);
    // The evicted entry must leave the directory too, or a restart would bring it back.
    EXPECT_EQ(files_in(dir.path()), 2u);
  }
  // The first cache is gone by now, so this one can know its entries only from the files.
  ImageCache reopened(dir.path(), 1000);
  EXPECT_EQ(reopened.entries(), 2u);
  // The comparison covers the media type as well, so that has to survive on disk along with the
  // bytes.
  EXPECT_EQ(reopened.get(a), jpeg(400, 'a'));
  EXPECT_EQ(reopened.get(c), jpeg(400, 'c'));
  EXPECT_FALSE(reopened.get(b).has_value());
  // A smaller bound at start-up drops the entry used longest ago.
  ImageCache smaller(dir.path(), 500);
  // Two entries of 400 bytes exceed 500, so one remains.
  EXPECT_EQ(smaller.entries(), 1u);
  EXPECT_EQ(files_in(dir.path()), 1u);
}

TEST(ImageCache, KeepDecisionsAndLeftoversAndBadDirectories) {
  TempDir dir("kestrane-image-cache-keep");
  const std::string k = cache_key("k", "s");
  {
    ImageCache cache(dir.path(), 1000);
    // A keep decision carries the flag and no image data. It must be stored all the same, so that
    // the image need not be examined again after a restart.
    cache.put(k, CachedImage{true, {}, {}});
  }
  // A half-written file of an earlier run is removed, never read.
  const fs::path leftover = dir.path() / (cache_key("x", "s") + ".jpg.tmp-1-1");
  { std::ofstream(leftover) << "partial"; }
  ImageCache cache(dir.path(), 1000);
  EXPECT_EQ(cache.get(k), (CachedImage{true, {}, {}}));
  // The constructor does the clean-up; no put or get on that key is needed.
  EXPECT_FALSE(fs::exists(leftover));
  // A file where the directory should be: memory only, and said so.
  const fs::path file = dir.path() / "not-a-dir";
  { std::ofstream(file) << "x"; }
  // An unusable directory is reported through disk_error and does not stop the cache from being
  // built.
  ImageCache memory_only(file, 1000);
  EXPECT_FALSE(memory_only.disk_error().empty());
  memory_only.put(k, jpeg(10, 'm'));
  EXPECT_EQ(memory_only.get(k), jpeg(10, 'm'));
}

TEST(ImageCache, RelativeDirectoriesAreUnderTheUserCache) {
  const char* old_xdg = std::getenv("XDG_CACHE_HOME");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_xdg != nullptr ? old_xdg : "";
  ::setenv("XDG_CACHE_HOME", "/var/tmp/xdg", 1);
  EXPECT_EQ(resolve_cache_dir(".cache/kestrane"), fs::path("/var/tmp/xdg/.cache/kestrane"));
  EXPECT_EQ(resolve_cache_dir("/srv/images"), fs::path("/srv/images"));
  ::unsetenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // Without HOME there is no expected path to compare with, so the check is skipped.
  if (home != nullptr) {
    EXPECT_EQ(resolve_cache_dir("kestrane"), fs::path(home) / ".cache" / "kestrane");
  }
  // old_xdg serves just as a flag here; the value comes from the copy. If the variable was unset
  // before, it stays unset.
  if (old_xdg != nullptr) ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
}

TEST(ImageService, SecondSightIsACacheHitAlsoAfterARestart) {
  TempDir dir("kestrane-image-service");
  Config config;
  config.cache.cache_dir = dir.path().string();
  // At 2560x1600 the picture is over the default size limit, so the result is Replaced and there
  // are new bytes to cache.
  const std::string url =
      "data:image/png;base64," + base64_encode(testing::rgba_png(2560, 1600, false));

  std::string first_url;
  {
    // The inner scope ends this service before the next one starts, so the later hit has to come
    // from disk.
    ImageService service(ImageServiceOptions::from(config));
    const InlineImage first = service.process_url(url);
    ASSERT_EQ(first.outcome, Outcome::Replaced) << first.reason;
    EXPECT_FALSE(first.cache_hit);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(first.data.rfind("data:image/jpeg;base64,", 0), 0u);
    EXPECT_LT(first.bytes_out, first.bytes_in);
    const InlineImage again = service.process_url(url);
    EXPECT_TRUE(again.cache_hit);
    EXPECT_EQ(again.data, first.data);
    // A hit must report the original input size too, not just the stored output.
    EXPECT_EQ(again.bytes_in, first.bytes_in);
    first_url = first.data;
  }
  ImageService restarted(ImageServiceOptions::from(config));
  const InlineImage after = restarted.process_url(url);
  EXPECT_TRUE(after.cache_hit);
  EXPECT_EQ(after.outcome, Outcome::Replaced);
  EXPECT_EQ(after.data, first_url);

  // Other settings, other entry; a cache switched off never hits.
  Config other = config;
  // The directory still holds the result for the default size, and that must not be served for
  // 512.
  other.image_pipeline.max_dimension = 512;
  ImageService resized(ImageServiceOptions::from(other));
  EXPECT_FALSE(resized.process_url(url).cache_hit);
  Config off = config;
  off.cache.image_hash_cache = false;
  ImageService uncached(ImageServiceOptions::from(off));
  EXPECT_EQ(uncached.cache(), nullptr);
  const InlineImage plain = uncached.process_url(url);
  EXPECT_FALSE(plain.cache_hit);
  // With no cache the image is processed afresh, so equal data also shows that processing gives
  // repeatable bytes.
  EXPECT_EQ(plain.data, first_url);

  // Not inline, bad base64.
  EXPECT_EQ(restarted.process_url("https://example.com/a.png").outcome, Outcome::Skipped);
  EXPECT_EQ(restarted.process_url("data:image/png;base64,@@@@").outcome, Outcome::Undecodable);
}

}  // namespace
}  // namespace kestrane::images
