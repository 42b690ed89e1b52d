/*
 * Checks the budget arithmetic and the cpu.max parser on fixed inputs, then checks UsableCpus
 * against the live scheduler by pinning the calling thread to one processor and restoring its
 * mask.
 */
#include "platform/base/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace kestramar::base {
namespace {

TEST(Cpus, BudgetIsTheAffinityCappedByTheQuotaRoundedUp) {
  // The last two rows are edges: an affinity of 0 is raised to 1 before the quota of 4.0 is
  // applied, and a quota of 0.0 counts as none, leaving 8.
  struct Case {
    unsigned affinity;
    std::optional<double> quota;
    unsigned want;
  } cases[] = {
      {8, std::nullopt, 8}, {1, std::nullopt, 1}, {8, 2.0, 2},  {8, 1.5, 2},
      {8, 0.2, 1},          {2, 16.0, 2},         {0, 4.0, 1},  {8, 0.0, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CpuBudget(c.affinity, c.quota), c.want) << c.affinity << " " << c.quota.value_or(-1);
  }
}

TEST(Cpus, ParsesCgroupCpuMax) {
  EXPECT_EQ(ParseCgroupCpuMax("max 100000\n"), std::nullopt);
  EXPECT_EQ(ParseCgroupCpuMax("150000 100000\n"), 1.5);
  EXPECT_EQ(ParseCgroupCpuMax("50000 100000"), 0.5);
  EXPECT_EQ(ParseCgroupCpuMax("200000"), 2.0);
  EXPECT_EQ(ParseCgroupCpuMax("x 100000"), std::nullopt);
  EXPECT_EQ(ParseCgroupCpuMax("-1 100000"), std::nullopt);
  EXPECT_EQ(ParseCgroupCpuMax(""), std::nullopt);
}

TEST(Cpus, FollowsTheAffinityMaskOfTheProcess) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = -1;
  // Processor 0 may lie outside the mask, so the first allowed one is looked up.
  for (int i = 0; i < CPU_SETSIZE && first < 0; ++i) {
    if (CPU_ISSET(i, &saved)) first = i;
  }
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Kept in a variable so that the saved mask is back in place before the result is compared.
  unsigned pinned = UsableCpus();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, 1u);
  EXPECT_LE(UsableCpus(), static_cast<unsigned>(CPU_COUNT(&saved)));
}

}  // namespace
}  // namespace kestramar::base
