#include "platform/packet/offload.h"

#include <algorithm>
#include <cstring>

#include "platform/packet/checksum.h"
#include "platform/packet/views.h"

namespace kestramar::packet {
namespace {

// linux/virtio_net.h
constexpr std::uint8_t kNeedsCsum = 1, kDataValid = 2;
constexpr std::uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoTcp6 = 4, kGsoUdpL4 = 5, kGsoEcn = 0x80;

std::uint16_t Native16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void StoreNative16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

}  // namespace

base::Result<Offload> ReadVnetHeader(std::span<const std::uint8_t, kVnetHeaderSize> h) {
  Offload o;
  const std::uint8_t flags = h[0];
  if (flags & ~(kNeedsCsum | kDataValid)) return base::Fail("offload: unknown header flags");
  o.partial_checksum = (flags & kNeedsCsum) != 0;
  o.ecn = (h[1] & kGsoEcn) != 0;
  switch (h[1] & ~kGsoEcn) {
    case kGsoNone:
      o.gso = Gso::kNone;
      break;
    case kGsoTcp4:
      o.gso = Gso::kTcp4;
      break;
    case kGsoTcp6:
      o.gso = Gso::kTcp6;
      break;
    case kGsoUdpL4:
      o.gso = Gso::kUdp;
      break;
    default:
      return base::Fail("offload: unknown segmentation type");
  }
  if (o.gso == Gso::kNone && o.ecn) return base::Fail("offload: ECN on a plain packet");
  o.header_len = Native16(h.data() + 2);
  o.gso_size = Native16(h.data() + 4);
  o.csum_start = Native16(h.data() + 6);
  o.csum_offset = Native16(h.data() + 8);
  if (o.gso == Gso::kNone) o.gso_size = 0;
  if (!o.partial_checksum) o.csum_start = o.csum_offset = 0;
  return o;
}

void WriteVnetHeader(const Offload& o, std::span<std::uint8_t, kVnetHeaderSize> h) {
  h[0] = o.partial_checksum ? kNeedsCsum : 0;
  std::uint8_t type = kGsoNone;
  switch (o.gso) {
    case Gso::kNone:
      break;
    case Gso::kTcp4:
      type = kGsoTcp4;
      break;
    case Gso::kTcp6:
      type = kGsoTcp6;
      break;
    case Gso::kUdp:
      type = kGsoUdpL4;
      break;
  }
  if (o.ecn && type != kGsoNone) type |= kGsoEcn;
  h[1] = type;
  StoreNative16(h.data() + 2, o.header_len);
  StoreNative16(h.data() + 4, o.gso == Gso::kNone ? 0 : o.gso_size);
  StoreNative16(h.data() + 6, o.partial_checksum ? o.csum_start : 0);
  StoreNative16(h.data() + 8, o.partial_checksum ? o.csum_offset : 0);
}

base::Result<OffloadedPacket> CheckOffload(std::span<const std::uint8_t> packet, const Offload& o) {
  OffloadedPacket out;
  if (o.gso == Gso::kNone && !o.partial_checksum) return out;
  // The views only read here.
  const Bytes bytes(const_cast<std::uint8_t*>(packet.data()), packet.size());
  bool fragment = false;
  std::size_t ip_length = 0;
  if (!packet.empty() && packet[0] >> 4 == 4) {
    auto ip = Ipv4View::Parse(bytes);
    if (!ip) return base::Fail("offload: malformed IPv4 header");
    out.protocol = ip->Protocol();
    out.transport_at = ip->HeaderLen();
    fragment = ip->IsFragment();
    ip_length = ip->TotalLength();
  } else if (!packet.empty() && packet[0] >> 4 == 6) {
    auto ip = Ipv6View::Parse(bytes);
    if (!ip) return base::Fail("offload: malformed IPv6 header");
    out.v6 = true;
    out.protocol = ip->Protocol();
    out.transport_at = ip->TransportOffset();
    fragment = ip->HasFragmentHeader();
    ip_length = 40 + std::size_t{ip->PayloadLength()};
  } else {
    return base::Fail("offload: not an IP packet");
  }
  if (ip_length != packet.size()) return base::Fail("offload: IP length is not the packet's");
  if (fragment) return base::Fail("offload: a fragment");
  const bool tcp = out.protocol == kProtoTcp;
  if (!tcp && out.protocol != kProtoUdp) return base::Fail("offload: neither TCP nor UDP");
  const std::span<const std::uint8_t> transport = packet.subspan(out.transport_at);
  std::size_t transport_header = 8;
  if (tcp) {
    if (transport.size() < 20) return base::Fail("offload: TCP header past the packet");
    transport_header = static_cast<std::size_t>(transport[12] >> 4) * 4;
    if (transport_header < 20 || transport_header > transport.size()) {
      return base::Fail("offload: TCP header past the packet");
    }
  } else if (transport.size() < 8) {
    return base::Fail("offload: UDP header past the packet");
  }
  out.headers = out.transport_at + transport_header;
  if (o.partial_checksum) {
    if (o.csum_start != out.transport_at || o.csum_offset != (tcp ? 16 : 6)) {
      return base::Fail("offload: checksum offset is not the transport checksum's");
    }
  }
  if (o.gso != Gso::kNone) {
    const bool type_fits = o.gso == Gso::kUdp ? !tcp : (tcp && (o.gso == Gso::kTcp6) == out.v6);
    if (!type_fits) return base::Fail("offload: segmentation type does not match the packet");
    if (o.gso_size == 0) return base::Fail("offload: segment size 0");
  }
  return out;
}

void CompleteChecksum(std::span<std::uint8_t> packet, const Offload& o) {
  if (!o.partial_checksum) return;
  std::uint8_t* field = packet.data() + o.csum_start + o.csum_offset;
  std::uint16_t check = Checksum(packet.subspan(o.csum_start));
  if (o.csum_offset == 6) check = UdpWireChecksum(check);
  Store16(field, check);
}

std::size_t SegmentPieces(std::size_t segment_size, const OffloadedPacket& shape, const Offload& o) {
  if (o.gso == Gso::kNone || o.gso_size == 0 || segment_size <= shape.headers) return 0;
  return (segment_size - shape.headers + o.gso_size - 1) / o.gso_size;
}

base::Result<std::size_t> SplitSegment(std::span<const std::uint8_t> segment, const Offload& o,
                                       std::span<Piece> pieces) {
  auto shape = CheckOffload(segment, o);
  if (!shape) return base::Fail(shape.error());
  if (o.gso == Gso::kNone) return base::Fail("offload: not a GSO segment");
  const std::size_t n = SegmentPieces(segment.size(), *shape, o);
  if (n == 0) return base::Fail("offload: a segment without payload");
  if (n > pieces.size()) return base::Fail("offload: too few pieces for the segment");
  const std::size_t hl = shape->headers;
  const std::size_t payload = segment.size() - hl;
  const bool tcp = shape->protocol == kProtoTcp;
  const std::size_t at = shape->transport_at;
  const std::uint32_t seq = tcp ? Load32(segment.data() + at + 4) : 0;
  const std::uint16_t id = shape->v6 ? 0 : Load16(segment.data() + 4);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t off = i * o.gso_size;
    const std::size_t len = std::min<std::size_t>(o.gso_size, payload - off);
    Piece& piece = pieces[i];
    if (piece.room.size() < hl + len) return base::Fail("offload: a piece too small for its packet");
    std::uint8_t* p = piece.room.data();
    std::memcpy(p, segment.data(), hl);
    std::memcpy(p + hl, segment.data() + hl + off, len);
    piece.size = hl + len;
    const std::size_t transport_len = piece.size - at;
    if (shape->v6) {
      Store16(p + 4, static_cast<std::uint16_t>(piece.size - 40));
    } else {
      Store16(p + 2, static_cast<std::uint16_t>(piece.size));
      Store16(p + 4, static_cast<std::uint16_t>(id + i));
      Ipv4View::Parse({p, piece.size})->FillChecksum();
    }
    const std::uint16_t pseudo =
        PseudoHeaderSumOf({p, at}, shape->protocol, static_cast<std::uint32_t>(transport_len));
    if (tcp) {
      Store32(p + at + 4, seq + static_cast<std::uint32_t>(off));
      if (i + 1 < n) p[at + 13] &= static_cast<std::uint8_t>(~(TcpView::kFin | TcpView::kPsh));
      if (i > 0) p[at + 13] &= static_cast<std::uint8_t>(~0x80);  // CWR
      Store16(p + at + 16, 0);
      Store16(p + at + 16, Checksum({p + at, transport_len}, pseudo));
    } else {
      Store16(p + at + 4, static_cast<std::uint16_t>(transport_len));
      Store16(p + at + 6, 0);
      Store16(p + at + 6, UdpWireChecksum(Checksum({p + at, transport_len}, pseudo)));
    }
  }
  return n;
}

}  // namespace kestramar::packet
