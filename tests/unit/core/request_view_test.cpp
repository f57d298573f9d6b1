// The request view of Messages and Responses bodies: the members routing
// reads, every text that leaves, opaque values left out, images found.
#include "core/request_view.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrane {
namespace {

std::vector<std::string> texts_of(const RequestView& view) {
  std::vector<std::string> out;
  for (const ViewText& t : view.texts) {
    if (!t.dropped) out.push_back(t.path + "=" + t.text + (t.signed_block ? " (signed)" : ""));
  }
  return out;
}

TEST(RequestViewTest, MessagesBodyEveryTextWithItsPlaceAndNoOpaqueValue) {
  const std::string body = R"({"model":"claude-x","stream":true,"system":[{"type":"text","text":"be brief"}],
"messages":[
 {"role":"user","content":[{"type":"text","text":"hi\nAKIA"},
   {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0K"}},
   {"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBERi0x"}},
   {"type":"document","source":{"type":"text","media_type":"text/plain","data":"notes"}}]},
 {"role":"system","content":"Shell: bash"},
 {"role":"assistant","content":[{"type":"thinking","thinking":"plan","signature":"c2ln"},
   {"type":"redacted_thinking","data":"b3BhcXVl"},
   {"type":"tool_use","id":"t1","name":"Read","input":{"path":"/etc/x","deep":[{"k":"v"}]}},
   {"type":"new_block","payload":"future"}]}],
"metadata":{"user_id":"u1"}})";
  auto view = read_request_view(body);
  ASSERT_TRUE(view.ok()) << view.error().message;
  const RequestView& v = view.value();
  EXPECT_EQ(v.model, "claude-x");
  EXPECT_TRUE(v.stream);
  EXPECT_EQ(v.items, 3u);
  const std::vector<std::string> expected = {
      "model=claude-x",
      "system.0.type=text",
      "system.0.text=be brief",
      "messages.0.role=user",
      "messages.0.content.0.type=text",
      "messages.0.content.0.text=hi\nAKIA",
      "messages.0.content.1.type=image",
      "messages.0.content.1.source.type=base64",
      "messages.0.content.1.source.media_type=image/png",
      "messages.0.content.2.type=document",
      "messages.0.content.2.source.type=base64",
      "messages.0.content.2.source.media_type=application/pdf",
      "messages.0.content.3.type=document",
      "messages.0.content.3.source.type=text",
      "messages.0.content.3.source.media_type=text/plain",
      "messages.0.content.3.source.data=notes",
      "messages.1.role=system",
      "messages.1.content=Shell: bash",
      "messages.2.role=assistant",
      "messages.2.content.0.type=thinking (signed)",
      "messages.2.content.0.thinking=plan (signed)",
      "messages.2.content.1.type=redacted_thinking",
      "messages.2.content.2.type=tool_use",
      "messages.2.content.2.id=t1",
      "messages.2.content.2.name=Read",
      "messages.2.content.2.input.path=/etc/x",
      "messages.2.content.2.input.deep.0.k=v",
      "messages.2.content.3.type=new_block",
      "messages.2.content.3.payload=future",
      "metadata.user_id=u1",
  };
  EXPECT_EQ(texts_of(v), expected);
  ASSERT_EQ(v.images.size(), 1u);
  EXPECT_EQ(v.images[0].path, "messages.0.content.1");
  EXPECT_EQ(v.images[0].data.of(body), "\"iVBORw0K\"");
  ASSERT_TRUE(v.images[0].media_type.has_value());
  EXPECT_EQ(v.images[0].media_type->of(body), "\"image/png\"");
  EXPECT_FALSE(v.images[0].data_url);
}

TEST(RequestViewTest, ResponsesBodyImagesAndEncryptedContent) {
  const std::string body = R"({"model":"gpt-x","previous_response_id":null,"input":[
 {"type":"message","role":"user","content":[{"type":"input_text","text":"see \u0041KIA"},
   {"type":"input_image","image_url":"data:image/png;base64,iVBO"},
   {"type":"input_image","image_url":"https://example.test/a.png?token=abc"}]},
 {"type":"reasoning","encrypted_content":"ZW5j","summary":[{"type":"summary_text","text":"why"}]},
 {"type":"input_file","file_data":"JVBE","filename":"a.pdf"}]})";
  auto view = read_request_view(body);
  ASSERT_TRUE(view.ok());
  const RequestView& v = view.value();
  EXPECT_FALSE(v.has_previous_response);
  EXPECT_FALSE(v.stream);
  EXPECT_EQ(v.items, 3u);
  std::vector<std::string> texts = texts_of(v);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "input.0.content.0.text=see AKIA"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "input.0.content.2.image_url=https://example.test/a.png?token=abc"),
            texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "input.1.summary.0.text=why"), texts.end());
  for (const std::string& t : texts) {
    EXPECT_EQ(t.find("ZW5j"), std::string::npos) << t;
    EXPECT_EQ(t.find("JVBE"), std::string::npos) << t;
    EXPECT_EQ(t.find("iVBO"), std::string::npos) << t;
  }
  ASSERT_EQ(v.images.size(), 1u);
  EXPECT_TRUE(v.images[0].data_url);
  EXPECT_EQ(v.images[0].path, "input.0.content.1");
  // What the local route looks at first.
  EXPECT_FALSE(v.has_tools);
  EXPECT_EQ(v.last_item_type, "input_file");
  ASSERT_TRUE(v.newest_user_texts.has_value());
  EXPECT_EQ(*v.newest_user_texts, std::vector<std::string>{"see AKIA"});

  auto plain = read_request_view(R"({"model":"m","tools":[{"type":"function","name":"f"}],"input":"list files"})");
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain.value().has_tools);
  EXPECT_EQ(plain.value().last_item_type, "message");
  EXPECT_EQ(plain.value().newest_user_texts, std::vector<std::string>{"list files"});
  auto later = read_request_view(
      R"({"model":"m","input":[{"role":"user","content":"first"},{"role":"assistant","content":"a"},)"
      R"({"role":"user","content":[{"type":"input_text","text":"second"},{"type":"input_text","text":"part"}]},)"
      R"({"type":"function_call_output","call_id":"c","output":"x"}]})");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later.value().last_item_type, "function_call_output");
  EXPECT_EQ(later.value().newest_user_texts, (std::vector<std::string>{"second", "part"}));
}

// What the Messages local route looks at first: the texts of the newest
// user message (its text blocks, or its string content) and whether it
// holds a tool result.
TEST(RequestViewTest, MessagesNewestUserMessage) {
  struct Case {
    std::string messages;
    std::optional<std::vector<std::string>> texts;
    bool tool_result;
  };
  const std::vector<Case> cases = {
      {R"([{"role":"user","content":"first"},{"role":"assistant","content":"a"},{"role":"user","content":"second"}])",
       std::vector<std::string>{"second"}, false},
      // Text blocks only, in order, whatever member order the block has.
      {R"([{"role":"user","content":[{"text":"one","type":"text"},{"type":"image","source":{"type":"url","url":"u"}},)"
       R"({"type":"document","text":"not a text block"},{"type":"text","text":"two"}]},{"role":"assistant","content":"a"}])",
       std::vector<std::string>{"one", "two"}, false},
      {R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"out"}]},)"
       R"({"type":"text","text":"go on"}]}])",
       std::vector<std::string>{"go on"}, true},
      // A tool result in an earlier user message is not the newest one's.
      {R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"x"}]},{"role":"user","content":"next"}])",
       std::vector<std::string>{"next"}, false},
      {R"([{"role":"assistant","content":"a"},{"role":"system","content":"s"}])", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const std::string body = R"({"model":"m","max_tokens":1,"messages":)" + c.messages + "}";
    auto view = read_request_view(body);
    ASSERT_TRUE(view.ok()) << body;
    EXPECT_EQ(view.value().newest_user_texts, c.texts) << body;
    EXPECT_EQ(view.value().user_tool_result, c.tool_result) << body;
  }
}

TEST(RequestViewTest, MemberNamesThatCanHoldACredentialAreTexts) {
  const std::string body =
      R"({"model":"m","metadata":{"AKIAIOSFODNN7EXAMPLE":1,"type":2},"tools":[{"AKIAIOSFODNN7EXAMPLE":{}}],)"
      R"("model":"again"})";
  auto view = read_request_view(body);
  ASSERT_TRUE(view.ok());
  std::vector<const ViewText*> names;
  for (const ViewText& t : view.value().texts) {
    if (t.path.ends_with("(name)")) names.push_back(&t);
  }
  // Plain names ("type", "model") are no texts; the other one is, once, with both places.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0]->text, "AKIAIOSFODNN7EXAMPLE");
  // Its place never quotes it.
  EXPECT_EQ(names[0]->path, "metadata.<name> (name)");
  EXPECT_EQ(names[0]->span.of(body), "\"AKIAIOSFODNN7EXAMPLE\"");
  ASSERT_EQ(names[0]->also.size(), 1u);
  EXPECT_EQ(names[0]->also[0].of(body), "\"AKIAIOSFODNN7EXAMPLE\"");
  // A member given twice: both copies are texts, so both are scanned.
  std::vector<std::string> texts = texts_of(view.value());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "model=m"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "model=again"), texts.end());
}

TEST(RequestViewTest, BodiesThatAreNotJsonAreNamedAsSuch) {
  for (const std::string body : {"", "{", R"({"model":"x",})", "[1] 2"}) {
    EXPECT_FALSE(read_request_view(body).ok()) << body;
  }
  // Deep tool input: scanned to the walk's bound, not given up on.
  std::string deep = R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":)";
  std::string open, close;
  for (int i = 0; i < 60; ++i) {
    open += "[";
    close += "]";
  }
  deep += open + R"("ghp_secret")" + close + "}]}]}";
  auto view = read_request_view(deep);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view.value().texts.back().text, "ghp_secret");
}

}  // namespace
}  // namespace kestrane
