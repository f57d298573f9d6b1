// Request ids on log lines and the JSON line layout.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "log/log.hpp"
#include "log/request_id.hpp"
#include "log/setup.hpp"

namespace kestrane::log {
namespace {

// Checks how a request id is validated or generated, carried by the current thread, and written
// into both line layouts. The layout tests share this fixed time, so whole lines can be compared.
// RequestIdScope sets the id for a block of code, and a Capture shows which id was current when a
// record was logged. An empty id stands for no request: the JSON layout then leaves the key out,
// and captured records hold an empty string.
std::chrono::system_clock::time_point example_time() {
  using namespace std::chrono;
  return sys_days{year{2026} / 12 / 16} + hours{0} + minutes{12} + seconds{17} + microseconds{123456};
}

TEST(LogJson, OneObjectPerLine) {
  struct Case {
    Level level;
    std::string_view target;
    std::string_view message;
    std::string_view request_id;
    std::string_view line;
  };
  const Case cases[] = {
      {Level::Info, "kestrane::server", "hello", "",
       R"({"time":"2026-12-16T00:12:17.123456Z","level":"INFO","target":"kestrane::server","message":"hello"})"},
      {Level::Warn, "kestrane::guard", "rule=aws", "req-7",
       R"({"time":"2026-12-16T00:12:17.123456Z","level":"WARN","target":"kestrane::guard","message":"rule=aws","request_id":"req-7"})"},
      {Level::Error, "kestrane", "a \"quoted\"\nline\twith \x01 and ü", "",
       R"({"time":"2026-12-16T00:12:17.123456Z","level":"ERROR","target":"kestrane","message":"a \"quoted\"\nline\twith \u0001 and ü"})"},
      {Level::Trace, "kestrane::llm", "", R"(id"with\slash)",
       R"({"time":"2026-12-16T00:12:17.123456Z","level":"TRACE","target":"kestrane::llm","message":"","request_id":"id\"with\\slash"})"},
      {Level::Debug, "kestrane::intent", "x", "", 
       R"({"time":"2026-12-16T00:12:17.123456Z","level":"DEBUG","target":"kestrane::intent","message":"x"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_json_line(example_time(), c.level, c.target, c.message, c.request_id),
              std::string(c.line) + "\n");
  }
}

TEST(LogLayout, RequestIdIsASpanBeforeTheTarget) {
  EXPECT_EQ(format_line(example_time(), Level::Info, 3u, "kestrane::server", "hello", false, "abc"),
            "2026-12-16T00:12:17.123456Z  INFO ThreadId(03) request{id=abc}: kestrane::server: hello\n");
  // The request span does not depend on the thread field: without a thread number it follows the
  // level directly.
  EXPECT_EQ(format_line(example_time(), Level::Info, std::nullopt, "kestrane", "x", false, "abc"),
            "2026-12-16T00:12:17.123456Z  INFO request{id=abc}: kestrane: x\n");
}

TEST(LogFormat, Names) {
  EXPECT_EQ(parse_format("pretty"), Format::Pretty);
  EXPECT_EQ(parse_format("json"), Format::Json);
  // Format names are case-sensitive, unlike the levels of a filter expression, where WARN is
  // accepted.
  EXPECT_EQ(parse_format("JSON"), std::nullopt);
  EXPECT_EQ(parse_format("compact"), std::nullopt);
}

TEST(RequestId, ClientIdsAreVisibleAsciiAndBounded) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Accepted bytes run from 0x21 ('!') to 0x7E ('~'), which leaves out space, DEL and the two
  // bytes of é. A length of exactly kMaxRequestIdLength is still valid.
  const Case cases[] = {
      {"abc-123", true},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
      {"a", true},
      {"!~\"{}", true},
      {std::string(kMaxRequestIdLength, 'x'), true},
      {std::string(kMaxRequestIdLength + 1, 'x'), false},
      {"", false},
      {"with space", false},
      {"line\nbreak", false},
      {"tab\t", false},
      {"del\x7f", false},
      {"caf\xC3\xA9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_request_id(c.id), c.valid) << c.id;

  const std::string good = "client-id";
  const std::string bad = "two words";
  EXPECT_EQ(request_id_or_new(&good), "client-id");
  // An invalid client id and a null pointer both lead to a fresh id of 16 lower-case hex digits.
  // The cast gives both elements the same type; with a bare nullptr the list's type could not be
  // deduced.
  for (const std::string* client : {&bad, static_cast<const std::string*>(nullptr)}) {
    std::string id = request_id_or_new(client);
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(RequestId, FreshIdsDifferAcrossThreads) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(new_request_id());
  // The strings exist before the thread starts, so it assigns to its own vector and leaves the set
  // alone. The merge waits for the join.
  std::vector<std::string> other(1000);
  std::thread([&] {
    for (auto& id : other) id = new_request_id();
  }).join();
  ids.insert(other.begin(), other.end());
  // A set drops duplicates, so 2000 means that no id was repeated within a thread or between the
  // two, as equal per-thread seeds would cause.
  EXPECT_EQ(ids.size(), 2000u);
}

TEST(RequestId, ScopesNestAndCapturesRecordTheCurrentId) {
  Capture capture;
  info("kestrane", "outside");
  {
    RequestIdScope outer("r1");
    info("kestrane", "in r1");
    {
      RequestIdScope inner("r2");
      info("kestrane", "in r2");
      // The current id belongs to the thread: this one starts while r2 is current, yet logs with
      // an empty id. Joining it here fixes its place in the record order.
      std::thread([] { info("kestrane", "other thread"); }).join();
    }
    info("kestrane", "back in r1");
  }
  info("kestrane", "outside again");
  std::vector<std::pair<std::string, std::string>> seen;
  for (const Record& r : capture.records()) seen.emplace_back(r.message, r.request_id);
  // The extra parentheses keep the commas inside the braces from being read as macro argument
  // separators.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"outside", ""},
                                                                    {"in r1", "r1"},
                                                                    {"in r2", "r2"},
                                                                    {"other thread", ""},
                                                                    {"back in r1", "r1"},
                                                                    {"outside again", ""}}));
}

}  // namespace
}  // namespace kestrane::log
