// Scans files and directory trees with every built-in egress guard rule and
// prints each finding (path:line rule) and the counts per rule, for measuring
// false positives on trees that hold no real credential.
//
//   kestrane_guard_scan [--exclude DIR]... PATH...
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "guard/guard.hpp"

namespace fs = std::filesystem;

// Walks the given paths, runs the guard over each eligible text file and prints findings as they
// come, followed by totals. Arguments are sorted into roots and canonical exclusions first, then
// scan_file updates the shared counters that the closing lines report. Findings do not affect the
// exit status: it is 1 when the guard cannot be created and otherwise 0.
int main(int argc, char** argv) {
  std::vector<fs::path> roots;
  std::vector<fs::path> excluded;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--exclude" && i + 1 < argc) {
      excluded.push_back(fs::weakly_canonical(argv[++i]));
    } else {
      roots.emplace_back(arg);
    }
  }
  auto guard = kestrane::guard::EgressGuard::create(kestrane::EgressGuardConfig{});
  if (!guard.ok()) {
    std::fprintf(stderr, "%s\n", guard.error().c_str());
    return 1;
  }
  auto is_excluded = [&](const fs::path& p) {
    fs::path c = fs::weakly_canonical(p);
    for (const fs::path& e : excluded) {
      // Compares whole path components: excluding /a/b covers /a/b/c but not /a/bc.
      auto [a, b] = std::mismatch(e.begin(), e.end(), c.begin(), c.end());
      if (a == e.end()) return true;
    }
    return false;
  };

  std::size_t files = 0;
  std::uintmax_t bytes = 0;
  std::map<std::string, std::size_t> per_rule;
  auto scan_file = [&](const fs::path& path) {
    std::error_code ec;
    // Exactly 8 MiB still passes. A failed size query returns the largest value and so skips the
    // file.
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > (8U << 20)) return;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    if (text.find('\0') != std::string::npos) return;  // binary
    ++files;
    bytes += text.size();
    for (const auto& hit : (*guard)->scan(text)) {
      std::size_t line =
          1 + static_cast<std::size_t>(
                  std::count(text.begin(), text.begin() + static_cast<long>(hit.span.begin), '\n'));
      const std::string& rule = (*guard)->rule_id(hit);
      ++per_rule[rule];
      std::printf("%s:%zu %s\n", path.c_str(), line, rule.c_str());
    }
  };
  for (const fs::path& root : roots) {
    if (fs::is_directory(root)) {
      for (auto it = fs::recursive_directory_iterator(root);
           it != fs::recursive_directory_iterator(); ++it) {
        if (is_excluded(it->path())) {
          // Without this the walk would still descend and test every entry below the excluded
          // directory.
          if (it->is_directory()) it.disable_recursion_pending();
          continue;
        }
        scan_file(it->path());
      }
    } else {
      scan_file(root);
    }
  }
  std::size_t total = 0;
  for (const auto& [rule, n] : per_rule) {
    std::printf("rule %s: %zu\n", rule.c_str(), n);
    total += n;
  }
  std::printf("files=%zu bytes=%ju findings=%zu\n", files, bytes, total);
  return 0;
}
