#pragma once
// What the filter, the connection tracker and masquerade read of one IP
// packet, taken from its headers once.

#include <cstdint>
#include <optional>
#include <span>

#include "platform/netip/netip.h"

namespace kestramar::mesh {

inline constexpr std::uint8_t kProtoSctp = 132;

// Whether packets of `proto` carry ports the filter compares.
inline bool HasPorts(std::uint8_t proto) { return proto == 6 || proto == 17 || proto == kProtoSctp; }

// The addressing of a packet quoted in an ICMP error (only the part the
// error carries: the IP header and the first bytes of its transport).
struct Quoted {
  std::uint8_t proto = 0;
  netip::Addr src, dst;
  std::uint16_t src_port = 0, dst_port = 0;  // for an echo: its id in both
  bool echo_request = false;
  std::size_t offset = 0;     // of the quoted IP header in the packet
  std::size_t transport = 0;  // of its transport header in the packet
};

struct PacketInfo {
  int version = 0;
  std::uint8_t proto = 0;  // after IPv6 extension headers
  netip::Addr src, dst;
  std::uint16_t src_port = 0, dst_port = 0;  // TCP, UDP and SCTP only
  // An IPv4 fragment with an offset above 0, or an IPv6 packet with a
  // fragment header: packets whose ports the filter cannot trust.
  bool unported_fragment = false;
  bool later_fragment = false;  // no transport header at all
  std::uint8_t tcp_flags = 0;
  // ICMPv4 and ICMPv6 (not in a later fragment).
  bool icmp = false;
  std::uint8_t icmp_type = 0;
  std::uint16_t icmp_id = 0;
  bool echo_request = false, echo_reply = false, icmp_error = false;
  std::optional<Quoted> quoted;
  std::size_t transport_offset = 0;
  std::size_t end = 0;  // the datagram's declared end
};

// The facts of `packet`, or nothing when it is not a whole IP packet: a
// bad version, header or total length, more than 8 IPv6 extension headers,
// or a first fragment too short for the ports or type it must carry.
std::optional<PacketInfo> Inspect(std::span<const std::uint8_t> packet);

}  // namespace kestramar::mesh
