// The real proxy between a client (HTTP/1.1 and HTTP/2) and fault-injecting
// upstreams: a few hundred mixed requests (routed plain, streamed, bypass,
// local model plain and streamed) each meeting a fault or none, some streams
// left by their client while the upstream is silent; then every reply checked
// against what its fault allows, no request delivered twice, every upstream
// let go within 250 ms of its client leaving, and every /stats counter checked
// against what the fakes served.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "config/config.hpp"
#include "integration/server/curl_client.hpp"
#include "json/codec.hpp"
#include "log/log.hpp"
#include "support/fault_upstream.hpp"
#include "support/raw_client.hpp"
#include "support/server_runner.hpp"

namespace kestrane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kRequests = 320;
constexpr int kClients = 8;  // concurrent client threads
// The upstream's silence before the usage when a client leaves: long enough to
// be sure the client left first, short enough that an upstream not let go
// sends its usage before the counters are read.
constexpr auto kLeftPause = 1000ms;

enum class Path { Routed, Stream, Bypass, Local, LocalStream };

const char* path_name(Path p) {
  switch (p) {
    case Path::Routed: return "routed";
    case Path::Stream: return "stream";
    case Path::Bypass: return "bypass";
    case Path::Local: return "local";
    case Path::LocalStream: return "local-stream";
  }
  return "?";
}

struct Planned {
  std::size_t index = 0;
  Path path = Path::Routed;
  bool http2 = false;
  Fault fault;
  // Streams only: the client leaves once the first content arrived, while the
  // upstream is silent before the usage; the upstream must be let go at once.
  bool leaves = false;
};

// Request i goes over path i % 5 and HTTP/2 when (i / 5) % 2 is 1; its kind
// of fault runs through all 16 kinds for each path and protocol.
std::size_t kind_of(std::size_t i) { return (i / 10 + 3 * (i % 10)) % 16; }
// The second of the two requests of each path, protocol and kind.
bool second_of_kind(std::size_t i) { return i / 160 % 2 == 1; }

// The fault of request i: most succeed; the others meet every kind of fault.
Fault fault_for(std::size_t i) {
  Fault f;
  f.prompt_tokens = 5 + i % 7;
  f.completion_tokens = 1 + i % 5;
  switch (kind_of(i)) {
    case 0: f.cut = Fault::Cut::FinBeforeUsage; break;
    case 1: f.cut = Fault::Cut::FinAfterUsage; break;
    case 2: f.cut = Fault::Cut::RstBeforeUsage; break;
    case 3: f.cut = Fault::Cut::RstAfterUsage; break;
    case 4: f.status = 500; break;
    case 5: f.status = 429; break;
    case 6:  // fails only when the connection is a pooled one
      f.drop_if_reused = true;
      f.drop_with_reset = second_of_kind(i);
      break;
    case 7:
      f.drop = true;
      f.drop_with_reset = second_of_kind(i);
      break;
    case 8: f.stall = 30ms; break;
    case 9: f.pause = 20ms; break;
    case 10:
    case 11: f.pause = kLeftPause; break;  // streams: their client leaves during this silence
    default: break;
  }
  return f;
}

bool is_stream(Path p) { return p == Path::Stream || p == Path::LocalStream; }

bool is_classification(const RecordedRequest& r) { return r.body.find("\"stream\":false") != std::string::npos; }

class FaultSuite : public ::testing::Test {
 protected:
  FaultSuite() : work_(boost::asio::make_work_guard(ioc_)) {}
  ~FaultSuite() override {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  void start_proxy() {
    config_.server.bind = "127.0.0.1:0";
    config_.server.upstream_url = upstream_.url("/v1");
    config_.server.upstream_timeout_secs = 10;
    config_.llm.endpoint = local_.url("/v1/chat/completions");
    config_.llm.timeout_secs = 5;
    // Every request that reaches the fake local model is one of the suite's.
    config_.llm.context_from_server = false;
    auto bound = spawn_server(ioc_, config_);
    ASSERT_TRUE(bound.has_value());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    ASSERT_EQ(bound->wait_for(10s), std::future_status::ready);
    port_ = bound->get();
  }

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  std::map<std::string, Planned> plan_;  // by key, filled before the proxy starts
  FaultUpstream::Script script() {
    return [this](const FaultContext& c) {
      if (is_classification(c.request)) {
        Fault f;
        f.raw = FakeReply::json(500, R"({"error":"no classification"})");
        return f;
      }
      auto it = plan_.find(c.key);
      return it == plan_.end() ? Fault{} : it->second.fault;
    };
  }

  log::Capture capture_;
  FaultUpstream upstream_{[this](const FaultContext& c) { return script()(c); }};
  FaultUpstream local_{[this](const FaultContext& c) { return script()(c); }};
  Config config_;
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

std::string request_body(const Planned& p, const std::string& local_model) {
  const bool local = p.path == Path::Local || p.path == Path::LocalStream;
  const bool stream = p.path == Path::Stream || p.path == Path::LocalStream;
  std::string body = R"({"model":")" + (local ? local_model : std::string("gpt-fault")) +
                     R"(","messages":[{"role":"user","content":"req-)" + std::to_string(p.index) +
                     R"( why is the architecture layered this way"}])";
  if (stream) body += R"(,"stream":true)";
  body += "}";
  return body;
}

// The client of a stream that leaves once the first content arrived: over
// HTTP/1.1 by closing its connection (the second of each kind with a reset),
// over HTTP/2 by resetting the stream (the second by closing the connection).
// Returns when it left, or nothing when no content arrived first.
std::optional<std::chrono::steady_clock::time_point> leave_mid_stream(std::uint16_t port, const Planned& p,
                                                                      const std::string& body,
                                                                      const FaultUpstream& upstream) {
  const auto has_content = [](const std::string& in) { return in.find(R"("content":"ok")") != std::string::npos; };
  const bool second = second_of_kind(p.index);
  if (!p.http2) {
    RawConnection client(port);
    if (!client.send_all("POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                         "content-type: application/json\r\ncontent-length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body) ||
        !client.read_until(has_content, 5000ms))
      return std::nullopt;
    const auto left = std::chrono::steady_clock::now();
    client.close(second);
    return left;
  }
  RawH2Client client(port);
  const auto id = client.request("POST", "/v1/chat/completions", body, {{"content-type", "application/json"}});
  if (!client.run_until([&] { return has_content(client.data(id)); }, 5000ms)) return std::nullopt;
  const auto left = std::chrono::steady_clock::now();
  if (second) {
    client.close();
  } else {
    // The connection stays open while the upstream is let go.
    client.reset(id);
    const std::string key = "req-" + std::to_string(p.index);
    client.run_until([&] { return upstream.let_go_at(key).has_value(); }, 2000ms);
  }
  return left;
}

TEST_F(FaultSuite, MixedTrafficAgainstFaultsIsCountedOnceAndEndsVisibly) {
  for (std::size_t i = 0; i < kRequests; ++i) {
    Planned p;
    p.index = i;
    p.path = static_cast<Path>(i % 5);
    p.http2 = (i / 5) % 2 == 1;
    p.fault = fault_for(i);
    p.leaves = is_stream(p.path) && (kind_of(i) == 10 || kind_of(i) == 11);
    plan_.emplace("req-" + std::to_string(i), p);
  }
  local_.set_uncounted(is_classification);
  upstream_.start();
  local_.start();
  start_proxy();
  if (HasFatalFailure()) return;

  std::vector<CurlReply> replies(kRequests);
  std::vector<std::optional<std::chrono::steady_clock::time_point>> left(kRequests);
  std::atomic<std::size_t> next{0};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (std::size_t i; (i = next++) < kRequests;) {
        const Planned& p = plan_.at("req-" + std::to_string(i));
        if (p.leaves) {
          left[i] = leave_mid_stream(port_, p, request_body(p, config_.llm.model),
                                     p.path == Path::LocalStream ? local_ : upstream_);
          continue;
        }
        std::vector<std::string> headers;
        if (p.path == Path::Bypass) headers.push_back("x-kestrane-bypass: true");
        CurlCall call = json_post(url("/v1/chat/completions"), request_body(p, config_.llm.model), headers);
        call.version = p.http2 ? CurlCall::Version::Http2PriorKnowledge : CurlCall::Version::Http1;
        call.timeout_ms = 10000;
        replies[i] = perform(call);
      }
    });
  }
  for (auto& t : clients) t.join();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 40s);

  // Every request reached its upstream exactly once.
  EXPECT_EQ(upstream_.max_deliveries(), 1u);
  EXPECT_EQ(local_.max_deliveries(), 1u);

  // Every upstream whose client left was let go within 250 ms, over both
  // protocols. Waiting here is bounded by the upstream's silence: an upstream
  // not let go by then sends its usage, which must not be counted either.
  std::map<bool, long> slowest_let_go;  // by HTTP/2, in ms
  std::size_t leaving = 0;
  for (std::size_t i = 0; i < kRequests; ++i) {
    const Planned& p = plan_.at("req-" + std::to_string(i));
    if (!p.leaves) continue;
    ++leaving;
    SCOPED_TRACE(std::string(path_name(p.path)) + (p.http2 ? " h2 " : " h1 ") + "req-" + std::to_string(i));
    ASSERT_TRUE(left[i].has_value()) << "no content arrived before leaving";
    const FaultUpstream& fake = p.path == Path::LocalStream ? local_ : upstream_;
    const std::string key = "req-" + std::to_string(i);
    const auto deadline = std::chrono::steady_clock::now() + kLeftPause + 500ms;
    while (!fake.let_go_at(key) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    const auto let_go = fake.let_go_at(key);
    ASSERT_TRUE(let_go.has_value()) << "the upstream was never let go";
    const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(*let_go - *left[i]).count();
    EXPECT_LT(ms, 250) << "the upstream was let go " << ms << " ms after its client left";
    slowest_let_go[p.http2] = std::max(slowest_let_go[p.http2], ms);
  }
  std::printf("fault suite: %zu requests, most deliveries of one request %zu (remote) %zu (local); "
              "%zu clients left mid-stream, slowest let-go %ld ms (HTTP/1.1) %ld ms (HTTP/2)\n",
              kRequests, upstream_.max_deliveries(), local_.max_deliveries(), leaving, slowest_let_go[false],
              slowest_let_go[true]);
  // A relay wrongly kept open would have received the usage by now; give it
  // time to be counted.
  std::this_thread::sleep_for(300ms);

  struct Expected {
    std::uint64_t remote_requests = 0, remote_in = 0, remote_out = 0, bypass = 0;
    std::uint64_t stream_requests = 0, stream_in = 0, stream_out = 0, mid_errors = 0;
    std::uint64_t llm_requests = 0, llm_in = 0, llm_out = 0;
    std::uint64_t llm_stream_requests = 0, llm_stream_in = 0, llm_stream_out = 0;
  } want;

  std::map<std::string, Served> served;
  for (const auto& s : upstream_.served()) served.emplace(s.key, s);
  for (const auto& s : local_.served()) served.emplace(s.key, s);

  std::size_t broken = 0, failed = 0;
  for (std::size_t i = 0; i < kRequests; ++i) {
    const Planned& p = plan_.at("req-" + std::to_string(i));
    const CurlReply& r = replies[i];
    SCOPED_TRACE(std::string(path_name(p.path)) + (p.http2 ? " h2 " : " h1 ") + "req-" + std::to_string(i));
    auto it = served.find("req-" + std::to_string(i));
    ASSERT_NE(it, served.end()) << "never reached its upstream";
    const Served& s = it->second;
    const bool stream = is_stream(p.path);
    if (p.leaves) {
      // Counted as a stream, with no tokens and no mid-stream error.
      (p.path == Path::LocalStream ? want.llm_stream_requests : want.stream_requests)++;
      continue;
    }
    const bool cut = !s.dropped && s.fault.status == 200 && s.fault.cut != Fault::Cut::None;
    const bool clean = !s.dropped && !cut;
    const bool ok_usage = clean && s.fault.status == 200;

    if (s.dropped || (cut && !stream)) {
      // No usable answer: the client gets a 502.
      EXPECT_EQ(r.curl_code, 0) << r.curl_error;
      EXPECT_EQ(r.status, 502);
      ++failed;
    } else if (cut) {
      // Headers went out: the stream must end visibly broken, never as if complete.
      EXPECT_NE(r.curl_code, 0);
      EXPECT_EQ(r.body.find("[DONE]"), std::string::npos);
      ++broken;
    } else {
      EXPECT_EQ(r.curl_code, 0) << r.curl_error;
      EXPECT_EQ(r.status, s.fault.status);  // a streamed failure is relayed with its status
      if (stream && s.fault.status == 200) {
        EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n")) << r.body;
      }
      if (!stream && s.fault.status == 200) {
        EXPECT_NE(r.body.find("\"usage\""), std::string::npos);
      }
    }

    const std::uint64_t in = s.fault.prompt_tokens, out = s.fault.completion_tokens;
    switch (p.path) {
      case Path::Routed:
        if (clean) want.remote_requests++;  // an error body counts, with no tokens
        if (ok_usage) {
          want.remote_in += in;
          want.remote_out += out;
        }
        break;
      case Path::Bypass:
        if (clean) want.bypass++;
        if (ok_usage) {
          want.remote_in += in;
          want.remote_out += out;
        }
        break;
      case Path::Local:
        if (clean) want.llm_requests++;
        if (ok_usage) {
          want.llm_in += in;
          want.llm_out += out;
        }
        break;
      case Path::Stream:
      case Path::LocalStream: {
        const bool local = p.path == Path::LocalStream;
        (local ? want.llm_stream_requests : want.stream_requests)++;
        if (s.usage_sent) {
          (local ? want.llm_stream_in : want.stream_in) += in;
          (local ? want.llm_stream_out : want.stream_out) += out;
        }
        if (cut) want.mid_errors++;
        break;
      }
    }
  }
  EXPECT_GT(broken, 20u);
  EXPECT_GT(failed, 20u);

  auto doc = read_json_value(perform([&] {
                               CurlCall call;
                               call.method = "GET";
                               call.url = url("/stats");
                               return call;
                             }()).body);
  ASSERT_TRUE(doc.ok());
  auto number = [&](std::string_view section, std::string_view member) -> std::uint64_t {
    const JsonValue* s = doc->find(section);
    const JsonValue* v = s ? s->find(member) : nullptr;
    if (!v) return UINT64_MAX;
    auto* u = std::get_if<std::uint64_t>(&v->variant());
    return u ? *u : UINT64_MAX;
  };
  EXPECT_EQ(number("remote", "requests"), want.remote_requests);
  EXPECT_EQ(number("remote", "bypass_requests"), want.bypass);
  EXPECT_EQ(number("remote", "input_tokens"), want.remote_in);
  EXPECT_EQ(number("remote", "output_tokens"), want.remote_out);
  EXPECT_EQ(number("remote", "stream_requests"), want.stream_requests);
  EXPECT_EQ(number("remote", "stream_input_tokens"), want.stream_in);
  EXPECT_EQ(number("remote", "stream_output_tokens"), want.stream_out);
  EXPECT_EQ(number("remote", "stream_mid_errors"), want.mid_errors);
  EXPECT_EQ(number("llm", "requests"), want.llm_requests);
  EXPECT_EQ(number("llm", "input_tokens"), want.llm_in);
  EXPECT_EQ(number("llm", "output_tokens"), want.llm_out);
  EXPECT_EQ(number("llm", "stream_requests"), want.llm_stream_requests);
  EXPECT_EQ(number("llm", "stream_input_tokens"), want.llm_stream_in);
  EXPECT_EQ(number("llm", "stream_output_tokens"), want.llm_stream_out);
}

}  // namespace
}  // namespace kestrane::testing
