#pragma once
// Tests only: short builders of the packets the mesh tests send, on top of
// the packet package's builders.

#include <cstdint>
#include <string_view>

#include "platform/mesh/inspect.h"
#include "platform/packet/packets_test.h"

namespace kestramar::mesh::testutil {

using packet::testutil::Packet;

inline netip::Addr A(std::string_view s) { return *netip::Addr::Parse(s); }
inline netip::Prefix P(std::string_view s) { return *netip::Prefix::Parse(s); }

inline Packet Ip(std::uint8_t proto, const netip::Addr& src, const netip::Addr& dst, const Packet& l4) {
  namespace tu = packet::testutil;
  if (src.Is4()) return tu::Ipv4(proto, src, dst, l4);
  return tu::Ipv6(proto, src, dst, l4, proto, 0);
}
inline Packet TcpPacket(std::string_view src, std::uint16_t sport, std::string_view dst, std::uint16_t dport,
                        std::uint8_t flags) {
  return Ip(6, A(src), A(dst), packet::testutil::Tcp(sport, dport, flags, {}, {}));
}
inline Packet UdpPacket(std::string_view src, std::uint16_t sport, std::string_view dst, std::uint16_t dport,
                        const Packet& payload = {1, 2, 3}) {
  return Ip(17, A(src), A(dst), packet::testutil::Udp(sport, dport, payload));
}
// An echo request (or reply) of ICMPv4 or ICMPv6, by the addresses' family.
inline Packet EchoPacket(std::string_view src, std::string_view dst, std::uint16_t id, bool reply) {
  const bool v6 = A(src).Is6();
  const std::uint8_t type = v6 ? (reply ? 129 : 128) : (reply ? 0 : 8);
  return Ip(v6 ? 58 : 1, A(src), A(dst), packet::testutil::Icmp(type, 0, id, 1, {9, 9, 9, 9}));
}

inline PacketInfo Info(const Packet& p) { return *Inspect(p); }

}  // namespace kestramar::mesh::testutil
