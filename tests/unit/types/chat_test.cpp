// Text views of message content.
#include <gtest/gtest.h>

#include "types/chat.hpp"

namespace kestrane {
namespace {

// Checks how message content made of a plain string or a list of parts is seen as one text, and
// how roles map to names. Text parts are joined with a line feed and images are skipped; size and
// search must agree with that joined text. The helper wraps a list of parts so that the cases stay
// short.
MessageContent parts(std::vector<ContentPart> p) { return MessageContent(std::move(p)); }

TEST(MessageContent, TextContentJoinsTextPartsWithLineFeeds) {
  struct Case {
    MessageContent content;
    std::string text;
    bool empty;
  };
  // Being empty is not the same as having no text: a lone image has text "" but is not empty, and
  // two empty text parts give "\n".
  const ContentPart img = ContentPart::image("http://x/y.png");
  for (const Case& c : {
           Case{MessageContent("plain"), "plain", false},
           Case{MessageContent(""), "", true},
           Case{parts({}), "", true},
           Case{parts({img}), "", false},
           Case{parts({ContentPart::text("a"), img, ContentPart::text("b")}), "a\nb", false},
           Case{parts({img, ContentPart::text("a"), img}), "a", false},
           Case{parts({ContentPart::text(""), ContentPart::text("")}), "\n", false},
       }) {
    EXPECT_EQ(c.content.text_content(), c.text);
    EXPECT_EQ(c.content.text_size(), c.text.size());
    EXPECT_EQ(c.content.empty(), c.empty);
  }
}

TEST(MessageContent, ContainsSearchesTheJoinedTextByBytes) {
  const MessageContent c = parts({ContentPart::text("a"), ContentPart::image("u"), ContentPart::text("b")});
  // The match spans two parts with an image between them, so the joining line feed is searched
  // too.
  EXPECT_TRUE(c.contains("a\nb"));
  EXPECT_TRUE(c.contains(""));
  EXPECT_FALSE(c.contains("A"));
  EXPECT_FALSE(c.contains("u"));
  // The literal is split because the "e" would otherwise be read as another hex digit of the
  // escape.
  EXPECT_TRUE(MessageContent("Stra\xc3\x9f" "e").contains("\xc3\x9f"));
  EXPECT_FALSE(MessageContent("abc").contains("abcd"));
  EXPECT_TRUE(parts({}).contains(""));
}

TEST(MessageRole, Names) {
  EXPECT_EQ(role_name(MessageRole::System), "system");
  EXPECT_EQ(role_name(MessageRole::User), "user");
  EXPECT_EQ(role_name(MessageRole::Assistant), "assistant");
  EXPECT_EQ(role_name(MessageRole::Tool), "tool");
  EXPECT_EQ(role_name(MessageRole::Developer), "developer");
  EXPECT_TRUE(is_instruction_role(MessageRole::System));
  EXPECT_TRUE(is_instruction_role(MessageRole::Developer));
  EXPECT_FALSE(is_instruction_role(MessageRole::User));
  EXPECT_FALSE(is_instruction_role(MessageRole::Assistant));
  EXPECT_FALSE(is_instruction_role(MessageRole::Tool));
}

}  // namespace
}  // namespace kestrane
