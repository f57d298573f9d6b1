// Values that read well but would be ignored or fall back: each is found with
// the position of the value and a message naming the setting and the value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/advice.hpp"
#include "config/config.hpp"

namespace kestrane {
namespace {

// Loads small YAML texts, asks the resulting config for its findings and compares them with a
// table of expected line, column and message start. Loading fills the notes, and those same notes
// must then go to findings and check_fails. A finding alone makes the check fail, an unknown key
// alone does too, and a setting that is merely carried does not. The shipped default file takes
// the same path and must show neither findings nor unknown keys.
struct Found {
  std::size_t line;
  std::size_t column;
  std::string message_start;
};

TEST(ConfigFindings, EachIgnoredValueWithItsPosition) {
  struct Case {
    const char* yaml;
    std::vector<Found> found;
  };
  // Lines and columns count from 1. A bad list item is placed at the item itself: in `
  // fast-local-intents: [SHELL, SHEL]` the second item starts at column 31. A bad URL or rule
  // action is placed at its key, hence column 3 or 5.
  const Case cases[] = {
      {"routing:\n  fast-local-intents: [SHELL, meta, Unknown]\n", {}},
      {"routing:\n  fast-local-intents: [SHELL, SHEL]\n",
       {{2, 31, "routing.fast-local-intents: \"SHEL\" is not an intent name (did you mean SHELL?); it never matches"}}},
      {"routing:\n  local-only-intents:\n    - DEBUG\n    - debugging-stuff\n  remote-only-intents: [VISON]\n",
       {{4, 7, "routing.local-only-intents: \"debugging-stuff\" is not an intent name; it never matches"},
        {5, 25, "routing.remote-only-intents: \"VISON\" is not an intent name (did you mean VISION?)"}}},
      {"egress-guard:\n  disabled-rules: [aws-access-key, aws-acess-key]\n",
       {{2, 36, "egress-guard.disabled-rules: \"aws-acess-key\" is not a rule id (did you mean aws-access-key?)"}}},
      {"egress-guard:\n  extra-rules:\n    - id: my-token\n      pattern: 'tok_[a-z]{8}'\n"
       "  rule-actions:\n    my-token: block\n    private-key: local\n    no-such-rule: block\n",
       {{8, 5, "egress-guard.rule-actions: \"no-such-rule\" is not a rule id"}}},
      {"server:\n  upstream-url: api.example.com/v1\n",
       {{2, 3, "server.upstream-url: \"api.example.com/v1\" has no scheme (http:// or https://)"}}},
      {"llm:\n  endpoint: http:///v1/chat/completions\nmessages:\n  upstream-url: https://:443\n",
       {{2, 3, "llm.endpoint: \"http:///v1/chat/completions\" has no host"},
        {4, 3, "messages.upstream-url: \"https://:443\" has no host"}}},
      {"server:\n  upstream-url: HTTPS://[::1]:9000/v1\nllm:\n  endpoint: http://user@localhost:8081/x\n", {}},
  };
  for (const Case& c : cases) {
    ConfigNotes notes;
    auto config = Config::from_yaml(c.yaml, &notes);
    ASSERT_TRUE(config.ok()) << c.yaml << config.error().display();
    const std::vector<ConfigFinding> findings = config->findings(notes);
    // Stops the test on a count mismatch, since the loop below indexes both vectors with the same
    // i.
    ASSERT_EQ(findings.size(), c.found.size()) << c.yaml;
    for (std::size_t i = 0; i < findings.size(); ++i) {
      EXPECT_EQ(findings[i].line, c.found[i].line) << c.yaml << findings[i].message;
      EXPECT_EQ(findings[i].column, c.found[i].column) << c.yaml << findings[i].message;
      // rfind from position 0 can match at the start alone, so a row may leave out the tail of the
      // message.
      EXPECT_EQ(findings[i].message.rfind(c.found[i].message_start, 0), 0u) << findings[i].message;
    }
    EXPECT_EQ(check_fails(notes, findings), !c.found.empty()) << c.yaml;
  }
}

TEST(ConfigFindings, UnknownKeysFailTheCheckAndCarriedOnlySettingsDoNot) {
  ConfigNotes carried;
  auto a = Config::from_yaml("llm:\n  top-k: 5\ncache:\n  enabled: false\n", &carried);
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(check_fails(carried, a->findings(carried)));
  EXPECT_EQ(carried.carried_only().size(), 2u);

  ConfigNotes unknown;
  auto b = Config::from_yaml("llm:\n  max_context: 5\n", &unknown);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->findings(unknown).empty());
  // The findings are empty here, so the failure comes from the notes alone.
  EXPECT_TRUE(check_fails(unknown, {}));
}

TEST(ConfigFindings, TheShippedFileHasNone) {
  ConfigNotes notes;
  auto config = Config::load_from_file(KESTRANE_SOURCE_DIR "/config/default.yaml", &notes);
  ASSERT_TRUE(config.ok()) << config.error().display();
  EXPECT_TRUE(notes.unknown_keys.empty());
  const auto findings = config->findings(notes);
  // Turns each finding into its own failure, so a bad default file shows all its spots in one run.
  for (const auto& f : findings) ADD_FAILURE() << f.line << ":" << f.column << " " << f.message;
  EXPECT_FALSE(check_fails(notes, findings));
}

}  // namespace
}  // namespace kestrane
