// The network watch against a lab namespace's kernel: changes of the
// host's network call back, the node's own TUN's do not, and calls come
// at least a gap apart with none lost.

#include "cmd/kestramard/netwatch.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "platform/base/event_count.h"
#include "platform/base/testing/shell.h"
#include "tests/netlab/lab.h"

namespace kestramar::cmd {
namespace {

using namespace std::chrono_literals;
using base::testutil::Sh;
using Clock = ChangeGate::Clock;

// When each call came.
struct Calls {
  std::mutex mu;
  std::vector<Clock::time_point> at;
  base::EventCount count;
  void Add() {
    {
      std::lock_guard lock(mu);
      at.push_back(Clock::now());
    }
    count.Add();
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard lock(mu);
    return at;
  }
  // Until a call came at or after `t`, for at most 10 s.
  bool WaitAfter(Clock::time_point t) {
    for (std::uint64_t n = count.Load();; ++n) {
      const auto times = Times();
      if (!times.empty() && times.back() >= t) return true;
      if (!count.WaitFor(n + 1, 10s)) return false;
    }
  }
};

TEST(NetWatchLab, HostChangesCallBackAGapApartAndTheOwnTunsDoNot) {
  if (netlab::ChildNamespace().empty()) {
    if (auto why = netlab::Unavailable({"ip"}); !why.empty()) GTEST_SKIP() << why;
    auto lab = netlab::Lab::Create();
    ASSERT_TRUE(lab) << lab.error().message();
    auto ns = (*lab)->AddNamespace("w");
    ASSERT_TRUE(ns) << ns.error().message();
    auto out = netlab::RunTestInNamespace(**lab, *ns, "NetWatchLab.HostChangesCallBackAGapApartAndTheOwnTunsDoNot");
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return;
  }
  const std::string own = "kmown0";
  Calls calls;
  auto watch = NetWatch::Start([&calls] { calls.Add(); }, own);
  ASSERT_TRUE(watch) << watch.error().message();

  // The own TUN made, given an address and a route, and brought up: none
  // of it is a change of the host's network.
  auto r = Sh(fmt::format("ip tuntap add dev {0} mode tun && ip addr add 10.9.9.1/32 dev {0} && "
                          "ip link set {0} up && ip route add 10.9.0.0/16 dev {0}",
                          own));
  ASSERT_EQ(r.status, 0) << r.out;
  const auto host_change = Clock::now();
  r = Sh("ip addr add 10.1.2.3/32 dev lo");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(calls.WaitAfter(host_change));
  EXPECT_GE(calls.Times().front(), host_change) << "a call came for the own interface's events";

  // A burst of host changes: calls at least a gap apart, and one after the
  // last change.
  r = Sh("for i in 1 2 3 4 5 6 7 8 9 10; do ip addr add 10.1.3.$i/32 dev lo || exit 1; done");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto last_change = Clock::now();
  ASSERT_TRUE(calls.WaitAfter(last_change));
  const auto times = calls.Times();
  for (std::size_t i = 1; i < times.size(); ++i) {
    // The calls are timed a little after the watch decides on them.
    EXPECT_GE(times[i] - times[i - 1], kNetChangeGap - 50ms) << "calls " << i - 1 << " and " << i;
  }
  watch->reset();
}

}  // namespace
}  // namespace kestramar::cmd
