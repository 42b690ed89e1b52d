#include "platform/mesh/masquerade.h"

#include "platform/packet/checksum.h"
#include "platform/packet/views.h"

namespace kestramar::mesh {
namespace {

using packet::Load16;
using packet::Store16;

void StoreAddr(std::uint8_t* at, const netip::Addr& a) {
  if (a.Is4()) {
    const auto b = a.As4();
    std::copy(b.begin(), b.end(), at);
  } else {
    const auto& b = a.As16();
    std::copy(b.begin(), b.end(), at);
  }
}

bool SetAddr(std::span<std::uint8_t> p, int version, bool src, const netip::Addr& a) {
  if (version == 4) {
    auto v = packet::Ipv4View::Parse(p);
    return v && (src ? v->SetSrc(a) : v->SetDst(a));
  }
  auto v = packet::Ipv6View::Parse(p);
  return v && (src ? v->SetSrc(a) : v->SetDst(a));
}

}  // namespace

void RewriteQuoted(std::span<std::uint8_t> p, const PacketInfo& info, bool src, const netip::Addr& from,
                   const netip::Addr& to) {
  const Quoted& q = *info.quoted;
  const std::size_t icmp_check = info.transport_offset + 2;
  std::uint16_t outer = Load16(p.data() + icmp_check);
  const bool v6 = to.Is6();
  // Every field below sits at an even offset from the error's start, so each
  // change is a change of whole 16-bit words of the summed message.
  StoreAddr(p.data() + q.offset + (v6 ? (src ? 8 : 24) : (src ? 12 : 16)), to);
  outer = packet::UpdateAddr(outer, from, to);
  if (!v6) {
    const std::size_t at = q.offset + 10;
    const std::uint16_t old = Load16(p.data() + at), now = packet::UpdateAddr(old, from, to);
    Store16(p.data() + at, now);
    outer = packet::Update16(outer, old, now);
  }
  // The quoted transport checksum, when the quote reaches it.
  std::size_t field = 0;
  if (q.proto == 6) field = 16;
  if (q.proto == 17) field = 6;
  if (q.proto == 58) field = 2;
  const std::size_t at = q.transport + field;
  if (field != 0 && at + 2 <= info.end) {
    const std::uint16_t old = Load16(p.data() + at);
    if (!(q.proto == 17 && old == 0 && !v6)) {
      std::uint16_t now = packet::UpdateAddr(old, from, to);
      if (q.proto == 17) now = packet::UdpWireChecksum(now);
      Store16(p.data() + at, now);
      outer = packet::Update16(outer, old, now);
    }
  }
  Store16(p.data() + icmp_check, outer);
}

bool Masquerade::Outbound(std::span<std::uint8_t> p, const PacketInfo& info) const {
  const netip::Addr& own = Own(info.version);
  if (!own.IsValid() || info.src != own) return false;
  const MasqRecord* hit = table_.Find(info.dst);
  if (hit == nullptr) return false;
  const netip::Addr& masq = Masq(*hit, info.version);
  if (!masq.IsValid()) return false;
  // An error about a packet the peer sent to the masquerade address quotes
  // it as sent to the own address: put the masquerade address back.
  if (info.icmp_error && info.quoted && info.quoted->dst == own) RewriteQuoted(p, info, false, own, masq);
  return SetAddr(p, info.version, true, masq);
}

bool Masquerade::Inbound(std::span<std::uint8_t> p, const PacketInfo& info) const {
  const MasqRecord* hit = table_.Find(info.src);
  if (hit == nullptr) return false;
  const netip::Addr& masq = Masq(*hit, info.version);
  const netip::Addr& own = Own(info.version);
  if (!masq.IsValid() || !own.IsValid() || info.dst != masq) return false;
  if (info.icmp_error && info.quoted && info.quoted->src == masq) RewriteQuoted(p, info, true, masq, own);
  return SetAddr(p, info.version, false, own);
}

}  // namespace kestramar::mesh
