/*
 * Checks how a Responses request body becomes a chat completion request, and which of its texts
 * are handed out for guarding. JSON literals go through parse; to_chat_request then returns the
 * chat request along with the names of the tools it dropped, and the item cases compare its
 * messages as written JSON. guarded_texts works on the parsed body itself and returns references
 * into it, so the body has to outlive them.
 */
#include "responses/request.hpp"

#include <gtest/gtest.h>

#include "json/codec.hpp"

namespace kestrane::responses {
namespace {

JsonValue parse(std::string_view json) {
  auto v = read_json_value(json);
  // A literal that does not parse is recorded as a failure, but the test goes on with a default
  // value. The rejection tests rely on this check: it shows that a refusal came from the
  // conversion and not from broken JSON.
  EXPECT_TRUE(v.ok()) << json;
  return v.ok() ? v.value() : JsonValue();
}

// The chat messages of a conversion written compactly, to compare as text.
std::string messages_json(const ChatCompletionRequest& chat) {
  // Starting from an empty request keeps tools, limits and the stream flag of the conversion out
  // of the compared text.
  ChatCompletionRequest only;
  only.model = chat.model;
  only.messages = chat.messages;
  return write_json(only);
}

struct ItemCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  const char* body;
  const char* messages;  // the chat request written with only model and messages
};

class ToChatItems : public ::testing::TestWithParam<ItemCase> {};

TEST_P(ToChatItems, BecomeChatMessages) {
  auto converted = to_chat_request(parse(GetParam().body));
  ASSERT_TRUE(converted.ok()) << converted.error();
  // Comparing text also pins details such as "content":null on an assistant turn that has only
  // tool calls.
  EXPECT_EQ(messages_json(converted.value().request), GetParam().messages);
}

// Several rules show only in the expected text. Consecutive function calls join one assistant
// message, and a call right after assistant text is added to that message. The reasoning item
// between the user turn and the first call leaves nothing behind. A lone output_text part becomes
// a plain string, while two user parts stay an array. The parts of a tool output are joined with a
// newline, "x" and "y" giving "x\ny". A custom tool's input is passed on as the arguments string,
// although it is not JSON.
INSTANTIATE_TEST_SUITE_P(
    Items, ToChatItems,
    ::testing::Values(
        ItemCase{"plain_input", R"({"model":"m","input":"hi"})",
                 R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
        ItemCase{"instructions_first", R"({"model":"m","instructions":"be brief","input":"hi"})",
                 R"({"model":"m","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}]})"},
        ItemCase{"roles_and_parts",
                 R"({"model":"m","input":[{"role":"developer","content":"rules"},{"type":"message","role":"user","content":[{"type":"input_text","text":"a"},{"type":"input_text","text":"b"}]},{"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]}]})",
                 R"({"model":"m","messages":[{"role":"developer","content":"rules"},{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},{"role":"assistant","content":"ok"}]})"},
        ItemCase{"image_part",
                 R"({"model":"m","input":[{"role":"user","content":[{"type":"input_text","text":"see"},{"type":"input_image","image_url":"data:image/png;base64,AA"}]}]})",
                 R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"see"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]}]})"},
        ItemCase{"calls_share_assistant_turn",
                 R"({"model":"m","input":[{"role":"user","content":"ls"},{"type":"reasoning","summary":[]},{"type":"function_call","call_id":"c1","name":"shell","arguments":"{\"cmd\":\"ls\"}"},{"type":"function_call","call_id":"c2","name":"shell","arguments":"{}"},{"type":"function_call_output","call_id":"c1","output":"a.txt"},{"type":"function_call_output","call_id":"c2","output":[{"type":"input_text","text":"x"},{"type":"input_text","text":"y"}]}]})",
                 R"({"model":"m","messages":[{"role":"user","content":"ls"},{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"shell","arguments":"{\"cmd\":\"ls\"}"}},{"id":"c2","type":"function","function":{"name":"shell","arguments":"{}"}}]},{"role":"tool","content":"a.txt","tool_call_id":"c1"},{"role":"tool","content":"x\ny","tool_call_id":"c2"}]})"},
        ItemCase{"call_after_assistant_text",
                 R"({"model":"m","input":[{"role":"assistant","content":"let me look"},{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"}]})",
                 R"({"model":"m","messages":[{"role":"assistant","content":"let me look","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]}]})"},
        ItemCase{"custom_tool_call",
                 R"({"model":"m","input":[{"type":"custom_tool_call","call_id":"c9","name":"apply_patch","input":"*** Begin"},{"type":"custom_tool_call_output","call_id":"c9","output":"done"}]})",
                 R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c9","type":"function","function":{"name":"apply_patch","arguments":"*** Begin"}}]},{"role":"tool","content":"done","tool_call_id":"c9"}]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToChatRequest, FunctionToolsKeptOthersDroppedOnce) {
  auto converted = to_chat_request(parse(
      R"({"model":"m","input":"hi","tools":[{"type":"function","name":"shell","description":"run","parameters":{"type":"object"},"strict":false},{"type":"web_search"},{"type":"namespace","name":"mcp"},{"type":"web_search"}],"tool_choice":"auto","max_output_tokens":64,"temperature":0.5,"stream":true})"));
  ASSERT_TRUE(converted.ok()) << converted.error();
  const ChatCompletionRequest& chat = converted.value().request;
  ASSERT_TRUE(chat.tools);
  ASSERT_EQ(chat.tools->size(), 1u);
  EXPECT_EQ(chat.tools->front().function.name, "shell");
  EXPECT_EQ(chat.tools->front().function.description, "run");
  EXPECT_EQ(write_json(*chat.tools->front().function.parameters), R"({"type":"object"})");
  // Tools that are not functions are listed by type in order of first appearance. web_search
  // occurs twice in the input but once here, and the namespace entry is listed by its type, not by
  // its name "mcp".
  EXPECT_EQ(converted.value().dropped_tools, (std::vector<std::string>{"web_search", "namespace"}));
  // The input calls this limit max_output_tokens.
  EXPECT_EQ(chat.max_tokens, 64u);
  // 0.5 has an exact float form, so plain equality is enough.
  EXPECT_EQ(chat.temperature, 0.5f);
  EXPECT_EQ(chat.stream, true);
  ASSERT_TRUE(chat.tool_choice);
  EXPECT_EQ(std::get<std::string>(chat.tool_choice->choice), "auto");
}

TEST(ToChatRequest, NamedFunctionChoice) {
  auto converted = to_chat_request(parse(
      R"({"model":"m","input":"hi","tools":[{"type":"function","name":"f"}],"tool_choice":{"type":"function","name":"f"}})"));
  ASSERT_TRUE(converted.ok());
  // The reference points into converted, which must stay alive while it is used. std::get throws
  // if the choice was stored as a string such as "auto".
  const auto& choice = std::get<ToolChoiceObject>(converted.value().request.tool_choice->choice);
  EXPECT_EQ(choice.function.name, "f");
}

TEST(ToChatRequest, RejectsMalformed) {
  // In order: not an object, no model, a number as input, an unknown role, a function call without
  // call_id or arguments, a message without content, and instructions that are not a string in a
  // body that also lacks input.
  for (const char* body : {R"([])", R"({"input":"x"})", R"({"model":"m","input":5})",
                           R"({"model":"m","input":[{"role":"boss","content":"x"}]})",
                           R"({"model":"m","input":[{"type":"function_call","name":"f"}]})",
                           R"({"model":"m","input":[{"role":"user"}]})",
                           R"({"model":"m","instructions":3})"}) {
    EXPECT_FALSE(to_chat_request(parse(body)).ok()) << body;
  }
}

TEST(GuardedTexts, EveryOutgoingTextOnce) {
  // Besides the metadata, the body holds an image URL, tool names and call ids, none of which may
  // turn up in the result. Both forms of content and of tool output appear, string and parts.
  JsonValue body = parse(
      R"({"model":"m","instructions":"I","metadata":{"k":"not scanned"},"input":[{"role":"user","content":"U"},{"role":"user","content":[{"type":"input_text","text":"P"},{"type":"input_image","image_url":"data:x"}]},{"type":"function_call","call_id":"c","name":"n","arguments":"A"},{"type":"function_call_output","call_id":"c","output":"O"},{"type":"custom_tool_call","call_id":"d","name":"n","input":"C"},{"type":"function_call_output","call_id":"d","output":[{"type":"input_text","text":"Q"}]}]})");
  std::vector<TextRef> texts = guarded_texts(body);
  std::vector<std::string> seen;
  // The field is a path into the body, with the part index added when the text sits in a parts
  // array, as in input[5].output[0].text.
  for (const TextRef& t : texts) seen.push_back(t.field + "=" + *t.text);
  // Instructions come first, then the input items by index; the write below depends on this order.
  EXPECT_EQ(seen, (std::vector<std::string>{"instructions=I", "input[0].content=U",
                                            "input[1].content[0].text=P", "input[2].arguments=A",
                                            "input[3].output=O", "input[4].input=C",
                                            "input[5].output[0].text=Q"}));
  // The references write into the body.
  *texts[1].text = "[REDACTED]";
  // Index 1 is input[0].content, because the instructions take index 0. Reading the new text back
  // through the body shows that a TextRef holds no copy.
  EXPECT_EQ(*body.find("input")->as_array()->front().find("content")->as_string(), "[REDACTED]");
}

TEST(GuardedTexts, PlainInput) {
  JsonValue body = parse(R"({"model":"m","input":"secret here"})");
  auto texts = guarded_texts(body);
  ASSERT_EQ(texts.size(), 1u);
  // A string input has no items, so its path carries no index.
  EXPECT_EQ(texts[0].field, "input");
}

}  // namespace
}  // namespace kestrane::responses
