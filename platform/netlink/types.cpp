/*
 * Translates between the kernel's rtnetlink payloads and the Link, Address, Route and Rule values,
 * with no I/O and no state kept between calls. A parser copies out the fixed header, splits the
 * bytes after it into attributes and walks those in whatever order they come; the first check that
 * fails ends the parse, so no half-filled value is returned. Table numbers and address flags are
 * taken from the header first and replaced when a wider attribute carries them. The encoders run
 * the other way, from a zeroed header through PayloadBuilder to plain bytes, splitting those wide
 * values between header and attribute again.
 */
#include "platform/netlink/types.h"

#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "fmt/format.h"

namespace kestramar::netlink {

namespace {

// The fixed header; its size is a multiple of four for every type here, so
// the attributes start right after it.
template <class Header>
base::Result<Header> FixedHeader(const Message& m, const char* what) {
  Header h;
  if (m.payload.size() < sizeof h) return base::Fail(fmt::format("netlink: short {} message", what));
  // Copied rather than cast, since the payload is a byte span that promises no alignment for
  // Header.
  std::memcpy(&h, m.payload.data(), sizeof h);
  return h;
}

base::Result<std::uint32_t> U32(const Attribute& a, const char* what) {
  std::uint32_t v;
  // The size must match exactly: a shorter attribute would be read past its end, and a longer one
  // is not the 32-bit value expected.
  if (a.data.size() != sizeof v) return base::Fail(fmt::format("netlink: {} attribute of {} bytes", what, a.data.size()));
  std::memcpy(&v, a.data.data(), sizeof v);
  return v;
}

// An address of `family` (AF_INET or AF_INET6) in an attribute.
base::Result<netip::Addr> AddrOf(const Attribute& a, int family, const char* what) {
  // Any other family gives 0, which the next check refuses even when the attribute is empty. The
  // length must fit the message's family, so 4 bytes in an AF_INET6 message fail.
  std::size_t want = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
  if (want == 0 || a.data.size() != want) {
    return base::Fail(fmt::format("netlink: {} address of {} bytes", what, a.data.size()));
  }
  return netip::Addr::FromBytes(std::string_view(reinterpret_cast<const char*>(a.data.data()), want));
}

base::Result<netip::Prefix> PrefixOf(const netip::Addr& a, int bits) {
  if (bits < 0 || bits > a.BitLen()) return base::Fail(fmt::format("netlink: prefix length {}", bits));
  return netip::Prefix::Make(a, bits);
}

void AddAddr(PayloadBuilder& b, std::uint16_t type, const netip::Addr& a) {
  if (a.Is4()) {
    auto v = a.As4();
    b.Add(type, v.data(), v.size());
  } else {
    b.Add(type, a.As16().data(), 16);
  }
}

}  // namespace

base::Result<Link> ParseLink(const Message& m) {
  KM_ASSIGN_OR_RETURN(ifinfomsg h, FixedHeader<ifinfomsg>(m, "link"));
  // FixedHeader has already proved that the payload reaches this offset. A payload of just the
  // 16-byte ifinfomsg leaves an empty span, hence no attributes.
  KM_ASSIGN_OR_RETURN(auto attrs, SplitAttributes(m.payload.subspan(NLMSG_ALIGN(sizeof h))));
  Link l;
  l.index = h.ifi_index;
  l.flags = h.ifi_flags;
  for (const Attribute& a : attrs) {
    if (a.type == IFLA_IFNAME) {
      auto end = std::find(a.data.begin(), a.data.end(), std::uint8_t{0});
      // The terminator must lie at offset 1 to 15: "eth0" has it at 4, while an empty name (0) or
      // one of 16 characters (16) fails. Bytes after the first zero are ignored.
      if (end == a.data.end() || end == a.data.begin() || end - a.data.begin() >= IFNAMSIZ) {
        return base::Fail("netlink: link name not a terminated string of at most 15 bytes");
      }
      l.name.assign(a.data.begin(), end);
    } else if (a.type == IFLA_MTU) {
      KM_ASSIGN_OR_RETURN(l.mtu, U32(a, "MTU"));
    }
  }
  return l;
}

base::Result<Address> ParseAddress(const Message& m) {
  KM_ASSIGN_OR_RETURN(ifaddrmsg h, FixedHeader<ifaddrmsg>(m, "address"));
  // Checked before the attributes, because the family decides how long each address must be.
  if (h.ifa_family != AF_INET && h.ifa_family != AF_INET6) {
    return base::Fail(fmt::format("netlink: address family {}", h.ifa_family));
  }
  KM_ASSIGN_OR_RETURN(auto attrs, SplitAttributes(m.payload.subspan(NLMSG_ALIGN(sizeof h))));
  Address out;
  out.index = static_cast<int>(h.ifa_index);
  // The header has room for the low 8 flag bits only; IFA_FLAGS, when present, replaces them below
  // with all 32.
  out.flags = h.ifa_flags;
  out.scope = h.ifa_scope;
  std::optional<netip::Addr> local, address;
  for (const Attribute& a : attrs) {
    if (a.type == IFA_LOCAL) {
      KM_ASSIGN_OR_RETURN(local, AddrOf(a, h.ifa_family, "local"));
    } else if (a.type == IFA_ADDRESS) {
      KM_ASSIGN_OR_RETURN(address, AddrOf(a, h.ifa_family, "interface"));
    } else if (a.type == IFA_FLAGS) {
      KM_ASSIGN_OR_RETURN(out.flags, U32(a, "flags"));
    }
  }
  // On a point-to-point link IFA_ADDRESS is the peer's; IFA_LOCAL is ours.
  std::optional<netip::Addr> own = local ? local : address;
  if (!own) return base::Fail("netlink: address message without an address");
  KM_ASSIGN_OR_RETURN(out.prefix, PrefixOf(*own, h.ifa_prefixlen));
  return out;
}

base::Result<Route> ParseRoute(const Message& m) {
  KM_ASSIGN_OR_RETURN(rtmsg h, FixedHeader<rtmsg>(m, "route"));
  if (h.rtm_family != AF_INET && h.rtm_family != AF_INET6) {
    return base::Fail(fmt::format("netlink: route family {}", h.rtm_family));
  }
  KM_ASSIGN_OR_RETURN(auto attrs, SplitAttributes(m.payload.subspan(NLMSG_ALIGN(sizeof h))));
  Route r;
  // An 8-bit field, so a table above 255 can be told only by RTA_TABLE, which overrides this.
  r.table = h.rtm_table;
  r.type = h.rtm_type;
  r.protocol = h.rtm_protocol;
  r.scope = h.rtm_scope;
  netip::Addr dst = h.rtm_family == AF_INET ? netip::Addr::V4(0u) : netip::Addr::V6({});
  for (const Attribute& a : attrs) {
    switch (a.type) {
      case RTA_DST: {
        KM_ASSIGN_OR_RETURN(dst, AddrOf(a, h.rtm_family, "destination"));
        break;
      }
      case RTA_GATEWAY: {
        KM_ASSIGN_OR_RETURN(r.gateway, AddrOf(a, h.rtm_family, "gateway"));
        break;
      }
      case RTA_TABLE: {
        KM_ASSIGN_OR_RETURN(r.table, U32(a, "table"));
        break;
      }
      case RTA_PRIORITY: {
        KM_ASSIGN_OR_RETURN(r.priority, U32(a, "priority"));
        break;
      }
      case RTA_OIF: {
        KM_ASSIGN_OR_RETURN(std::uint32_t oif, U32(a, "output interface"));
        r.oif = static_cast<int>(oif);
        break;
      }
      default: break;
    }
  }
  // Done after the loop so that a missing RTA_DST still gets its prefix, with the length from the
  // header.
  KM_ASSIGN_OR_RETURN(r.dst, PrefixOf(dst, h.rtm_dst_len));
  return r;
}

base::Result<Rule> ParseRule(const Message& m) {
  KM_ASSIGN_OR_RETURN(fib_rule_hdr h, FixedHeader<fib_rule_hdr>(m, "rule"));
  if (h.family != AF_INET && h.family != AF_INET6) return base::Fail(fmt::format("netlink: rule family {}", h.family));
  KM_ASSIGN_OR_RETURN(auto attrs, SplitAttributes(m.payload.subspan(NLMSG_ALIGN(sizeof h))));
  Rule r;
  // Kept as a field because a rule without a source prefix has no address to tell its family from.
  r.v6 = h.family == AF_INET6;
  r.table = h.table;
  r.action = h.action;
  for (const Attribute& a : attrs) {
    switch (a.type) {
      case FRA_PRIORITY: {
        KM_ASSIGN_OR_RETURN(r.priority, U32(a, "priority"));
        break;
      }
      case FRA_TABLE: {
        KM_ASSIGN_OR_RETURN(r.table, U32(a, "table"));
        break;
      }
      case FRA_FWMARK: {
        KM_ASSIGN_OR_RETURN(r.fwmark, U32(a, "mark"));
        break;
      }
      case FRA_FWMASK: {
        KM_ASSIGN_OR_RETURN(r.fwmask, U32(a, "mask"));
        break;
      }
      case FRA_SRC: {
        KM_ASSIGN_OR_RETURN(netip::Addr src, AddrOf(a, h.family, "source"));
        KM_ASSIGN_OR_RETURN(r.src, PrefixOf(src, h.src_len));
        break;
      }
      default: break;
    }
  }
  return r;
}

std::vector<std::uint8_t> EncodeAddress(const Address& a) {
  ifaddrmsg h{};
  h.ifa_family = a.prefix.Is4() ? AF_INET : AF_INET6;
  h.ifa_prefixlen = static_cast<std::uint8_t>(a.prefix.bits());
  h.ifa_flags = static_cast<std::uint8_t>(a.flags & 0xff);
  h.ifa_scope = a.scope;
  h.ifa_index = static_cast<std::uint32_t>(a.index);
  PayloadBuilder b(h);
  // The same address in both attributes means there is no separate peer. Address does not hold a
  // peer, so one seen by ParseAddress is not sent back here.
  AddAddr(b, IFA_LOCAL, a.prefix.addr());
  AddAddr(b, IFA_ADDRESS, a.prefix.addr());
  // Flags of 0x280 leave 0x80 in the header and need this attribute to carry the whole value.
  if (a.flags > 0xff) b.AddU32(IFA_FLAGS, a.flags);
  return b.Take();
}

std::vector<std::uint8_t> EncodeRoute(const Route& r, bool for_delete) {
  rtmsg h{};
  h.rtm_family = r.Is6() ? AF_INET6 : AF_INET;
  h.rtm_dst_len = static_cast<std::uint8_t>(r.dst.bits());
  // Table 1000 cast to a byte would name table 232, so the header says "unspecified" and RTA_TABLE
  // below carries the real number.
  h.rtm_table = r.table < 256 ? static_cast<std::uint8_t>(r.table) : static_cast<std::uint8_t>(RT_TABLE_UNSPEC);
  h.rtm_type = r.type;
  // A deletion matches any scope and protocol.
  h.rtm_scope = for_delete ? static_cast<std::uint8_t>(RT_SCOPE_NOWHERE) : r.scope;
  h.rtm_protocol = for_delete ? 0 : r.protocol;
  PayloadBuilder b(h);
  AddAddr(b, RTA_DST, r.dst.Masked().addr());
  b.AddU32(RTA_TABLE, r.table);
  // In a deletion the kernel does not compare what is left out, so a zero interface or priority,
  // or no gateway, widens what the request can match.
  if (r.oif != 0) b.AddU32(RTA_OIF, static_cast<std::uint32_t>(r.oif));
  if (r.gateway) AddAddr(b, RTA_GATEWAY, *r.gateway);
  if (r.priority != 0) b.AddU32(RTA_PRIORITY, r.priority);
  return b.Take();
}

std::vector<std::uint8_t> EncodeRule(const Rule& r) {
  fib_rule_hdr h{};
  h.family = r.v6 ? AF_INET6 : AF_INET;
  h.table = r.table < 256 ? static_cast<std::uint8_t>(r.table) : static_cast<std::uint8_t>(RT_TABLE_UNSPEC);
  h.action = r.action;
  if (r.src) h.src_len = static_cast<std::uint8_t>(r.src->bits());
  PayloadBuilder b(h);
  // Sent even when 0, since the kernel picks a priority of its own for a new rule that names none.
  b.AddU32(FRA_PRIORITY, r.priority);
  b.AddU32(FRA_TABLE, r.table);
  // A zero mark with a nonzero mask is a real match (those bits must be clear), so either value
  // being set sends both.
  if (r.fwmark != 0 || r.fwmask != 0) {
    b.AddU32(FRA_FWMARK, r.fwmark);
    b.AddU32(FRA_FWMASK, r.fwmask);
  }
  if (r.src) AddAddr(b, FRA_SRC, r.src->Masked().addr());
  return b.Take();
}

std::vector<std::uint8_t> EncodeLinkUp(int index, std::uint32_t mtu) {
  ifinfomsg h{};
  h.ifi_family = AF_UNSPEC;
  h.ifi_index = index;
  h.ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to alter: with IFF_UP alone, the link's other flags stay as
  // they are.
  h.ifi_change = IFF_UP;
  PayloadBuilder b(h);
  if (mtu != 0) b.AddU32(IFLA_MTU, mtu);
  return b.Take();
}

std::vector<std::uint8_t> EncodeDumpRequest(std::uint16_t type, int family) {
  // The fixed header differs in type and size between object kinds (16 bytes for links, 8 for
  // addresses, 12 for rules and routes), so the request type picks it; RTM_GETROUTE takes the
  // default branch.
  switch (type) {
    case RTM_GETLINK: {
      ifinfomsg h{};
      h.ifi_family = static_cast<unsigned char>(family);
      return PayloadBuilder(h).Take();
    }
    case RTM_GETADDR: {
      ifaddrmsg h{};
      h.ifa_family = static_cast<std::uint8_t>(family);
      return PayloadBuilder(h).Take();
    }
    case RTM_GETRULE: {
      fib_rule_hdr h{};
      h.family = static_cast<std::uint8_t>(family);
      return PayloadBuilder(h).Take();
    }
    default: {
      rtmsg h{};
      h.rtm_family = static_cast<unsigned char>(family);
      return PayloadBuilder(h).Take();
    }
  }
}

}  // namespace kestramar::netlink
