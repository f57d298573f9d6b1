// A local stream that is slow to begin (the local model reading a long
// prompt) keeps the client's connection alive with the front's own
// keep-alive, between events only, whether the local model is slow to send
// its head or its first event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/server/proxy_fixture.hpp"

namespace kestrane::testing {
namespace {

using namespace std::chrono_literals;

struct Front {
  const char* name;
  const char* path;
  const char* body;
  const char* keepalive;     // the keep-alive the client must see
  const char* first_bytes;   // what the stream must start with
  // Keep-alives before the answer when the head, or the first event, is late.
  // The opening events of a front that has them count as the client's bytes,
  // so a late head is already followed by them.
  std::size_t slow_head;
  std::size_t slow_event;
};

const Front kFronts[] = {
    {"chat", "/v1/chat/completions",
     R"({"model":"gpt-remote","stream":true,"messages":[{"role":"user","content":"run the build"}]})",
     ": keep-alive\n\n", ": keep-alive\n\n", 1, 1},
    // message_start goes out as soon as the local route is taken.
    {"messages", "/v1/messages",
     R"({"model":"claude-remote","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"run the build"}]})",
     "event: ping\ndata: {\"type\":\"ping\"}\n\n", "event: message_start\n", 1, 2},
    {"responses", "/v1/responses", R"({"model":"gpt-remote","stream":true,"input":"run the build"})",
     ": keep-alive\n\n", "event: response.created\n", 0, 1},
};

std::size_t count_of(std::string_view text, std::string_view piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

class KeepAliveTest : public ProxyTest {
 protected:
  CurlReply post_stream(const Front& front) {
    CurlCall call = json_post(url(front.path), front.body);
    return perform(call);
  }
  void start(std::uint64_t keepalive_secs) {
    start_proxy([keepalive_secs](Config& c) {
      c.routing.fast_local_intents = {"shell"};
      c.llm.keepalive_secs = keepalive_secs;
    });
  }
};

// The local model's stream as the client gets it: the usage event the proxy
// asked for is its own.
std::string without_usage_event() {
  std::string out;
  for (const FakeChunk& c : sse_chunks(3, 4)) out += c.data;
  const std::size_t usage = out.find("data: {\"choices\":[],\"usage\"");
  return out.erase(usage, out.find("data: [DONE]") - usage);
}

// The local model's answer, slow before its head or before its first event.
FakeReply slow_local(bool slow_head) {
  std::vector<FakeChunk> chunks = sse_chunks(3, 4);
  FakeReply reply = FakeReply::stream(chunks);
  if (slow_head) {
    reply.delay = 1600ms;
  } else {
    reply.chunks.front().delay = 1600ms;
  }
  return reply;
}

TEST_F(KeepAliveTest, SlowLocalStreamGetsTheFrontsKeepAliveBetweenEvents) {
  bool slow_head = true;
  local_.set_handler([&slow_head](const RecordedRequest& r) {
    if (is_classification_call(r)) return local_default(r);
    return slow_local(slow_head);
  });
  start(1);
  for (bool head : {true, false}) {
    slow_head = head;
    for (const Front& front : kFronts) {
      SCOPED_TRACE(std::string(front.name) + (head ? ", slow head" : ", slow first event"));
      CurlReply r = post_stream(front);
      ASSERT_EQ(r.status, 200) << r.curl_error;
      EXPECT_TRUE(r.body.starts_with(front.first_bytes)) << r.body;
      // The answer itself arrived whole, after the keep-alive.
      const std::size_t content = r.body.find("Hel");
      ASSERT_NE(content, std::string::npos) << r.body;
      const std::string before = r.body.substr(0, content);
      EXPECT_GE(count_of(before, front.keepalive), head ? front.slow_head : front.slow_event)
          << r.body;
      // Never inside an event: every keep-alive starts where an event may.
      for (std::size_t at = r.body.find(front.keepalive); at != std::string::npos;
           at = r.body.find(front.keepalive, at + 1)) {
        EXPECT_TRUE(at == 0 || r.body.compare(at - 2, 2, "\n\n") == 0) << r.body;
      }
      if (std::string_view(front.name) == "chat") {
        // Once the comments are taken out, the local model's stream as it sent it.
        std::string rest = r.body;
        while (rest.starts_with(front.keepalive)) rest.erase(0, std::string_view(front.keepalive).size());
        EXPECT_EQ(rest, without_usage_event());
      }
    }
  }
  EXPECT_EQ(upstream_.request_count(), 0u);
}

TEST_F(KeepAliveTest, NoKeepAliveWhenSwitchedOff) {
  local_.set_handler([](const RecordedRequest& r) {
    if (is_classification_call(r)) return local_default(r);
    return slow_local(false);
  });
  start(0);
  CurlReply off = post_stream(kFronts[0]);
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, without_usage_event());
}

TEST_F(KeepAliveTest, LocalFailureAfterTheHeadEndsTheStreamWithTheFrontsErrorEvent) {
  local_.set_handler([](const RecordedRequest& r) {
    if (is_classification_call(r)) return local_default(r);
    FakeReply reply = FakeReply::json(500, R"({"error":"out of memory"})");
    reply.delay = 1600ms;
    return reply;
  });
  start(1);
  for (const Front& front : kFronts) {
    SCOPED_TRACE(front.name);
    CurlReply r = post_stream(front);
    // The head went out before the local model answered: the failure is the
    // stream's error event, never a silent or a clean end.
    EXPECT_EQ(r.status, 200);
    EXPECT_GE(count_of(r.body, front.keepalive), front.slow_head) << r.body;
    EXPECT_NE(r.body.find("error"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("Hel"), std::string::npos) << r.body;
  }
  EXPECT_EQ(upstream_.request_count(), 0u);
}

}  // namespace
}  // namespace kestrane::testing
