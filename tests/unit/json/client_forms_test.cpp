// Request forms that real clients send: what is read and the exact bytes sent on,
// with unknown members dropped (the default) or kept.
#include <gtest/gtest.h>

#include "json/codec.hpp"

namespace kestrane {
namespace {

// Reads request documents as clients write them, writes them back and compares the bytes. Each
// table row goes through read_chat_request twice, first with default options and then with
// keep_unknown_members, and write_json turns both records back into text. The text of the second
// pass is read once more, which shows that writing loses nothing the record holds. Two single
// tests below look into the record itself for members that were absent or null.
struct Form {
  // The request as received; its member order and spacing may differ from what is written back.
  const char* doc;
  const char* dropped;  // written back when unknown members are dropped
  const char* kept;     // written back when they are kept
};

// The suite is registered with the prefix Table/, so the plain tests below can use the name
// ClientForm without sharing this fixture.
class ClientForm : public testing::TestWithParam<Form> {};

TEST_P(ClientForm, IsReadAndWrittenBack) {
  const Form& c = GetParam();
  // Default options: unknown members must vanish without making the request fail.
  const auto plain = read_chat_request(c.doc);
  ASSERT_TRUE(plain.ok()) << c.doc << "\n" << plain.error().display();
  EXPECT_EQ(write_json(*plain), c.dropped);
  // The text is read afresh, since the first record no longer holds the unknown members and could
  // not produce the kept form.
  const auto kept = read_chat_request(c.doc, ReadOptions{.keep_unknown_members = true});
  ASSERT_TRUE(kept.ok()) << c.doc << "\n" << kept.error().display();
  EXPECT_EQ(write_json(*kept), c.kept);
  // What is written reads back to the same record.
  const auto again = read_chat_request(write_json(*kept), ReadOptions{.keep_unknown_members = true});
  ASSERT_TRUE(again.ok()) << again.error().display();
  // Compares records, not text: the writer may move members of doc around, but reading its output
  // must lead back to an equal record.
  EXPECT_EQ(*again, *kept);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientForm,
    testing::Values(
        // The assistant's tool-call turn without content, as client libraries write it.
        Form{R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},{"role":"assistant"}]})",
             R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},{"role":"assistant","content":null}]})",
             R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},{"role":"assistant","content":null}]})"},
        // Content null read before the role.
        Form{R"({"model":"m","messages":[{"content":null,"role":"assistant"}]})",
             R"({"model":"m","messages":[{"role":"assistant","content":null}]})",
             R"({"model":"m","messages":[{"role":"assistant","content":null}]})"},
        // "stop" keeps its form.
        Form{R"({"model":"m","messages":[],"stop":"END"})", R"({"model":"m","messages":[],"stop":"END"})",
             R"({"model":"m","messages":[],"stop":"END"})"},
        Form{R"({"model":"m","messages":[],"stop":["a\u0000","b"]})",
             R"({"model":"m","messages":[],"stop":["a\u0000","b"]})",
             R"({"model":"m","messages":[],"stop":["a\u0000","b"]})"},
        Form{R"({"model":"m","messages":[],"stop":"x\ny"})", R"({"model":"m","messages":[],"stop":"x\ny"})",
             R"({"model":"m","messages":[],"stop":"x\ny"})"},
        // Tool functions without description or parameters; null parameters stay null.
        Form{R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"a"}},{"type":"function","function":{"name":"b","description":"d"}},{"type":"function","function":{"name":"c","parameters":null}}]})",
             R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"a"}},{"type":"function","function":{"name":"b","description":"d"}},{"type":"function","function":{"name":"c","parameters":null}}]})",
             R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"a"}},{"type":"function","function":{"name":"b","description":"d"}},{"type":"function","function":{"name":"c","parameters":null}}]})"},
        // stream_options without include_usage.
        Form{R"({"model":"m","messages":[],"stream":true,"stream_options":{}})",
             R"({"model":"m","messages":[],"stream":true,"stream_options":{}})",
             R"({"model":"m","messages":[],"stream":true,"stream_options":{}})"},
        // The developer role.
        Form{R"({"model":"m","messages":[{"role":"developer","content":"be brief"}]})",
             R"({"model":"m","messages":[{"role":"developer","content":"be brief"}]})",
             R"({"model":"m","messages":[{"role":"developer","content":"be brief"}]})"},
        // Skipped values are skipped whatever they are; a zero with a huge exponent is zero.
        Form{R"({"model":"m","messages":[],"zzz":1e99999999999,"y":-1E-99999999999,"temperature":0e99999999999})",
             R"({"model":"m","messages":[],"temperature":0.0})",
             R"({"model":"m","messages":[],"temperature":0.0,"zzz":1e99999999999,"y":-1E-99999999999})"},
        // Unknown members everywhere, kept byte for byte after the known ones, in received order.
        Form{"{\"response_format\" : {\"type\":\"json_object\", \"b\":1,\"a\":2},\"model\":\"m\",\"seed\":-0.50,"
             "\"messages\":[{\"cache_control\":{\"type\":\"ephemeral\"},\"role\":\"user\",\"content\":"
             "[{\"type\":\"text\",\"text\":\"t\",\"cache_control\":{\"type\":\"ephemeral\"}},"
             "{\"x\":[1 ,2],\"type\":\"image_url\",\"image_url\":{\"url\":\"u\"}}]},"
             "{\"role\":\"assistant\",\"content\":null,\"reasoning\":\"r\",\"tool_calls\":[{\"index\":0,\"id\":\"c\",\"type\":\"function\","
             "\"function\":{\"name\":\"f\",\"arguments\":\"{}\",\"z\":null}}]}],"
             "\"tools\":[{\"type\":\"function\",\"function\":{\"name\":\"f\",\"strict\":true,\"parameters\":{\"b\":{},\"a\":[]}},\"k\":\"v\"}],"
             "\"n\":1,\"parallel_tool_calls\":false,\"max_completion_tokens\":1e3,\"reasoning_effort\":\"low\",\"\\u0061\\\"q\":\"\\u00e9\"}",
             R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"t"},{"type":"image_url","image_url":{"url":"u"}}]},)"
             R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]}],)"
             R"("tools":[{"type":"function","function":{"name":"f","parameters":{"a":[],"b":{}}}}]})",
             R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"t","cache_control":{"type":"ephemeral"}},)"
             R"({"type":"image_url","image_url":{"url":"u"},"x":[1 ,2]}],"cache_control":{"type":"ephemeral"}},)"
             R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}","z":null},"index":0}],"reasoning":"r"}],)"
             R"("tools":[{"type":"function","function":{"name":"f","parameters":{"a":[],"b":{}},"strict":true},"k":"v"}],)"
             R"("response_format":{"type":"json_object", "b":1,"a":2},"seed":-0.50,"n":1,"parallel_tool_calls":false,)"
             R"("max_completion_tokens":1e3,"reasoning_effort":"low","a\"q":"\u00e9"})"}));

// An assistant message may leave content out. The record then marks it as none, which is written
// as null and not as "", but answers the text queries as an empty string would.
TEST(ClientForm, ContentOfAnAssistantWithoutOneReadsAsEmptyText) {
  const auto r = read_chat_request(R"({"model":"m","messages":[{"role":"assistant","tool_calls":[]}]})");
  ASSERT_TRUE(r.ok()) << r.error().display();
  const MessageContent& content = r->messages[0].content;
  EXPECT_TRUE(content.is_none());
  EXPECT_EQ(content.text_content(), "");
  EXPECT_EQ(content.text_size(), 0u);
  EXPECT_TRUE(content.empty());
  // An empty search text is found even where there is no content, as it would be in an empty
  // string.
  EXPECT_TRUE(content.contains(""));
  // The null written for such content is not text and must not be searchable.
  EXPECT_FALSE(content.contains("null"));
}

// A null member reads as not given, while the object around it still counts as present. The record
// can thus tell "stream_options":{} from no stream_options at all, which the table needs to write
// {} back.
TEST(ClientForm, StreamOptionsWithoutIncludeUsageLeaveItUnset) {
  const auto r = read_chat_request(R"({"model":"m","messages":[],"stream_options":{"include_usage":null}})");
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_TRUE(r->stream_options.has_value());
  EXPECT_FALSE(r->stream_options->include_usage.has_value());
}

}  // namespace
}  // namespace kestrane
