// The inbound IP paths: header checks, the stack's own addresses,
// extension headers, reassembly, and the hand-off to the transports.

#include <cstring>

#include "platform/packet/checksum.h"
#include "platform/ustack/core.h"

namespace kestramar::ustack::internal {

using packet::Bytes;

// Counts every packet as received before any check, so drops are a part of `received`. Runs with
// the lock held; only the version nibble and the enabled families are judged here, the rest by the
// path of each family.
void StackCore::Process(Lock& lock, Inbound& in, Outbox& out) {
  ++counters_.received;
  PacketBuf& pkt = in.packet;
  // Must come first: the version is read from byte 0.
  if (pkt.size == 0) {
    counters_.Count(Drop::kMalformedIp);
    return;
  }
  const int version = pkt.bytes()[0] >> 4;
  if ((in.protocol == kIpv4 && version != 4) || (in.protocol == kIpv6 && version != 6)) {
    counters_.Count(Drop::kWrongVersion);
    return;
  }
  if ((version == 4 && !options_.ipv4) || (version == 6 && !options_.ipv6)) {
    counters_.Count(Drop::kFamilyDisabled);
    return;
  }
  if (version == 4) {
    ProcessV4(lock, in.nic, pkt, out);
  } else {
    ProcessV6(lock, in.nic, pkt, out);
  }
}

// Trims the packet to its datagram, then either hands it on or adds it to reassembly. When a
// fragment completes a datagram, the whole of it replaces `pkt` and goes to the transport within
// the same call.
void StackCore::ProcessV4(Lock& lock, NicId nic, PacketBuf& pkt, Outbox& out) {
  auto ip = packet::Ipv4View::Parse(pkt.bytes());
  if (!ip) {
    counters_.Count(Drop::kMalformedIp);
    return;
  }
  if (!ip->ChecksumValid()) {
    counters_.Count(Drop::kBadIpChecksum);
    return;
  }
  pkt.size = ip->TotalLength();  // bytes past the datagram are link padding
  if (!IsOwn(ip->Dst())) {
    counters_.Count(Drop::kNotForUs);
    return;
  }
  const std::uint32_t hl = static_cast<std::uint32_t>(ip->HeaderLen());
  if (ip->IsFragment()) {
    const std::uint32_t offset = std::uint32_t{ip->FragmentOffset()} * 8;
    const std::uint32_t len = pkt.size - hl;
    // Offsets count units of 8 bytes, so a fragment with more to follow must end on such a
    // boundary: 1,480 bytes put the next one at offset 185, while 1,481 could not be continued.
    if (len == 0 || (ip->MoreFragments() && len % 8 != 0)) {
      counters_.Count(Drop::kBadFragment);
      return;
    }
    // The IPv4 limit includes the header. The highest offset is 8,191 * 8 = 65,528, so with a
    // 20-byte header even one byte there would end at 65,549.
    if (hl + offset + len > 65535) {
      counters_.Count(Drop::kFragmentTooLong);
      return;
    }
    // The first fragment must hold a full TCP header without options, or the 8 bytes of a UDP or
    // ICMP header, so that the ports are not split off into a later one.
    const std::uint32_t need = ip->Protocol() == packet::kProtoTcp ? 20 : 8;
    if (offset == 0 && len < need) {
      counters_.Count(Drop::kTinyFragment);
      return;
    }
    Fragment f;
    f.key = FragmentKey{ip->Src(), ip->Dst(), ip->Id(), ip->Protocol()};
    f.data_at = hl;
    f.data_len = len;
    f.offset = offset;
    f.more = ip->MoreFragments();
    // Only the fragment at offset 0 supplies the header for the whole datagram.
    if (offset == 0) f.header = std::span<const std::uint8_t>(pkt.bytes().data(), hl);
    f.packet = std::move(pkt);
    auto got = AddFragment(std::move(f));
    // Either more fragments are awaited or this one was refused; AddFragment has already counted a
    // refusal.
    if (!got.datagram) return;
    pkt = std::move(*got.datagram);
    // The first fragment's header may be longer than the last one's: the
    // whole datagram is checked again.
    if (pkt.size > 65535) {
      counters_.Count(Drop::kFragmentTooLong);
      return;
    }
    Bytes b = pkt.bytes();
    // The header still describes the first fragment. The total length is set to the full size and
    // the flags and offset are cleared before parsing, so that the view sees an unfragmented
    // datagram; the checksum is filled in after both.
    packet::Store16(b.data() + 2, static_cast<std::uint16_t>(pkt.size));
    packet::Store16(b.data() + 6, 0);
    auto whole = packet::Ipv4View::Parse(b);
    if (!whole) {
      counters_.Count(Drop::kMalformedIp);
      return;
    }
    whole->FillChecksum();
    Transport(lock, nic, false, whole->Protocol(), pkt, static_cast<std::uint32_t>(whole->HeaderLen()), out);
    return;
  }
  Transport(lock, nic, false, pkt.bytes()[9], pkt, hl, out);
}

// Works like ProcessV4, but has to find the fragment header within the extension chain, and sends
// a reassembled datagram through itself once more.
void StackCore::ProcessV6(Lock& lock, NicId nic, PacketBuf& pkt, Outbox& out) {
  auto ip = packet::Ipv6View::Parse(pkt.bytes());
  if (!ip) {
    counters_.Count(Drop::kMalformedIp);
    return;
  }
  // The payload length leaves out the fixed 40-byte header. Cutting here drops link padding, which
  // would otherwise count as fragment data.
  pkt.size = 40 + std::uint32_t{ip->PayloadLength()};
  if (!IsOwn(ip->Dst())) {
    counters_.Count(Drop::kNotForUs);
    return;
  }
  // Walk the chain (the view checked its bounds) for a routing header of
  // type 0 and for the fragment header's place.
  const std::uint8_t* p = pkt.bytes().data();
  std::uint8_t next = p[6];
  std::uint32_t at = 40, frag_at = 0;
  std::uint8_t frag_next = 0;
  // Each turn handles the header at `at`, whose type is in `next`, then steps on by its length.
  for (int i = 0; i < ip->ExtensionHeaders(); ++i) {
    const std::uint8_t* h = p + at;
    std::uint32_t len = 8;
    if (next == 43 && h[2] == 0) {
      counters_.Count(Drop::kRoutingType0);
      return;
    }
    // A fragment header is 8 bytes and has no length field, so `len` keeps its starting value.
    if (next == 44) {
      frag_at = at;
      frag_next = h[0];
    } else if (next == 51) {
      // The authentication header counts its length in 4-byte units less two: a length byte of 4
      // gives 24 bytes. The other headers count 8-byte units less one, so 0 gives 8 and 1 gives
      // 16.
      len = (std::uint32_t{h[1]} + 2) * 4;
    } else {
      len = (std::uint32_t{h[1]} + 1) * 8;
    }
    next = h[0];
    at += len;
  }
  if (!ip->IsFragment()) {
    Transport(lock, nic, true, ip->Protocol(), pkt, static_cast<std::uint32_t>(ip->TransportOffset()), out);
    return;
  }
  const std::uint32_t offset = std::uint32_t{ip->FragmentOffset()} * 8;
  const std::uint32_t data_at = frag_at + 8;
  const std::uint32_t len = pkt.size - data_at;
  if (len == 0 || (ip->MoreFragments() && len % 8 != 0)) {
    counters_.Count(Drop::kBadFragment);
    return;
  }
  // Unlike in IPv4, the limit is on the payload, so the fixed header is not added.
  if (offset + len > 65535) {
    counters_.Count(Drop::kFragmentTooLong);
    return;
  }
  // The first fragment must hold the whole header chain and the transport
  // header: the protocol after the fragment header and its first bytes.
  if (offset == 0) {
    const std::uint32_t need = ip->Protocol() == packet::kProtoTcp ? 20 : 8;
    if (pkt.size < ip->TransportOffset() + need) {
      counters_.Count(Drop::kTinyFragment);
      return;
    }
  }
  // Only the fixed header is carried over; extension headers in front of the fragment header are
  // left out. f.header is just a view of this array, so the array must outlive the AddFragment
  // call.
  std::array<std::uint8_t, 40> header;
  std::memcpy(header.data(), p, 40);
  header[6] = frag_next;  // the reassembled datagram carries what followed the fragment header
  Fragment f;
  // The protocol is left at 0, so IPv6 fragments are matched by addresses and identification
  // alone.
  f.key = FragmentKey{ip->Src(), ip->Dst(), ip->FragmentId(), 0};
  f.data_at = data_at;
  f.data_len = len;
  f.offset = offset;
  f.more = ip->MoreFragments();
  if (offset == 0) f.header = header;
  f.packet = std::move(pkt);
  auto got = AddFragment(std::move(f));
  if (!got.datagram) return;
  pkt = std::move(*got.datagram);
  if (pkt.size - 40 > 65535) {
    counters_.Count(Drop::kFragmentTooLong);
    return;
  }
  // The length must be right before the next pass, which trims the packet to it.
  packet::Store16(pkt.bytes().data() + 4, static_cast<std::uint16_t>(pkt.size - 40));
  // Starts over on the whole datagram, because extension headers after the fragment header can
  // only now be walked in full, routing headers of type 0 among them.
  ProcessV6(lock, nic, pkt, out);
}

// A protocol that is switched off, or ICMP of the wrong family, leaves the switch by `break` and
// is counted as unknown, just like a number with no case.
void StackCore::Transport(Lock& lock, NicId nic, bool v6, std::uint8_t protocol, PacketBuf& pkt, std::uint32_t at,
                          Outbox& out) {
  switch (protocol) {
    case packet::kProtoUdp:
      if (options_.udp) return Udp(lock, nic, v6, pkt, at, out);
      break;
    case packet::kProtoIcmp4:
      if (options_.icmp && !v6) return Icmp4(lock, nic, pkt, at, out);
      break;
    case packet::kProtoIcmp6:
      if (options_.icmp && v6) return Icmp6(lock, nic, pkt, at, out);
      break;
    case packet::kProtoTcp:
      if (options_.tcp) return Tcp(lock, nic, v6, pkt, at, out);
      break;
    default:
      break;
  }
  counters_.Count(Drop::kUnknownProtocol);
}

Reassembler::Outcome StackCore::AddFragment(Fragment f) {
  // Add counts evictions itself, so comparing the counter before and after shows whether this
  // fragment pushed another datagram out.
  const auto evicted = counters_[Drop::kReassemblyEvicted];
  auto got = reassembly_.Add(std::move(f), clock_.Now(), counters_);
  if (got.drop) counters_.Count(*got.drop);
  if (counters_[Drop::kReassemblyEvicted] != evicted) {
    WarnOverflow(Drop::kReassemblyEvicted, counters_[Drop::kReassemblyEvicted],
                 overflow_warned_[static_cast<std::size_t>(Drop::kReassemblyEvicted)]);
  }
  // Each fragment may start, finish or evict a datagram, and so change which deadline comes next.
  ArmReassemblyTimer();
  return got;
}

void StackCore::ArmReassemblyTimer() {
  const auto next = reassembly_.NextExpiry();
  if (!next) {
    // Nothing in flight: no timer stays armed.
    if (reassembly_timer_.Pending()) static_cast<void>(reassembly_timer_.Cancel());
    return;
  }
  // A timer that fires at or before the next deadline is left alone. At worst it fires early,
  // expires nothing and is armed again, which is cheaper than a new timer for each fragment.
  if (reassembly_timer_.Pending() && reassembly_due_ <= *next) return;
  reassembly_due_ = *next;
  // The callback only posts: it never waits for the lock, so cancelling it
  // under the lock cannot wait on a callback that waits for us.
  std::weak_ptr<StackCore> weak = weak_from_this();
  // Holding only a weak pointer, a pending timer does not keep the stack alive.
  base::Timer t = clock_.After(*next - clock_.Now(), [weak] {
    if (auto self = weak.lock()) self->OnStrand([self] { self->OnReassemblyTimer(); });
  });
  reassembly_timer_ = std::move(t);
}

void StackCore::OnReassemblyTimer() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  reassembly_.Expire(clock_.Now(), counters_);
  // The timer that fired is cleared first, so that ArmReassemblyTimer does not take it for one
  // still pending and skip the next deadline.
  reassembly_timer_ = base::Timer();
  ArmReassemblyTimer();
}

}  // namespace kestramar::ustack::internal
