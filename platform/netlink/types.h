#pragma once
// The route family's objects as typed values: links, addresses, routes and
// policy rules, each with the payload that asks the kernel for it and a
// parser of the kernel's messages about it. Parsers check every length and
// fail on a message that does not hold together.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/netip/netip.h"
#include "platform/netlink/message.h"

namespace kestramar::netlink {

struct Link {
  int index = 0;
  unsigned flags = 0;  // IFF_*
  std::string name;
  std::uint32_t mtu = 0;
};

struct Address {
  int index = 0;             // interface
  netip::Prefix prefix;      // the address with its prefix length
  std::uint32_t flags = 0;   // IFA_F_*
  std::uint8_t scope = 0;
};

// Route types used here (the kernel's RTN_* values).
inline constexpr std::uint8_t kRouteUnicast = 1;
inline constexpr std::uint8_t kRouteThrow = 9;

struct Route {
  netip::Prefix dst;  // its family is the route's
  std::uint32_t table = 0;
  std::uint8_t type = kRouteUnicast;
  std::uint8_t protocol = 0;
  std::uint8_t scope = 0;
  int oif = 0;  // 0: none
  std::optional<netip::Addr> gateway;
  std::uint32_t priority = 0;  // the metric
  bool Is6() const { return dst.Is6(); }
};

struct Rule {
  bool v6 = false;
  std::uint32_t priority = 0;
  std::uint32_t table = 0;
  std::uint32_t fwmark = 0, fwmask = 0;  // both 0: no mark match
  std::optional<netip::Prefix> src;
  std::uint8_t action = 1;  // FR_ACT_TO_TBL
};

// Parsers of the kernel's messages (RTM_NEWLINK, RTM_NEWADDR / DELADDR,
// RTM_NEWROUTE / DELROUTE, RTM_NEWRULE / DELRULE payloads).
base::Result<Link> ParseLink(const Message& m);
base::Result<Address> ParseAddress(const Message& m);
base::Result<Route> ParseRoute(const Message& m);
base::Result<Rule> ParseRule(const Message& m);

// Request payloads. A deletion names the object by the same fields.
std::vector<std::uint8_t> EncodeAddress(const Address& a);
std::vector<std::uint8_t> EncodeRoute(const Route& r, bool for_delete);
std::vector<std::uint8_t> EncodeRule(const Rule& r);
// Sets the link's MTU (when not 0) and its up flag.
std::vector<std::uint8_t> EncodeLinkUp(int index, std::uint32_t mtu);
// An empty request of the family for a dump (0: every family).
std::vector<std::uint8_t> EncodeDumpRequest(std::uint16_t type, int family);

}  // namespace kestramar::netlink
