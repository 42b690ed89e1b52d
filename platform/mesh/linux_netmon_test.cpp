// The Linux network monitor in a lab namespace: address changes on a veth
// are reported once each after the debounce, events on the tunnel are
// not, check requests collapse, and the router's host rules follow.

#include "platform/mesh/linux_netmon.h"

#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/mesh/linux_router.h"
#include "platform/mesh/testing/ns_loop.h"
#include "tests/netlab/lab.h"

namespace kestramar::mesh {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool HasPrefix(const InterfaceList& list, const std::string& name, const char* prefix) {
  auto want = *netip::Prefix::Parse(prefix);
  for (const Interface& i : list) {
    if (i.name != name) continue;
    for (const auto& p : i.prefixes) {
      if (p == want) return true;
    }
  }
  return false;
}

TEST(CapInterfaces, KeepsTheFirstInterfacesAndAddressesAndSaysSo) {
  InterfaceList list(3);
  for (auto& i : list) i.prefixes.assign(3, *netip::Prefix::Parse("10.0.0.1/24"));
  bool cut = false;
  auto two = CapInterfaces(list, 2, 4, cut);
  EXPECT_TRUE(cut);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].prefixes.size(), 3u);
  EXPECT_EQ(two[1].prefixes.size(), 1u);
  auto all = CapInterfaces(list, 3, 9, cut);
  EXPECT_FALSE(cut);
  EXPECT_EQ(all, list);
}

TEST(LinuxNetMonTest, ReportsRealChangesOnceAfterTheDebounceAndIgnoresTheTunnel) {
  if (auto why = netlab::Unavailable({"ip"}); !why.empty()) GTEST_SKIP() << why;
  auto lab = netlab::Lab::Create();
  ASSERT_TRUE(lab) << lab.error().message();
  auto a = (*lab)->AddNamespace("a");
  auto b = (*lab)->AddNamespace("b");
  ASSERT_TRUE(a && b);
  const std::string ns = *a, veth = *(*lab)->Name("a"), tun = *(*lab)->Name("tun");
  ASSERT_TRUE((*lab)->AddVeth({ns, "a", {"10.78.0.1/24"}}, {*b, "b", {"10.78.0.2/24"}}));
  ASSERT_TRUE((*lab)->Run(ns, "ip tuntap add dev " + tun + " mode tun && ip link set " + tun + " up"));
  // No IPv6 here: the link-local address that the kernel adds by itself
  // would change the veth at a moment of its own choosing.
  ASSERT_TRUE((*lab)->Run(ns, "sysctl -qw net.ipv6.conf." + veth + ".disable_ipv6=1 net.ipv6.conf." + tun +
                                  ".disable_ipv6=1"));

  testing::NsLoop loop(ns);
  ASSERT_TRUE(loop.ok);
  netlab::InNamespace in(ns);
  ASSERT_TRUE(in.ok());
  base::ManualClock clock(base::FromUnixMillis(1'000'000));
  LinuxNetMon mon(loop.io.get_executor(), clock);
  mon.SetTunnelInterface(tun);
  auto router = LinuxRouter::Create(tun, 1280, &mon);
  ASSERT_TRUE(router);

  std::mutex mu;
  std::vector<InterfaceList> reports;
  base::EventCount reported;
  ASSERT_TRUE(mon.Start(base::Context::Background()));
  ASSERT_TRUE(mon.checks.WaitFor(1, seconds(10))) << "the first look";
  ASSERT_TRUE((*router)->Up());  // registers first: its rules are in step when we hear of a change
  auto reg = mon.RegisterChange([&](const InterfaceList& l) {
    std::lock_guard lock(mu);
    reports.push_back(l);
    reported.Add();
  });
  auto sh = [&](const std::string& cmd) {
    auto r = (*lab)->Run(ns, cmd);
    EXPECT_TRUE(r) << cmd << ": " << r.error().message();
    return r ? *r : "";
  };
  // One change, `events` events taken for it, then the debounce.
  auto settle = [&](std::size_t events, std::size_t checks) {
    ASSERT_TRUE(mon.events_taken.WaitFor(events, seconds(10))) << mon.events_taken.Load();
    ASSERT_TRUE(clock.WaitArmedTimers(1, seconds(10)));
    clock.Advance(milliseconds(199));
    EXPECT_EQ(mon.checks.Load(), checks - 1) << "not before the debounce";
    clock.Advance(milliseconds(1));
    ASSERT_TRUE(mon.checks.WaitFor(checks, seconds(10)));
  };

  // The tunnel's address event comes first and must start nothing: only
  // the veth's one is taken.
  sh("ip addr add 10.99.0.1/32 dev " + tun);
  sh("ip addr add 10.78.0.7/24 dev " + veth);
  settle(1, 2);
  ASSERT_TRUE(reported.WaitFor(1, seconds(10)));
  EXPECT_EQ(mon.events_taken.Load(), 1u);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(HasPrefix(reports[0], veth, "10.78.0.7/24"));
    for (const Interface& i : reports[0]) EXPECT_NE(i.name, tun);
  }
  EXPECT_NE(sh("ip rule show").find("19272:\tfrom 10.78.0.7 lookup main"), std::string::npos);

  sh("ip addr del 10.78.0.7/24 dev " + veth);
  settle(2, 3);
  ASSERT_TRUE(reported.WaitFor(2, seconds(10)));
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(HasPrefix(reports[1], veth, "10.78.0.7/24"));
  }
  EXPECT_EQ(sh("ip rule show").find("10.78.0.7"), std::string::npos);

  // Ten requests: one check, and nothing changed so nothing reported.
  for (int i = 0; i < 10; ++i) mon.RequestCheck();
  EXPECT_EQ(clock.ArmedTimers(), 1u);
  clock.Advance(milliseconds(200));
  ASSERT_TRUE(mon.checks.WaitFor(4, seconds(10)));
  EXPECT_EQ(mon.checks.Load(), 4u);
  EXPECT_EQ(clock.ArmedTimers(), 0u);
  EXPECT_EQ(reported.Load(), 2u);

  reg.Reset();
  (*router)->Close();
  mon.Close();
}

}  // namespace
}  // namespace kestramar::mesh
