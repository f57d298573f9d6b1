// A chat-completions upstream that injects faults on request: plain or SSE
// answers with any status, bodies cut by FIN or RST before or after the usage
// event, stalls, and reused keep-alive connections closed after reading a
// request. It records what it served, so a test can count deliveries per
// request and compare the tokens it sent with what the code under test saw.
//
//   FaultUpstream upstream([](const FaultContext& c) {
//     Fault f;
//     f.drop_if_reused = true;
//     return f;
//   });
//   upstream.start();
//   ... send requests whose body holds a marker "req-<n>" ...
//   EXPECT_EQ(upstream.max_deliveries(), 1u);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_server.hpp"

namespace kestrane::testing {

struct Fault {
  enum class Cut {
    None,
    FinBeforeUsage,  // orderly close before the usage is sent
    FinAfterUsage,   // orderly close after the usage, before the end of the body
    RstBeforeUsage,  // reset before the usage is sent
    RstAfterUsage,   // reset after the usage, before the end of the body
  };

  int status = 200;
  Cut cut = Cut::None;
  std::chrono::milliseconds stall{0};   // before anything is sent
  std::chrono::milliseconds pause{0};   // SSE: between the content events and the usage event
  bool drop = false;                    // close right after reading the request, sending nothing
  bool drop_if_reused = false;          // the same, but only on a connection that served before
  bool drop_with_reset = false;         // drop with a reset instead of an orderly close
  std::uint64_t prompt_tokens = 7;
  std::uint64_t completion_tokens = 3;
  // Sent as is instead of a generated answer (the other members are ignored).
  std::optional<FakeReply> raw;
};

// What the script sees of a request.
struct FaultContext {
  const RecordedRequest& request;
  std::string key;           // the request's "req-<n>" marker, or the whole body
  bool stream = false;       // the body asks for a streamed answer
  std::string model;         // the body's model
  std::size_t nth_on_connection = 1;  // 1 for the first request of a connection
};

// One request as answered.
struct Served {
  std::string key;
  bool stream = false;
  std::string model;
  Fault fault;
  bool dropped = false;      // nothing was sent
  bool usage_sent = false;   // the usage reached the wire (complete body, or cut after the usage)
  std::size_t connection = 0;  // the fake's connection index (RecordedRequest::connection)
};

class FaultUpstream {
 public:
  using Script = std::function<Fault(const FaultContext&)>;

  explicit FaultUpstream(Script script = {});
  ~FaultUpstream();
  FaultUpstream(const FaultUpstream&) = delete;
  FaultUpstream& operator=(const FaultUpstream&) = delete;

  void start();
  void stop();
  std::string url(std::string_view path = "") const;
  std::uint16_t port() const;
  FakeHttpServer& server();

  void set_script(Script script);
  // Requests for which this holds are answered by the script but neither
  // recorded nor counted as deliveries (side calls such as classifications).
  void set_uncounted(std::function<bool(const RecordedRequest&)> predicate);

  std::vector<Served> served() const;
  // How many times a request with this key arrived.
  std::size_t deliveries(std::string_view key) const;
  // The largest number of arrivals of any one key (0 when none arrived).
  std::size_t max_deliveries() const;
  // When the client of the upstream (the code under test) closed the
  // connection of the request with this key while its reply was being sent.
  std::optional<std::chrono::steady_clock::time_point> let_go_at(std::string_view key) const;

  // The answer the upstream sends for a fault (also usable with a plain FakeHttpServer).
  static FakeReply reply_for(const Fault& fault, bool stream, std::string_view model);
  // The "req-<n>" marker in a body, or the whole body.
  static std::string key_of(std::string_view body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrane::testing
