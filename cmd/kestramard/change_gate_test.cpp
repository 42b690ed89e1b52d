#include "cmd/kestramard/change_gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestramar::cmd {
namespace {

using namespace std::chrono_literals;

TEST(ChangeGate, CallsTheFirstChangeAtOnceAndFoldsTheRestIntoOneCallPerGap) {
  const ChangeGate::Clock::time_point t0{};
  // At each time: changes seen (0 or more), then whether the call is made
  // and how long the next owed call waits.
  struct Step {
    std::chrono::milliseconds at;
    int changes;
    bool called;
    std::optional<std::chrono::milliseconds> wait;
  };
  const std::vector<Step> steps = {
      {0ms, 0, false, std::nullopt},   // nothing owed
      {10ms, 1, true, std::nullopt},   // the first change: at once
      {300ms, 3, false, 710ms},        // folded, due a gap after the call
      {900ms, 1, false, 110ms},        // still the same owed call
      {1010ms, 0, true, std::nullopt}, // the gap's end: one call for four changes
      {1500ms, 1, false, 510ms},
      {2010ms, 0, true, std::nullopt}, // exactly a gap after the last call
      {5000ms, 1, true, std::nullopt}, // long after: at once again
  };
  ChangeGate gate(1s);
  for (const auto& s : steps) {
    for (int i = 0; i < s.changes; ++i) gate.Changed();
    const auto now = t0 + s.at;
    EXPECT_EQ(gate.Take(now), s.called) << s.at.count() << " ms";
    const auto wait = gate.Wait(now);
    ASSERT_EQ(wait.has_value(), s.wait.has_value()) << s.at.count() << " ms";
    if (wait) {
      EXPECT_EQ(*wait, std::chrono::nanoseconds(*s.wait)) << s.at.count() << " ms";
    }
  }
}

TEST(ChangeGate, AnOwedCallPastItsDueTimeWaitsNothing) {
  const ChangeGate::Clock::time_point t0{};
  ChangeGate gate(1s);
  gate.Changed();
  ASSERT_TRUE(gate.Take(t0));
  gate.Changed();
  EXPECT_EQ(gate.Wait(t0 + 3s), std::chrono::nanoseconds(0));
  EXPECT_TRUE(gate.Take(t0 + 3s));
}

}  // namespace
}  // namespace kestramar::cmd
