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

// Where the checksum that covers a pseudo-header sits in a transport
// header of `proto` (TCP, UDP, ICMPv6); 0 for the others.
std::size_t PseudoChecksumAt(std::uint8_t proto) {
  switch (proto) {
    case 6:
      return 16;
    case 17:
      return 6;
    case 58:
      return 2;
    default:
      return 0;
  }
}

// An address change as it moves a checksum, worked out once for every
// checksum that covers the address: the same values as UpdateAddr gives
// each (the change's folded sum added to a checksum's complement folds as
// the unfolded one does).
class AddrChange {
 public:
  AddrChange(const netip::Addr& from, const netip::Addr& to)
      : sum_(static_cast<std::uint16_t>(~packet::UpdateAddr(0xFFFF, from, to))) {}
  std::uint16_t Apply(std::uint16_t check) const { return packet::Update16(check, 0xFFFF, sum_); }

 private:
  std::uint16_t sum_;
};

// A transport checksum after one of its pseudo-header's addresses changed;
// an IPv4 UDP checksum of 0 (none) stays 0.
void UpdatePseudoChecksum(std::span<std::uint8_t> p, std::size_t at, std::uint8_t proto, bool v6,
                          const AddrChange& change, std::uint16_t& outer) {
  const std::uint16_t old = Load16(p.data() + at);
  if (proto == 17 && old == 0 && !v6) return;
  std::uint16_t now = change.Apply(old);
  if (proto == 17) now = packet::UdpWireChecksum(now);
  Store16(p.data() + at, now);
  outer = packet::Update16(outer, old, now);
}

// Sets the source (or destination) address of the packet `info` describes
// from `from` to `to`, with the IPv4 header checksum and the transport
// checksum over it (not in a later fragment), as the packet views' address
// setters do, without reading the headers again. An address of another
// family is refused.
bool SetAddr(std::span<std::uint8_t> p, const PacketInfo& info, bool src, const netip::Addr& from,
             const netip::Addr& to) {
  const bool v6 = info.version == 6;
  if (!(v6 ? to.Is6() : to.Is4())) return false;
  const AddrChange change(from, to);
  StoreAddr(p.data() + (v6 ? (src ? 8 : 24) : (src ? 12 : 16)), to);
  if (!v6) Store16(p.data() + 10, change.Apply(Load16(p.data() + 10)));
  if (info.later_fragment) return true;
  const std::size_t field = PseudoChecksumAt(info.proto);
  const std::size_t at = info.transport_offset + field;
  if (field == 0 || (info.proto == 58 && !v6) || at + 2 > info.end) return true;
  std::uint16_t unused = 0;
  UpdatePseudoChecksum(p, at, info.proto, v6, change, unused);
  return true;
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
  const AddrChange change(from, to);
  StoreAddr(p.data() + q.offset + (v6 ? (src ? 8 : 24) : (src ? 12 : 16)), to);
  outer = change.Apply(outer);
  if (!v6) {
    const std::size_t at = q.offset + 10;
    const std::uint16_t old = Load16(p.data() + at), now = change.Apply(old);
    Store16(p.data() + at, now);
    outer = packet::Update16(outer, old, now);
  }
  // The quoted transport checksum, when the quote reaches it.
  const std::size_t field = PseudoChecksumAt(q.proto);
  const std::size_t at = q.transport + field;
  if (field != 0 && at + 2 <= info.end) UpdatePseudoChecksum(p, at, q.proto, v6, change, outer);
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
  return SetAddr(p, info, true, own, masq);
}

bool Masquerade::Inbound(std::span<std::uint8_t> p, const PacketInfo& info) const {
  const MasqRecord* hit = table_.Find(info.src);
  if (hit == nullptr) return false;
  const netip::Addr& masq = Masq(*hit, info.version);
  const netip::Addr& own = Own(info.version);
  if (!masq.IsValid() || !own.IsValid() || info.dst != masq) return false;
  if (info.icmp_error && info.quoted && info.quoted->src == masq) RewriteQuoted(p, info, true, masq, own);
  return SetAddr(p, info, false, masq, own);
}

}  // namespace kestramar::mesh
