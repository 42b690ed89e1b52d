// The outbound IP path: routes, source addresses, headers and
// fragmentation to the link's MTU.

#include <algorithm>
#include <cstring>

#include "platform/packet/checksum.h"
#include "platform/ustack/core.h"

namespace kestramar::ustack::internal {

namespace {

constexpr std::uint32_t kSegmentAt = packet::kHeadroom + 40;

void StoreAddr(std::uint8_t* at, const netip::Addr& a) {
  if (a.Is4()) {
    const auto b = a.As4();
    std::memcpy(at, b.data(), 4);
  } else {
    std::memcpy(at, a.As16().data(), 16);
  }
}

void WriteV4(std::uint8_t* h, std::uint16_t total, std::uint16_t id, std::uint16_t frag, std::uint8_t protocol,
             const netip::Addr& src, const netip::Addr& dst) {
  h[0] = 0x45;
  h[1] = 0;
  packet::Store16(h + 2, total);
  packet::Store16(h + 4, id);
  packet::Store16(h + 6, frag);
  h[8] = kDefaultTtl;
  h[9] = protocol;
  packet::Store16(h + 10, 0);
  StoreAddr(h + 12, src);
  StoreAddr(h + 16, dst);
  packet::Store16(h + 10, packet::Checksum({h, 20}));
}

void WriteV6(std::uint8_t* h, std::uint16_t payload, std::uint8_t next, const netip::Addr& src,
             const netip::Addr& dst) {
  h[0] = 0x60;
  h[1] = h[2] = h[3] = 0;
  packet::Store16(h + 4, payload);
  h[6] = next;
  h[7] = kDefaultTtl;
  StoreAddr(h + 8, src);
  StoreAddr(h + 24, dst);
}

}  // namespace

PacketBuf StackCore::SegmentBuffer(std::size_t len) {
  PacketBuf p;
  const std::size_t size = kSegmentAt + len + packet::kTailroom;
  p.buffer = size <= packet::kBufferSize ? packet::SharedPool().Get(size) : packet::SegmentPool().Get(size);
  p.offset = kSegmentAt;
  p.size = static_cast<std::uint32_t>(len);
  return p;
}

const Nic* StackCore::RouteTo(const netip::Addr& dst) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (r.prefix.Is4() != dst.Is4() || !r.prefix.Contains(dst)) continue;
    if (!best || r.prefix.bits() > best->prefix.bits()) best = &r;
  }
  return best ? FindNic(best->nic) : nullptr;
}

netip::Addr StackCore::SourceFor(const Nic& nic, const netip::Addr& dst) const {
  for (const auto& p : nic.addresses) {
    if (p.Is4() == dst.Is4() && p.Contains(dst)) return p.addr();
  }
  for (const auto& p : nic.addresses) {
    if (p.Is4() == dst.Is4()) return p.addr();
  }
  for (const auto& n : nics_) {
    for (const auto& p : n.addresses) {
      if (p.Is4() == dst.Is4()) return p.addr();
    }
  }
  return {};
}

base::Status StackCore::Emit(const Nic& nic, std::uint8_t protocol, const netip::Addr& src, const netip::Addr& dst,
                             PacketBuf segment, Outbox& out) {
  const bool v6 = dst.Is6();
  const std::uint32_t hl = v6 ? 40 : 20;
  if (segment.offset < hl) return base::Fail("no room for the IP header");
  const bool local = options_.handle_local && HasAddress(dst);
  auto add = [&](PacketBuf p) {
    ++counters_.sent;
    out.Add(Outbox::Item{local ? nullptr : nic.link, nic.id, v6 ? kIpv6 : kIpv4, std::move(p)});
  };
  const std::size_t mtu = static_cast<std::size_t>(nic.mtu);
  if (hl + segment.size <= mtu || local || segment.gso_size > 0) {
    if (hl + segment.size > 65535 + (v6 ? 40u : 0u)) return base::Fail("message too long");
    segment.offset -= hl;
    segment.size += hl;
    std::uint8_t* h = segment.buffer.data() + segment.offset;
    if (v6) {
      WriteV6(h, static_cast<std::uint16_t>(segment.size - 40), protocol, src, dst);
    } else {
      WriteV4(h, static_cast<std::uint16_t>(segment.size), next_id4_++, 0, protocol, src, dst);
    }
    add(std::move(segment));
    return base::Ok();
  }

  // Fragments: every one but the last carries a multiple of 8 bytes.
  const std::size_t room = mtu > hl + (v6 ? 8u : 0u) ? mtu - hl - (v6 ? 8 : 0) : 0;
  const std::size_t per = room & ~std::size_t{7};
  if (per == 0) return base::Fail("MTU too small to fragment");
  if (segment.size > (v6 ? 65535u - 8 : 65535u - 20)) return base::Fail("message too long");
  const std::uint8_t* data = segment.bytes().data();
  const std::uint16_t id4 = next_id4_++;
  const std::uint32_t id6 = next_id6_++;
  for (std::size_t off = 0; off < segment.size; off += per) {
    const std::size_t n = std::min<std::size_t>(per, segment.size - off);
    const bool more = off + n < segment.size;
    const std::uint32_t head = hl + (v6 ? 8 : 0);
    PacketBuf p;
    p.buffer = packet::SharedPool().Get(packet::kHeadroom + head + n + packet::kTailroom);
    p.offset = packet::kHeadroom;
    p.size = static_cast<std::uint32_t>(head + n);
    std::uint8_t* h = p.buffer.data() + p.offset;
    const auto frag = static_cast<std::uint16_t>(off / 8);
    if (v6) {
      WriteV6(h, static_cast<std::uint16_t>(8 + n), 44, src, dst);
      h[40] = protocol;
      h[41] = 0;
      packet::Store16(h + 42, static_cast<std::uint16_t>(frag << 3 | (more ? 1 : 0)));
      h[44] = static_cast<std::uint8_t>(id6 >> 24);
      h[45] = static_cast<std::uint8_t>(id6 >> 16);
      h[46] = static_cast<std::uint8_t>(id6 >> 8);
      h[47] = static_cast<std::uint8_t>(id6);
    } else {
      WriteV4(h, static_cast<std::uint16_t>(20 + n), id4, static_cast<std::uint16_t>(frag | (more ? 0x2000 : 0)),
              protocol, src, dst);
    }
    std::memcpy(h + head, data + off, n);
    ++counters_.fragments_sent;
    add(std::move(p));
  }
  return base::Ok();
}

}  // namespace kestramar::ustack::internal
