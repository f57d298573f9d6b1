// Intent and route names, and reading intents from text.
#include <gtest/gtest.h>

#include "types/intent.hpp"

namespace kestrane {
namespace {

// Checks that intents are read from text and named consistently, and that routes have fixed names.
// Reading upper-cases the text and then compares it whole, so letter case is ignored but spaces
// and hyphens are not. Anything not recognised becomes Unknown instead of an error.
TEST(Intent, FromStrUpperCasesThenComparesExactly) {
  struct Case {
    const char* text;
    Intent want;
  };
  // SimpleCode has two accepted spellings after upper-casing, SIMPLE_CODE and SIMPLECODE; its
  // hyphenated form is unknown.
  for (const Case& c : {
           Case{"shell", Intent::Shell}, Case{"Shell", Intent::Shell}, Case{"SHELL", Intent::Shell},
           Case{"simple_code", Intent::SimpleCode}, Case{"SimpleCode", Intent::SimpleCode},
           Case{"simplecode", Intent::SimpleCode}, Case{"simple-code", Intent::Unknown},
           Case{" SHELL", Intent::Unknown}, Case{"META ", Intent::Unknown}, Case{"MetA", Intent::Meta},
           Case{"meta", Intent::Meta}, Case{"debug", Intent::Debug}, Case{"architecture", Intent::Architecture},
           Case{"exploration", Intent::Exploration}, Case{"review", Intent::Review}, Case{"vision", Intent::Vision},
           Case{"unknown", Intent::Unknown}, Case{"", Intent::Unknown},
           // Upper-casing that changes length: "ß" becomes "SS"; the dotless "ı" becomes "I".
           Case{"\xc3\x9fhell", Intent::Unknown}, Case{"me\xc3\x9f", Intent::Unknown},
           Case{"v\xc4\xb1sion", Intent::Vision}, Case{"\xef\xac\x80", Intent::Unknown},
       }) {
    EXPECT_EQ(Intent::from_str(c.text), c.want) << c.text;
  }
}

TEST(Intent, EveryNameReadsBack) {
  const char* names[] = {"SHELL", "SIMPLE_CODE", "DEBUG", "ARCHITECTURE", "EXPLORATION",
                         "REVIEW", "META", "VISION", "UNKNOWN"};
  // Relies on Unknown being the last value and on names[] following the order of the enum. A new
  // intent needs its name at the matching place, or the index would pair it wrongly.
  for (int v = 0; v <= Intent::Unknown; ++v) {
    const Intent intent(static_cast<Intent::Value>(v));
    EXPECT_EQ(intent.name(), names[v]);
    EXPECT_EQ(Intent::from_str(intent.name()), intent);
  }
}

TEST(Route, Names) {
  EXPECT_EQ(Route(Route::LocalOnly).name(), "local_only");
  EXPECT_EQ(Route(Route::LocalThenRemote).name(), "local_then_remote");
  EXPECT_EQ(Route(Route::RemoteOnly).name(), "remote_only");
  EXPECT_EQ(Route(Route::Cached).name(), "cached");
}

}  // namespace
}  // namespace kestrane
