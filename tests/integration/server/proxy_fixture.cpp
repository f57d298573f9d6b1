// The real Server on 127.0.0.1 port 0 between a fake upstream and a fake local model.
#include "integration/server/proxy_fixture.hpp"


#include <future>

#include "json/codec.hpp"
#include "support/server_runner.hpp"

namespace kestrane::testing {

// The fakes start here because start_proxy needs their URLs. The work guard keeps ioc_.run() from
// returning while the server has nothing to do; it is built from ioc_, so ioc_ must stay declared
// before it.
ProxyTest::ProxyTest()
    : upstream_([](const RecordedRequest&) { return FakeReply::json(200, "{}"); }),
      local_(&ProxyTest::local_default),
      work_(boost::asio::make_work_guard(ioc_)) {
  upstream_.start();
  local_.start();
}

// The order matters: the proxy's threads are stopped and joined before the fakes go away and
// before the members they use are destroyed. Destroying a thread that was not joined would end the
// process. If start_proxy was never called, there are none to join.
ProxyTest::~ProxyTest() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) t.join();
  upstream_.stop();
  local_.stop();
}

// Goes by the body's text alone. A test request that itself sent "stream":false would be taken for
// a classification call, so the tests leave that member out.
bool is_classification_call(const RecordedRequest& r) {
  return r.body.find("\"stream\":false") != std::string::npos;
}

FakeReply ProxyTest::local_default(const RecordedRequest& r) {
  if (is_classification_call(r)) return FakeReply::json(500, R"({"error":"no classification"})");
  return FakeReply::json(
      200, R"({"id":"l1","object":"chat.completion","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})");
}

void ProxyTest::start_proxy(const std::function<void(Config&)>& tweak) {
  config_.server.bind = "127.0.0.1:0";
  config_.server.upstream_url = upstream_.url("/v1");
  config_.server.upstream_timeout_secs = 10;
  config_.llm.endpoint = local_.url("/v1/chat/completions");
  config_.llm.timeout_secs = 5;
  // The fake local model counts every request; only tests of the lookup want it.
  config_.llm.context_from_server = false;
  if (tweak) tweak(config_);

  auto bound = spawn_server(ioc_, config_);
  ASSERT_TRUE(bound.has_value());
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  ASSERT_EQ(bound->wait_for(std::chrono::seconds(10)), std::future_status::ready);
  port_ = bound->get();
}

std::string ProxyTest::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

CurlReply ProxyTest::post_chat(std::string body, std::vector<std::string> extra_headers) {
  return perform(json_post(url("/v1/chat/completions"), std::move(body), std::move(extra_headers)));
}

CurlReply ProxyTest::get(std::string_view path) {
  CurlCall call;
  call.method = "GET";
  call.url = url(path);
  return perform(call);
}

std::string ProxyTest::stats() {
  CurlReply r = get("/stats");
  EXPECT_EQ(r.status, 200);
  return r.body;
}

namespace {
// UINT64_MAX stands for a missing member or one that is not an unsigned integer. That way a test
// expecting 0 fails when the member is absent.
std::uint64_t number_at(const JsonValue* v) {
  if (v == nullptr) return UINT64_MAX;
  if (auto* u = std::get_if<std::uint64_t>(&v->variant())) return *u;
  return UINT64_MAX;
}
}  // namespace

// Fetches /stats anew on each call, so successive checks see current values. An empty section
// looks the member up at the top level.
std::uint64_t ProxyTest::stat(std::string_view section, std::string_view member) {
  auto doc = read_json_value(stats());
  if (!doc.ok()) return UINT64_MAX;
  if (section.empty()) return number_at(doc->find(member));
  const JsonValue* s = doc->find(section);
  return s == nullptr ? UINT64_MAX : number_at(s->find(member));
}

std::uint64_t ProxyTest::model_stat(std::string_view model, std::string_view member) {
  auto doc = read_json_value(stats());
  if (!doc.ok()) return UINT64_MAX;
  const JsonValue* per = doc->find("per_model");
  const JsonValue* m = per == nullptr ? nullptr : per->find(model);
  return m == nullptr ? UINT64_MAX : number_at(m->find(member));
}

// Polls every 10 ms, because a server thread may log after the client has its reply. Matching by
// prefix leaves out varying parts such as elapsed times.
bool ProxyTest::wait_for_line(log::Level level, std::string_view prefix,
                              std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& m : lines(level)) {
      if (m.rfind(prefix, 0) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void ProxyTest::expect_secret_never_logged() const {
  // The token without its scheme word, so a line that logs the bare token is caught too. It must
  // stay the same as the end of kSecret.
  const std::string secret_token = "sk-test-SECRET-4711";
  for (const auto& r : capture_.records()) {
    EXPECT_EQ(r.message.find(secret_token), std::string::npos) << r.target << ": " << r.message;
  }
}

// The usage event is cut in the middle of the word "usage" and ends in CRLF while the others end
// in LF, so a reader has to join pieces and accept both line endings. The two content events spell
// "Hel" + "lo".
std::vector<FakeChunk> sse_chunks(std::uint64_t prompt, std::uint64_t completion) {
  return {
      {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n", std::chrono::milliseconds(0)},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\ndata: {\"choices\":[],\"usa",
       std::chrono::milliseconds(5)},
      {"ge\":{\"prompt_tokens\":" + std::to_string(prompt) +
           ",\"completion_tokens\":" + std::to_string(completion) + "}}\r\n\r\n",
       std::chrono::milliseconds(5)},
      {"data: [DONE]\n\n", std::chrono::milliseconds(0)},
  };
}

}  // namespace kestrane::testing
