// The generated corpus: every planted credential is found under its rule and
// nothing else is found; files without credentials give no finding at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "guard/guard.hpp"

namespace kestrane::guard {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(KESTRANE_SOURCE_DIR) / "tests" / "corpus" / "guard";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out.push_back(s[i + 1] == 'n' ? '\n' : s[i + 1]);
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

using Found = std::multiset<std::tuple<std::string, std::string>>;  // rule, secret

std::shared_ptr<const EgressGuard> all_rules() {
  auto guard = EgressGuard::create(EgressGuardConfig{});
  EXPECT_TRUE(guard.ok()) << (guard.ok() ? "" : guard.error());
  return *guard;
}

Found scan_file(const EgressGuard& guard, const fs::path& path) {
  std::string text = read_file(path);
  Found found;
  for (const Hit& hit : guard.scan(text)) {
    found.emplace(guard.rule_id(hit), text.substr(hit.span.begin, hit.span.end - hit.span.begin));
  }
  return found;
}

TEST(GuardCorpus, EveryPlantedCredentialIsFoundUnderItsRuleAndNothingElse) {
  auto guard = all_rules();
  std::map<std::string, Found> expected;
  std::set<std::string> rules_covered;
  std::istringstream manifest(read_file(kCorpus / "positives" / "expected.tsv"));
  std::string line;
  while (std::getline(manifest, line)) {
    std::size_t a = line.find('\t');
    std::size_t b = line.find('\t', a + 1);
    ASSERT_NE(b, std::string::npos) << line;
    std::string rule = line.substr(a + 1, b - a - 1);
    expected[line.substr(0, a)].emplace(rule, unescape(line.substr(b + 1)));
    rules_covered.insert(rule);
  }
  ASSERT_GE(expected.size(), 7u);

  std::size_t planted = 0;
  std::size_t found = 0;
  for (const auto& [file, want] : expected) {
    Found got = scan_file(*guard, kCorpus / "positives" / file);
    planted += want.size();
    for (const auto& item : want) found += got.count(item) > 0 ? 1 : 0;
    EXPECT_EQ(got, want) << file;
  }
  EXPECT_EQ(found, planted) << "recall " << found << "/" << planted;

  // Every built-in rule has planted credentials.
  for (const Rule& r : builtin_rules()) EXPECT_TRUE(rules_covered.contains(r.id)) << r.id;
}

TEST(GuardCorpus, FilesWithoutCredentialsGiveNoFinding) {
  auto guard = all_rules();
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(kCorpus / "negatives")) {
    ++files;
    Found got = scan_file(*guard, entry.path());
    EXPECT_TRUE(got.empty()) << entry.path().filename() << ": " << got.size() << " findings, first "
                             << (got.empty()
                                     ? ""
                                     : std::get<0>(*got.begin()) + " " + std::get<1>(*got.begin()));
  }
  EXPECT_GE(files, 8u);
}

}  // namespace
}  // namespace kestrane::guard
