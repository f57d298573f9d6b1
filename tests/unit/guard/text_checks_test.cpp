// Checksums, base62, entropy and base64url decoding used by the credential rules.
#include "guard/text_checks.hpp"

#include <gtest/gtest.h>

namespace kestrane::guard {
namespace {

TEST(GuardTextChecks, Crc32MatchesTheStandardCheckValue) {
  EXPECT_EQ(crc32("123456789"), 0xCBF43926U);
  EXPECT_EQ(crc32(""), 0U);
}

TEST(GuardTextChecks, Base62IsMostSignificantFirstAndPadded) {
  EXPECT_EQ(base62(0, 6), "000000");
  EXPECT_EQ(base62(61, 6), "00000z");
  EXPECT_EQ(base62(62, 6), "000010");
  EXPECT_EQ(base62(0xFFFFFFFFU, 6), "4gfFC3");
}

TEST(GuardTextChecks, ChecksummedTokenBody) {
  // The published example of the checksummed token layout.
  EXPECT_TRUE(base62_crc32_ok("zQWBuTSOoRi4A9spHcVY5ncnsDkxkJ0mLq17"));
  EXPECT_FALSE(base62_crc32_ok("zQWBuTSOoRi4A9spHcVY5ncnsDkxkJ0mLq18"));
  EXPECT_FALSE(base62_crc32_ok("aQWBuTSOoRi4A9spHcVY5ncnsDkxkJ0mLq17"));
  EXPECT_FALSE(base62_crc32_ok("zQWBuTSOoRi4A9spHcVY5ncnsDkxkJ0mLq1"));
}

TEST(GuardTextChecks, ShannonEntropy) {
  EXPECT_DOUBLE_EQ(shannon_entropy(""), 0.0);
  EXPECT_DOUBLE_EQ(shannon_entropy("aaaa"), 0.0);
  EXPECT_DOUBLE_EQ(shannon_entropy("abab"), 1.0);
  EXPECT_DOUBLE_EQ(shannon_entropy("0123456789abcdef"), 4.0);
}

TEST(GuardTextChecks, Base64UrlDecode) {
  EXPECT_EQ(base64url_decode("eyJhbGciOiJIUzI1NiJ9"),
            std::optional<std::string>(R"({"alg":"HS256"})"));
  EXPECT_EQ(base64url_decode("_-8"), std::optional<std::string>("\xFF\xEF"));
  EXPECT_EQ(base64url_decode("YQ=="), std::optional<std::string>("a"));
  EXPECT_EQ(base64url_decode("a.b"), std::nullopt);
}

}  // namespace
}  // namespace kestrane::guard
