/*
 * Works out how many processors the process may use from two limits, keeping the smaller. The
 * affinity count comes from the scheduler; the quota comes from text files located through
 * /proc/self/cgroup and becomes a fraction of processors. A file that cannot be opened or a number
 * that does not parse gives no quota instead of an error, and the affinity count then stands
 * alone. The arithmetic and the cpu.max parsing touch no files, so they can be run on made-up
 * input.
 */
#include "platform/base/cpus.h"

#include <sched.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace kestramar::base {
namespace {

template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end check is what rejects "12x".
  // A minus sign is accepted when T is signed.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

// The quota of the cgroup named in /proc/self/cgroup, v2 first, then v1.
std::optional<double> CgroupQuotaCpus() {
  auto groups = ReadSmallFile("/proc/self/cgroup");
  if (!groups) return std::nullopt;
  std::istringstream lines(*groups);
  std::string line;
  while (std::getline(lines, line)) {
    // "0::/path" (v2) or "4:cpu,cpuacct:/path" (v1).
    auto first = line.find(':');
    auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    // A v2 line names no controllers. If its cpu.max cannot be read, the search goes on, since a
    // later line may name the v1 cpu controller.
    if (controllers.empty()) {
      if (auto max = ReadSmallFile("/sys/fs/cgroup" + path + "/cpu.max")) return ParseCgroupCpuMax(*max);
      continue;
    }
    std::istringstream names(controllers);
    std::string name;
    while (std::getline(names, name, ',')) {
      if (name != "cpu") continue;
      for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
        auto quota = ReadSmallFile(std::string(mount) + path + "/cpu.cfs_quota_us");
        auto period = ReadSmallFile(std::string(mount) + path + "/cpu.cfs_period_us");
        if (!quota || !period) continue;
        auto q = ParseNumber<long long>(*quota);
        auto p = ParseNumber<long long>(*period);
        // A v1 quota of -1 means no limit, so it ends the search without a quota.
        if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
        return static_cast<double>(*q) / static_cast<double>(*p);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

unsigned CpuBudget(unsigned affinity_cpus, std::optional<double> quota_cpus) {
  unsigned n = std::max(1u, affinity_cpus);
  if (quota_cpus && *quota_cpus > 0) {
    double rounded = std::ceil(*quota_cpus);
    // Comparing as doubles first keeps the cast in range, because only a value below n is
    // converted. With n = 8, a quota of 1.5 rounds to 2 and replaces it; with n = 2, a quota of
    // 16.0 changes nothing.
    if (rounded < n) n = std::max(1u, static_cast<unsigned>(rounded));
  }
  return n;
}

std::optional<double> ParseCgroupCpuMax(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  auto space = text.find(' ');
  std::string_view quota = text.substr(0, space);
  if (quota == "max") return std::nullopt;
  auto q = ParseNumber<long long>(quota);
  long long period = 100000;
  if (space != std::string_view::npos) {
    auto p = ParseNumber<long long>(text.substr(space + 1));
    if (!p) return std::nullopt;
    period = *p;
  }
  if (!q || *q <= 0 || period <= 0) return std::nullopt;
  return static_cast<double>(*q) / static_cast<double>(period);
}

unsigned UsableCpus() { return CpuBudget(AffinityCpus(), CgroupQuotaCpus()); }

}  // namespace kestramar::base
