#include "platform/mesh/netmon.h"

#include <gtest/gtest.h>

#include "platform/mesh/testing/scripted_netmon.h"

namespace kestramar::mesh {
namespace {

Interface Iface(std::string name, int index, std::vector<std::string> prefixes = {}) {
  Interface i;
  i.name = std::move(name);
  i.index = index;
  i.mtu = 1500;
  for (const auto& p : prefixes) i.prefixes.push_back(*netip::Prefix::Parse(p));
  return i;
}

// Restores the system's lister however the test ends.
struct ListerGuard {
  ~ListerGuard() { SetInterfaceLister(nullptr); }
};

TEST(InterfaceLister, TheSystemListHasLoopbackWithItsAddressAndMtu) {
  auto list = ListSystemInterfaces();
  ASSERT_TRUE(list) << list.error().message();
  auto lo = std::find_if(list->begin(), list->end(), [](const Interface& i) { return i.IsLoopback(); });
  ASSERT_NE(lo, list->end());
  EXPECT_GT(lo->index, 0);
  EXPECT_GT(lo->mtu, 0);
  EXPECT_TRUE(lo->IsUp());
  EXPECT_NE(std::find(lo->prefixes.begin(), lo->prefixes.end(), *netip::Prefix::Parse("127.0.0.1/8")),
            lo->prefixes.end());
}

TEST(InterfaceLister, AReplacedListerServesEveryMonitorUntilCleared) {
  ListerGuard guard;
  SetInterfaceLister([] { return base::Result<InterfaceList>({Iface("eth0", 2), Iface("km0", 3)}); });
  StaticNetMon mon;
  mon.SetTunnelInterface("km0");
  auto list = mon.Interfaces();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, InterfaceList{Iface("eth0", 2)});
  EXPECT_TRUE(mon.IsStatic());

  // The same monitor sees the new lister at once, since it asks again on every call, and it passes
  // the lister's error on.
  SetInterfaceLister([] { return base::Result<InterfaceList>(base::Fail("host gone")); });
  EXPECT_EQ(mon.Interfaces().error().message(), "host gone");
  SetInterfaceLister(nullptr);
  EXPECT_TRUE(mon.Interfaces());
}

TEST(ScriptedNetMon, RequestsCollapseIntoOneCheckThatReportsOnlyAChange) {
  testing::ScriptedNetMon mon({Iface("eth0", 2, {"10.0.0.1/24"})});
  std::vector<InterfaceList> reports;
  auto reg = mon.RegisterChange([&](const InterfaceList& l) { reports.push_back(l); });

  // Ten requests are counted one by one but leave a single check pending, so the second
  // RunPendingCheck finds nothing to do.
  for (int i = 0; i < 10; ++i) mon.RequestCheck();
  EXPECT_EQ(mon.requests.Load(), 10u);
  EXPECT_TRUE(mon.RunPendingCheck());
  EXPECT_FALSE(mon.RunPendingCheck());
  EXPECT_TRUE(reports.empty()) << "nothing changed";

  // The address of eth0 changes and km0 appears, but the one report must leave km0 out as the
  // tunnel.
  mon.SetInterfaces({Iface("eth0", 2, {"10.0.0.2/24"}), Iface("km0", 5)});
  mon.SetTunnelInterface("km0");
  mon.RequestCheck();
  EXPECT_TRUE(mon.RunPendingCheck());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (InterfaceList{Iface("eth0", 2, {"10.0.0.2/24"})}));
}

TEST(NetMonRegistration, EndedRegistrationsGetNoCallsEvenFromInsideACallback) {
  testing::ScriptedNetMon mon;
  int a = 0, b = 0;
  // Declared before ra because ra's callback refers to it: ra is destroyed first, so the callback
  // is gone before rb.
  ChangeRegistration rb;
  ChangeRegistration ra = mon.RegisterChange([&](const InterfaceList&) {
    ++a;
    rb.Reset();  // from inside a call: must neither wait for itself nor call b
  });
  // Registered second and so called second; the round has already copied this entry when the first
  // callback ends it.
  rb = mon.RegisterChange([&](const InterfaceList&) { ++b; });
  mon.Change();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  ra.Reset();
  mon.Change();
  EXPECT_EQ(a, 1);
}

}  // namespace
}  // namespace kestramar::mesh
