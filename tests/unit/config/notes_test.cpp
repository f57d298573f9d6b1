// What loading notes besides the record: key positions, unknown keys,
// carried-only settings, the key a failure is about, the places searched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/advice.hpp"
#include "config/config.hpp"

namespace kestrane {
namespace {

// Checks the side record that loading fills next to the config, and the texts built from it. Most
// tests parse a short YAML string with a fresh ConfigNotes and compare names, lines, columns and
// suggestions exactly. The notes then feed check_report and the advice functions, which turn them
// into sentences for the user. One test runs the real file search instead, and for that it changes
// the working directory and an environment variable for the whole process and puts them back
// before asserting.
TEST(ConfigNotes, UnknownKeysAndSettingsWithTheirPositions) {
  ConfigNotes notes;
  auto config = Config::from_yaml(
      "base: &b\n"
      "  top-k: 7\n"
      "sever:\n"
      "  bind: 1.2.3.4:5\n"
      "llm:\n"
      "  <<: *b\n"
      "  max_context: 10\n"
      "  model: m\n"
      "cache: {enabled: false, colour: blue}\n",
      &notes);
  ASSERT_TRUE(config.ok()) << config.error().display();
  EXPECT_EQ(config->llm.top_k, 7u);
  // Fields are name, line, column and nearest known key. Nothing below an unknown section is
  // listed, so `sever` appears but its `bind` does not. In the flow mapping `cache: {` takes 8
  // columns, which puts `enabled` at 9, and `enabled: false, ` takes 16 more, which puts `colour`
  // at 25.
  EXPECT_EQ(notes.unknown_keys,
            (std::vector<ConfigKey>{{"base", 1, 1, ""},
                                    {"sever", 3, 1, "server"},
                                    {"llm.max_context", 7, 3, "llm.max-context"},
                                    {"cache.colour", 9, 25, ""}}));
  // find gives a null pointer for a key the text does not set, so the pointer is asserted before
  // it is read.
  const ConfigKey* model = notes.find("llm.model");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(*model, (ConfigKey{"llm.model", 8, 3, ""}));
  // A merged key is where the anchored mapping writes it.
  EXPECT_EQ(notes.carried_only(),
            (std::vector<ConfigKey>{{"llm.top-k", 2, 3, ""}, {"cache.enabled", 9, 9, ""}}));
}

// An unknown key close to a known key of the same mapping names it, on the
// line that reports it; one that is not close names nothing.
TEST(ConfigNotes, UnknownKeysNameTheNearestKnownKeyWhenClose) {
  struct Case {
    const char* yaml;
    const char* nearest;
  };
  // The rows mark out how close is close enough. `fast_local_intent` is three edits from its key
  // (two underscores and a missing s) and still gets a suggestion, while `upstream` at four edits
  // gets none.
  const Case cases[] = {
      {"server:\n  upstream_url: x\n", "server.upstream-url"},
      {"server:\n  upstrem-url: x\n", "server.upstream-url"},
      {"server:\n  bnid: x\n", "server.bind"},  // two letters swapped
      {"server:\n  allowed-host: []\n", "server.allowed-hosts"},
      {"lgging:\n  level: info\n", "logging"},
      {"routing:\n  fast_local_intent: []\n", "routing.fast-local-intents"},
      {"llm:\n  modle: m\n", "llm.model"},
      {"llm:\n  upstream-url: x\n", ""},  // known elsewhere, not in this section
      {"server:\n  colour: blue\n", ""},
      {"base: 1\n", ""},
      {"server:\n  upstream: x\n", ""},  // four edits from upstream-url
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    ConfigNotes notes;
    ASSERT_TRUE(Config::from_yaml(c.yaml, &notes).ok());
    ASSERT_EQ(notes.unknown_keys.size(), 1u);
    EXPECT_EQ(notes.unknown_keys[0].nearest, c.nearest);
    const std::string report = check_report(notes, {});
    // If the report has no such line, find returns npos and substr throws, which also fails the
    // test.
    const std::string line = report.substr(report.find("Unknown key"));
    const std::string first_line = line.substr(0, line.find('\n'));
    if (*c.nearest != '\0') {
      EXPECT_TRUE(first_line.ends_with(std::string("ignored with its value (did you mean `") + c.nearest + "`?)"))
          << first_line;
    } else {
      // Ending right after "value" proves that no suggestion follows.
      EXPECT_TRUE(first_line.ends_with("ignored with its value")) << first_line;
    }
  }
}

TEST(ConfigNotes, ParseFailuresNameTheKeyTheyAreAbout) {
  struct Case {
    const char* yaml;
    const char* key;
  };
  // The failures differ in kind: a number out of range, a key written twice, a scalar where a
  // section belongs, and a list nested in a list of names. The last one is reported under the
  // setting, not under the item.
  const Case cases[] = {
      {"image-pipeline:\n  jpeg-quality: 300\n", "image-pipeline.jpeg-quality"},
      {"server:\n  bind: a\n  bind: b\n", "server.bind"},
      {"llm: 5\n", "llm"},
      {"routing:\n  fast-local-intents: [SHELL, [x]]\n", "routing.fast-local-intents"},
  };
  for (const Case& c : cases) {
    auto config = Config::from_yaml(c.yaml);
    ASSERT_FALSE(config.ok()) << c.yaml;
    EXPECT_EQ(config.error().key(), c.key) << c.yaml;
  }
}

TEST(ConfigNotes, EveryCarriedOnlySettingIsAKnownKey) {
  // Each name, set alone with a value of its type, is read as a setting and
  // reported as carried only (a misspelt name would be an unknown key).
  for (std::string_view name : carried_only_settings()) {
    // The name is split at its first dot to write a section and one key below it, so a
    // carried-only name has to have the form section.key.
    const std::size_t dot = name.find('.');
    bool read = false;
    for (const char* value : {"1", "true", "[a]", "text"}) {
      std::string yaml = std::string(name.substr(0, dot)) + ":\n  " +
                         std::string(name.substr(dot + 1)) + ": " + value + "\n";
      ConfigNotes notes;
      // A value of the wrong type makes parsing fail, so the next one is tried.
      if (!Config::from_yaml(yaml, &notes).ok()) continue;
      read = true;
      EXPECT_TRUE(notes.unknown_keys.empty()) << yaml;
      EXPECT_EQ(notes.carried_only(), (std::vector<ConfigKey>{{std::string(name), 2, 3, ""}})) << yaml;
      break;
    }
    // Fails when none of the four sample values parses; a setting of a new type needs a sample in
    // the list above.
    EXPECT_TRUE(read) << name;
  }
}

TEST(ConfigNotes, LoadRecordsEveryPlaceSearched) {
  auto dir = std::filesystem::temp_directory_path() / "kestrane-notes-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "xdg");
  auto cwd = std::filesystem::current_path();
  // The default path is searched relative to the working directory, so an empty directory keeps a
  // real config/default.yaml from being found.
  std::filesystem::current_path(dir);
  setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
  ConfigNotes notes;
  auto config = Config::load("missing.yaml", &notes);
  // The environment and directory are restored before the first assertion, because a failing
  // ASSERT leaves the function at once.
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(notes.searched, (std::vector<std::string>{"missing.yaml", "config/default.yaml",
                                                      (dir / "xdg/kestrane/config.yaml").string()}));
  EXPECT_EQ(notes.path, "");
  EXPECT_EQ(config_failure_advice(config.error(), notes),
            "No configuration file was found; looked for \"missing.yaml\", \"config/default.yaml\", "
            "\"" + (dir / "xdg/kestrane/config.yaml").string() +
                "\". Name one with --config FILE, or copy config/default.yaml to one of these "
                "places.");
  std::filesystem::remove_all(dir);
}

TEST(ConfigAdvice, ValidationNamesTheKebabKeyWhereItIsWritten) {
  ConfigNotes notes;
  // Parsing from text involves no file, so the path is set by hand for the messages to quote.
  notes.path = "k.yaml";
  ASSERT_TRUE(Config::from_yaml("image-pipeline:\n  max-dimension: 0\n", &notes).ok());
  // The error names the field in snake case; the advice turns it into the kebab key and looks up
  // its position in the notes.
  EXPECT_EQ(config_failure_advice(
                ConfigError::validation("image_pipeline.max_dimension must be greater than 0"), notes),
            "\"k.yaml\", line 2, column 3: `image-pipeline.max-dimension` must be greater than 0; "
            "change that value.");
  EXPECT_EQ(bind_failure_advice("127.0.0.1:80", "Permission denied (os error 13)", notes),
            "Cannot listen on 127.0.0.1:80: Permission denied (os error 13). Stop the program that "
            "uses this address, or choose another one with server.bind (\"k.yaml\" (not set there "
            "yet)).");
}

}  // namespace
}  // namespace kestrane
