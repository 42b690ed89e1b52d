#include "platform/packet/flow.h"

#include "platform/packet/views.h"

namespace kestramar::packet {

std::optional<Flow> ParseFlow(std::span<const std::uint8_t> packet) {
  // The views only read here; they take mutable bytes for their setters.
  const Bytes bytes(const_cast<std::uint8_t*>(packet.data()), packet.size());
  if (bytes.empty()) return std::nullopt;
  Flow f;
  bool later_fragment = false;
  if ((bytes[0] >> 4) == 4) {
    const auto ip = Ipv4View::Parse(bytes);
    if (!ip) return std::nullopt;
    f.version = 4;
    f.protocol = ip->Protocol();
    f.src = ip->Src();
    f.dst = ip->Dst();
    f.fragment = ip->IsFragment();
    later_fragment = ip->FragmentOffset() != 0;
    f.transport_offset = ip->HeaderLen();
    f.end = ip->TotalLength();
  } else {
    const auto ip = Ipv6View::Parse(bytes);
    if (!ip) return std::nullopt;
    f.version = 6;
    f.protocol = ip->Protocol();
    f.src = ip->Src();
    f.dst = ip->Dst();
    f.fragment = ip->IsFragment();
    later_fragment = ip->FragmentOffset() != 0;
    f.transport_offset = ip->TransportOffset();
    f.end = 40 + std::size_t{ip->PayloadLength()};
  }
  if (!later_fragment && (f.protocol == kProtoTcp || f.protocol == kProtoUdp)) {
    if (f.end - f.transport_offset < 4) return std::nullopt;
    f.src_port = Load16(bytes.data() + f.transport_offset);
    f.dst_port = Load16(bytes.data() + f.transport_offset + 2);
  }
  return f;
}

}  // namespace kestramar::packet
