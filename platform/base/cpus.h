#pragma once
// How many processors this process may use: the CPU affinity mask and the
// cgroup CPU quota both bound it, while std::thread::hardware_concurrency()
// reports every processor of the machine.

#include <optional>
#include <string_view>

namespace kestramar::base {

// The processors the affinity mask allows, capped by a CPU quota given in
// processors (1.5 means one and a half), rounded up; at least 1.
unsigned CpuBudget(unsigned affinity_cpus, std::optional<double> quota_cpus);

// Reads a cgroup v2 "cpu.max" line ("max 100000" or "150000 100000"): the
// quota in processors, nothing when unlimited or malformed.
std::optional<double> ParseCgroupCpuMax(std::string_view text);

// The budget of the calling process: sched_getaffinity and the quota of the
// cgroup it runs in (v2 "cpu.max", or v1 "cpu.cfs_quota_us" over
// "cpu.cfs_period_us").
unsigned UsableCpus();

}  // namespace kestramar::base
