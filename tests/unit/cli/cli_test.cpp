// The built executable: command line, start-up failures, start lines and stopping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A kestrane process with its standard output and error captured.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::filesystem::path& cwd,
          const std::vector<std::string>& env) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]), close(out[1]), close(err[0]), close(err[1]);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<char*> argv{const_cast<char*>(KESTRANE_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      execve(KESTRANE_BINARY, argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Reads output until `done` holds or both streams end, within `limit`.
  template <class Done>
  bool read_until(Done done, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      int nfds = 0;
      for (auto& f : fds) nfds += f.fd >= 0;
      if (nfds == 0) return done();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
      drain(fds[0], out_fd_, out_);
      drain(fds[1], err_fd_, err_);
    }
    return true;
  }

  // The exit status after both streams ended, or -1 when it did not end in time.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    read_until([] { return false; }, limit);
    auto deadline = Clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) return -1;
      usleep(10'000);
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  static void drain(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else {
      close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  std::string out_, err_;
};

// Waits until the process has a SIGTERM handler installed (it is then ready to
// be stopped cleanly); bounded by `limit`.
bool catches_sigterm(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigCgt:", 0) == 0) {
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        if (mask & (1ull << (SIGTERM - 1))) return true;
      }
    }
    usleep(10'000);
  }
  return false;
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kestrane-cli-test-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> env(bool no_color = true) const {
    std::vector<std::string> e{"HOME=" + dir_.string(), "PATH=/usr/bin:/bin"};
    if (no_color) e.push_back("NO_COLOR=1");
    return e;
  }
  void write(const std::string& name, std::string_view text) { std::ofstream(dir_ / name) << text; }
  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

TEST_F(Cli, VersionAndHelpGoToStandardOutput) {
  Process version({"--version"}, dir_, env());
  EXPECT_EQ(version.wait(), 0);
  EXPECT_EQ(version.out(), "kestrane 0.1.0\n");
  EXPECT_EQ(version.err(), "");

  Process short_version({"-V"}, dir_, env());
  EXPECT_EQ(short_version.wait(), 0);
  EXPECT_EQ(short_version.out(), "kestrane 0.1.0\n");

  Process help({"--help"}, dir_, env());
  EXPECT_EQ(help.wait(), 0);
  for (const char* text :
       {"Local LLM preprocessor - guards the boundary between workspace and remote inference APIs",
        "-c,--config CONFIG", "kestrane.yaml", "Configuration file path", "-l,--log-level LOG_LEVEL",
        "Log level (trace, debug, info, warn, error)", "-V,--version"}) {
    EXPECT_NE(help.out().find(text), std::string::npos) << text << "\n" << help.out();
  }
}

TEST_F(Cli, UsageErrorsExitTwoOnStandardError) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"}, {"--config"}, {"extra"}}) {
    Process p(args, dir_, env());
    EXPECT_EQ(p.wait(), 2) << args[0];
    EXPECT_EQ(p.out(), "") << args[0];
    EXPECT_NE(p.err().find("Usage: kestrane"), std::string::npos) << p.err();
  }
}

TEST_F(Cli, ConfigurationFailurePrintsDebugFormAndExitsOne) {
  write("bad.yaml", "image-pipeline:\n  jpeg-quality: 0\n");
  Process invalid({"--config", "bad.yaml"}, dir_, env());
  EXPECT_EQ(invalid.wait(), 1);
  EXPECT_EQ(invalid.out(), "");
  EXPECT_EQ(invalid.err(),
            "Error: Validation(\"image_pipeline.jpeg_quality must be between 1 and 100\")\n");

  Process missing({}, dir_, env());
  EXPECT_EQ(missing.wait(), 1);
  EXPECT_EQ(missing.out(), "");
  EXPECT_EQ(missing.err(),
            "Error: NotFound(\"Configuration file not found: \\\"kestrane.yaml\\\". Create one from "
            "config/default.yaml\")\n");

  // Control characters in the path, C1 (U+0085) included, are escaped.
  Process odd({"-c", "k\xC2\x85\x01.yaml"}, dir_, env());
  EXPECT_EQ(odd.wait(), 1);
  EXPECT_EQ(odd.err(),
            "Error: NotFound(\"Configuration file not found: \\\"k\\\\u{85}\\\\u{1}.yaml\\\". "
            "Create one from config/default.yaml\")\n");
}

TEST_F(Cli, StartLineEscapesControlCharactersOfThePath) {
  const std::string name = "c\xC2\x85\x1b.yaml";
  write(name, "server:\n  bind: 127.0.0.1:0\n");
  Process p({"-c", name}, dir_, env());
  ASSERT_TRUE(p.read_until([&] { return p.out().find("proxy server on") != std::string::npos; },
                           std::chrono::seconds(10)))
      << p.out() << p.err();
  ASSERT_TRUE(catches_sigterm(p.pid(), std::chrono::seconds(10)));
  kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(p.out().find(R"(kestrane: Configuration loaded from: "c\u{85}\u{1b}.yaml")" "\n"),
            std::string::npos)
      << p.out();
  EXPECT_EQ(p.out().find("\xC2\x85"), std::string::npos);
}

TEST_F(Cli, StartsLogsToConsoleAndFileAndStopsOnSignal) {
  write("good.yaml", "server:\n  bind: 127.0.0.1:0\nlogging:\n  level: error\n  file: logs/run.log\n");
  Process p({"--config=good.yaml", "--log-level", "INFO"}, dir_, env());
  ASSERT_TRUE(p.read_until([&] { return p.out().find("proxy server on") != std::string::npos; },
                           std::chrono::seconds(10)))
      << p.out() << p.err();
  ASSERT_TRUE(catches_sigterm(p.pid(), std::chrono::seconds(10)));
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  EXPECT_EQ(p.wait(), 0);
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
  EXPECT_TRUE(std::regex_match(
      p.out(), std::regex(stamp + R"(  INFO ThreadId\(01\) kestrane: Starting KESTRANE v0\.1\.0\n)" +
                          stamp + R"(  INFO ThreadId\(01\) kestrane: Configuration loaded from: "good\.yaml"\n)" +
                          stamp + R"(  INFO ThreadId\(\d\d\) kestrane::server: Starting KESTRANE proxy server on 127\.0\.0\.1:0\n)")))
      << p.out();

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "logs")) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(run\.log\.\d{4}-\d\d-\d\d)")));
  EXPECT_TRUE(std::regex_match(
      read(files[0]), std::regex(stamp + R"(  INFO kestrane: Starting KESTRANE v0\.1\.0\n)" + stamp +
                                 R"(  INFO kestrane: Configuration loaded from: "good\.yaml"\n)" + stamp +
                                 R"(  INFO kestrane::server: Starting KESTRANE proxy server on 127\.0\.0\.1:0\n)")))
      << read(files[0]);
}

TEST_F(Cli, LogLevelFromConfigurationAndInvalidFilterFallsBackToInfo) {
  write("quiet.yaml", "server:\n  bind: 127.0.0.1:0\nlogging:\n  level: error\n");
  {
    Process p({"-c", "quiet.yaml"}, dir_, env(false));
    // Nothing is printed at level error: stop it once it is running.
    ASSERT_TRUE(catches_sigterm(p.pid(), std::chrono::seconds(10)));
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.out(), "");
  }
  {
    Process p({"-c", "quiet.yaml", "-l", "not a filter"}, dir_, env(false));
    ASSERT_TRUE(p.read_until([&] { return p.out().find("Configuration loaded") != std::string::npos; },
                             std::chrono::seconds(10)))
        << p.out() << p.err();
    ASSERT_TRUE(catches_sigterm(p.pid(), std::chrono::seconds(10)));
    kill(p.pid(), SIGINT);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(p.out().find("\x1b["), std::string::npos);  // colour without NO_COLOR
  }
}

TEST_F(Cli, UnopenableLogFileStopsStartup) {
  write("c.yaml", "logging:\n  file: blocker/x.log\n");
  write("blocker", "a file, not a directory");
  Process p({"-c", "c.yaml"}, dir_, env());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.out(), "");
  EXPECT_NE(p.err().find("blocker"), std::string::npos) << p.err();
}

}  // namespace
