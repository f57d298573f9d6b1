// A client that leaves is let go at once: over HTTP/1.1 (connection closed)
// and HTTP/2 (stream reset or connection closed), while the upstream is
// silent mid-stream or has not answered a plain request yet, the upstream
// sees its connection closed within 250 ms, and nothing is logged or counted
// for the abandoned request.
#include <gtest/gtest.h>

#include <chrono>

#include "integration/server/proxy_fixture.hpp"
#include "support/raw_client.hpp"

namespace kestrane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Transport { Http1Close, Http1Reset, Http2Reset, Http2Close };
enum class Phase { MidStream, BeforeReply };

struct Case {
  const char* name;
  Transport transport;
  Phase phase;
};

constexpr const char* kStreamBody =
    R"({"model":"gpt-remote","messages":[{"role":"user","content":"explain the architecture"}],"stream":true})";
// Goes through the pipeline to the upstream forward (the classification call fails over to the keywords).
constexpr const char* kPlainBody =
    R"({"model":"gpt-remote","messages":[{"role":"user","content":"explain the architecture"}]})";

class ClientLeavesTest : public ProxyTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ClientLeavesTest, UpstreamIsLetGoAtOnceAndNothingIsCounted) {
  const Case& c = GetParam();
  const bool streaming = c.phase == Phase::MidStream;
  upstream_.set_handler([streaming](const RecordedRequest& r) {
    if (!streaming) return FakeReply::hang();
    (void)r;
    // The first event at once, then a silence (a model thinking), then the usage event.
    return FakeReply::stream({{"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n", milliseconds(0)},
                              {"data: {\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":5}}\n\n",
                               milliseconds(4000)},
                              {"data: [DONE]\n\n", milliseconds(0)}});
  });
  start_proxy();
  const std::string body = streaming ? kStreamBody : kPlainBody;
  const bool h2 = c.transport == Transport::Http2Reset || c.transport == Transport::Http2Close;

  Clock::time_point left;
  if (!h2) {
    RawConnection client(port());
    ASSERT_TRUE(client.send_all("POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                                "content-type: application/json\r\ncontent-length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body));
    if (streaming) {
      ASSERT_TRUE(client.read_until([](const std::string& in) { return in.find("Hel") != std::string::npos; },
                                    milliseconds(5000)))
          << client.received();
    } else {
      ASSERT_TRUE(upstream_.wait_for_requests(1));
    }
    left = Clock::now();
    client.close(c.transport == Transport::Http1Reset);
  } else {
    RawH2Client client(port());
    const auto id = client.request("POST", "/v1/chat/completions", body, {{"content-type", "application/json"}});
    if (streaming) {
      ASSERT_TRUE(client.run_until([&] { return client.data(id).find("Hel") != std::string::npos; },
                                   milliseconds(5000)));
    } else {
      ASSERT_TRUE(client.run_until([&] { return upstream_.request_count() >= 1; }, milliseconds(5000)));
    }
    left = Clock::now();
    if (c.transport == Transport::Http2Reset) {
      client.reset(id);
      // The connection stays open and usable.
      const auto health = client.request("GET", "/health", "");
      EXPECT_TRUE(client.run_until([&] { return client.closed(health); }, milliseconds(5000)));
      EXPECT_EQ(client.status(health), 200);
      ASSERT_TRUE(upstream_.wait_for_client_disconnects(1, milliseconds(5000)));
    } else {
      client.close();
    }
    if (c.transport == Transport::Http2Reset) {
      const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - left);
      EXPECT_LT(waited.count(), 250) << "upstream let go after " << waited.count() << " ms";
    }
  }
  if (c.transport != Transport::Http2Reset) {
    ASSERT_TRUE(upstream_.wait_for_client_disconnects(1, milliseconds(5000)));
    const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - left);
    EXPECT_LT(waited.count(), 250) << "upstream let go after " << waited.count() << " ms";
  }

  // Nothing of the abandoned request is logged or counted, also later.
  std::this_thread::sleep_for(milliseconds(300));
  for (const auto& line : lines(log::Level::Info)) {
    EXPECT_EQ(line.rfind("Stream complete", 0), std::string::npos) << line;
  }
  EXPECT_EQ(lines(log::Level::Error), std::vector<std::string>{});
  EXPECT_EQ(stat("remote", "stream_mid_errors"), 0u);
  EXPECT_EQ(stat("remote", "stream_input_tokens"), 0u);
  EXPECT_EQ(stat("remote", "stream_output_tokens"), 0u);
  EXPECT_EQ(upstream_.request_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Transports, ClientLeavesTest,
    ::testing::Values(Case{"Http1CloseMidStream", Transport::Http1Close, Phase::MidStream},
                      Case{"Http1ResetMidStream", Transport::Http1Reset, Phase::MidStream},
                      Case{"Http2ResetMidStream", Transport::Http2Reset, Phase::MidStream},
                      Case{"Http2CloseMidStream", Transport::Http2Close, Phase::MidStream},
                      Case{"Http1CloseBeforeReply", Transport::Http1Close, Phase::BeforeReply},
                      Case{"Http2ResetBeforeReply", Transport::Http2Reset, Phase::BeforeReply},
                      Case{"Http2CloseBeforeReply", Transport::Http2Close, Phase::BeforeReply}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrane::testing
