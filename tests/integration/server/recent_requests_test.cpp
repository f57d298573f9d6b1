// /requests after real traffic: every record agrees with /stats, never holds a
// text or a credential, and every log line of a request carries its id, also
// while many requests interleave.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "integration/server/proxy_fixture.hpp"
#include "json/codec.hpp"

namespace kestrane::testing {
namespace {

constexpr std::string_view kPlanted = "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";
constexpr std::string_view kMessageText = "Explain the design of the payment service";

std::string chat(std::string_view model, std::string_view text, bool stream = false) {
  std::string body = R"({"model":)";
  append_json_string(body, model);
  body += R"(,"messages":[{"role":"user","content":)";
  append_json_string(body, text);
  body += "}]";
  if (stream) body += R"(,"stream":true)";
  return body + "}";
}

const JsonValue& member(const JsonValue& v, std::string_view name) {
  static const JsonValue null;
  const JsonValue* m = v.find(name);
  return m == nullptr ? null : *m;
}
std::uint64_t number(const JsonValue& v, std::string_view name) {
  const auto* n = std::get_if<std::uint64_t>(&member(v, name).variant());
  return n == nullptr ? UINT64_MAX : *n;
}
std::string text(const JsonValue& v, std::string_view name) {
  const auto* s = std::get_if<std::string>(&member(v, name).variant());
  return s == nullptr ? std::string() : *s;
}
bool flag(const JsonValue& v, std::string_view name) {
  const auto* b = std::get_if<bool>(&member(v, name).variant());
  return b != nullptr && *b;
}

class RecentRequestsTest : public ProxyTest {
 protected:
  // The records once `count` are kept (streams are recorded when they end).
  JsonArray records(std::size_t count) {
    JsonArray out;
    for (int i = 0; i < 400; ++i) {
      CurlReply r = get("/requests");
      EXPECT_EQ(r.status, 200);
      last_body_ = r.body;
      auto doc = read_json_value(r.body);
      if (!doc.ok()) break;
      const auto* list = std::get_if<JsonArray>(&member(*doc, "requests").variant());
      if (list != nullptr) out = *list;
      if (out.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  std::string last_body_;
};

TEST_F(RecentRequestsTest, RecordsAgreeWithStatsAfterMixedTraffic) {
  upstream_.set_handler([](const RecordedRequest& r) {
    if (r.body.find(R"("stream":true)") != std::string::npos) return FakeReply::stream(sse_chunks(9, 3));
    return FakeReply::json(200, R"({"id":"u","usage":{"prompt_tokens":10,"completion_tokens":5}})");
  });
  local_.set_handler([](const RecordedRequest& r) {
    if (r.body.find(R"("stream":true)") != std::string::npos) return FakeReply::stream(sse_chunks(4, 2));
    return local_default(r);
  });
  start_proxy([](Config& c) {
    c.routing.fast_local_intents.clear();
    c.egress_guard.enabled = true;
  });
  const std::string auth = std::string("Authorization: ") + kSecret;
  const std::string local_model = config_.llm.model;
  const std::string with_secret = std::string(kMessageText) + " GITHUB_TOKEN=" + std::string(kPlanted);

  struct Sent {
    std::string body;
    std::vector<std::string> headers;
    long status;
  };
  const std::vector<Sent> traffic = {
      {chat("gpt-r", kMessageText), {auth, "x-request-id: client-id-1"}, 200},
      {chat("gpt-r", with_secret), {auth}, 200},
      {chat("gpt-b", kMessageText), {auth, "x-kestrane-bypass: true"}, 200},
      {chat("gpt-s", kMessageText, true), {auth}, 200},
      {chat(local_model, "list files", true), {auth}, 200},
      {chat(local_model, "list files"), {auth}, 200},
      {R"({"model":"gpt-x","messages":[)", {auth}, 400},
      {chat("gpt-r", kMessageText), {auth, "x-request-id: has space"}, 200},
  };
  for (const Sent& s : traffic) {
    CurlReply reply = post_chat(s.body, s.headers);
    ASSERT_EQ(reply.status, s.status) << s.body << "\n" << reply.body;
  }

  JsonArray list = records(traffic.size());
  ASSERT_EQ(list.size(), traffic.size()) << last_body_;
  auto stats = read_json_value(this->stats());
  ASSERT_TRUE(stats.ok());
  const JsonValue& remote = member(*stats, "remote");
  const JsonValue& llm = member(*stats, "llm");

  // Sums of the records by where they went, beside the counters of /stats.
  std::map<std::string, std::uint64_t> count, input, output;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> per_model;
  std::map<std::string, std::uint64_t> guard_hits;
  std::set<std::string> ids;
  std::uint64_t refused = 0;
  for (const JsonValue& r : list) {
    std::string key = text(r, "path") + (flag(r, "stream") ? "+stream" : "");
    ++count[key];
    input[key] += number(r, "input_tokens");
    output[key] += number(r, "output_tokens");
    if (!text(r, "model_used").empty()) {
      per_model[text(r, "model_used")].first += number(r, "input_tokens");
      per_model[text(r, "model_used")].second += number(r, "output_tokens");
    }
    if (const auto* g = std::get_if<JsonObject>(&member(r, "guard").variant())) {
      for (const auto& [rule, n] : *g) guard_hits[rule] += std::get<std::uint64_t>(n.variant());
    }
    ids.insert(text(r, "id"));
    if (text(r, "path") == "refused") ++refused;
    EXPECT_EQ(text(r, "api"), "chat");
    EXPECT_GT(number(r, "request_bytes"), 0u);
  }
  EXPECT_EQ(count["remote"], number(remote, "requests"));
  EXPECT_EQ(count["bypass"], number(remote, "bypass_requests"));
  EXPECT_EQ(count["remote+stream"], number(remote, "stream_requests"));
  EXPECT_EQ(count["fast_local"], number(llm, "requests"));
  EXPECT_EQ(count["fast_local+stream"], number(llm, "stream_requests"));
  EXPECT_EQ(input["remote"] + input["bypass"], number(remote, "input_tokens"));
  EXPECT_EQ(output["remote"] + output["bypass"], number(remote, "output_tokens"));
  EXPECT_EQ(input["remote+stream"], number(remote, "stream_input_tokens"));
  EXPECT_EQ(output["remote+stream"], number(remote, "stream_output_tokens"));
  EXPECT_EQ(input["fast_local"], number(llm, "input_tokens"));
  EXPECT_EQ(input["fast_local+stream"], number(llm, "stream_input_tokens"));
  EXPECT_EQ(output["fast_local+stream"], number(llm, "stream_output_tokens"));
  EXPECT_EQ(list.size() - refused, number(*stats, "requests_processed"));
  for (const auto& [model, tokens] : per_model) {
    EXPECT_EQ(tokens.first, model_stat(model, "input_tokens")) << model;
    EXPECT_EQ(tokens.second, model_stat(model, "output_tokens")) << model;
  }
  const auto* findings = std::get_if<JsonObject>(&member(member(*stats, "egress_guard"), "findings").variant());
  ASSERT_NE(findings, nullptr);
  std::map<std::string, std::uint64_t> stats_hits;
  for (const auto& [rule, actions] : *findings) {
    for (const auto& [action, n] : std::get<JsonObject>(actions.variant())) {
      stats_hits[rule] += std::get<std::uint64_t>(n.variant());
    }
  }
  EXPECT_EQ(guard_hits, stats_hits);
  EXPECT_EQ(guard_hits, (std::map<std::string, std::uint64_t>{{"github-token", 1}}));
  // The mix itself, so that the sums above compare something.
  EXPECT_EQ(count, (std::map<std::string, std::uint64_t>{{"remote", 3},
                                                         {"bypass", 1},
                                                         {"remote+stream", 1},
                                                         {"fast_local", 1},
                                                         {"fast_local+stream", 1},
                                                         {"refused", 1}}));
  EXPECT_EQ(ids.size(), traffic.size());

  // Newest first; the client's valid id kept, an invalid one replaced.
  const JsonValue& newest = list.front();
  EXPECT_NE(text(newest, "id"), "has space");
  EXPECT_EQ(text(newest, "id").size(), 16u);
  const JsonValue& oldest = list.back();
  EXPECT_EQ(text(oldest, "id"), "client-id-1");
  EXPECT_EQ(text(oldest, "path"), "remote");
  EXPECT_EQ(text(oldest, "model"), "gpt-r");
  EXPECT_EQ(text(oldest, "model_used"), "gpt-r");
  EXPECT_EQ(number(oldest, "status"), 200u);
  EXPECT_EQ(number(oldest, "input_tokens"), 10u);
  EXPECT_EQ(text(oldest, "intent").empty(), false);
  EXPECT_NE(oldest.find("confidence"), nullptr);
  EXPECT_NE(oldest.find("first_byte_ms"), nullptr);
  const JsonValue& refusal = list[1];
  EXPECT_EQ(text(refusal, "path"), "refused");
  EXPECT_EQ(number(refusal, "status"), 400u);
  const JsonValue& local_stream = list[3];
  EXPECT_EQ(text(local_stream, "path"), "fast_local");
  EXPECT_TRUE(flag(local_stream, "stream"));
  EXPECT_EQ(number(local_stream, "output_tokens"), 2u);
  EXPECT_GT(number(local_stream, "response_bytes"), 0u);

  // Never a text of the conversation or a credential.
  const std::string all = get("/requests").body;
  for (std::string_view secret : {std::string_view("sk-test-SECRET-4711"), kPlanted,
                                  std::string_view("payment service"), std::string_view("list files")}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }

  // The limit parameter.
  auto limited = read_json_value(get("/requests?limit=2").body);
  ASSERT_TRUE(limited.ok());
  const auto& two = std::get<JsonArray>(member(*limited, "requests").variant());
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(text(two[0], "id"), text(newest, "id"));
  EXPECT_EQ(get("/requests?limit=x").status, 400);
}

// Plain and streamed requests of every front, over HTTP/1.1 and HTTP/2: each
// record has its tokens, bytes and times, the sums agree with /stats, and
// every reply names its record by x-request-id.
TEST_F(RecentRequestsTest, EveryFrontAndProtocolAgreesWithStats) {
  upstream_.set_handler([](const RecordedRequest& r) {
    const bool stream = r.body.find(R"("stream":true)") != std::string::npos;
    if (r.target.starts_with("/v1/messages")) {
      if (!stream) {
        return FakeReply::json(200, R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn","usage":{"input_tokens":21,"output_tokens":4}})");
      }
      std::vector<FakeChunk> chunks = {
          {"event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":17,\"output_tokens\":1}}}\n\n"},
          {"event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"ok\"}}\n\n"},
          {"event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":6}}\n\n"},
          {"event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"}};
      return FakeReply::stream(chunks);
    }
    if (r.target.starts_with("/v1/responses")) {
      if (!stream) {
        return FakeReply::json(200, R"({"id":"resp_1","object":"response","status":"completed","output":[],"usage":{"input_tokens":31,"output_tokens":8}})");
      }
      std::vector<FakeChunk> chunks = {
          {"event: response.created\ndata: {\"type\":\"response.created\",\"sequence_number\":0}\n\n"},
          {"event: response.completed\ndata: {\"type\":\"response.completed\",\"sequence_number\":1,\"response\":{\"usage\":{\"input_tokens\":27,\"output_tokens\":3}}}\n\n"}};
      return FakeReply::stream(chunks);
    }
    if (stream) return FakeReply::stream(sse_chunks(9, 3));
    return FakeReply::json(200, R"({"id":"u","usage":{"prompt_tokens":10,"completion_tokens":5}})");
  });
  start_proxy([this](Config& c) {
    c.routing.fast_local_intents.clear();
    c.messages.upstream_url = upstream_.url("");
  });
  const std::string chat_body = chat("gpt-r", kMessageText);
  const std::string chat_stream = chat("gpt-s", kMessageText, true);
  const std::string messages_body = R"({"model":"claude-r","max_tokens":64,"messages":[{"role":"user","content":"hello there"}]})";
  const std::string messages_stream = R"({"model":"claude-s","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hello there"}]})";
  const std::string responses_body = R"({"model":"gpt-o","input":"hello there"})";
  const std::string responses_stream = R"({"model":"gpt-o","stream":true,"input":"hello there"})";
  struct Sent {
    std::string path;
    std::string body;
  };
  const std::vector<Sent> traffic = {
      {"/v1/chat/completions", chat_body},    {"/v1/chat/completions", chat_stream},
      {"/v1/messages", messages_body},        {"/v1/messages", messages_stream},
      {"/v1/responses", responses_body},      {"/v1/responses", responses_stream},
  };
  std::set<std::string> reply_ids;
  for (CurlCall::Version version : {CurlCall::Version::Http1, CurlCall::Version::Http2PriorKnowledge}) {
    for (const Sent& s : traffic) {
      CurlCall call = json_post(url(s.path), s.body, {std::string("Authorization: ") + kSecret});
      call.version = version;
      CurlReply reply = perform(call);
      ASSERT_EQ(reply.status, 200) << s.path << " " << s.body << "\n" << reply.body;
      ASSERT_NE(reply.header("x-request-id"), nullptr) << s.path;
      reply_ids.insert(*reply.header("x-request-id"));
    }
  }
  const std::size_t sent = traffic.size() * 2;
  JsonArray list = records(sent);
  ASSERT_EQ(list.size(), sent) << last_body_;
  auto stats = read_json_value(this->stats());
  ASSERT_TRUE(stats.ok());
  const JsonValue& remote = member(*stats, "remote");

  std::map<std::string, std::uint64_t> count, input, output;
  std::set<std::string> ids;
  for (const JsonValue& r : list) {
    const bool stream = flag(r, "stream");
    const std::string key = text(r, "api") + (stream ? "+stream" : "");
    ++count[stream ? "stream" : "plain"];
    input[stream ? "stream" : "plain"] += number(r, "input_tokens");
    output[stream ? "stream" : "plain"] += number(r, "output_tokens");
    ids.insert(text(r, "id"));
    EXPECT_EQ(text(r, "path"), "remote") << key;
    EXPECT_EQ(number(r, "status"), 200u) << key;
    EXPECT_GT(number(r, "input_tokens"), 0u) << key;
    EXPECT_GT(number(r, "output_tokens"), 0u) << key;
    EXPECT_GT(number(r, "response_bytes"), 0u) << key;
    EXPECT_NE(r.find("first_byte_ms"), nullptr) << key;
  }
  EXPECT_EQ(ids, reply_ids);
  EXPECT_EQ(count["plain"], number(remote, "requests"));
  EXPECT_EQ(count["stream"], number(remote, "stream_requests"));
  EXPECT_EQ(input["plain"], number(remote, "input_tokens"));
  EXPECT_EQ(output["plain"], number(remote, "output_tokens"));
  EXPECT_EQ(input["stream"], number(remote, "stream_input_tokens"));
  EXPECT_EQ(output["stream"], number(remote, "stream_output_tokens"));
  // The mix itself, so that the sums above compare something: 10+21+31 and 9+17+27, twice.
  EXPECT_EQ(input["plain"], 2u * (10 + 21 + 31));
  EXPECT_EQ(input["stream"], 2u * (9 + 17 + 27));
  EXPECT_EQ(output["stream"], 2u * (3 + 6 + 3));
}

// At configured prices, each answer's record carries what it cost (cache
// reads at their price), and a local answer what it saved.
TEST_F(RecentRequestsTest, RecordsCarryTheirCostAtTheConfiguredPrices) {
  upstream_.set_handler([](const RecordedRequest&) {
    return FakeReply::json(200, R"({"id":"msg_1","type":"message","role":"assistant","content":[],"usage":{"input_tokens":100,"output_tokens":10,"cache_read_input_tokens":1000,"cache_creation_input_tokens":0}})");
  });
  local_.set_handler([](const RecordedRequest& r) {
    if (is_classification_call(r)) return local_default(r);
    return FakeReply::json(200, R"({"choices":[{"message":{"role":"assistant","content":"ok"}}],"usage":{"prompt_tokens":200,"completion_tokens":20}})");
  });
  start_proxy([this](Config& c) {
    c.messages.upstream_url = upstream_.url("");
    c.pricing.currency = "USD";
    c.pricing.models.push_back(ModelPrice{"claude-*", 3.0, 15.0, 0.30, 3.75});
  });
  CurlReply remote = perform(json_post(url("/v1/messages"),
      R"({"model":"claude-sonnet","max_tokens":8,"messages":[{"role":"user","content":"explain the design"}]})"));
  ASSERT_EQ(remote.status, 200) << remote.body;
  // Naming the local model sends it there; its answer is priced at the requested model's prices.
  CurlReply local = post_chat(chat(config_.llm.model, "list files"));
  ASSERT_EQ(local.status, 200) << local.body;

  JsonArray list = records(2);
  ASSERT_EQ(list.size(), 2u) << last_body_;
  const JsonValue& answered_remotely = list[1];
  EXPECT_EQ(number(answered_remotely, "input_tokens"), 1100u);
  EXPECT_EQ(number(answered_remotely, "cache_read_tokens"), 1000u);
  const auto* cost = std::get_if<double>(&member(answered_remotely, "cost").variant());
  ASSERT_NE(cost, nullptr) << last_body_;
  EXPECT_NEAR(*cost, (100 * 3.0 + 1000 * 0.30 + 10 * 15.0) / 1e6, 1e-12);
  // The local model's name is not priced: no cost, and no saved cost either
  // (the request asked for the local model itself).
  EXPECT_EQ(list[0].find("cost"), nullptr) << last_body_;
  auto stats = read_json_value(this->stats());
  ASSERT_TRUE(stats.ok());
  const auto* total = std::get_if<double>(&member(member(*stats, "cost"), "total").variant());
  ASSERT_NE(total, nullptr) << this->stats();
  EXPECT_NEAR(*total, *cost, 1e-12);
}

TEST_F(RecentRequestsTest, EveryLineOfARequestCarriesItsIdWhileRequestsInterleave) {
  // Replies that take a while, so that the requests overlap on the proxy's
  // threads. By the model's number: streams that end well, streams refused
  // with 429 (logged by the handler after its wait) and plain bypass forwards.
  upstream_.set_handler([](const RecordedRequest& r) {
    const std::size_t at = r.body.find("model-") + 6;
    const int n = std::stoi(r.body.substr(at, r.body.find('"', at) - at));
    if (n % 3 == 0) return FakeReply::stream(sse_chunks(1, 1));
    if (n % 3 == 1) {
      return FakeReply::json(429, R"({"error":{"message":"slow down"}})")
          .with_delay(std::chrono::milliseconds(30));
    }
    return FakeReply::json(200, R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})")
        .with_delay(std::chrono::milliseconds(30));
  });
  start_proxy([](Config& c) { c.routing.fast_local_intents.clear(); });

  constexpr int kRequests = 24;
  std::vector<std::future<long>> replies;
  for (int i = 0; i < kRequests; ++i) {
    replies.push_back(std::async(std::launch::async, [this, i] {
      std::vector<std::string> headers = {fmt::format("x-request-id: id-{}", i)};
      if (i % 3 == 2) headers.push_back("x-kestrane-bypass: true");
      return post_chat(chat(fmt::format("model-{}", i), kMessageText, i % 3 != 2), headers).status;
    }));
  }
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(replies[i].get(), i % 3 == 1 ? 429 : 200) << i;
  ASSERT_EQ(records(kRequests).size(), static_cast<std::size_t>(kRequests));

  // Each line that names a request's model carries that request's id.
  std::map<std::string, int> lines_per_request;
  for (const log::Record& r : capture_.records()) {
    std::size_t at = r.message.find("model=model-");
    if (at == std::string::npos) continue;
    std::size_t digits = at + std::string_view("model=model-").size();
    std::string n = r.message.substr(digits, r.message.find_first_not_of("0123456789", digits) - digits);
    EXPECT_EQ(r.request_id, "id-" + n) << r.message;
    ++lines_per_request[r.request_id];
  }
  ASSERT_EQ(lines_per_request.size(), static_cast<std::size_t>(kRequests));
  // The streams' lines after their waits: the handler's 429 line and the
  // stream's end line, besides the entry line.
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(lines_per_request[fmt::format("id-{}", i)], i % 3 == 2 ? 1 : 2) << i;
  }
  // Lines outside any request carry none.
  for (const log::Record& r : capture_.records()) {
    if (r.message.rfind("Starting KESTRANE proxy server", 0) == 0) {
      EXPECT_EQ(r.request_id, "");
    }
  }
}

TEST_F(RecentRequestsTest, AStreamTheClientLeavesIsRecordedAs499) {
  upstream_.set_handler([](const RecordedRequest&) {
    std::vector<FakeChunk> chunks;
    for (int i = 0; i < 40; ++i) {
      chunks.push_back({"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n",
                        std::chrono::milliseconds(i == 0 ? 0 : 50)});
    }
    return FakeReply::stream(std::move(chunks));
  });
  start_proxy([](Config& c) { c.routing.fast_local_intents.clear(); });
  CurlCall call = json_post(url("/v1/chat/completions"), chat("gpt-s", kMessageText, true),
                            {"x-request-id: leaver"});
  call.abort_after_bytes = 1;
  perform(call);

  JsonArray list = records(1);
  ASSERT_EQ(list.size(), 1u) << last_body_;
  EXPECT_EQ(text(list[0], "id"), "leaver");
  EXPECT_EQ(number(list[0], "status"), 499u);
  EXPECT_TRUE(flag(list[0], "stream"));
  EXPECT_EQ(text(list[0], "path"), "remote");
  EXPECT_GT(number(list[0], "response_bytes"), 0u);
  EXPECT_NE(list[0].find("first_byte_ms"), nullptr);
}

}  // namespace
}  // namespace kestrane::testing
