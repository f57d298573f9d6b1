// The processed-image cache: hits, bounds, atomic files and restarts.
#include "images/image_cache.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "config/config.hpp"
#include "images/image_service.hpp"
#include "support/image_corpus.hpp"

namespace kestrane::images {
namespace {

namespace fs = std::filesystem;

// A scratch path for one test, emptied on the way in and removed on the way out. The process id
// keeps test processes that run side by side apart; within one process two objects of the same
// name would share a path, so each test passes its own name.
class TempDir {
 public:
  // Only clears what an earlier process with the same id may have left. It does not create the
  // directory: a test has to do that, or let the cache do it, before writing files there.
  explicit TempDir(const char* name)
      : path_(fs::temp_directory_path() /
              (std::string(name) + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Counts the entries and records a failure for each name holding ".tmp-", so every count taken
// with it also checks that no temporary file was left behind.
std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    ++n;
  }
  return n;
}

// The body is size copies of fill: sizes are easy to add up against a bound, and different letters
// tell entries apart when compared.
CachedImage jpeg(std::size_t size, char fill) { return CachedImage{false, "image/jpeg", std::string(size, fill)}; }

TEST(ImageCache, KeepsOldestOutFirstAndSurvivesARestart) {
  TempDir dir("kestrane-image-cache");
  const std::string a = cache_key("a", "s"), b = cache_key("b", "s"), c = cache_key("c", "s");
  {
    // Two bodies of 400 bytes fit into 1000 and three do not, so the third put has to push out
    // exactly one.
    ImageCache cache(dir.path(), 1000);
    cache.put(a, jpeg(400, 'a'));
    cache.put(b, CachedImage{false, "image/png", std::string(400, 'b')});
    ASSERT_TRUE(cache.get(a).has_value());  // a is now used more recently than b
    cache.put(c, jpeg(400, 'c'));           // over 1000 bytes: b goes
    EXPECT_FALSE(cache.get(b).has_value());
    // 400 + 400: only the bodies count, not names or media types.
    EXPECT_EQ(cache.disk_bytes(), 800u);
    EXPECT_EQ(files_in(dir.path()), 2u);
  }
  // The first cache ended with its scope, so what this one finds can only have come from the
  // files.
  ImageCache reopened(dir.path(), 1000);
  EXPECT_EQ(reopened.entries(), 2u);
  EXPECT_EQ(reopened.get(a), jpeg(400, 'a'));
  EXPECT_EQ(reopened.get(c), jpeg(400, 'c'));
  EXPECT_FALSE(reopened.get(b).has_value());
  // A smaller bound at start-up drops the entry used longest ago.
  ImageCache smaller(dir.path(), 500);
  // 800 bytes are over the bound of 500 and dropping one entry leaves 400. Only the number is
  // checked here, not which entry stays.
  EXPECT_EQ(smaller.entries(), 1u);
  EXPECT_EQ(files_in(dir.path()), 1u);
}

TEST(ImageCache, KeepDecisionsAndLeftoversAndBadDirectories) {
  TempDir dir("kestrane-image-cache-keep");
  const std::string k = cache_key("k", "s");
  {
    ImageCache cache(dir.path(), 1000);
    // A decision to keep the original: the flag is set, type and bytes stay empty. It has to
    // survive a restart just as an image does.
    cache.put(k, CachedImage{true, {}, {}});
  }
  // A half-written file of an earlier run is removed, never read.
  const fs::path leftover = dir.path() / (cache_key("x", "s") + ".jpg.tmp-1-1");
  { std::ofstream(leftover) << "partial"; }
  // A second cache over the same directory, so the decision read below comes from a file and not
  // from the memory of the first.
  ImageCache cache(dir.path(), 1000);
  EXPECT_EQ(cache.get(k), (CachedImage{true, {}, {}}));
  EXPECT_FALSE(fs::exists(leftover));
  // A file where the directory should be: memory only, and said so.
  const fs::path file = dir.path() / "not-a-dir";
  { std::ofstream(file) << "x"; }
  ImageCache memory_only(file, 1000);
  EXPECT_FALSE(memory_only.disk_error().empty());
  memory_only.put(k, jpeg(10, 'm'));
  EXPECT_EQ(memory_only.get(k), jpeg(10, 'm'));
}

// Permission bits of the path itself: lstat does not follow a symbolic link, so a link would show
// its own mode and not that of its target. The mask drops the file type and the special bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Directories it creates and files it writes are the user's alone; links are
// never followed, neither at an entry nor through a temporary file.
TEST(ImageCache, PrivateModesAndNoSymbolicLinks) {
  TempDir root("kestrane-image-cache-links");
  // Not even the root exists yet, so the cache has to create three levels, and the mode of each is
  // checked below.
  const fs::path dir = root.path() / "parent" / "cache";
  const std::string a = cache_key("a", "s"), b = cache_key("b", "s");
  {
    ImageCache cache(dir, 1000);
    cache.put(a, jpeg(10, 'a'));
    EXPECT_TRUE(cache.disk_error().empty()) << cache.disk_error();
  }
  EXPECT_EQ(mode_of(root.path()), 0700u);
  EXPECT_EQ(mode_of(root.path() / "parent"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / (a + ".jpg")), 0600u);

  // A link planted where an entry will be written is replaced, its target untouched;
  // a link planted as an entry is never read.
  const fs::path target = root.path() / "secret.txt";
  { std::ofstream(target) << "private file"; }
  fs::create_symlink(target, dir / (b + ".jpg"));
  fs::create_symlink(target, dir / (cache_key("c", "s") + ".png"));
  {
    ImageCache cache(dir, 1000);
    // The link leads to a readable file, so a miss shows that the link itself was turned down.
    EXPECT_FALSE(cache.get(cache_key("c", "s")).has_value());
    cache.put(b, jpeg(20, 'b'));
    EXPECT_EQ(cache.get(b), jpeg(20, 'b'));
  }
  // The put replaced the name instead of opening it for writing. Otherwise the link would still
  // stand and its target would hold twenty times 'b'.
  EXPECT_FALSE(fs::is_symlink(dir / (b + ".jpg")));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "private file");
  // Swapped for a link after it was written: not read through it.
  fs::remove(dir / (a + ".jpg"));
  fs::create_symlink(target, dir / (a + ".jpg"));
  ImageCache reopened(dir, 1000);
  EXPECT_FALSE(reopened.get(a).has_value());
}

TEST(ImageCache, ADirectoryOthersCanWriteIsRefused) {
  TempDir root("kestrane-image-cache-shared");
  const fs::path shared = root.path() / "shared";
  fs::create_directories(shared);
  // Set after creation because the umask would have taken write permission away from the mode used
  // there.
  fs::permissions(shared, fs::perms::all);
  const fs::path through_link = root.path() / "link";
  fs::create_symlink(shared, through_link);
  const std::string k = cache_key("k", "s");
  // The link has to be refused like the directory it leads to, so the check must look at the
  // directory behind the link.
  for (const fs::path& dir : {shared, through_link}) {
    SCOPED_TRACE(dir.string());
    ImageCache cache(dir, 1000);
    EXPECT_NE(cache.disk_error().find("writable by group or others"), std::string::npos)
        << cache.disk_error();
    cache.put(k, jpeg(10, 'm'));
    EXPECT_EQ(cache.get(k), jpeg(10, 'm'));  // the memory cache stays
    EXPECT_TRUE(fs::is_empty(shared));
  }
  // A link to a private directory is followed to it.
  fs::permissions(shared, fs::perms::owner_all);
  ImageCache cache(through_link, 1000);
  EXPECT_TRUE(cache.disk_error().empty()) << cache.disk_error();
  cache.put(k, jpeg(10, 'p'));
  // Looked up under the real path, which shows that the write arrived behind the link.
  EXPECT_TRUE(fs::exists(shared / (k + ".jpg")));
}

TEST(ImageCache, RelativeDirectoriesAreUnderTheUserCache) {
  const char* old_xdg = std::getenv("XDG_CACHE_HOME");
  // Copied before setenv, since a change to the environment may invalidate the pointer from
  // getenv. The checks below are EXPECT and not ASSERT, so a failed one still reaches the last
  // line, which restores the variable for later tests in this process.
  const std::string saved = old_xdg != nullptr ? old_xdg : "";
  ::setenv("XDG_CACHE_HOME", "/var/tmp/xdg", 1);
  EXPECT_EQ(resolve_cache_dir(".cache/kestrane"), fs::path("/var/tmp/xdg/.cache/kestrane"));
  EXPECT_EQ(resolve_cache_dir(Config{}.cache.cache_dir), fs::path("/var/tmp/xdg/kestrane"));
  EXPECT_EQ(resolve_cache_dir("/srv/images"), fs::path("/srv/images"));
  ::unsetenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (home != nullptr) {
    // Without XDG_CACHE_HOME the base is .cache under HOME.
    EXPECT_EQ(resolve_cache_dir("kestrane"), fs::path(home) / ".cache" / "kestrane");
  }
  if (old_xdg != nullptr) ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
}

TEST(ImageService, SecondSightIsACacheHitAlsoAfterARestart) {
  TempDir dir("kestrane-image-service");
  Config config;
  config.cache.cache_dir = dir.path().string();
  // A large PNG whose alpha band is opaque: it has to be scaled down and can become a JPEG, so the
  // outcome is a replacement.
  const std::string url =
      "data:image/png;base64," + base64_encode(testing::rgba_png(2560, 1600, false));

  std::string first_url;
  {
    ImageService service(ImageServiceOptions::from(config));
    const InlineImage first = service.process_url(url);
    ASSERT_EQ(first.outcome, Outcome::Replaced) << first.reason;
    EXPECT_FALSE(first.cache_hit);
    EXPECT_EQ(first.data.rfind("data:image/jpeg;base64,", 0), 0u);
    EXPECT_LT(first.bytes_out, first.bytes_in);
    const InlineImage again = service.process_url(url);
    EXPECT_TRUE(again.cache_hit);
    EXPECT_EQ(again.data, first.data);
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
  other.image_pipeline.max_dimension = 512;
  ImageService resized(ImageServiceOptions::from(other));
  // Same directory and same image as before, so a miss shows that the settings take part in the
  // key.
  EXPECT_FALSE(resized.process_url(url).cache_hit);
  Config off = config;
  off.cache.image_hash_cache = false;
  ImageService uncached(ImageServiceOptions::from(off));
  EXPECT_EQ(uncached.cache(), nullptr);
  const InlineImage plain = uncached.process_url(url);
  EXPECT_FALSE(plain.cache_hit);
  // Computed again without a cache and still equal: the same input and settings give the same
  // bytes.
  EXPECT_EQ(plain.data, first_url);

  // Not inline, bad base64.
  EXPECT_EQ(restarted.process_url("https://example.com/a.png").outcome, Outcome::Skipped);
  // The URL has the right form but '@' is outside the base64 alphabet, hence Undecodable and not
  // Skipped.
  EXPECT_EQ(restarted.process_url("data:image/png;base64,@@@@").outcome, Outcome::Undecodable);
}

}  // namespace
}  // namespace kestrane::images
