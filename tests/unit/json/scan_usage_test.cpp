// Token counts picked out of reply bodies.
#include <gtest/gtest.h>

#include "json/codec.hpp"

namespace kestrane {
namespace {

// Feeds reply bodies to scan_usage and checks what it picks out of the top-level object. An empty
// result means the body is not one complete JSON value; valid JSON without usable counts still
// gives a result, with the counts unset. The second table checks the two flags that together mark
// an event carrying usage and no choices.
struct UsageCase {
  const char* body;
  bool json;
  std::optional<std::uint64_t> prompt;
  std::optional<std::uint64_t> completion;
};

TEST(ScanUsage, Table) {
  // Only "usage" directly in the outer object counts, not one inside "choices" or "x". A count
  // must be written as a plain unsigned integer: 12.0, -0, 1e2 and "3" all leave it unset. The
  // last duplicate wins even when it is null, so a count of 1 followed by null ends unset.
  for (const UsageCase& c : {
           UsageCase{R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})", true, 10, 5},
           UsageCase{R"({"id":"x","choices":[{"usage":{"prompt_tokens":1}}],"usage":{"completion_tokens":0,"prompt_tokens":12,"x":{"prompt_tokens":99}}})",
                     true, 12, 0},
           UsageCase{R"({"usage":{"prompt_tokens":12.0,"completion_tokens":-1}})", true, {}, {}},
           UsageCase{R"({"usage":{"prompt_tokens":"3","completion_tokens":-0}})", true, {}, {}},
           UsageCase{R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":1e2}})", true,
                     18446744073709551615ull, {}},
           UsageCase{R"({"usage":{"prompt_tokens":1,"prompt_tokens":null}})", true, {}, {}},
           UsageCase{R"({"usage":{"prompt_tokens":1},"usage":null})", true, {}, {}},
           UsageCase{R"({"usage":[{"prompt_tokens":1}]})", true, {}, {}},
           UsageCase{R"({"x":{"usage":{"prompt_tokens":1}}})", true, {}, {}},
           UsageCase{R"([{"usage":{"prompt_tokens":1}}])", true, {}, {}},
           UsageCase{R"(7)", true, {}, {}},
           UsageCase{R"({"usage":{"prompt_tokens":1}})" " x", false, {}, {}},
           UsageCase{R"({"usage":{"prompt_tokens":1})", false, {}, {}},
           UsageCase{"", false, {}, {}},
           UsageCase{"[DONE]", false, {}, {}},
       }) {
    const auto r = scan_usage(c.body);
    ASSERT_EQ(r.has_value(), c.json) << c.body;
    if (!r) continue;
    EXPECT_EQ(r->prompt_tokens, c.prompt) << c.body;
    EXPECT_EQ(r->completion_tokens, c.completion) << c.body;
  }
}

TEST(ScanUsage, TellsTheUsageOnlyEvent) {
  struct Case {
    const char* body;
    bool usage_object;
    bool choices_empty;
  };
  // The flags are independent, and again the last duplicate decides: "usage":{} followed by 7 is
  // no object. An array holding an empty array has one element, and {} is not an array, so neither
  // counts as empty choices.
  for (const Case& c : {
           Case{R"({"choices":[],"usage":{"prompt_tokens":1}})", true, true},
           Case{R"({"usage":{},"choices":[]})", true, true},
           Case{R"({"choices":[[]],"usage":{}})", true, false},
           Case{R"({"choices":[{"usage":{}}]})", false, false},
           Case{R"({"choices":[],"usage":null})", false, true},
           Case{R"({"choices":[],"usage":{},"usage":7})", false, true},
           Case{R"({"choices":[],"choices":[1],"usage":{}})", true, false},
           Case{R"({"choices":{},"usage":{}})", true, false},
           Case{R"({"x":{"choices":[],"usage":{}}})", false, false},
       }) {
    const auto r = scan_usage(c.body);
    ASSERT_TRUE(r.has_value()) << c.body;
    EXPECT_EQ(r->usage_object, c.usage_object) << c.body;
    EXPECT_EQ(r->choices_empty, c.choices_empty) << c.body;
  }
}

}  // namespace
}  // namespace kestrane
