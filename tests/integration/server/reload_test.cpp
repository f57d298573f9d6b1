// The built executable reloading its configuration on SIGHUP: a valid change
// serves the requests that start afterwards, a stream in flight finishes with
// the settings it started with, an invalid file is refused with its position
// and the running configuration stays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "integration/server/curl_client.hpp"
#include "integration/server/proxy_fixture.hpp"
#include "support/fake_http_server.hpp"

namespace kestrane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// The proxy as a child process whose standard output and error go to one file.
class Proxy {
 public:
  Proxy(const std::filesystem::path& dir, const std::filesystem::path& config) : log_(dir / "out.log") {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(KESTRANE_BINARY, KESTRANE_BINARY, "-c", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Proxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int number) const { ::kill(pid_, number); }
  std::string output() const { return read_file(log_); }
  // Waits (bounded) until the output holds `text` `count` times.
  bool wait_for(const std::string& text, std::size_t count = 1, milliseconds limit = milliseconds(10000)) const {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const std::string out = output();
      std::size_t n = 0;
      for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
      if (n >= count) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }
  // SIGTERM, then the exit status (bounded wait).
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return -2;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

std::string config_text(std::uint16_t port, const std::string& upstream, const std::string& local,
                        const std::string& level = "info") {
  return "server:\n  bind: 127.0.0.1:" + std::to_string(port) + "\n  upstream-url: " + upstream +
         "\nllm:\n  endpoint: " + local + "\nrouting:\n  fast-local-intents: []\nlogging:\n  level: " + level +
         "\n";
}

constexpr const char* kStream =
    R"({"model":"gpt-test","stream":true,"messages":[{"role":"user","content":"Explain this design"}]})";
constexpr const char* kPlain =
    R"({"model":"gpt-test","messages":[{"role":"user","content":"Explain this design"}]})";

TEST(ReloadTest, SighupAppliesAValidFileRefusesAnInvalidOneAndLeavesStreamsInFlight) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kestrane-reload-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path config = dir / "kestrane.yaml";

  // The first upstream holds its stream open across the reload.
  FakeHttpServer first([](const RecordedRequest&) {
    std::vector<FakeChunk> chunks = sse_chunks(3, 4);
    chunks[1].delay = milliseconds(3000);
    return FakeReply::stream(std::move(chunks));
  });
  FakeHttpServer second([](const RecordedRequest&) { return FakeReply::json(200, R"({"from":"second"})"); });
  FakeHttpServer local([](const RecordedRequest&) { return FakeReply::json(500, "{}"); });
  first.start();
  second.start();
  local.start();

  const std::uint16_t port = unused_port();
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  write_file(config, config_text(port, first.url("/v1"), local.url("/v1/chat/completions")));
  Proxy proxy(dir, config);
  ASSERT_TRUE(proxy.wait_for("Starting KESTRANE proxy server on")) << proxy.output();
  bool up = false;
  for (int i = 0; i < 250 && !up; ++i) {
    CurlCall health;
    health.method = "GET";
    health.url = base + "/health";
    health.timeout_ms = 1000;
    up = perform(health).status == 200;
    if (!up) std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(up) << proxy.output();

  CurlReply streamed;
  std::thread stream([&] { streamed = perform(json_post(base + "/v1/chat/completions", kStream)); });
  ASSERT_TRUE(first.wait_for_requests(1));

  // A valid change: another upstream, the log level, another bind address (kept until a restart).
  const std::uint16_t other_port = unused_port();
  std::string changed = config_text(other_port, second.url("/v1"), local.url("/v1/chat/completions"), "debug");
  write_file(config, changed);
  proxy.signal(SIGHUP);
  ASSERT_TRUE(proxy.wait_for("Configuration reloaded")) << proxy.output();
  EXPECT_NE(proxy.output().find("server.bind changed from 127.0.0.1:" + std::to_string(port) + " to 127.0.0.1:" +
                                std::to_string(other_port) + ": not applied until a restart"),
            std::string::npos)
      << proxy.output();

  CurlReply plain = perform(json_post(base + "/v1/chat/completions", kPlain, {"x-kestrane-bypass: true"}));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, R"({"from":"second"})");
  EXPECT_EQ(first.request_count(), 1u);
  // The stream was still open when the new settings took over.
  EXPECT_EQ(first.replies_completed(), 0u);
  // A routed request now logs its routing decision at the new level.
  EXPECT_EQ(proxy.output().find(" DEBUG "), std::string::npos) << proxy.output();
  plain = perform(json_post(base + "/v1/chat/completions", kPlain));
  EXPECT_EQ(plain.body, R"({"from":"second"})");
  EXPECT_TRUE(proxy.wait_for("kestrane::intent: Routing: ")) << proxy.output();
  EXPECT_NE(proxy.output().find(" DEBUG "), std::string::npos) << proxy.output();

  stream.join();
  EXPECT_EQ(streamed.status, 200);
  EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos) << streamed.body;
  EXPECT_NE(streamed.body.find("\"content\":\"lo\""), std::string::npos) << streamed.body;

  // An invalid file: refused with its position; the running configuration stays.
  write_file(config, "server:\n  upstream-url: " + first.url("/v1") + "\n  upstream-timeout-secs: lots\n");
  proxy.signal(SIGHUP);
  ASSERT_TRUE(proxy.wait_for("Configuration not reloaded")) << proxy.output();
  const std::string out = proxy.output();
  const std::string refusal = out.substr(out.find("Configuration not reloaded"));
  EXPECT_NE(refusal.find("line 3, column 26"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("server.upstream-timeout-secs"), std::string::npos) << refusal;
  plain = perform(json_post(base + "/v1/chat/completions", kPlain, {"x-kestrane-bypass: true"}));
  EXPECT_EQ(plain.body, R"({"from":"second"})");
  EXPECT_EQ(first.request_count(), 1u);

  EXPECT_EQ(proxy.stop(), 0) << proxy.output();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrane::testing
