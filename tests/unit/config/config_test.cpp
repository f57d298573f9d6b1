// The configuration record: reading YAML, defaults, validation, and file discovery.
#include "config/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "error/error.hpp"
#include "log/log.hpp"

namespace kestrane {
namespace {

// Pins down three stages of Config by their exact results: from_yaml turns text into a record or
// an error, validate checks a record that has already read, and load picks a file by search order.
// This helper serves texts that are meant to read: on failure it records a test failure and
// returns a default Config, so the calling test goes on. ConfigRead and ConfigValidate work mainly
// on strings in memory, while ConfigLoad writes files into a temporary tree. ConfigLoad also
// changes the working directory and environment of the whole process, so its cases must not run
// beside other tests in one process.
Config read_ok(std::string_view yaml) {
  auto config = Config::from_yaml(yaml);
  EXPECT_TRUE(config.ok()) << yaml << "\n" << (config.ok() ? "" : config.error().display());
  return config.ok() ? *config : Config{};
}

// An empty mapping is a valid document, while an empty text is a parse error (see
// DocumentsThatDoNotRead). Comparing with Config{} alone would let a changed default slip through
// on both sides, so the literals below fix the values themselves.
TEST(ConfigRead, EmptyMappingGivesEveryDefault) {
  Config config = read_ok("{}");
  EXPECT_EQ(config, Config{});
  EXPECT_EQ(config.validate(), std::nullopt);
  EXPECT_EQ(config.server.bind, "127.0.0.1:8080");
  EXPECT_EQ(config.server.upstream_url, "https://api.openai.com/v1");
  EXPECT_EQ(config.server.upstream_timeout_secs, 120u);
  EXPECT_TRUE(config.server.forward_unknown_fields);
  EXPECT_TRUE(config.routing.local_unavailable_fallback_to_remote);
  EXPECT_EQ(config.llm.endpoint, "http://localhost:8081/v1/chat/completions");
  EXPECT_EQ(config.llm.model, "qwen2-vl-7b-instruct-q4_k_m");
  EXPECT_EQ(config.llm.max_context, 8192u);
  EXPECT_FLOAT_EQ(config.llm.temperature, 0.1f);
  EXPECT_EQ(config.routing.fast_local_intents, (std::vector<std::string>{"SHELL", "META"}));
  EXPECT_FLOAT_EQ(config.routing.confidence_threshold, 0.8f);
  EXPECT_EQ(config.image_pipeline.jpeg_quality, 75);
  EXPECT_EQ(config.image_pipeline.ignored_directories,
            (std::vector<std::string>{"assets", "icons", "images", "img", "static", "public"}));
  EXPECT_EQ(config.tool_execution.require_confirmation_for, std::vector<std::string>{"rm"});
  // Only the number of allowed commands is fixed here, so swapping one command for another passes
  // while adding or removing one fails.
  EXPECT_EQ(config.tool_execution.allowed_commands.size(), 11u);
  EXPECT_EQ(config.cache.cache_dir, "kestrane");
  EXPECT_TRUE(config.server.cors_allowed_origins.empty());
  EXPECT_TRUE(config.egress_guard.enabled);
  EXPECT_EQ(config.egress_guard.action, "redact");
  EXPECT_EQ(config.egress_guard.signed_block_action, "block");
  EXPECT_EQ(config.logging.level, "info");
  EXPECT_EQ(config.logging.format, "pretty");
  EXPECT_EQ(config.logging.file, std::nullopt);
}

// Ties the shipped example file to the defaults in code: changing a value in one without the other
// fails here.
TEST(ConfigRead, ExampleFileHoldsTheDefaults) {
  auto config = Config::load_from_file(KESTRANE_SOURCE_DIR "/config/default.yaml");
  ASSERT_TRUE(config.ok()) << config.error().display();
  EXPECT_EQ(*config, Config{});
}

TEST(ConfigRead, RoutingClassesAndScaffolding) {
  const Config defaults;
  EXPECT_EQ(defaults.routing.ignore_tags,
            (std::vector<std::string>{"system-reminder", "environment_details", "environment_context",
                                      "user_instructions", "file_content", "folder_content",
                                      "[SYSTEM]"}));
  EXPECT_EQ(defaults.routing.auxiliary_models.front(), "*haiku*");
  EXPECT_TRUE(defaults.routing.auxiliary_to_local);
  // Lists given in the file replace the defaults instead of adding to them: `[ctx]` leaves one
  // tag, and `[]` leaves no auxiliary models at all.
  Config c = read_ok(R"(
routing:
  ignore-tags: [ctx]
  auxiliary-models: []
  auxiliary-to-local: false
)");
  EXPECT_EQ(c.routing.ignore_tags, std::vector<std::string>{"ctx"});
  EXPECT_TRUE(c.routing.auxiliary_models.empty());
  EXPECT_FALSE(c.routing.auxiliary_to_local);
  EXPECT_NE(c.routing, defaults.routing);
  // Puts the fields back one at a time so that the next inequality can only come from ignore_tags.
  // An equality that forgot to compare the tags would be caught there.
  c.routing.auxiliary_to_local = true;
  c.routing.auxiliary_models = defaults.routing.auxiliary_models;
  EXPECT_NE(c.routing, defaults.routing);  // the tags alone differ
  c.routing.ignore_tags = defaults.routing.ignore_tags;
  EXPECT_EQ(c.routing, defaults.routing);
}

// The default for require-confirmation-for has two forms. With no tool-execution section the list
// is `rm`; once the section is present, even as `{}`, a missing key means an empty list. The other
// keys checked here keep their usual defaults in an empty section.
TEST(ConfigRead, RequireConfirmationDefaultDependsOnSection) {
  EXPECT_EQ(read_ok("server: {}").tool_execution.require_confirmation_for,
            std::vector<std::string>{"rm"});
  Config present = read_ok("tool-execution: {}");
  EXPECT_TRUE(present.tool_execution.require_confirmation_for.empty());
  EXPECT_EQ(present.tool_execution.allowed_commands, default_allowed_commands());
  EXPECT_EQ(present.tool_execution.max_output_bytes, 65536u);
  EXPECT_EQ(read_ok("tool-execution:\n  require-confirmation-for: [rm, dd]\n")
                .tool_execution.require_confirmation_for,
            (std::vector<std::string>{"rm", "dd"}));
}

// The anchors sit under top-level keys that are not settings, which reading skips over while still
// resolving what they define. Both merged mappings contribute to server: bind comes from the first
// and upstream-url from the second. The timeout appears in both as 5 and 6, but the section's own
// 7 overrides them.
TEST(ConfigRead, AnchorsAliasesAndMergeKeys) {
  Config config = read_ok(R"(
x-common: &common
  bind: "0.0.0.0:9000"
  upstream-timeout-secs: 5
  sanitize-tools: true
  forward-unknown-fields: true
x-more: &more
  upstream-timeout-secs: 6
  upstream-url: http://a/v1
intents: &intents [CODE, SHELL]
server:
  <<: [*common, *more]
  upstream-timeout-secs: 7
routing:
  fast-local-intents: *intents
  local-only-intents: *intents
)");
  EXPECT_EQ(config.server.bind, "0.0.0.0:9000");
  EXPECT_EQ(config.server.upstream_timeout_secs, 7u);  // own key wins
  EXPECT_EQ(config.server.upstream_url, "http://a/v1");
  EXPECT_TRUE(config.server.sanitize_tools);
  EXPECT_TRUE(config.server.forward_unknown_fields);
  EXPECT_EQ(config.routing.fast_local_intents, (std::vector<std::string>{"CODE", "SHELL"}));
  EXPECT_EQ(config.routing.local_only_intents, config.routing.fast_local_intents);
}

// Unknown keys and sections are skipped whatever their shape, and an unknown key may even appear
// twice, unlike a known one. Key spelling matters: `max_context` with an underscore is unknown, so
// only `max-context` sets the value.
TEST(ConfigRead, ValuesOfEveryShape) {
  Config c = read_ok(R"(
llm:
  temperature: 1
  top-p: 0.5
  top-k: 4294967295
  max_context: 1
  max-context: 0x10
  unknown-key: {nested: [1, 2, {deep: true}]}
  unknown-key: again
routing:
  confidence-threshold: .nan
image-pipeline:
  jpeg-quality: 100
  max-dimension: 0o17
  ocr-engine: 123
  drop-decorative: False
logging:
  file: logs/kestrane.log
server:
  recent-requests: 3
some-other-section:
  - anything: [goes]
)");
  EXPECT_FLOAT_EQ(c.llm.temperature, 1.0f);
  EXPECT_FLOAT_EQ(c.llm.top_p, 0.5f);
  EXPECT_EQ(c.llm.top_k, 4294967295u);
  // Hexadecimal 0x10 is 16, and the octal 0o17 for max-dimension below is 1*8 + 7 = 15.
  EXPECT_EQ(c.llm.max_context, 16u);
  // NaN reads as a number and validate lets it through, although it rejects 1.01 and -0.1 for the
  // same setting.
  EXPECT_TRUE(std::isnan(c.routing.confidence_threshold));
  EXPECT_EQ(c.validate(), std::nullopt);
  EXPECT_EQ(c.image_pipeline.jpeg_quality, 100);
  EXPECT_EQ(c.image_pipeline.max_dimension, 15u);
  // A text setting accepts an unquoted number and keeps it as written. The reverse does not hold:
  // a quoted '0.5' is refused for a number.
  EXPECT_EQ(c.image_pipeline.ocr_engine, "123");
  EXPECT_FALSE(c.image_pipeline.drop_decorative);
  EXPECT_EQ(c.logging.file, "logs/kestrane.log");
  EXPECT_EQ(c.server.recent_requests, 3u);
  EXPECT_EQ(c, c);  // a NaN threshold still equals itself

  // A tilde, the word null and a missing value each leave the optional file unset. For a plain
  // text setting such as server.bind, a missing value is an error instead.
  for (std::string_view none : {"logging:\n  file: ~\n", "logging:\n  file: null\n", "logging:\n  file:\n"}) {
    EXPECT_EQ(read_ok(none).logging.file, std::nullopt) << none;
  }
  // With only the underscore spelling present the default stays, which shows that the 16 above
  // came from the hyphenated key and not from a later overwrite.
  EXPECT_EQ(read_ok("llm:\n  max_context: 1\n").llm.max_context, 8192u);
}

TEST(ConfigRead, DocumentsThatDoNotRead) {
  struct Case {
    std::string_view yaml;
    std::string_view message;
  };
  // Positions count from 1 and point at the offending value, not its key: in `  bind: [a]` the
  // list starts after eight characters, hence column 9. For a duplicate field they point at the
  // second key. Errors about the document as a whole, such as empty input or several documents,
  // carry no position. In the float cases, 3.4028236e38 lies just past the point where rounding to
  // 32 bits would still give the largest finite float, and 1e400 is too large even for a double.
  const Case cases[] = {
      {"server:\n  bind: a\n  bind: b\n", "duplicate field `bind` at line 3 column 3"},
      {"server: {}\nserver: {}\n", "duplicate field `server` at line 2 column 1"},
      {"image-pipeline:\n  jpeg-quality: 300\n",
       "image-pipeline.jpeg-quality: 300 is out of range 1..100 at line 2 column 17"},
      {"image-pipeline:\n  max-dimension: -5\n",
       "image-pipeline.max-dimension: -5 is out of range 1..4294967295 at line 2 column 18"},
      {"server:\n  upstream-timeout-secs: -1\n",
       "server.upstream-timeout-secs: -1 is out of range 0..18446744073709551615 at line 2 column 26"},
      {"llm:\n  top-k: 4294967296\n", "llm.top-k: 4294967296 is out of range 0..4294967295 at line 2 column 10"},
      {"llm:\n  max-context: abc\n",
       "llm.max-context: expected a whole number in 0..18446744073709551615, found the text \"abc\" at line 2 "
       "column 16"},
      {"llm:\n  max-context: 1.5\n",
       "llm.max-context: expected a whole number in 0..18446744073709551615, found `1.5` at line 2 column 16"},
      {"llm:\n  temperature: '0.5'\n",
       "llm.temperature: expected a number, found the text \"0.5\" at line 2 column 16"},
      {"cache:\n  enabled: yes\n", "cache.enabled: expected true or false, found the text \"yes\" at line 2 column 12"},
      {"routing:\n  fast-local-intents: SHELL\n",
       "routing.fast-local-intents: expected a list of texts, found the text \"SHELL\" at line 2 column 23"},
      {"routing:\n  fast-local-intents: [[a]]\n",
       "routing.fast-local-intents: expected a text, found a list at line 2 column 24"},
      {"server:\n  bind: [a]\n", "server.bind: expected a text, found a list at line 2 column 9"},
      {"server:\n  bind:\n", "server.bind: expected a text, found nothing (null) at line 2 column 7"},
      {"server: 5\n", "server: expected a mapping of settings, found `5` at line 1 column 9"},
      {"- a\n", "the configuration: expected a mapping of settings, found a list at line 1 column 1"},
      {"just text\n",
       "the configuration: expected a mapping of settings, found the text \"just text\" at line 1 column 1"},
      {"", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"a: *nowhere\n", "unknown anchor at line 1 column 4"},
      {"server:\n  <<: 5\n",
       "expected a mapping or list of mappings for merging, but found scalar at line 2 column 7"},
      {"server: [1\n", "flow sequence without a closing bracket at line 2 column 1"},
      {"a:\n  b: 1\n c: 2\n", "invalid indentation in mapping at line 3 column 2"},
      {"a: 1\n---\nb: 2\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"server:\n  bind: \"\x01\"\n", "control characters are not allowed at line 2 column 10"},
      {"a: b\n%:x\xff :x\n", "invalid UTF-8 at line 2 column 4"},
      // Floats beyond the 32-bit range are out of range, not infinities.
      {"llm:\n  temperature: 1e39\n",
       "llm.temperature: 1e39 is out of range -3.4e38..3.4e38 at line 2 column 16"},
      {"llm:\n  top-p: -3.4028236e38\n",
       "llm.top-p: -3.4028236e38 is out of range -3.4e38..3.4e38 at line 2 column 10"},
      {"cache:\n  similarity-threshold: 1e400\n",
       "cache.similarity-threshold: 1e400 is out of range -3.4e38..3.4e38 at line 2 column 25"},
      {"routing:\n  confidence-threshold: 1000000000000000000000000000000000000000\n",
       "routing.confidence-threshold: 1000000000000000000000000000000000000000 is out of range "
       "-3.4e38..3.4e38 at line 2 column 25"},
  };
  for (const auto& c : cases) {
    auto result = Config::from_yaml(c.yaml);
    // Stops the test at the first text that wrongly reads, since there is then no error to
    // display. A wrong message only marks its case as failed and the loop carries on.
    ASSERT_FALSE(result.ok()) << c.yaml;
    EXPECT_EQ(result.error().display(), c.message) << c.yaml;
  }
}

// The limits apply to the value after rounding to 32 bits: 3.4028235e38 becomes the largest finite
// float and is accepted. A value too small to represent is no error either, as 1e-50 becomes 0.
// The comparisons are exact on purpose, because a tolerance would blur the edge being tested.
TEST(ConfigRead, FloatsAtTheEdgesOfTheRange) {
  Config c = read_ok(
      "llm:\n  temperature: 3.4028235e38\n  top-p: -3.4028235e38\n  repeat-penalty: 1e-50\n"
      "image-pipeline:\n  ocr-fallback-threshold: .inf\ncache:\n  similarity-threshold: -.Inf\n");
  EXPECT_EQ(c.llm.temperature, std::numeric_limits<float>::max());
  EXPECT_EQ(c.llm.top_p, -std::numeric_limits<float>::max());
  EXPECT_EQ(c.llm.repeat_penalty, 0.0f);
  // Infinity written as such is a value of the type, like .nan.
  EXPECT_EQ(c.image_pipeline.ocr_fallback_threshold, std::numeric_limits<float>::infinity());
  EXPECT_EQ(c.cache.similarity_threshold, -std::numeric_limits<float>::infinity());
}

// Nesting is bounded (aliases count with the depth of what they stand for), so
// that neither reading nor freeing a document recurses without bound.
TEST(ConfigRead, NestingBeyondTheLimitIsAParseError) {
  // Builds one unknown key holding `depth` nested lists. The root mapping counts as one level, so
  // 255 brackets reach exactly 256 levels and still read. With 256 brackets the last one is level
  // 257; nine characters stand before the first bracket, which puts it in column 9 + 256 = 265.
  // Unknown keys are therefore bounded too, although their values are dropped.
  auto nested = [](std::size_t depth) {
    return "unknown: " + std::string(depth, '[') + std::string(depth, ']') + "\n";
  };
  // The root mapping is the first level.
  EXPECT_TRUE(Config::from_yaml(nested(255)).ok());
  // Holds std::string where the other case tables hold views, because these texts are built at run
  // time and a view of a temporary would dangle.
  struct Case {
    std::string yaml;
    std::string message;
  };
  std::string block;
  // Each line is indented one space more than the last and so opens a mapping one level deeper.
  // The line with 256 spaces is the 257th and its key stands in column 257, where the limit is
  // first passed.
  for (int i = 0; i < 300; ++i) block += std::string(i, ' ') + "k:\n";
  std::string aliases = "unknown:\n";
  aliases += "  - &a0 " + std::string(200, '[') + std::string(200, ']') + "\n";
  for (int i = 1; i < 100; ++i) {
    aliases += fmt::format("  - &a{} [*a{}]\n", i, i - 1);
  }
  const Case cases[] = {
      {nested(256), "nesting deeper than 256 levels at line 1 column 265"},
      {nested(200'000), "nesting deeper than 256 levels at line 1 column 265"},
      {block, "nesting deeper than 256 levels at line 257 column 257"},
      // a55 holds a0 inside 55 sequences, under a sequence under the root.
      {aliases, "nesting deeper than 256 levels at line 57 column 11"},
  };
  for (const auto& c : cases) {
    auto result = Config::from_yaml(c.yaml);
    // Prints only the start of the text, since the longest case runs to about 400,000 characters.
    ASSERT_FALSE(result.ok()) << c.yaml.substr(0, 80);
    EXPECT_EQ(result.error().display(), c.message) << c.yaml.substr(0, 80);
  }
}

// Inputs on which the YAML library itself hangs or crashes: each must end as a
// parse error.
TEST(ConfigRead, HostileInputsEndAsParseErrors) {
  for (const char* name : {"hang-nul-in-directive.yaml", "hang-invalid-utf8-in-directive.yaml",
                           "crash-parser-teardown-after-tab-error.yaml"}) {
    std::ifstream in(std::string(KESTRANE_SOURCE_DIR "/tests/fuzz/corpus/config_yaml/") + name,
                     std::ios::binary);
    // A missing corpus file must fail here: it would otherwise read as empty text, which is
    // refused as well and would hide that the real input was never tried.
    ASSERT_TRUE(in) << name;
    // Copies the bytes unchanged, including NUL and invalid UTF-8, because the stream is binary
    // and this iterator skips no whitespace.
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto result = Config::from_yaml(text);
    ASSERT_FALSE(result.ok()) << name;
    // A line above zero shows that the error points to a place in the text.
    EXPECT_GT(result.error().line(), 0u) << name;
  }
}

// Rule actions are compared as a list of pairs, so they must keep the order of the document. The
// extra rule's pattern is quoted because its brackets and braces would otherwise be read as YAML
// inside the inline mapping.
TEST(ConfigRead, EgressGuardSection) {
  Config c = read_ok(
      "egress-guard:\n"
      "  enabled: true\n"
      "  action: local\n"
      "  rule-actions: {private-key: block, jwt: redact}\n"
      "  disabled-rules: [secret-assignment]\n"
      "  extra-rules:\n"
      "    - {id: internal-token, pattern: 'itk_[0-9a-f]{32}'}\n"
      "  paths: [stream]\n"
      "  signed-block-action: local\n");
  EXPECT_TRUE(c.egress_guard.enabled);
  EXPECT_EQ(c.egress_guard.signed_block_action, "local");
  EXPECT_EQ(c.egress_guard.action, "local");
  EXPECT_EQ(c.egress_guard.rule_actions,
            (std::vector<std::pair<std::string, std::string>>{{"private-key", "block"}, {"jwt", "redact"}}));
  EXPECT_EQ(c.egress_guard.disabled_rules, std::vector<std::string>{"secret-assignment"});
  EXPECT_EQ(c.egress_guard.extra_rules,
            (std::vector<EgressGuardRuleConfig>{{"internal-token", "itk_[0-9a-f]{32}"}}));
  EXPECT_EQ(c.egress_guard.paths, std::vector<std::string>{"stream"});
  // The default covers all three paths, so the single `stream` above replaced the list and did not
  // extend it.
  EXPECT_EQ(Config{}.egress_guard.paths, (std::vector<std::string>{"routed", "stream", "bypass"}));
  EXPECT_FALSE(read_ok("egress-guard: {enabled: false}\n").egress_guard.enabled);
  // A wrong type deep inside a list of rules fails the whole read; the rule is not skipped.
  EXPECT_FALSE(Config::from_yaml("egress-guard: {extra-rules: [{id: x, pattern: [a]}]}\n").ok());
}

// Covers prices in both block and inline style. A cache price that is left out and one written as
// `~` both end as no value, which keeps "not given" apart from a price of 0.
TEST(ConfigRead, PricingSectionAndTextCompressionSwitch) {
  EXPECT_EQ(Config{}.pricing, PricingConfig{});
  EXPECT_FALSE(Config{}.text_compression.enabled);
  Config c = read_ok(
      "text-compression: {enabled: true}\n"
      "pricing:\n"
      "  currency: EUR\n"
      "  models:\n"
      "    - match: \"claude-sonnet-*\"\n"
      "      input: 3.00\n"
      "      output: 15\n"
      "      cache-read: 0.30\n"
      "      cache-write: 3.75\n"
      "    - {match: \"gpt-*\", input: 1.25, output: 10, cache-read: ~}\n");
  EXPECT_TRUE(c.text_compression.enabled);
  // Giving only `enabled` leaves the rest of the section at its defaults.
  EXPECT_EQ(c.text_compression.max_files_in_listing, 20u);
  EXPECT_EQ(c.pricing.currency, "EUR");
  EXPECT_EQ(c.pricing.models,
            (std::vector<ModelPrice>{{"claude-sonnet-*", 3.0, 15.0, 0.30, 3.75},
                                     {"gpt-*", 1.25, 10.0, std::nullopt, std::nullopt}}));
  // Prices are read as doubles: 0.30 is the double nearest 0.30, not a float's.
  EXPECT_EQ(*c.pricing.models[0].cache_read, 0.30);
  EXPECT_EQ(c.validate(), std::nullopt);
  // Text for a price, or a mapping where the list of models belongs, fails while reading. The
  // cases after these do read, and validate turns them down: an empty match, a negative price and
  // a NaN price. NaN is refused here although the confidence threshold accepts it.
  EXPECT_FALSE(Config::from_yaml("pricing: {models: [{match: x, input: cheap}]}\n").ok());
  EXPECT_FALSE(Config::from_yaml("pricing: {models: {match: x}}\n").ok());
  EXPECT_EQ(read_ok("pricing: {models: [{match: '', input: 1}]}\n").validate(),
            std::optional<std::string>("pricing.models.match must not be empty"));
  EXPECT_EQ(read_ok("pricing: {models: [{match: m, input: 1, cache-write: -0.5}]}\n").validate(),
            std::optional<std::string>("pricing.models prices of m must be non-negative numbers"));
  EXPECT_EQ(read_ok("pricing: {models: [{match: m, output: .nan}]}\n").validate(),
            std::optional<std::string>("pricing.models prices of m must be non-negative numbers"));
}

// validate reports only the first broken rule, so the cases with two faults fix the order: an
// empty bind is named before an empty endpoint, and the endpoint before the threshold. Its
// messages spell settings with underscores, while read errors use the hyphens of the file.
TEST(ConfigValidate, RulesInOrder) {
  struct Case {
    std::string_view yaml;
    // No message means the record is valid.
    std::optional<std::string_view> message;
  };
  // Every text here has to read, since read_ok fails the case otherwise. So a jpeg-quality of 0 or
  // 101 gets past reading and is stopped by validate, whereas 300 does not read at all. Both ends
  // of a range are allowed: thresholds 0 and 1.0 and quality 1 pass. For bind only emptiness is
  // checked, so `not-an-address` passes.
  const Case cases[] = {
      {"server: {bind: ''}\nllm: {endpoint: ''}\n", "server.bind must not be empty"},
      {"llm: {endpoint: ''}\nrouting: {confidence-threshold: 2}\n", "llm.endpoint must not be empty"},
      {"routing: {confidence-threshold: 1.01}\n", "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"routing: {confidence-threshold: -0.1}\nimage-pipeline: {max-dimension: 0}\n",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"routing: {confidence-threshold: 1.0}\n", std::nullopt},
      {"routing: {confidence-threshold: 0}\n", std::nullopt},
      {"image-pipeline: {max-dimension: 0, jpeg-quality: 0}\n",
       "image_pipeline.max_dimension must be greater than 0"},
      {"image-pipeline: {jpeg-quality: 0}\n", "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"image-pipeline: {jpeg-quality: 101}\n", "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"image-pipeline: {jpeg-quality: 1}\n", std::nullopt},
      {"server: {bind: not-an-address}\n", std::nullopt},
      {"egress-guard: {action: drop}\n", "egress_guard.action must be one of redact, local, block"},
      {"egress-guard: {rule-actions: {jwt: allow}}\n",
       "egress_guard.rule_actions.jwt must be one of redact, local, block"},
      {"egress-guard: {paths: [routed, elsewhere]}\n",
       "egress_guard.paths must list only routed, stream, bypass"},
      {"egress-guard: {signed-block-action: redact}\n",
       "egress_guard.signed_block_action must be one of block, local"},
      {"egress-guard: {action: block, rule-actions: {jwt: local}, paths: [bypass]}\n", std::nullopt},
      {"logging: {format: json}\n", std::nullopt},
      {"logging: {format: Pretty}\n", "logging.format must be pretty or json"},
      {"logging: {format: compact}\nserver: {recent-requests: 0}\n", "logging.format must be pretty or json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_ok(c.yaml).validate(), c.message) << c.yaml;
  }
}

// Runs each discovery case in a fresh temporary working directory with HOME and
// XDG_CONFIG_HOME under control; both are restored afterwards.
class ConfigLoad : public ::testing::Test {
 protected:
  // Saves the old directory and variables before changing either, because TearDown has nothing
  // else to restore them from.
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      // Copies the value, since the pointer from getenv may not survive the setenv below. A
      // variable that was not set is kept as nullopt, apart from one set to an empty text.
      saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // The process id keeps test processes running side by side out of each other's files. An
    // earlier run that ended early may have left a tree under the same id, so it is cleared first.
    root_ = std::filesystem::temp_directory_path() /
            ("kestrane-config-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "work");
    std::filesystem::current_path(root_ / "work");
    // Only the variable is set; the home directory does not exist until a test writes a file below
    // it. Without this the search could find the real configuration of whoever runs the tests.
    setenv("HOME", (root_ / "home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    // Leaves the temporary tree before it is deleted, so the process is not left standing in a
    // directory that is gone.
    std::filesystem::current_path(old_cwd_);
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        // Removes a variable that was unset before; setting it to an empty text would not restore
        // the earlier state.
        unsetenv(name.c_str());
      }
    }
    std::filesystem::remove_all(root_);
  }
  void write(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the test calls load.
    std::ofstream(path) << text;
  }

  // Top of the temporary tree. Its `work` folder is the current directory, which relative names
  // such as config/default.yaml resolve against.
  std::filesystem::path root_;

 private:
  std::filesystem::path old_cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// The default file exists as well, so the address shows which one was read. Silence in the log is
// part of the contract: a line is written when the search falls back to another file.
TEST_F(ConfigLoad, GivenPathWinsWithoutLogLine) {
  write(root_ / "work/mine.yaml", "server: {bind: '1.1.1.1:1'}\n");
  write(root_ / "work/config/default.yaml", "server: {bind: '2.2.2.2:2'}\n");
  // Has to exist before load runs in order to catch what load logs.
  log::Capture capture;
  auto config = Config::load("mine.yaml");
  ASSERT_TRUE(config.ok()) << config.error().display();
  EXPECT_EQ(config->server.bind, "1.1.1.1:1");
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(ConfigLoad, AGivenPathThatDoesNotExistIsAnErrorNamingIt) {
  write(root_ / "work/config/default.yaml", "server: {bind: '2.2.2.2:2'}\n");
  write(root_ / "home/.config/kestrane/config.yaml", "server: {bind: '3.3.3.3:3'}\n");
  ConfigNotes notes;
  // The last argument says the path was named by --config, which turns off the search: both
  // fallback files exist, yet the result is NotFound and the notes list only the named path.
  auto config = Config::load("missing.yaml", &notes, true);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().kind(), ConfigError::Kind::NotFound);
  EXPECT_EQ(config.error().text(), "Configuration file not found: \"missing.yaml\" (named by --config)");
  EXPECT_EQ(notes.searched, std::vector<std::string>{"missing.yaml"});
  // Without --config the same path starts the search.
  EXPECT_EQ(Config::load("missing.yaml")->server.bind, "2.2.2.2:2");
}

// With both fallback files present, config/default.yaml in the working directory comes before the
// user's file.
TEST_F(ConfigLoad, FallsBackToDefaultFileWithInfoLine) {
  write(root_ / "work/config/default.yaml", "server: {bind: '2.2.2.2:2'}\n");
  write(root_ / "home/.config/kestrane/config.yaml", "server: {bind: '3.3.3.3:3'}\n");
  log::Capture capture;
  auto config = Config::load("kestrane.yaml");
  ASSERT_TRUE(config.ok()) << config.error().display();
  EXPECT_EQ(config->server.bind, "2.2.2.2:2");
  EXPECT_EQ(capture.messages(log::Level::Info, "kestrane::config"),
            std::vector<std::string>{"Using default configuration from: \"config/default.yaml\""});
}

// No config/default.yaml is written here, since it would be found first. Of the two user files,
// the one under XDG_CONFIG_HOME wins over the one under HOME.
TEST_F(ConfigLoad, UserFileUnderAbsoluteXdgConfigHome) {
  write(root_ / "xdg/kestrane/config.yaml", "server: {bind: '4.4.4.4:4'}\n");
  write(root_ / "home/.config/kestrane/config.yaml", "server: {bind: '3.3.3.3:3'}\n");
  setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
  log::Capture capture;
  auto config = Config::load("kestrane.yaml");
  ASSERT_TRUE(config.ok()) << config.error().display();
  EXPECT_EQ(config->server.bind, "4.4.4.4:4");
  EXPECT_EQ(capture.messages(log::Level::Info, "kestrane::config"),
            std::vector<std::string>{"Using user configuration from: \"" +
                                     (root_ / "xdg/kestrane/config.yaml").string() + "\""});
}

TEST_F(ConfigLoad, RelativeXdgConfigHomeIsIgnored) {
  write(root_ / "work/xdg/kestrane/config.yaml", "server: {bind: '4.4.4.4:4'}\n");
  write(root_ / "home/.config/kestrane/config.yaml", "server: {bind: '3.3.3.3:3'}\n");
  setenv("XDG_CONFIG_HOME", "xdg", 1);
  auto config = Config::load("kestrane.yaml");
  ASSERT_TRUE(config.ok()) << config.error().display();
  EXPECT_EQ(config->server.bind, "3.3.3.3:3");
}

TEST_F(ConfigLoad, NothingFound) {
  auto config = Config::load("kestrane.yaml");
  ASSERT_FALSE(config.ok());
  const ConfigError& e = config.error();
  EXPECT_EQ(e.kind(), ConfigError::Kind::NotFound);
  // The message names the path that was asked for, not the fallback places that were tried.
  EXPECT_EQ(e.text(),
            "Configuration file not found: \"kestrane.yaml\". Create one from config/default.yaml");
  EXPECT_EQ(e.display(), "Configuration file not found: " + e.text());
  EXPECT_EQ(e.debug(),
            R"(NotFound("Configuration file not found: \"kestrane.yaml\". Create one from config/default.yaml"))");
  // Finding no file is an outcome of the search itself, so there is no underlying error to pass
  // on, unlike the read and parse failures below.
  EXPECT_EQ(e.cause(), nullptr);
}

TEST_F(ConfigLoad, FailuresOfTheChosenFileAreFinal) {
  // A valid default file is in place, so falling back after a failure would succeed and show up as
  // a wrongly good result.
  write(root_ / "work/config/default.yaml", "{}\n");
  std::filesystem::create_directories(root_ / "work/adir");
  write(root_ / "work/empty.yaml", "");
  write(root_ / "work/list.yaml", "- 1\n");
  write(root_ / "work/bad-quality.yaml", "image-pipeline:\n  jpeg-quality: 0\n");
  write(root_ / "work/latin1.yaml", "server: {bind: '\xE9'}\n");

  // A directory counts as an existing path, so it is chosen and then fails on reading instead of
  // being passed over.
  auto dir = Config::load("adir");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().kind(), ConfigError::Kind::FileRead);
  EXPECT_EQ(dir.error().display(),
            "Failed to read configuration file: Is a directory (os error 21)");
  ASSERT_NE(dir.error().cause(), nullptr);

  // The byte 0xE9 followed by a quote is not valid UTF-8. From a file this is a read failure,
  // whereas from_yaml given such bytes directly reports a parse error.
  auto utf8 = Config::load("latin1.yaml");
  ASSERT_FALSE(utf8.ok());
  EXPECT_EQ(utf8.error().kind(), ConfigError::Kind::FileRead);

  for (const char* parse_failure : {"empty.yaml", "list.yaml"}) {
    auto result = Config::load(parse_failure);
    ASSERT_FALSE(result.ok()) << parse_failure;
    EXPECT_EQ(result.error().kind(), ConfigError::Kind::Parse) << parse_failure;
    EXPECT_TRUE(result.error().display().starts_with("Failed to parse configuration: "));
    ASSERT_NE(result.error().cause(), nullptr);
  }

  // The quality of 0 parses, so this failure shows that load also runs validate before handing out
  // a record.
  auto invalid = Config::load("bad-quality.yaml");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().kind(), ConfigError::Kind::Validation);
  EXPECT_EQ(invalid.error().display(),
            "Invalid configuration: image_pipeline.jpeg_quality must be between 1 and 100");
  // Wrapping the error in the general Error type adds an outer `Config(...)` to the debug text and
  // leaves the inner part unchanged.
  EXPECT_EQ(Error(invalid.error()).debug(),
            R"(Config(Validation("image_pipeline.jpeg_quality must be between 1 and 100")))");
}

// load_from_file does not search, so a missing file surfaces as the system's read error. The same
// absence through load is NotFound.
TEST_F(ConfigLoad, MissingFileReadsAsFileRead) {
  auto result = Config::load_from_file("absent.yaml");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ConfigError::Kind::FileRead);
  EXPECT_EQ(result.error().display(),
            "Failed to read configuration file: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrane
