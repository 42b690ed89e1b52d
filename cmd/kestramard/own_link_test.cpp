/*
 * Feeds OwnLink hand-built netlink payloads and a fake name lookup, so no real interface is
 * needed. The lookup reads the shared flag tun_exists, which lets a test take the TUN away between
 * two messages.
 */
#include "cmd/kestramard/own_link.h"

#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

namespace kestramar::cmd {
namespace {

// Interfaces of the fake host: "km0" is 7 while it exists, "eth0" is 2.
bool tun_exists = true;
std::uint32_t FakeIndexOf(const char* name) {
  if (std::strcmp(name, "km0") == 0) return tun_exists ? 7 : 0;
  if (std::strcmp(name, "eth0") == 0) return 2;
  return 0;
}

// Holds the bytes the message's payload is made from, so keep it alive while the message is in
// use; a temporary lasts until the end of its full expression.
struct Built {
  std::vector<std::uint8_t> bytes;
  netlink::Message Msg(std::uint16_t type) const { return {.type = type, .payload = netlink::Bytes(bytes)}; }
};

// A null name leaves IFLA_IFNAME out, which forces the match by index.
Built Link(int index, const char* name) {
  ifinfomsg h{};
  h.ifi_index = index;
  netlink::PayloadBuilder b(h);
  if (name) b.AddString(IFLA_IFNAME, name);
  return {b.Take()};
}

Built Addr(std::uint32_t index) {
  ifaddrmsg h{};
  h.ifa_index = index;
  return {netlink::PayloadBuilder(h).Take()};
}

// An `oif` of 0 leaves RTA_OIF out altogether.
Built Route(std::uint32_t oif) {
  rtmsg h{};
  netlink::PayloadBuilder b(h);
  if (oif) b.AddU32(RTA_OIF, oif);
  return {b.Take()};
}

TEST(OwnLink, EventsAboutTheTunAloneAreTheNodesOwn) {
  // Set anew because the flag is shared and another test leaves it false.
  tun_exists = true;
  OwnLink own("km0", &FakeIndexOf);
  struct Case {
    const char* what;
    std::uint16_t type;
    Built msg;
    bool own;
  };
  // The two-byte payload is shorter than an ifaddrmsg, and the NLMSG_DONE case carries the TUN's
  // index to show that the type is checked first.
  const std::vector<Case> cases = {
      {"the TUN's link, by name", RTM_NEWLINK, Link(7, "km0"), true},
      {"another link", RTM_NEWLINK, Link(2, "eth0"), false},
      {"a link message without a name, by index", RTM_NEWLINK, Link(7, nullptr), true},
      {"an address on the TUN", RTM_NEWADDR, Addr(7), true},
      {"an address on another link", RTM_DELADDR, Addr(2), false},
      {"a route out of the TUN", RTM_NEWROUTE, Route(7), true},
      {"a route out of another link", RTM_NEWROUTE, Route(2), false},
      {"a route without an output interface", RTM_DELROUTE, Route(0), false},
      {"a truncated address message", RTM_NEWADDR, Built{{1, 2}}, false},
      {"another kind of message", NLMSG_DONE, Addr(7), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(own.IsOwn(c.msg.Msg(c.type)), c.own);
  }
}

TEST(OwnLink, TheTunsEventsStayItsOwnAfterItIsGone) {
  tun_exists = true;
  OwnLink own("km0", &FakeIndexOf);
  // This call makes OwnLink remember index 7; without it the route and address checks below would
  // compare 7 with 0 and fail.
  EXPECT_TRUE(own.IsOwn(Addr(7).Msg(RTM_NEWADDR)));
  tun_exists = false;
  // As the node stops: its routes and addresses go, then the link itself.
  EXPECT_TRUE(own.IsOwn(Route(7).Msg(RTM_DELROUTE)));
  EXPECT_TRUE(own.IsOwn(Addr(7).Msg(RTM_DELADDR)));
  EXPECT_TRUE(own.IsOwn(Link(7, "km0").Msg(RTM_DELLINK)));
  EXPECT_FALSE(own.IsOwn(Addr(2).Msg(RTM_DELADDR)));
}

TEST(OwnLink, WithoutATunNothingIsOwn) {
  OwnLink own("", &FakeIndexOf);
  // The fake lookup gives 0 for this name, so the remembered index stays 0 and index 7 does not
  // match; the link is refused by its name.
  EXPECT_FALSE(own.IsOwn(Link(7, "km0").Msg(RTM_NEWLINK)));
  EXPECT_FALSE(own.IsOwn(Addr(7).Msg(RTM_NEWADDR)));
  EXPECT_FALSE(own.IsOwn(Route(7).Msg(RTM_NEWROUTE)));
}

}  // namespace
}  // namespace kestramar::cmd
