// How many event loops to run: one per CPU the process may actually use.
// The affinity mask (taskset, systemd CPUAffinity=) bounds it first, then a
// cgroup v2 CPU quota (systemd CPUQuota=, container limits), rounded up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

// The CPUs a `cpu.max` text ("150000 100000") allows, rounded up; nullopt
// for "max" (no quota) or text that cannot be read.
std::optional<unsigned> cpu_quota_cpus(std::string_view cpu_max);

// The cgroup v2 path of the process from the text of /proc/self/cgroup (the
// "0::/path" line); nullopt when there is none.
std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup);

// What the machine tells about the CPUs the process may use.
struct CpuFacts {
  unsigned online = 0;    // CPUs the system has online
  unsigned affinity = 0;  // CPUs in the affinity mask; 0 when unknown
  // `cpu.max` texts of the process's cgroup and each of its ancestors.
  std::vector<std::string> cpu_max;
};

struct LoopCount {
  unsigned loops = 1;
  std::string reason;  // the start-up line: "4 event loops (CPU affinity allows 4 of 15)"
};

// The loop count for the setting `server.threads` (0: one per usable CPU).
LoopCount count_loops(std::uint64_t threads_setting, const CpuFacts& facts);

// Reads affinity, online CPUs and the cgroup quotas of the running process.
CpuFacts read_cpu_facts();

}  // namespace kestrane
