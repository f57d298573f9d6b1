// The loop count from affinity, online CPUs and cgroup quotas.
#include "server/cpus.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrane {
namespace {

// Checks how the number of event loops is worked out from CPU facts. Two parsers turn cgroup text
// into a CPU count or a path and give nullopt for text they cannot use. count_loops joins the
// configured setting with a CpuFacts value and returns the count and the sentence explaining it.
// The tables use fixed facts; the last test reads the host's.
TEST(Cpus, QuotaTexts) {
  const struct {
    const char* text;
    // nullopt means no limit. A quota rounds up to whole CPUs: 150000 / 100000 is 1.5 and gives 2.
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000", std::nullopt},
      {"max 100000\n", std::nullopt},
      {"150000 100000\n", 2u},
      {"50000 100000", 1u},
      {"200000 100000", 2u},
      {"400000 100000\n", 4u},
      {"1 1000000", 1u},
      {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"12x 100000", std::nullopt},
      {"-5 100000", std::nullopt},
      {"150000", std::nullopt},
      {"150000 abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_quota_cpus(c.text), c.cpus) << '"' << c.text << '"';
}

// The path is taken from the line starting with 0::, wherever it stands, without its newline. A
// listing without that line gives nullopt, not the root path.
TEST(Cpus, CgroupPath) {
  EXPECT_EQ(cgroup_v2_path("0::/user.slice/app.scope\n"), "/user.slice/app.scope");
  EXPECT_EQ(cgroup_v2_path("4:memory:/x\n1:cpu:/\n0::/\n"), "/");
  EXPECT_EQ(cgroup_v2_path("4:memory:/x\n1:cpu:/\n"), std::nullopt);
  EXPECT_EQ(cgroup_v2_path(""), std::nullopt);
}

TEST(Cpus, LoopCounts) {
  const struct {
    // 0 derives the count from the facts; another value wins over affinity and quota, as the row
    // with 6 shows.
    std::uint64_t setting;
    unsigned online;
    unsigned affinity;
    std::vector<std::string> cpu_max;
    unsigned loops;
    const char* reason;
  } cases[] = {
      {0, 15, 15, {}, 15, "15 event loops (one per CPU)"},
      {0, 15, 4, {}, 4, "4 event loops (CPU affinity allows 4 of 15)"},
      {0, 15, 1, {}, 1, "1 event loop (CPU affinity allows 1 of 15)"},
      {0, 15, 0, {}, 15, "15 event loops (one per CPU)"},  // affinity unknown
      {0, 15, 15, {"max 100000\n"}, 15, "15 event loops (one per CPU)"},
      {0, 15, 15, {"150000 100000\n"}, 2, "2 event loops (cgroup CPU quota allows 2 of 15)"},
      {0, 15, 4, {"50000 100000"}, 1, "1 event loop (cgroup CPU quota allows 1 of 4)"},
      // A quota above what the affinity allows changes nothing.
      {0, 15, 4, {"800000 100000"}, 4, "4 event loops (CPU affinity allows 4 of 15)"},
      // The tightest of the cgroup and its ancestors.
      {0, 8, 8, {"max 100000", "300000 100000", "600000 100000"}, 3,
       "3 event loops (cgroup CPU quota allows 3 of 8)"},
      {0, 8, 8, {"garbage"}, 8, "8 event loops (one per CPU)"},
      {0, 0, 0, {}, 1, "1 event loop (one per CPU)"},
      {6, 15, 2, {"50000 100000"}, 6, "6 event loops (server.threads)"},
      {1, 4, 4, {}, 1, "1 event loop (server.threads)"},
  };
  for (const auto& c : cases) {
    CpuFacts facts{c.online, c.affinity, c.cpu_max};
    // The reason names the tightest limit and what it was cut from: quota 1 under affinity 4 reads
    // "1 of 4", not "1 of 15".
    const LoopCount count = count_loops(c.setting, facts);
    EXPECT_EQ(count.loops, c.loops) << c.reason;
    EXPECT_EQ(count.reason, c.reason);
  }
}

// The host's values are unknown here, so only bounds that hold under any quota are checked.
TEST(Cpus, ReadsThisProcess) {
  const CpuFacts facts = read_cpu_facts();
  EXPECT_GE(facts.online, 1u);
  EXPECT_GE(facts.affinity, 1u);
  EXPECT_LE(facts.affinity, facts.online);
  const LoopCount count = count_loops(0, facts);
  EXPECT_GE(count.loops, 1u);
  EXPECT_LE(count.loops, facts.affinity);
}

}  // namespace
}  // namespace kestrane
