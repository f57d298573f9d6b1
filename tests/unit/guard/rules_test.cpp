// Rule boundaries and confirmations: what makes a candidate a credential and
// what keeps look-alikes out.
#include <gtest/gtest.h>

#include "guard/guard.hpp"

namespace kestrane::guard {
namespace {

struct Case {
  std::string text;
  std::string rule;    // empty: no finding expected
  std::string secret;  // the text of the one finding
};

TEST(GuardRules, CandidatesAndLookAlikes) {
  const std::string gh = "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";
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dBjftJeZ4CVPmB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string pem_body(80, 'A');
  const std::vector<Case> cases = {
      {"key " + gh + " end", "github-token", gh},
      {"x" + gh, "", ""},                                    // glued to a word
      {gh + "Z", "", ""},                                    // runs on
      {"ghp_zQWBuTSOoRi4A9spHcVY5ncnsDkxkJ0mLq18", "", ""},  // checksum off by one
      {"AKIAABCDEFGHIJKLMNOP", "aws-access-key", "AKIAABCDEFGHIJKLMNOP"},
      {"AKIAIOSFODNN7EXAMPLE", "", ""},   // the documentation's key
      {"AKIAABCDEFGHIJKLMNOPQ", "", ""},  // 21 characters
      {"aws_secret_access_key = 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", "aws-secret-key",
       "Uffg4vLVrcTut24w485XBaiYuxCL4sUzYIboxwaM"},
      {"token: " + jwt, "jwt", jwt},
      {"eyJub3RoaW5nIjoxfQ.eyJzdWIiOiIxIn0.dBjftJeZ4CVPmB92K27uhbUJU1p1r", "", ""},  // no "alg"
      {"Bearer " + jwt.substr(0, jwt.rfind('.')) + ".abc", "", ""},  // signature too short
      {"-----BEGIN PRIVATE KEY-----\n" + pem_body + "\n-----END PRIVATE KEY-----\nnext",
       "private-key", "-----BEGIN PRIVATE KEY-----\n" + pem_body + "\n-----END PRIVATE KEY-----"},
      {"-----BEGIN RSA PRIVATE KEY-----\n" + pem_body, "private-key",
       "-----BEGIN RSA PRIVATE KEY-----\n" + pem_body},  // cut short, still a key
      {"if (line == \"-----BEGIN PRIVATE KEY-----\") parse();", "", ""},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\n" + pem_body, "", ""},  // no openssh magic
      {"postgres://app:Zr81kQp2Lw@db:5432/x", "url-password", "Zr81kQp2Lw"},
      {"postgres://user:password@localhost/x", "", ""},
      {"https://example.com/a:b@c", "", ""},  // '/' before the colon
      {"redis://:${REDIS_PASSWORD}@cache:6379", "", ""},
      {"Server=x;Database=y;Password=Pa55-word-123;", "connection-string-password",
       "Pa55-word-123"},
      {"a;password=abc", "", ""},  // no key=value before
      {"DB_PASSWORD=k2Jd93LxQm0Zp7VtR4sW", "secret-assignment", "k2Jd93LxQm0Zp7VtR4sW"},
      {"\"client_secret\": \"k2Jd93LxQm0Zp7VtR4sW\"", "secret-assignment", "k2Jd93LxQm0Zp7VtR4sW"},
      {"password = \"aaaaaaaaaaaaaaaa1\"", "", ""},       // low entropy
      {"token = computeTokenForUser2024(user)", "", ""},  // a call
      {"secret_key = settings.SECRET_KEY_2024", "", ""},  // a dotted name
      {"API_TOKEN=GITHUB_TOKEN_FOR_CI_2024", "", ""},     // another variable's name
      {"GITHUB_TOKEN=" + gh, "github-token", gh},         // the format wins
      {"sk_live_4eC39HqLyjWDarjtT1zdp7dc", "stripe-secret-key", "sk_live_4eC39HqLyjWDarjtT1zdp7dc"},
      {"SKabcdefabcdefabcdefabcdefabcdef12", "twilio-api-key",
       "SKabcdefabcdefabcdefabcdefabcdef12"},
      {"SKABCDEFABCDEFABCDEFABCDEFABCDEF12", "", ""},  // upper-case hex is not the format
      {"123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw1", "telegram-bot-token",
       "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw1"},
      {"12345678901:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw1", "", ""},  // 11 digits
  };
  auto guard = EgressGuard::create(EgressGuardConfig{});
  ASSERT_TRUE(guard.ok()) << guard.error();
  for (const Case& c : cases) {
    std::vector<Hit> hits = (*guard)->scan(c.text);
    if (c.rule.empty()) {
      EXPECT_TRUE(hits.empty()) << c.text << " -> "
                                << (hits.empty() ? "" : (*guard)->rule_id(hits[0]));
      continue;
    }
    ASSERT_EQ(hits.size(), 1u) << c.text;
    EXPECT_EQ((*guard)->rule_id(hits[0]), c.rule) << c.text;
    EXPECT_EQ(c.text.substr(hits[0].span.begin, hits[0].span.end - hits[0].span.begin), c.secret)
        << c.text;
  }
}

TEST(GuardRules, EveryBuiltInRuleCompilesAloneAndHasAValidId) {
  for (Rule& r : builtin_rules()) {
    EXPECT_TRUE(valid_rule_id(r.id)) << r.id;
    std::string id = r.id;
    auto scanner = Scanner::compile({std::move(r)});
    EXPECT_TRUE(scanner.ok()) << id;
  }
}

TEST(GuardRules, ManyCandidatesOnOneLineStayLinear) {
  // Repeated operators and key words on one long line: each confirmation is
  // bounded, so this finishes at once instead of quadratically.
  std::string text = "k=v";
  for (int i = 0; i < 20000; ++i) text += "password=token:";
  for (int i = 0; i < 20000; ++i) text += ";pwd={";
  auto guard = EgressGuard::create(EgressGuardConfig{});
  ASSERT_TRUE(guard.ok());
  EXPECT_TRUE((*guard)->scan(text).empty());
}

}  // namespace
}  // namespace kestrane::guard
