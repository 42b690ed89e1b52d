// The netlink socket against the kernel of a lab namespace: requests and
// their refusals, dumps of each object type, and multicast events.

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/netlink/dump.h"
#include "platform/netlink/socket.h"
#include "platform/netlink/types.h"
#include "tests/netlab/lab.h"

namespace kestramar::netlink {
namespace {

// Dereferences the parse result unchecked, so it is for valid literals only.
netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }

// Builds a lab of two namespaces joined by a veth pair for each test; the test works on the end in
// the first one.
class NetlinkKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without what the lab needs the test is skipped, not failed, and the members below stay
    // empty.
    if (auto why = netlab::Unavailable({"ip"}); !why.empty()) GTEST_SKIP() << why;
    auto lab = netlab::Lab::Create();
    ASSERT_TRUE(lab) << lab.error().message();
    lab_ = std::move(*lab);
    auto a = lab_->AddNamespace("a");
    auto b = lab_->AddNamespace("b");
    ASSERT_TRUE(a && b);
    ns_ = *a;
    ASSERT_TRUE(lab_->AddVeth({ns_, "a", {}}, {*b, "b", {}}));
    // The lab gives the device a name of its own, so the tests look it up here instead of using
    // "a".
    dev_ = *lab_->Name("a");
  }
  std::unique_ptr<netlab::Lab> lab_;
  std::string ns_, dev_;
};

TEST_F(NetlinkKernelTest, RequestsDumpsErrorsAndEventsInANamespace) {
  // A netlink socket belongs to the namespace in which it was created, so this must come before
  // both calls to Open.
  netlab::InNamespace in(ns_);
  ASSERT_TRUE(in.ok());
  auto s = Socket::Open();
  ASSERT_TRUE(s) << s.error().message();
  // Joined before the address is added below, since a multicast socket receives only what is sent
  // after it joins.
  auto events = Socket::Open({RTNLGRP_IPV4_IFADDR});
  ASSERT_TRUE(events) << events.error().message();
  int index = static_cast<int>(if_nametoindex(dev_.c_str()));
  ASSERT_GT(index, 0);

  // The link must be up before the device route further down can be added; the MTU of 1400 is read
  // back from the link dump.
  ASSERT_TRUE(s->Request(RTM_NEWLINK, 0, EncodeLinkUp(index, 1400)));
  Address addr{index, P("10.77.0.1/24"), 0, 0};
  ASSERT_TRUE(s->Request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, EncodeAddress(addr)));
  // NLM_F_EXCL makes the kernel refuse an address that exists, so the same request now yields
  // EEXIST, both in the text and as the code that KernelErrorOf finds.
  auto again = s->Request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, EncodeAddress(addr));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "netlink: RTM_NEWADDR: File exists");
  EXPECT_EQ(KernelErrorOf(again.error()), EEXIST);

  auto links = DumpLinks(*s);
  ASSERT_TRUE(links) << links.error().message();
  auto link = std::find_if(links->begin(), links->end(), [&](const Link& l) { return l.index == index; });
  ASSERT_NE(link, links->end());
  EXPECT_EQ(link->name, dev_);
  EXPECT_EQ(link->mtu, 1400u);

  auto addrs = DumpAddresses(*s, AF_INET);
  ASSERT_TRUE(addrs) << addrs.error().message();
  EXPECT_TRUE(std::any_of(addrs->begin(), addrs->end(),
                          [&](const Address& a) { return a.index == index && a.prefix == addr.prefix; }));

  // The address's event reached the multicast socket.
  std::vector<std::uint8_t> buf;
  // ReadEvents does not wait. The address request has been acknowledged by now, and the kernel
  // queues the event before it acknowledges. The link change is not in the buffer, as the socket
  // joined only the IPv4 address group.
  auto n = events->ReadEvents(buf);
  ASSERT_TRUE(n) << n.error().message();
  auto msgs = SplitMessages(buf);
  ASSERT_TRUE(msgs);
  ASSERT_FALSE(msgs->empty());
  EXPECT_EQ((*msgs)[0].type, RTM_NEWADDR);

  Route throw_route;
  throw_route.dst = P("10.88.0.0/16");
  // A table number above 255 does not fit the one-byte field of the route header, so this also
  // covers the separate table attribute.
  throw_route.table = 19277;
  throw_route.type = kRouteThrow;
  Route dev_route;
  dev_route.dst = P("0.0.0.0/0");
  dev_route.table = 19277;
  dev_route.oif = index;
  // Link scope marks destinations reached directly on the device, which suits a route without a
  // gateway.
  dev_route.scope = RT_SCOPE_LINK;
  for (const Route& r : {throw_route, dev_route}) {
    ASSERT_TRUE(s->Request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, EncodeRoute(r, false)));
  }
  auto routes = DumpRoutes(*s, AF_INET);
  ASSERT_TRUE(routes) << routes.error().message();
  int ours = 0;
  for (const Route& r : *routes) {
    // The dump holds the routes of other tables too, such as those the kernel made for the
    // address.
    if (r.table != 19277) continue;
    ++ours;
    if (r.dst == throw_route.dst) {
      EXPECT_EQ(r.type, kRouteThrow);
    }
    if (r.dst == dev_route.dst) {
      EXPECT_EQ(r.oif, index);
    }
  }
  EXPECT_EQ(ours, 2);
  ASSERT_TRUE(s->Request(RTM_DELROUTE, 0, EncodeRoute(throw_route, true)));
  // The first deletion removed the route, so the second finds nothing and must report ESRCH.
  auto gone = s->Request(RTM_DELROUTE, 0, EncodeRoute(throw_route, true));
  ASSERT_FALSE(gone);
  EXPECT_EQ(KernelErrorOf(gone.error()), ESRCH);

  Rule rule;
  rule.priority = 19270;
  rule.table = RT_TABLE_MAIN;
  rule.fwmark = 0x4b0000;
  // The mask covers the one byte in which the mark 0x4b0000 has its bits.
  rule.fwmask = 0xff0000;
  ASSERT_TRUE(s->Request(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, EncodeRule(rule)));
  auto rules = DumpRules(*s, AF_INET);
  ASSERT_TRUE(rules) << rules.error().message();
  auto found = std::find_if(rules->begin(), rules->end(), [](const Rule& r) { return r.priority == 19270; });
  ASSERT_NE(found, rules->end());
  EXPECT_EQ(found->fwmark, 0x4b0000u);
  EXPECT_EQ(found->table, static_cast<std::uint32_t>(RT_TABLE_MAIN));
  ASSERT_TRUE(s->Request(RTM_DELRULE, 0, EncodeRule(rule)));
}

}  // namespace
}  // namespace kestramar::netlink
