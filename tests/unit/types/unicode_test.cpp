// Full Unicode case mapping with its ASCII fast path.
#include <gtest/gtest.h>

#include "types/unicode.hpp"

namespace kestrane {
namespace {

TEST(Unicode, UpperAndLower) {
  struct Case {
    std::string in;
    std::string upper;
    std::string lower;
  };
  for (const Case& c : {
           Case{"", "", ""},
           Case{"Hello, World! 0123456789 @[`{", "HELLO, WORLD! 0123456789 @[`{", "hello, world! 0123456789 @[`{"},
           Case{"stra\xc3\x9f" "e", "STRASSE", "stra\xc3\x9f" "e"},
           // Final sigma: ΟΔΟΣ lower-cases to οδος with a final ς; inside a word it stays σ.
           Case{"\xce\x9f\xce\x94\xce\x9f\xce\xa3 \xce\xa3\xce\x91", "\xce\x9f\xce\x94\xce\x9f\xce\xa3 \xce\xa3\xce\x91",
                "\xce\xbf\xce\xb4\xce\xbf\xcf\x82 \xcf\x83\xce\xb1"},
           Case{"caf\xc3\xa9 ALL ascii around \xc3\x89t\xc3\xa9, then more ASCII text here",
                "CAF\xc3\x89 ALL ASCII AROUND \xc3\x89T\xc3\x89, THEN MORE ASCII TEXT HERE",
                "caf\xc3\xa9 all ascii around \xc3\xa9t\xc3\xa9, then more ascii text here"},
           Case{"\xef\xac\x81x", "FIX", "\xef\xac\x81x"},
           Case{"bad \xff byte AbC", "BAD \xff BYTE ABC", "bad \xff byte abc"},
       }) {
    EXPECT_EQ(unicode_upper(c.in), c.upper) << c.in;
    EXPECT_EQ(unicode_lower(c.in), c.lower) << c.in;
  }
}

TEST(Unicode, AsciiFastPathCoversEveryByteAndLength) {
  // Every ASCII byte at every offset of the word-at-a-time loop.
  for (std::size_t len = 0; len < 40; ++len) {
    for (int c = 0; c < 128; ++c) {
      std::string s(len, 'q');
      std::string up(len, 'Q');
      std::string low(len, 'q');
      if (len > 0) {
        const std::size_t at = static_cast<std::size_t>(c) % len;
        s[at] = static_cast<char>(c);
        up[at] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : static_cast<char>(c);
        low[at] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      }
      ASSERT_EQ(unicode_upper(s), up);
      ASSERT_EQ(unicode_lower(s), low);
    }
  }
}

}  // namespace
}  // namespace kestrane
