// The built executable: command line, start-up failures, start lines and stopping.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/raw_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A kestrane process with its standard output and error captured.
class Process {
 public:
  // Runs KESTRANE_BINARY in cwd with exactly the given environment; nothing of the test's own is
  // inherited. If a pipe cannot be made, pid_ and both descriptors stay -1.
  Process(const std::vector<std::string>& args, const std::filesystem::path& cwd,
          const std::vector<std::string>& env) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      // Descriptors 1 and 2 now refer to the pipes, so the originals are spare and must not leak
      // into the executed program.
      close(out[0]), close(out[1]), close(err[0]), close(err[1]);
      // _exit skips the exit handlers and buffered output copied from the test process. 127
      // differs from the 0, 1 and 2 that the tests expect.
      if (chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<char*> argv{const_cast<char*>(KESTRANE_BINARY)};
      // The pointers lead into args and env, which the forked child holds as its own copy until
      // execve replaces it.
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      execve(KESTRANE_BINARY, argv.data(), envp.data());
      _exit(127);
    }
    // The parent must drop its write ends, or its reads would not see the end of the stream when
    // the child exits.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  // A failed ASSERT can leave a test with the process still running, so it is killed and reaped
  // here. After wait() has reaped it, the pid may belong to another process and must not be
  // signalled.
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
    // One deadline for the whole call, so a steady trickle of output cannot extend it.
    auto deadline = Clock::now() + limit;
    // Checked before reading: output captured by an earlier call counts without any waiting.
    while (!done()) {
      // poll ignores a negative descriptor, so one stream can end while the other is still read.
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      int nfds = 0;
      for (auto& f : fds) nfds += f.fd >= 0;
      // Both streams have ended and no more output can come, so the condition gets its last word.
      if (nfds == 0) return done();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      // A timeout or an interrupting signal goes round again, where the deadline decides.
      if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
      drain(fds[0], out_fd_, out_);
      drain(fds[1], err_fd_, err_);
    }
    return true;
  }

  // The exit status after both streams ended, or -1 when it did not end in time.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // A condition that never holds reads both streams to their end. This also keeps the child from
    // blocking on a full pipe before it can exit.
    read_until([] { return false; }, limit);
    // The limit starts anew for the exit itself, so the whole call may take up to about twice the
    // limit.
    auto deadline = Clock::now() + limit;
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child still runs, so this polls every 10 ms.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) return -1;
      usleep(10'000);
    }
    exited_ = true;
    // A death by signal is reported the way shells do it: an unhandled SIGTERM (15) gives 143,
    // which the tests can tell from a clean stop's 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  // Takes one read's worth from a stream that poll reported; what is left is picked up in the next
  // round of read_until.
  static void drain(const pollfd& p, int& fd, std::string& into) {
    // A hang-up or error is read as well: buffered output may still precede the end, and the read
    // itself shows that end.
    if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else {
      close(fd);
      // fd refers to the member, so -1 takes the stream out of later polls and keeps the
      // destructor from closing it twice.
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  // Set once waitpid has reaped the child; from then on pid_ must not be used for signals.
  bool exited_ = false;
  std::string out_, err_;
};

// Waits until the process has a SIGTERM handler installed (it is then ready to
// be stopped cleanly); bounded by `limit`.
bool catches_sigterm(pid_t pid, std::chrono::milliseconds limit) {
  // A signal sent before the handler exists would kill the process by default, and the tests would
  // see 143 instead of 0.
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // Opened anew in each round, because the kernel produces the text when the file is read.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigCgt:", 0) == 0) {
        // The line holds a hexadecimal mask of caught signals, where signal n is bit n-1. SIGTERM
        // is 15, so bit 14 is tested, 0x4000.
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        if (mask & (1ull << (SIGTERM - 1))) return true;
      }
    }
    usleep(10'000);
  }
  return false;
}

// Gives each test an empty folder that serves as both working directory and HOME, so the lookup of
// configuration files meets just what the test wrote.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("kestrane-cli-test-" + std::to_string(getpid()));
    // A killed earlier run with the same process id may have left files behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // This is the child's whole environment. Passing false leaves NO_COLOR out, so that colour
  // depends on the output alone.
  std::vector<std::string> env(bool no_color = true) const {
    std::vector<std::string> e{"HOME=" + dir_.string(), "PATH=/usr/bin:/bin"};
    if (no_color) e.push_back("NO_COLOR=1");
    return e;
  }
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // process is started. A folder in the name must already exist.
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
  // Looks for fragments instead of comparing the whole text, so wrapping and order may change
  // freely.
  for (const char* text :
       {"Local LLM preprocessor - guards the boundary between workspace and remote inference APIs",
        "-c,--config CONFIG", "kestrane.yaml", "Configuration file path", "-l,--log-level LOG_LEVEL",
        "Log level (trace, debug, info, warn, error)", "-V,--version"}) {
    EXPECT_NE(help.out().find(text), std::string::npos) << text << "\n" << help.out();
  }
}

// Covers an unknown option, an option without its value and a stray argument. Status 2 sets these
// apart from configuration failures, which exit with 1.
TEST_F(Cli, UsageErrorsExitTwoOnStandardError) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"}, {"--config"}, {"extra"}}) {
    Process p(args, dir_, env());
    EXPECT_EQ(p.wait(), 2) << args[0];
    EXPECT_EQ(p.out(), "") << args[0];
    EXPECT_NE(p.err().find("Usage: kestrane"), std::string::npos) << p.err();
  }
}

TEST_F(Cli, ConfigurationFailurePrintsWhatIsWrongAndExitsOne) {
  write("bad.yaml", "image-pipeline:\n  jpeg-quality: 0\n");
  Process invalid({"--config", "bad.yaml"}, dir_, env());
  EXPECT_EQ(invalid.wait(), 1);
  EXPECT_EQ(invalid.out(), "");
  EXPECT_EQ(invalid.err(),
            "Error: Invalid configuration: image_pipeline.jpeg_quality must be between 1 and 100\n"
            "\"bad.yaml\", line 2, column 3: `image-pipeline.jpeg-quality` must be between 1 and "
            "100; change that value.\n");

  // The folder is still without any default file, so the search fails at all three places. The
  // third lies under HOME, which env() points at dir_.
  Process missing({}, dir_, env());
  EXPECT_EQ(missing.wait(), 1);
  EXPECT_EQ(missing.out(), "");
  EXPECT_EQ(missing.err(),
            "Error: Configuration file not found: \"kestrane.yaml\". Create one from config/default.yaml\n"
            "No configuration file was found; looked for \"kestrane.yaml\", \"config/default.yaml\", \"" +
                (dir_ / ".config/kestrane/config.yaml").string() +
                "\". Name one with --config FILE, or copy config/default.yaml to one of these "
                "places.\n");

  // A file named by --config that does not exist is an error naming it, even
  // when config/default.yaml exists; control characters in the path, C1
  // (U+0085) included, are escaped.
  std::filesystem::create_directories(dir_ / "config");
  // Puts a file at a place the search would accept, so the next run shows that --config does not
  // fall back to it.
  write("config/default.yaml", "llm:\n  model: m\n");
  Process odd({"-c", "k\xC2\x85\x01.yaml"}, dir_, env());
  EXPECT_EQ(odd.wait(), 1);
  EXPECT_EQ(odd.out(), "");
  EXPECT_EQ(odd.err(),
            "Error: Configuration file not found: \"k\\u{85}\\u{1}.yaml\" (named by --config)\n"
            "The file \"k\\u{85}\\u{1}.yaml\" named by --config does not exist; check the path, or leave "
            "--config out to use the first of config/default.yaml and the user configuration file that exists.\n");
  EXPECT_EQ(odd.err().find("\xC2\x85"), std::string::npos) << odd.err();
  // The same wording is expected from --check-config and from the --config=FILE form. rfind with
  // position 0 tests for a prefix, so the advice after it is left open.
  Process check({"--check-config", "--config=missing.yaml"}, dir_, env());
  EXPECT_EQ(check.wait(), 1);
  EXPECT_EQ(check.err().rfind("Error: Configuration file not found: \"missing.yaml\" (named by --config)\n", 0), 0u)
      << check.err();
}

TEST_F(Cli, StartLineEscapesControlCharactersOfThePath) {
  // A file name with U+0085 and the escape character 1B, which would reach a terminal raw if it
  // were printed as it is.
  const std::string name = "c\xC2\x85\x1b.yaml";
  // Port 0 lets the kernel choose, so the test cannot collide with a port in use.
  write(name, "server:\n  bind: 127.0.0.1:0\n");
  Process p({"-c", name}, dir_, env());
  // The line about the configuration file precedes this one, so once this has arrived the other is
  // in out() as well.
  ASSERT_TRUE(p.read_until([&] { return p.out().find("proxy server on") != std::string::npos; },
                           std::chrono::seconds(10)))
      << p.out() << p.err();
  ASSERT_TRUE(catches_sigterm(p.pid(), std::chrono::seconds(10)));
  kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  // The raw literal matches the backslashes as printed; the newline needs the ordinary literal
  // joined to it.
  EXPECT_NE(p.out().find(R"(kestrane: Configuration loaded from: "c\u{85}\u{1b}.yaml")" "\n"),
            std::string::npos)
      << p.out();
  // Searches the whole output, so the raw bytes may not slip through in another line either.
  EXPECT_EQ(p.out().find("\xC2\x85"), std::string::npos);
}

// Without server.threads, the loops are the CPUs the process may run on: a
// process pinned to one CPU runs one loop and says why.
TEST_F(Cli, RunsOneLoopPerCpuItMayUse) {
  // The mask is saved to be restored later; the rest of the test process must not stay pinned.
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  const int allowed = CPU_COUNT(&all);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // With a single allowed CPU, pinning would restrict nothing and the expected message would not
  // apply.
  if (allowed < 2) GTEST_SKIP() << "one CPU only";
  // The lowest allowed CPU need not be 0: with CPUs 2 and 3 allowed, the search ends at 2. At
  // least two bits are set, so it does end.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  write("good.yaml", "server:\n  bind: 127.0.0.1:0\n");
  // The child inherits the mask; the test's own is put back at once.
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  // Must stand between the two affinity calls, since the mask is inherited at the fork in the
  // constructor.
  Process p({"--config=good.yaml", "--log-level", "info"}, dir_, env());
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  ASSERT_TRUE(p.read_until([&] { return p.out().find("proxy server on") != std::string::npos; },
                           std::chrono::seconds(10)))
      << p.out() << p.err();
  // The second number is the count of CPUs online, not of those the test itself may use.
  EXPECT_NE(p.out().find("kestrane: 1 event loop (CPU affinity allows 1 of " + std::to_string(online) + ")\n"),
            std::string::npos)
      << p.out();
}

TEST_F(Cli, StartsLogsToConsoleAndFileAndStopsOnSignal) {
  // The file asks for level error and the command line for INFO, so the INFO lines below show that
  // the command line wins. The logs folder is not created here; the process has to do it.
  write("good.yaml", "server:\n  bind: 127.0.0.1:0\n  threads: 3\nlogging:\n  level: error\n  file: logs/run.log\n");
  Process p({"--config=good.yaml", "--log-level", "INFO"}, dir_, env());
  ASSERT_TRUE(p.read_until([&] { return p.out().find("proxy server on") != std::string::npos; },
                           std::chrono::seconds(10)))
      << p.out() << p.err();
  ASSERT_TRUE(catches_sigterm(p.pid(), std::chrono::seconds(10)));
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  EXPECT_EQ(p.wait(), 0);
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
  // regex_match covers the whole output, so an extra, missing or reordered line fails. One WARN
  // line is optional, because whether something answers at the local model's port depends on the
  // machine. The start line shows port 0 as configured, not the port that was bound.
  EXPECT_TRUE(std::regex_match(
      p.out(), std::regex(stamp + R"(  INFO ThreadId\(01\) kestrane: Starting KESTRANE v0\.1\.0\n)" +
                          stamp + R"(  INFO ThreadId\(01\) kestrane: Configuration loaded from: "good\.yaml"\n)" +
                          stamp + R"(  INFO ThreadId\(01\) kestrane: 3 event loops \(server\.threads\)\n)" +
                          stamp + R"(  INFO ThreadId\(\d\d\) kestrane::server: Starting KESTRANE proxy server on 127\.0\.0\.1:0\n)" +
                          stamp + R"(  INFO ThreadId\(\d\d\) kestrane: Remote requests go to https://api\.openai\.com/v1; the local model is at http://localhost:8081/v1/chat/completions\n)"
                          R"((.* WARN .*\n)?)" +
                          stamp + R"(  INFO ThreadId\(\d\d\) kestrane::server: Stopping: new connections are refused; 0 open connections with 0 requests in flight get up to 30 s to finish\n)" +
                          stamp + R"(  INFO ThreadId\(\d\d\) kestrane::server: Stopped: every request in flight finished after 0\.0 s\n)")))
      << p.out();

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "logs")) files.push_back(entry.path());
  // A single file is expected, with the date appended to the configured name, as in
  // run.log.2024-01-31.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(run\.log\.\d{4}-\d\d-\d\d)")));
  // The file carries the same messages in the same order as the console, but without the ThreadId
  // field.
  EXPECT_TRUE(std::regex_match(
      read(files[0]), std::regex(stamp + R"(  INFO kestrane: Starting KESTRANE v0\.1\.0\n)" + stamp +
                                 R"(  INFO kestrane: Configuration loaded from: "good\.yaml"\n)" + stamp +
                                 R"(  INFO kestrane: 3 event loops \(server\.threads\)\n)" + stamp +
                                 R"(  INFO kestrane::server: Starting KESTRANE proxy server on 127\.0\.0\.1:0\n)" + stamp +
                                 R"(  INFO kestrane: Remote requests go to .*\n(.* WARN .*\n)?)" + stamp +
                                 R"(  INFO kestrane::server: Stopping: .*\n)" + stamp +
                                 R"(  INFO kestrane::server: Stopped: .*\n)")))
      << read(files[0]);
}

TEST_F(Cli, LogLevelFromConfigurationAndInvalidFilterFallsBackToInfo) {
  // Level error silences the start lines, which makes any output below a sign of which level is in
  // force.
  write("quiet.yaml", "server:\n  bind: 127.0.0.1:0\nlogging:\n  level: error\n");
  {
    // env(false) leaves NO_COLOR out; without it, the test for colour in the second run would
    // prove nothing.
    Process p({"-c", "quiet.yaml"}, dir_, env(false));
    // Nothing is printed at level error: stop it once it is running.
    ASSERT_TRUE(catches_sigterm(p.pid(), std::chrono::seconds(10)));
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.out(), "");
  }
  {
    // The file says error, yet the start lines appear: an unusable filter leads to info, not back
    // to the level in the file.
    Process p({"-c", "quiet.yaml", "-l", "not a filter"}, dir_, env(false));
    ASSERT_TRUE(p.read_until([&] { return p.out().find("Configuration loaded") != std::string::npos; },
                             std::chrono::seconds(10)))
        << p.out() << p.err();
    ASSERT_TRUE(catches_sigterm(p.pid(), std::chrono::seconds(10)));
    // SIGINT has to stop the process as cleanly as SIGTERM does in the run above.
    kill(p.pid(), SIGINT);
    EXPECT_EQ(p.wait(), 0);
    // Standard output is a pipe here: no colour even without NO_COLOR.
    EXPECT_EQ(p.out().find("\x1b["), std::string::npos);
  }
}

TEST_F(Cli, UnopenableLogFileStopsStartup) {
  // The log path needs a folder named blocker, but a regular file takes that name below, so the
  // folder can be neither made nor used.
  write("c.yaml", "logging:\n  file: blocker/x.log\n");
  write("blocker", "a file, not a directory");
  Process p({"-c", "c.yaml"}, dir_, env());
  EXPECT_EQ(p.wait(), 1);
  // Start-up ends before the first start line, so standard output stays empty.
  EXPECT_EQ(p.out(), "");
  EXPECT_NE(p.err().find("blocker"), std::string::npos) << p.err();
}

// Runs --check-config on three files and compares the whole report. Unknown keys and ignored
// values lead to status 1; carried-only settings alone leave it at 0.
TEST_F(Cli, CheckConfigListsEveryFindingAndFailsWhenAnythingWouldBeIgnored) {
  struct Case {
    const char* yaml;
    int status;
    const char* out;
  };
  const Case cases[] = {
      {"sever:\n  bind: 127.0.0.1:1\nllm:\n  top-k: 5\n  max_context: 10\ncache:\n  enabled: false\n"
       "logging:\n  level: warn\n",
       1,
       "Unknown key `sever` at line 1, column 1: not a setting; ignored with its value (did you "
       "mean `server`?)\n"
       "Unknown key `llm.max_context` at line 5, column 3: not a setting; ignored with its value (did "
       "you mean `llm.max-context`?)\n"
       "Carried-only setting `llm.top-k` at line 4, column 3: read and checked, but it changes "
       "nothing\n"
       "Carried-only setting `cache.enabled` at line 7, column 3: read and checked, but it "
       "changes nothing\n"
       "The configuration loads, but what is listed above would be ignored or fall back (2 unknown keys, "
       "0 ignored values, 2 carried-only settings).\n"},
      {"routing:\n  fast-local-intents: [SHEL]\nserver:\n  upstream-url: api.example.com/v1\n", 1,
       "Ignored value at line 2, column 24: routing.fast-local-intents: \"SHEL\" is not an intent name (did "
       "you mean SHELL?); it never matches. The intents are SHELL, SIMPLE_CODE, DEBUG, ARCHITECTURE, "
       "EXPLORATION, REVIEW, META, VISION, UNKNOWN\n"
       "Ignored value at line 4, column 3: server.upstream-url: \"api.example.com/v1\" has no scheme "
       "(http:// or https://); requests to it fail\n"
       "The configuration loads, but what is listed above would be ignored or fall back (0 unknown keys, "
       "2 ignored values, 0 carried-only settings).\n"},
      {"llm:\n  model: m\n  top-k: 5\n", 0,
       "Carried-only setting `llm.top-k` at line 3, column 3: read and checked, but it changes nothing\n"
       "The configuration loads (0 unknown keys, 0 ignored values, 1 carried-only setting).\n"},
  };
  for (const Case& c : cases) {
    write("c.yaml", c.yaml);
    Process p({"--check-config", "-c", "c.yaml"}, dir_, env());
    EXPECT_EQ(p.wait(), c.status) << c.yaml;
    // The report is the command's result and goes to standard output, even when the status is 1.
    EXPECT_EQ(p.err(), "");
    EXPECT_EQ(p.out(), std::string("Configuration file: \"c.yaml\"\n") + c.out);
  }
}

TEST_F(Cli, CheckConfigPassesTheShippedFile) {
  // The path is absolute because the process runs in the test's own folder, not in the source
  // tree.
  Process p({"--check-config", "-c", KESTRANE_SOURCE_DIR "/config/default.yaml"}, dir_, env());
  EXPECT_EQ(p.wait(), 0) << p.out() << p.err();
  // The match stops before the count of carried-only settings, so the shipped file may hold any
  // number of them.
  EXPECT_NE(p.out().find("The configuration loads (0 unknown keys, 0 ignored values"), std::string::npos) << p.out();
}

// Each failure: "Error: " with what is wrong, then one plain line of advice.
TEST_F(Cli, FailuresAreFollowedByOnePlainLineOfAdvice) {
  // A null text asks for a directory with that name in place of a file; a null advice means that a
  // pattern is matched instead of a fixed text.
  struct Case {
    const char* file;
    const char* text;
    const char* advice;
  };
  // The column shows where a failure is located. In range.yaml the value 300 starts at column 17,
  // after two spaces, twelve letters of key, a colon and a space. The threshold and bind failures
  // are located at the key instead, column 3.
  const Case cases[] = {
      {"range.yaml", "image-pipeline:\n  jpeg-quality: 300\n",
       "\"range.yaml\", line 2, column 17: image-pipeline.jpeg-quality: 300 is out of range 1..100; change "
       "that value.\n"},
      {"type.yaml", "server:\n  upstream-timeout-secs: lots\n",
       "\"type.yaml\", line 2, column 26: server.upstream-timeout-secs: expected a whole number in "
       "0..18446744073709551615, found the text \"lots\"; change that value.\n"},
      {"section.yaml", "llm: [1, 2]\n",
       "\"section.yaml\", line 1, column 6: llm: expected a mapping of settings, found a list; change that "
       "value.\n"},
      {"syntax.yaml", "server:\n  bind: [\n",
       nullptr},
      {"threshold.yaml", "routing:\n  confidence-threshold: 2\n",
       "\"threshold.yaml\", line 2, column 3: `routing.confidence-threshold` must be between 0.0 and "
       "1.0; change that value.\n"},
      {"host.yaml", "server:\n  bind: localhost:8080\n",
       "server.bind is \"localhost:8080\", which is not an IP address with a port; write one such as "
       "127.0.0.1:8080 or [::1]:8080 (\"host.yaml\", line 2, column 3).\n"},
      {"dir.yaml", nullptr,
       "Cannot read the configuration file \"dir.yaml\": Is a directory (os error 21). It must be a "
       "readable file of UTF-8 text.\n"},
  };
  for (const Case& c : cases) {
    if (c.text != nullptr) {
      write(c.file, c.text);
    } else {
      std::filesystem::create_directory(dir_ / c.file);
    }
    // Runs each file through a normal start and through --check-config; both must give the same
    // advice.
    for (bool check : {false, true}) {
      std::vector<std::string> args{"-c", c.file};
      if (check) args.push_back("--check-config");
      Process p(args, dir_, env());
      EXPECT_EQ(p.wait(), 1) << c.file;
      // Start-up writes its start lines before the server's own settings fail.
      if (check) {
        EXPECT_EQ(p.out(), "") << c.file;
      }
      // The first newline separates the "Error: " line from the advice. All that follows is
      // compared, so a second line of advice would fail.
      std::size_t first_end = p.err().find('\n');
      ASSERT_NE(first_end, std::string::npos) << c.file;
      EXPECT_EQ(p.err().rfind("Error: ", 0), 0u) << p.err();
      // Never the internal debug form of a configuration error.
      EXPECT_EQ(p.err().find("Parse("), std::string::npos) << p.err();
      // Catches the name of an integer type, such as u64, where the message should give the range
      // in words.
      EXPECT_EQ(p.err().find("expected u"), std::string::npos) << p.err();
      std::string advice = p.err().substr(first_end + 1);
      if (c.advice != nullptr) {
        EXPECT_EQ(advice, c.advice) << c.file;
      } else {
        // The parser's own words and the position are left open; the file name and the request to
        // fix it are fixed.
        EXPECT_TRUE(std::regex_match(
            advice, std::regex(R"("syntax\.yaml", line \d+, column \d+: this is not valid YAML \(.+\); fix the file there\.\n)")))
            << advice;
      }
    }
  }
}

// Holds a loopback port with a listening socket of its own, then starts the program on the same
// address.
TEST_F(Cli, BindFailureNamesTheAddressAndTheSetting) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one and the test needs no fixed
  // number.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  // Reads the chosen port back into addr, still in network byte order, hence the ntohs below.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  write("busy.yaml", "logging:\n  level: error\nserver:\n  bind: " + taken + "\n");
  Process p({"-c", "busy.yaml"}, dir_, env());
  EXPECT_EQ(p.wait(), 1);
  // Closed after the process has ended; closing earlier could free the address and let the bind
  // succeed.
  close(fd);
  // Error 98 is EADDRINUSE on Linux. The text inside Io(...) is left open, and the line break at
  // the end of the raw literal stands for the final newline.
  EXPECT_TRUE(std::regex_match(
      p.err(), std::regex("Error: Io\\(.*\\)\nCannot listen on " + taken +
                          R"(: Address already in use \(os error 98\)\. Stop the program that uses this address, or choose another one with server\.bind \("busy\.yaml", line 4, column 3\)\.
)")))
      << p.err();
}

TEST_F(Cli, StartUpNamesThePeersAndWarnsOfUnknownKeys) {
  write("typo.yaml",
        "server:\n  bind: 127.0.0.1:0\n  upstream-url: http://127.0.0.1:9/v1\nllm:\n"
        "  endpoint: http://127.0.0.1:9/v1/chat/completions\n  max_context: 4\nlogging:\n"
        "  level: info\nsever:\n  bind: 127.0.0.1:1\n");
  Process p({"-c", "typo.yaml"}, dir_, env());
  // Port 9 (discard) has no listener here: the local check warns.
  ASSERT_TRUE(p.read_until([&] { return p.out().find("Nothing answers") != std::string::npos; },
                           std::chrono::seconds(10)))
      << p.out() << p.err();
  ASSERT_TRUE(catches_sigterm(p.pid(), std::chrono::seconds(10)));
  kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  // Ends with one space and the patterns below begin with another, which gives the two spaces
  // before the level.
  const std::string line = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )";
  // The start line, the peers and both unknown keys must follow one another directly, in the order
  // of the file.
  EXPECT_TRUE(std::regex_search(
      p.out(),
      std::regex("proxy server on 127\\.0\\.0\\.1:0\n" + line +
                 R"( INFO ThreadId\(\d\d\) kestrane: Remote requests go to http://127\.0\.0\.1:9/v1; the local model is at http://127\.0\.0\.1:9/v1/chat/completions
)" + line + R"( WARN ThreadId\(\d\d\) kestrane: Unknown configuration key `llm\.max_context` at line 6 column 3: ignored \(did you mean `llm\.max-context`\?\)
)" + line + R"( WARN ThreadId\(\d\d\) kestrane: Unknown configuration key `sever` at line 9 column 1: ignored \(did you mean `server`\?\)
)")))
      << p.out();
  // Searched separately, so the place of this warning among the other lines is left open.
  EXPECT_TRUE(std::regex_search(
      p.out(), std::regex(line + R"( WARN ThreadId\(\d\d\) kestrane: Nothing answers at the local model endpoint \(.+\): llm\.endpoint is "http://127\.0\.0\.1:9/v1/chat/completions"; start the local model server there or change llm\.endpoint
)")))
      << p.out();
}

// True when a TCP connection to 127.0.0.1:port is refused.
bool connection_refused(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved at once, because close() may overwrite errno.
  const int error = errno;
  close(fd);
  // Any other failure counts as not refused, so that a different error is not taken for a closed
  // port.
  return rc != 0 && error == ECONNREFUSED;
}

// Waits (bounded) until something listens on 127.0.0.1:port: the start line
// comes before the listener is bound.
bool listening(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // The probe makes a real connection when it succeeds; connection_refused() closes it before
    // returning.
    if (!connection_refused(port)) return true;
    usleep(10'000);
  }
  return false;
}

// A stop signal drains the server: a stream in flight, over HTTP/1.1 or
// HTTP/2, ends cleanly after it, while new connections are refused; the
// process then exits 0.
TEST_F(Cli, StopSignalLetsStreamsInFlightFinishAndRefusesNewConnections) {
  using kestrane::testing::FakeChunk;
  using kestrane::testing::FakeReply;
  std::vector<FakeChunk> chunks;
  // Sends w0 to w5. The delays add up to 5 times 250 ms plus 100 ms, so about 1350 ms separate the
  // first chunk from the end, enough to send the signal in between.
  for (int i = 0; i < 6; ++i) {
    chunks.push_back({"data: {\"choices\":[{\"delta\":{\"content\":\"w" + std::to_string(i) + "\"}}]}\n\n",
                      std::chrono::milliseconds(i == 0 ? 0 : 250)});
  }
  chunks.push_back({"data: [DONE]\n\n", std::chrono::milliseconds(100)});
  // The handler refers to chunks, which is declared earlier and so outlives the server.
  kestrane::testing::FakeHttpServer upstream([&](const kestrane::testing::RecordedRequest&) {
    return FakeReply::stream(chunks);
  });
  upstream.start();
  const std::string body =
      R"({"model":"gpt-remote","stream":true,"messages":[{"role":"user","content":"hi"}]})";

  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    // A concrete port is needed here: with port 0 the start line shows 0, and the client would not
    // know where to connect.
    const std::uint16_t port = kestrane::testing::unused_port();
    // The grace of 20 s is far longer than the rest of the stream, so the stop must not cut it.
    write("drain.yaml", "server:\n  bind: 127.0.0.1:" + std::to_string(port) + "\n  upstream-url: " +
                            upstream.url("/v1") + "\n  shutdown-grace-secs: 20\nlogging:\n  level: info\n");
    Process p({"-c", "drain.yaml"}, dir_, env());
    ASSERT_TRUE(p.read_until([&] { return p.out().find("proxy server on") != std::string::npos; },
                             std::chrono::seconds(10)))
        << p.out() << p.err();
    ASSERT_TRUE(catches_sigterm(p.pid(), std::chrono::seconds(10)));
    // The handler and the listener are awaited separately: one is needed for the signal, the other
    // for the client.
    ASSERT_TRUE(listening(port, std::chrono::seconds(10)));

    std::unique_ptr<kestrane::testing::RawConnection> h1;
    std::unique_ptr<kestrane::testing::RawH2Client> h2c;
    std::int32_t id = 0;
    // One view of the reply for both protocols, so the checks below need no branches. It reads id
    // at the time of the call, after request() has set it.
    auto received = [&]() -> std::string { return h2 ? h2c->data(id) : h1->received(); };
    if (h2) {
      h2c = std::make_unique<kestrane::testing::RawH2Client>(port);
      id = h2c->request("POST", "/v1/chat/completions", body,
                        {{"content-type", "application/json"}, {"x-kestrane-bypass", "true"}});
      // The signal must meet a stream in flight, so the first chunk has to reach the client
      // beforehand.
      ASSERT_TRUE(h2c->run_until([&] { return received().find("w0") != std::string::npos; },
                                 std::chrono::seconds(10)));
    } else {
      h1 = std::make_unique<kestrane::testing::RawConnection>(port);
      ASSERT_TRUE(h1->send_all("POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                               "content-type: application/json\r\nx-kestrane-bypass: true\r\n"
                               "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
      ASSERT_TRUE(h1->read_until([](const std::string& r) { return r.find("w0") != std::string::npos; },
                                 std::chrono::seconds(10)));
    }
    // The stream has begun and has more than a second to go.
    ASSERT_EQ(received().find("[DONE]"), std::string::npos);
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    // This line shows that the signal has been handled; the refusal of new connections is tested
    // after it, not in a race with it.
    ASSERT_TRUE(p.read_until([&] { return p.out().find("Stopping:") != std::string::npos; },
                             std::chrono::seconds(5)))
        << p.out();
    EXPECT_TRUE(connection_refused(port));

    if (h2) {
      // For HTTP/2 the end of the stream is awaited, not that of the connection.
      EXPECT_TRUE(h2c->run_until([&] { return h2c->closed(id); }, std::chrono::seconds(10)));
      EXPECT_EQ(h2c->status(id), 200);
    } else {
      // A chunked body ends with a chunk of size 0. Seeing it at the very end shows that the reply
      // was completed and not cut off.
      EXPECT_TRUE(h1->read_until([](const std::string& r) { return r.ends_with("\r\n0\r\n\r\n"); },
                                 std::chrono::seconds(10)))
          << h1->received();
      // The connection ends after its reply.
      h1->read_until([](const std::string&) { return false; }, std::chrono::seconds(5));
      EXPECT_TRUE(h1->peer_closed());
    }
    // w5 is the last content chunk and was still to come when the signal was sent, so its arrival
    // shows that relaying went on during the stop.
    EXPECT_NE(received().find("w5"), std::string::npos) << received();
    EXPECT_NE(received().find("data: [DONE]"), std::string::npos) << received();
    EXPECT_EQ(p.wait(), 0);
    // The client's connection is the one counted; the probes of listening() were closed long
    // before. The 20 s are the configured grace.
    EXPECT_NE(p.out().find("1 open connections with 1 requests in flight get up to 20 s"), std::string::npos)
        << p.out();
    EXPECT_NE(p.out().find("Stopped: every request in flight finished"), std::string::npos) << p.out();
  }
}

// What is left when the grace runs out or a second signal comes is cut: the
// stream ends without its last chunk, the log says so, and the process exits 0.
TEST_F(Cli, GraceOrSecondSignalCutsWhatIsLeft) {
  using kestrane::testing::FakeReply;
  // The second chunk is held back for 30 s, longer than either grace below, so the stream cannot
  // finish by itself.
  kestrane::testing::FakeHttpServer upstream([](const kestrane::testing::RecordedRequest&) {
    return FakeReply::stream({{"data: {\"choices\":[]}\n\n", std::chrono::milliseconds(0)},
                              {"data: [DONE]\n\n", std::chrono::milliseconds(30'000)}});
  });
  upstream.start();
  const std::string body =
      R"({"model":"gpt-remote","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  struct Case {
    int grace_secs;
    bool second_signal;
    const char* reason;
  };
  // The first case lets a grace of 1 s run out. The second has 20 s, so a quick exit there must
  // come from the second signal.
  for (const Case& c : {Case{1, false, "the grace time ran out"}, Case{20, true, "a second stop signal"}}) {
    SCOPED_TRACE(c.reason);
    const std::uint16_t port = kestrane::testing::unused_port();
    write("cut.yaml", "server:\n  bind: 127.0.0.1:" + std::to_string(port) + "\n  upstream-url: " +
                          upstream.url("/v1") + "\n  shutdown-grace-secs: " + std::to_string(c.grace_secs) +
                          "\nlogging:\n  level: info\n");
    Process p({"-c", "cut.yaml"}, dir_, env());
    ASSERT_TRUE(p.read_until([&] { return p.out().find("proxy server on") != std::string::npos; },
                             std::chrono::seconds(10)))
        << p.out() << p.err();
    ASSERT_TRUE(catches_sigterm(p.pid(), std::chrono::seconds(10)));
    ASSERT_TRUE(listening(port, std::chrono::seconds(10)));
    kestrane::testing::RawConnection client(port);
    ASSERT_TRUE(client.send_all("POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\n"
                                "content-type: application/json\r\nx-kestrane-bypass: true\r\n"
                                "content-length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body));
    // Waits for the first event, so that a reply is under way when the signal arrives.
    ASSERT_TRUE(client.read_until([](const std::string& r) { return r.find("choices") != std::string::npos; },
                                  std::chrono::seconds(10)));
    const auto signalled = Clock::now();
    // The first signal is SIGINT and the second SIGTERM, so two different signals must count
    // together as a second request to stop.
    ASSERT_EQ(kill(p.pid(), SIGINT), 0);
    if (c.second_signal) {
      // Waits until the first signal has been handled, so that the second one arrives during the
      // drain.
      ASSERT_TRUE(p.read_until([&] { return p.out().find("Stopping:") != std::string::npos; },
                               std::chrono::seconds(5)));
      ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    }
    EXPECT_EQ(p.wait(), 0);
    // The bound of 8 s lies between the two grace times: ample for the 1 s case, and out of reach
    // for the other if it waited for its 20 s.
    EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(8));
    // Collects everything up to the close, so the checks below see the complete reply.
    client.read_until([](const std::string&) { return false; }, std::chrono::seconds(5));
    EXPECT_TRUE(client.peer_closed());
    EXPECT_EQ(client.received().find("[DONE]"), std::string::npos);
    // Without the final zero-size chunk the client can tell that the reply was cut; a proper
    // ending here would pass it off as complete.
    EXPECT_FALSE(client.received().ends_with("0\r\n\r\n")) << client.received();
    // The reason in the log must match the case, which tells an expired grace from a second
    // signal.
    EXPECT_NE(p.out().find(std::string("Stopping now (") + c.reason +
                           "): cutting 1 open connections with 1 requests in flight"),
              std::string::npos)
        << p.out();
  }
}

}  // namespace

