/*
 * Decides how many event loops to run and words the reason for the start-up line. read_cpu_facts
 * does the system calls and file reads; count_loops then decides from those facts and the setting
 * alone. A fact that cannot be read stays at its default, and count_loops takes that as no limit.
 */
#include "server/cpus.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

namespace kestrane {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The whole text must be digits: from_chars stops at the first other character, so "100x" fails
// the end check, and a value over 64 bits fails through ec.
std::optional<std::uint64_t> read_number(std::string_view s) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string plural(unsigned n) { return n == 1 ? "1 event loop" : std::to_string(n) + " event loops"; }

}  // namespace

std::optional<unsigned> cpu_quota_cpus(std::string_view cpu_max) {
  cpu_max = trim(cpu_max);
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = cpu_max.substr(0, space);
  const std::string_view period_text = trim(cpu_max.substr(space + 1));
  if (quota_text == "max") return std::nullopt;
  const auto quota = read_number(quota_text);
  const auto period = read_number(period_text);
  // A zero period would divide by zero below, and a zero quota would come out as zero loops.
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  // 150000 over 100000 is 1 with a remainder, so 2. Adding the remainder's CPU separately cannot
  // overflow, as quota + period - 1 could.
  const std::uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  // Capped before the cast, so that a huge quota does not wrap to a small count.
  return static_cast<unsigned>(std::min<std::uint64_t>(cpus, 1u << 20));
}

std::optional<std::string> cgroup_v2_path(std::string_view text) {
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // Lines of v1 hierarchies carry another id or a controller name and are passed over.
    if (line.substr(0, 3) == "0::") {
      line = trim(line.substr(3));
      if (line.empty() || line.front() != '/') return std::nullopt;
      return std::string(line);
    }
  }
  return std::nullopt;
}

LoopCount count_loops(std::uint64_t threads_setting, const CpuFacts& facts) {
  LoopCount out;
  const unsigned online = std::max(1u, facts.online);
  if (threads_setting > 0) {
    out.loops = static_cast<unsigned>(std::min<std::uint64_t>(threads_setting, 4096));
    out.reason = plural(out.loops) + " (server.threads)";
    return out;
  }
  const unsigned affinity = facts.affinity > 0 ? facts.affinity : online;
  std::optional<unsigned> quota;
  for (const auto& text : facts.cpu_max) {
    // The tightest quota wins: of 4 and 2 CPUs, 2 is kept.
    if (auto cpus = cpu_quota_cpus(text); cpus && (!quota || *cpus < *quota)) quota = cpus;
  }
  // With 15 online, affinity 4 and quota 2 this gives 2 loops; a quota of 8 falls through to the
  // affinity's 4.
  if (quota && *quota < affinity) {
    out.loops = *quota;
    out.reason = plural(out.loops) + " (cgroup CPU quota allows " + std::to_string(*quota) + " of " +
                 std::to_string(affinity) + ")";
  } else if (affinity < online) {
    out.loops = affinity;
    out.reason = plural(out.loops) + " (CPU affinity allows " + std::to_string(affinity) + " of " +
                 std::to_string(online) + ")";
  } else {
    out.loops = affinity;
    out.reason = plural(out.loops) + " (one per CPU)";
  }
  return out;
}

CpuFacts read_cpu_facts() {
  CpuFacts facts;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  facts.online = online > 0 ? static_cast<unsigned>(online) : std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  // On failure, as when the kernel's mask is larger than cpu_set_t, affinity stays 0 and
  // count_loops uses the online count.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) facts.affinity = static_cast<unsigned>(CPU_COUNT(&set));
  if (auto cgroups = read_file("/proc/self/cgroup")) {
    if (auto path = cgroup_v2_path(*cgroups)) {
      // The quota of every ancestor bounds the process too.
      std::string dir = *path;
      // "/a/b" reads the files of "/a/b", "/a" and "/" in turn. The path starts with a slash, so
      // rfind finds one until the root ends the loop.
      for (;;) {
        if (auto text = read_file("/sys/fs/cgroup" + (dir == "/" ? std::string() : dir) + "/cpu.max"))
          facts.cpu_max.push_back(std::move(*text));
        if (dir == "/" || dir.empty()) break;
        const auto slash = dir.rfind('/');
        dir = slash == 0 ? "/" : dir.substr(0, slash);
      }
    }
  }
  return facts;
}

}  // namespace kestrane
