#pragma once
// The addressing facts of one IP packet, read once: what routing, filters
// and address translation look at.

#include <cstdint>
#include <optional>
#include <span>

#include "platform/netip/netip.h"

namespace kestramar::packet {

struct Flow {
  int version = 0;            // 4 or 6
  std::uint8_t protocol = 0;  // the upper-layer protocol (after IPv6 extension headers)
  netip::Addr src, dst;
  // TCP and UDP ports; 0 for other protocols and for fragments after the first.
  std::uint16_t src_port = 0, dst_port = 0;
  bool fragment = false;  // part of a fragmented datagram (any fragment)
  // Where the transport header starts, from the start of the packet.
  std::size_t transport_offset = 0;
  // Where the IP datagram ends (its declared length; the bytes may run on).
  std::size_t end = 0;
};

// The flow of `packet`, or nothing when its IP header is malformed or a
// TCP or UDP header that should be there (no fragment, or the first one)
// is too short for its ports.
std::optional<Flow> ParseFlow(std::span<const std::uint8_t> packet);

}  // namespace kestramar::packet
