// The pipeline's pure stages: compression, tool pre-selection and the image filter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/context_compressor.hpp"
#include "pipeline/image_processor.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/tool_preselector.hpp"

namespace kestrane {
namespace {

// Leaves the three optional fields empty; a test that needs one, such as the name, sets it
// afterwards.
ChatMessage msg(MessageRole role, MessageContent content) {
  return ChatMessage{role, std::move(content), std::nullopt, std::nullopt, std::nullopt};
}

// The last line gets its ending too, so a text of 20 lines ends in a newline that must not be
// counted as the start of a 21st.
std::string numbered_lines(int count, const char* ending = "\n") {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + ending;
  return text;
}

ContextCompressor compressor(std::uint64_t limit) {
  TextCompressionConfig config;
  // For the compressor this setting is the number of text lines kept, whatever the text contains.
  config.max_files_in_listing = limit;
  return ContextCompressor(config);
}

TEST(ContextCompressor, CutsTextsLongerThanTheLimit) {
  struct Case {
    std::uint64_t limit;
    std::string text;
    std::string expected;
  };
  // A text within the limit comes back byte for byte, CRLF included; once cut, the kept lines are
  // written with plain newlines. A lone carriage return does not end a line, so "a\r\nb\rc\r\nd\r"
  // has three lines. Empty lines count, and an empty text has none, which is why it passes even a
  // limit of 0.
  const std::vector<Case> cases{
      {20, numbered_lines(20), numbered_lines(20)},
      {20, numbered_lines(21), "[Output truncated: 21 lines -> showing first 20]\n" + numbered_lines(20)},
      {20, numbered_lines(21).substr(0, numbered_lines(21).size() - 1),
       "[Output truncated: 21 lines -> showing first 20]\n" + numbered_lines(20)},
      {20, numbered_lines(20, "\r\n"), numbered_lines(20, "\r\n")},
      {20, numbered_lines(25, "\r\n"), "[Output truncated: 25 lines -> showing first 20]\n" + numbered_lines(20)},
      {2, "a\n\n\nb", "[Output truncated: 4 lines -> showing first 2]\na\n\n"},
      {2, "a\r\nb\rc\r\nd\r", "[Output truncated: 3 lines -> showing first 2]\na\nb\rc\n"},
      {1, "a\nb\r", "[Output truncated: 2 lines -> showing first 1]\na\n"},
      {0, "", ""},
      {0, "x", "[Output truncated: 1 lines -> showing first 0]\n"},
      {0, "\n", "[Output truncated: 1 lines -> showing first 0]\n"},
      {3, "\n\n\n", "\n\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compressor(c.limit).compress(c.text), c.expected) << c.limit << " " << c.text;
  }
}

Config config_with_limit(std::uint64_t limit) {
  Config config;
  config.text_compression.max_files_in_listing = limit;
  return config;
}

TEST(CompressContext, ShortensTextOfEarlierUserMessagesKeepingPartsAndTheQuestion) {
  // With a limit of 2, three lines are the shortest text that is cut.
  const Pipeline pipeline(config_with_limit(2), LlmClient(LlmConfig{}, nullptr));
  ChatMessage named = msg(MessageRole::User, "a\nb\nc");
  named.name = "dev";
  const ContentPart image = ContentPart::image("data:image/png;base64,AA");
  // A part of a kind other than text or image, held as raw JSON. It has to come through unchanged
  // between its neighbours.
  ContentPart file{ContentPart::Raw{R"({"type":"file","file":{"file_data":"data:application/pdf;base64,JVBE"}})"}};
  // The system, assistant and tool messages are over the limit as well, so their unchanged return
  // shows that the role decides and not the length alone.
  const std::vector<ChatMessage> input{
      msg(MessageRole::System, "s1\ns2\ns3"),
      named,
      msg(MessageRole::Assistant, "x\ny\nz\nw"),
      msg(MessageRole::Tool, "1\n2\n3"),
      msg(MessageRole::User, std::vector<ContentPart>{ContentPart::text("short"), image}),
      msg(MessageRole::User, std::vector<ContentPart>{ContentPart::text("p1\np2\np3"), file, ContentPart::text("q")}),
      msg(MessageRole::User, "the trace\nat a\nat b\nwhy does it fail?"),
      msg(MessageRole::Assistant, "t1\nt2\nt3"),
  };
  auto out = pipeline.compress_context(input);
  // These two checks stop the test on failure, since the lines below dereference the result and
  // index it by the input's positions.
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), input.size());
  EXPECT_EQ((*out)[0], input[0]);
  EXPECT_EQ((*out)[1].content, MessageContent("[Output truncated: 3 lines -> showing first 2]\na\nb\n"));
  EXPECT_EQ((*out)[1].name, std::optional<std::string>("dev"));
  EXPECT_EQ((*out)[1].role, MessageRole::User);
  EXPECT_EQ((*out)[2], input[2]);
  EXPECT_EQ((*out)[3], input[3]);
  // A short message keeps its image; a long text part is cut, the file part stays in place.
  EXPECT_EQ((*out)[4], input[4]);
  // Each text part is measured by itself: the first has three lines and is cut, "q" has one and
  // stays, and the number and order of parts do not change.
  EXPECT_EQ((*out)[5].content,
            MessageContent(std::vector<ContentPart>{
                ContentPart::text("[Output truncated: 3 lines -> showing first 2]\np1\np2\n"), file,
                ContentPart::text("q")}));
  // The last user message is the question: never shortened, even after it an assistant turn.
  EXPECT_EQ((*out)[6], input[6]);
  EXPECT_EQ((*out)[7], input[7]);
}

ToolPreSelector selector(bool enabled) {
  ToolExecutionConfig config;
  config.enabled = enabled;
  return ToolPreSelector(config);
}

using Commands = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Reduces commands to name and arguments for comparison, and checks on the way that none asks for
// a working directory or a confirmation.
Commands plain(const std::vector<LocalCommand>& commands) {
  Commands out;
  for (const LocalCommand& c : commands) {
    EXPECT_FALSE(c.working_dir.has_value());
    EXPECT_FALSE(c.requires_confirmation);
    out.emplace_back(c.command, c.args);
  }
  return out;
}

const std::pair<std::string, std::vector<std::string>> kLsSrc{"ls", {"-la", "src"}};
const std::pair<std::string, std::vector<std::string>> kLsTests{"ls", {"-la", "tests"}};
const std::pair<std::string, std::vector<std::string>> kFind{"find", {".", "-type", "f"}};

TEST(ToolPreSelector, ExtractsListingAndCountingCommands) {
  struct Case {
    std::string text;
    Commands expected;
  };
  // A listing needs both a request word and a known directory, so "show it" gives nothing;
  // counting needs files, so "count the lines" gives nothing either. Case is ignored. At most one
  // listing is made, with src ahead of tests, and it comes before the count.
  const std::vector<Case> cases{
      {"show me the src folder", {kLsSrc}},
      {"list the tests", {kLsTests}},
      {"list src and count all files", {kLsSrc, kFind}},
      {"how many files are in the repo", {kFind}},
      {"show it", {}},
      {"LIST the SRC and TEST dirs", {kLsSrc}},
      {"What's in the test folder", {kLsTests}},
      {"count the lines", {}},
      {"HOW MANY FILES", {kFind}},
  };
  for (const Case& c : cases) {
    // The assistant's later message would match both rules. "show it" still has to give no
    // command, which proves that only the user's text is read.
    const std::vector<ChatMessage> conversation{msg(MessageRole::User, c.text),
                                                msg(MessageRole::Assistant, "list src, count files")};
    const IntentClassification shell{Intent::Shell, 0.8f, "", {}};
    EXPECT_EQ(plain(selector(true).select(shell, conversation)), c.expected) << c.text;
  }
  // Calls the extraction directly, since a conversation without any user message must give an
  // empty list and not fail.
  EXPECT_TRUE(selector(true).extract_commands(std::vector<ChatMessage>{}).empty());
}

TEST(ToolPreSelector, RunsOnlyForShellOrConfidentSimpleCode) {
  const std::vector<ChatMessage> conversation{msg(MessageRole::User, "list src")};
  struct Case {
    bool enabled;
    Intent intent;
    float confidence;
    bool runs;
  };
  // Shell runs at any confidence, SimpleCode only strictly above 0.8: 0.8f is refused and 0.81f
  // accepted. NaN compares false with everything, so it must end up refused. The enabled switch
  // overrides even a confident Shell.
  const std::vector<Case> cases{
      {true, Intent::Shell, 0.1f, true},        {false, Intent::Shell, 0.9f, false},
      {true, Intent::Debug, 0.99f, false},      {true, Intent::SimpleCode, 0.8f, false},
      {true, Intent::SimpleCode, 0.81f, true},  {true, Intent::Meta, 0.9f, false},
      {true, Intent::SimpleCode, std::numeric_limits<float>::quiet_NaN(), false},
  };
  for (const Case& c : cases) {
    const auto got = selector(c.enabled).select(IntentClassification{c.intent, c.confidence, "", {}}, conversation);
    EXPECT_EQ(plain(got), c.runs ? Commands{kLsSrc} : Commands{}) << c.intent.name() << " " << c.confidence;
  }
}

TEST(ImageProcessor, JudgesDecorativePaths) {
  ImagePipelineConfig config;
  // The capital in "Assets" matters: the paths are lower-case and the setting is compared as
  // written, so "/assets/shot.png" does not match it.
  config.ignored_directories = {"node_modules", "Assets"};
  const ImageProcessor processor(config);
  struct Case {
    std::string path;  // already lower-cased
    bool decorative;
  };
  // An ignored directory must have the same separator on both sides, so one at the very start of a
  // path or between mixed slashes does not count. Words such as icon also match inside longer ones
  // like iconography. The .svg ending must be the end of the path, which lets x.svgz through.
  const std::vector<Case> cases{
      {"assets/logo.png", true},          {"docs/architecture.png", false},
      {"img/heroes/x.png", true},         {"src/iconography.jpg", true},
      {"web/node_modules/pkg/shot.png", true}, {"node_modules/pkg/shot.png", false},
      {"c:\\web\\node_modules\\shot.png", true}, {"web/node_modules\\shot.png", false},
      {"diagram.svg", true},              {"favicon", true},
      {"x.ico", true},                    {"x.icon.png", true},
      {"x.svgz", false},                  {"/assets/shot.png", false},
      {"screen.png", false},
  };
  for (const Case& c : cases) EXPECT_EQ(processor.is_decorative_path(c.path), c.decorative) << c.path;
}

TEST(ProcessImages, DropsDecorativeImagesKeepingTheOriginalPath) {
  Config config;
  config.image_pipeline.ignored_directories = {"node_modules"};
  const Pipeline pipeline(config, LlmClient(LlmConfig{}, nullptr));
  // Mixed case tells the two uses of a path apart: Logo.PNG and diagram.SVG are recognised through
  // a lower-cased form, but the results must carry the spelling given here.
  const std::vector<ImageInput> images{{"assets/Logo.PNG", std::nullopt},
                                       {"docs/Architecture.png", std::string("data")},
                                       {"diagram.SVG", std::nullopt},
                                       {"web/node_modules/pkg/shot.png", std::nullopt}};
  const auto results = pipeline.process_images(images);
  // Stops the test on a wrong size, because the loop uses one index for the results, the inputs
  // and the expected flags.
  ASSERT_EQ(results.size(), 4u);
  const std::vector<bool> dropped{true, false, true, true};
  for (std::size_t i = 0; i < results.size(); ++i) {
    const ImageProcessingResult& r = results[i];
    EXPECT_EQ(r.path, images[i].path);
    EXPECT_FALSE(r.ocr_text.has_value());
    EXPECT_FALSE(r.caption.has_value());
    if (dropped[i]) {
      EXPECT_EQ(r.verdict, "Decorative image (logo/icon/favicon)") << r.path;
      EXPECT_EQ(r.transmission, ImageTransmission::Dropped);
      EXPECT_FALSE(r.compressed_path.has_value());
    } else {
      EXPECT_EQ(r.verdict, "Image passed relevance check, using compressed format") << r.path;
      EXPECT_EQ(r.transmission, ImageTransmission::Compressed);
      // For a kept image the compressed path is the input path itself, not a new name.
      EXPECT_EQ(r.compressed_path, std::optional<std::string>(images[i].path));
    }
  }

  // The switch is changed after the first pipeline was built, so a second one is made from the new
  // settings. With it off, the three images dropped above are sent as well.
  config.image_pipeline.drop_decorative = false;
  const Pipeline keep_all(config, LlmClient(LlmConfig{}, nullptr));
  for (const ImageProcessingResult& r : keep_all.process_images(images)) {
    EXPECT_EQ(r.transmission, ImageTransmission::Compressed) << r.path;
  }
}

}  // namespace
}  // namespace kestrane
