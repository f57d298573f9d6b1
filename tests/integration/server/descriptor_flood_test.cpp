// The built executable under a flood of idle connections with a low descriptor
// limit: while accepting fails for lack of descriptors, established
// connections are still served and accepting does not spin; once some idle
// connections go away, a new connection is answered within a second.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_client.hpp"

namespace kestrane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr rlim_t kDescriptorLimit = 256;
constexpr std::size_t kMaxFlood = 400;
constexpr const char* kHealth = "GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";

// A port that was free a moment ago.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

// True once something accepts connections on `port`.
bool listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

bool answered_ok(RawConnection& connection, milliseconds within) {
  if (!connection.send_all(kHealth)) return false;
  connection.read_until([](const std::string& in) { return in.find("healthy") != std::string::npos; }, within);
  return connection.received().rfind("HTTP/1.1 200 ", 0) == 0 &&
         connection.received().find("healthy") != std::string::npos;
}

// The proxy in a child process whose soft and hard descriptor limits are both
// `kDescriptorLimit`, so that raising the soft limit at start-up cannot help;
// its output goes to a file.
class LimitedProxy {
 public:
  LimitedProxy(const std::filesystem::path& dir, std::uint16_t port) : log_(dir / "out.log") {
    const auto config = dir / "kestrane.yaml";
    std::ofstream(config) << "server:\n  bind: 127.0.0.1:" << port
                          << "\n  upstream-url: http://127.0.0.1:9/v1\nllm:\n  endpoint: "
                             "http://127.0.0.1:9/v1/chat/completions\n";
    const std::string home = "HOME=" + dir.string();
    pid_ = ::fork();
    if (pid_ != 0) return;
    const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max = std::min(limit.rlim_max, kDescriptorLimit);
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
    ::close_range(3, ~0U, 0);
    const std::string config_path = config.string();
    char* argv[] = {const_cast<char*>(KESTRANE_BINARY), const_cast<char*>("--config"),
                    const_cast<char*>(config_path.c_str()), nullptr};
    char* envp[] = {const_cast<char*>(home.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"),
                    const_cast<char*>("NO_COLOR=1"), nullptr};
    ::execve(KESTRANE_BINARY, argv, envp);
    _exit(127);
  }
  ~LimitedProxy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LimitedProxy(const LimitedProxy&) = delete;
  LimitedProxy& operator=(const LimitedProxy&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const { return read_file(log_); }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

class DescriptorFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kestrane-flood-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

TEST_F(DescriptorFlood, EstablishedConnectionsAreServedAndAcceptingResumesWhenDescriptorsComeFree) {
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  LimitedProxy proxy(dir_, port);
  ASSERT_GT(proxy.pid(), 0);
  const auto started = Clock::now() + std::chrono::seconds(30);
  while (!listening(port)) {
    ASSERT_TRUE(proxy.running() && Clock::now() < started) << proxy.output();
    std::this_thread::sleep_for(milliseconds(10));
  }

  // A keep-alive connection established before the flood.
  RawConnection established(port);
  ASSERT_TRUE(answered_ok(established, milliseconds(5000))) << established.received();

  // Idle connections, one at a time, each until the proxy holds it or reports
  // that accepting failed.
  std::vector<std::unique_ptr<RawConnection>> idle;
  bool exhausted = false;
  const auto flood_deadline = Clock::now() + std::chrono::seconds(60);
  while (!exhausted && idle.size() < kMaxFlood && Clock::now() < flood_deadline) {
    const std::size_t before = open_descriptors(proxy.pid());
    idle.push_back(std::make_unique<RawConnection>(port));
    ASSERT_GE(idle.back()->fd(), 0);
    const auto held = Clock::now() + milliseconds(2000);
    while (Clock::now() < held) {
      if (proxy.output().find("accept error") != std::string::npos) {
        exhausted = true;
        break;
      }
      if (open_descriptors(proxy.pid()) > before) break;
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  ASSERT_TRUE(exhausted) << idle.size() << " idle connections did not exhaust " << kDescriptorLimit
                         << " descriptors\n" << proxy.output();
  EXPECT_GE(idle.size(), kDescriptorLimit / 2);

  // While descriptors are out (long enough for accepting to reach its longest
  // pause), the established connection is served, and accepting waits instead
  // of retrying without pause.
  const auto exhausted_at = Clock::now();
  RawConnection waiting(port);  // queued until a descriptor comes free
  ASSERT_TRUE(waiting.send_all(kHealth));
  EXPECT_TRUE(answered_ok(established, milliseconds(2000))) << established.received();
  std::this_thread::sleep_for(milliseconds(3000) - (Clock::now() - exhausted_at));
  const auto failures = count(proxy.output(), "accept error");
  EXPECT_LE(failures, 60u) << "accept failed " << failures << " times in three seconds";
  EXPECT_TRUE(waiting.received().empty()) << waiting.received();

  // Some idle clients go away: within a second a new connection is answered.
  constexpr std::size_t kFreed = 32;
  for (std::size_t i = 0; i < kFreed; ++i) idle[i]->close();
  const auto freed_at = Clock::now();
  RawConnection fresh(port);
  EXPECT_TRUE(answered_ok(fresh, milliseconds(1000))) << fresh.received();
  EXPECT_LT(Clock::now() - freed_at, milliseconds(1000));
  // The connection queued during the flood is answered as well.
  EXPECT_TRUE(waiting.read_until([](const std::string& in) { return in.find("healthy") != std::string::npos; },
                                 milliseconds(1000)))
      << waiting.received();
  EXPECT_TRUE(proxy.running()) << proxy.output();
}

}  // namespace
}  // namespace kestrane::testing
