// ICMP and ICMPv6: echo answers, errors for closed ports (rate-limited per
// stack), and received errors handed to the endpoint they name.

#include <algorithm>
#include <cstring>

#include "platform/packet/checksum.h"
#include "platform/ustack/core.h"
#include "platform/ustack/udp_conn.h"

namespace kestramar::ustack::internal {

namespace {

// Does no length check of its own: the packet's IP header must already have been parsed, as
// ProcessV4 and ProcessV6 do before they hand a packet to the transports.
netip::Addr Src(const PacketBuf& pkt, bool v6) {
  const std::uint8_t* p = pkt.bytes().data();
  return v6 ? netip::Addr::FromBytes({reinterpret_cast<const char*>(p + 8), 16})
            : netip::Addr::V4(p[12], p[13], p[14], p[15]);
}
netip::Addr Dst(const PacketBuf& pkt, bool v6) {
  const std::uint8_t* p = pkt.bytes().data();
  return v6 ? netip::Addr::FromBytes({reinterpret_cast<const char*>(p + 24), 16})
            : netip::Addr::V4(p[16], p[17], p[18], p[19]);
}

// The largest error messages: the original datagram's start, so that the
// whole error stays within 576 bytes (IPv4) or 1,280 bytes (IPv6).
constexpr std::size_t kQuote4 = 576 - 20 - 8;
// 1,232 bytes: 1,280 less the 40-byte IPv6 header and the 8 bytes in front of the quote. The IPv4
// limit works out to 548 the same way.
constexpr std::size_t kQuote6 = 1280 - 40 - 8;

}  // namespace

// A token bucket that refills on demand instead of by timer: each call credits the time since the
// last one, then takes one token if a whole one is there. At 1,000 errors a second, 100 ms after
// the bucket ran empty it holds 100 tokens.
bool StackCore::TakeErrorToken() {
  const auto now = clock_.Now();
  const double elapsed = std::chrono::duration<double>(now - error_refill_).count();
  // Moved on refused calls too, so no span is credited twice. Nothing is lost by that: fractions
  // of a token stay in error_tokens_, which is a double.
  error_refill_ = now;
  // The cap keeps a long quiet time from saving up more than one second's worth of errors.
  if (elapsed > 0) error_tokens_ = std::min<double>(kIcmpErrorsPerSecond, error_tokens_ + elapsed * kIcmpErrorsPerSecond);
  if (error_tokens_ < 1) return false;
  error_tokens_ -= 1;
  return true;
}

// `at` is where the ICMP message starts in the packet. The caller holds `lock`; it is passed on
// only because the echo hook has to run with it released.
void StackCore::Icmp4(Lock& lock, NicId nic, PacketBuf& pkt, std::uint32_t at, Outbox& out) {
  auto icmp = packet::Icmp4View::Parse(pkt.bytes().subspan(at));
  if (!icmp) {
    counters_.Count(Drop::kMalformedTransport);
    return;
  }
  if (!icmp->ChecksumValid()) {
    counters_.Count(Drop::kBadTransportChecksum);
    return;
  }
  const netip::Addr src = Src(pkt, false), dst = Dst(pkt, false);
  if (icmp->Type() == packet::Icmp4View::kEchoRequest) {
    // A promiscuous stack also takes in packets for addresses it does not hold. Those echoes go to
    // the hook instead of being answered here.
    if (!HasAddress(dst)) {
      EchoNotOurs(lock, pkt);
      return;
    }
    const auto msg = pkt.bytes().subspan(at);
    // The reply is a copy of the request, so the identifier, sequence number and data come back
    // unchanged. Only the type differs, and it must be set before the checksum that covers it.
    PacketBuf seg = SegmentBuffer(msg.size());
    std::memcpy(seg.bytes().data(), msg.data(), msg.size());
    auto reply = packet::Icmp4View::Parse(seg.bytes());
    reply->SetType(packet::Icmp4View::kEchoReply);
    reply->FillChecksum();
    SendEchoReply(nic, packet::kProtoIcmp4, dst, src, std::move(seg), out);
    return;
  }
  if (icmp->Type() == packet::Icmp4View::kDestUnreachable) {
    IcmpError(false, icmp->Body(), icmp->Type(), icmp->Code());
    return;
  }
  counters_.Count(Drop::kIcmpUnhandled);
}

void StackCore::Icmp6(Lock& lock, NicId nic, PacketBuf& pkt, std::uint32_t at, Outbox& out) {
  const auto msg = pkt.bytes().subspan(at);
  auto icmp = packet::Icmp6View::Parse(msg);
  if (!icmp) {
    counters_.Count(Drop::kMalformedTransport);
    return;
  }
  const netip::Addr src = Src(pkt, true), dst = Dst(pkt, true);
  // Unlike ICMPv4, the ICMPv6 checksum also covers a pseudo-header of addresses, length and
  // protocol, so the addresses have to be read before the message can be checked.
  if (!icmp->ChecksumValid(packet::PseudoHeaderSum6(src, dst, packet::kProtoIcmp6,
                                                    static_cast<std::uint32_t>(msg.size())))) {
    counters_.Count(Drop::kBadTransportChecksum);
    return;
  }
  if (icmp->Type() == packet::Icmp6View::kEchoRequest) {
    if (!HasAddress(dst)) {
      EchoNotOurs(lock, pkt);
      return;
    }
    PacketBuf seg = SegmentBuffer(msg.size());
    std::memcpy(seg.bytes().data(), msg.data(), msg.size());
    auto reply = packet::Icmp6View::Parse(seg.bytes());
    reply->SetType(packet::Icmp6View::kEchoReply);
    reply->FillChecksum(
        packet::PseudoHeaderSum6(dst, src, packet::kProtoIcmp6, static_cast<std::uint32_t>(msg.size())));
    SendEchoReply(nic, packet::kProtoIcmp6, dst, src, std::move(seg), out);
    return;
  }
  if (icmp->Type() == packet::Icmp6View::kDestUnreachable) {
    IcmpError(true, icmp->Body(), icmp->Type(), icmp->Code());
    return;
  }
  counters_.Count(Drop::kIcmpUnhandled);
}

// Entered and left with the lock held, but released in between: stack state read before this call
// may have changed after it. Both callers return straight away.
void StackCore::EchoNotOurs(Lock& lock, PacketBuf& pkt) {
  if (!echo_hook_) {
    counters_.Count(Drop::kIcmpEchoUnhandled);
    return;
  }
  // Copied while the lock is held, because the member may be replaced as soon as the lock is
  // released.
  auto hook = echo_hook_;
  // The hook is foreign code and may call back into the stack, which would deadlock if this thread
  // still held the lock.
  lock.unlock();
  (*hook)(pkt.bytes());
  lock.lock();
}

void StackCore::SendEchoReply(NicId nic, std::uint8_t protocol, const netip::Addr& from, const netip::Addr& to,
                              PacketBuf reply, Outbox& out) {
  // The routing table chooses the NIC; without a route to the sender, the reply leaves by the NIC
  // the request came in on.
  const Nic* via = RouteTo(to);
  if (!via) via = FindNic(nic);
  if (!via || !Emit(*via, protocol, from, to, std::move(reply), out)) {
    counters_.Count(Drop::kNoRoute);
    return;
  }
  ++counters_.echo_replies;
}

// `inner` is the quoted datagram, starting at its IP header. Its addresses and ports name the
// endpoint that sent it; TCP errors go on to TcpIcmpError, UDP ones are stored on the connected
// endpoint.
void StackCore::IcmpError(bool v6, std::span<const std::uint8_t> inner, std::uint8_t type, std::uint8_t code) {
  // The quoted datagram went out from us: its source is ours, its
  // destination the peer that could not take it.
  std::size_t hl = 0;
  std::uint8_t protocol = 0;
  netip::Addr src, dst;
  if (!v6) {
    if (inner.size() < 20 || (inner[0] >> 4) != 4) return counters_.Count(Drop::kMalformedTransport);
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
    hl = std::size_t{inner[0] & 0x0Fu} * 4;
    protocol = inner[9];
    src = netip::Addr::V4(inner[12], inner[13], inner[14], inner[15]);
    dst = netip::Addr::V4(inner[16], inner[17], inner[18], inner[19]);
  } else {
    if (inner.size() < 40 || (inner[0] >> 4) != 6) return counters_.Count(Drop::kMalformedTransport);
    // Only the fixed header is skipped. If extension headers follow it, `protocol` is the number
    // of the first of them, and the error ends as unmatched.
    hl = 40;
    protocol = inner[6];
    src = netip::Addr::FromBytes({reinterpret_cast<const char*>(inner.data() + 8), 16});
    dst = netip::Addr::FromBytes({reinterpret_cast<const char*>(inner.data() + 24), 16});
  }
  // Eight transport bytes are needed: two ports and, for TCP, the sequence number at offset 4. The
  // test on hl refuses an IPv4 header length under 20, such as 16 from a first byte of 0x44.
  if (hl < 20 || inner.size() < hl + 8) return counters_.Count(Drop::kMalformedTransport);
  const std::uint16_t sport = packet::Load16(inner.data() + hl), dport = packet::Load16(inner.data() + hl + 2);
  // Port unreachable is code 4 in ICMPv6 and code 3 in ICMPv4. Other codes mean the host or
  // network could not be reached, not that the port was closed.
  const bool refused = v6 ? (type == packet::Icmp6View::kDestUnreachable && code == 4)
                          : (type == packet::Icmp4View::kDestUnreachable && code == 3);
  if (protocol == packet::kProtoTcp) {
    return TcpIcmpError(v6, {src, sport}, {dst, dport}, packet::Load32(inner.data() + hl + 4), refused);
  }
  if (protocol != packet::kProtoUdp) return counters_.Count(Drop::kIcmpErrorUnmatched);
  UdpEndpoint* ep = FindConnected(v6, {src, sport}, {dst, dport});
  if (!ep) return counters_.Count(Drop::kIcmpErrorUnmatched);
  // Stored before the wake, so that a reader woken by it finds the error.
  ep->error = refused ? base::Failure::Of(kConnectionRefused) : base::Failure("no route to host");
  ep->reader.Wake();
}

void StackCore::SendUnreachable(NicId nic, bool v6, const PacketBuf& pkt, Outbox& out) {
  const netip::Addr src = Src(pkt, v6), dst = Dst(pkt, v6);
  // Tested before a token is taken, so packets that may not be answered use up none of the rate. A
  // multicast or unspecified source names no single host to answer.
  if (src.IsUnspecified() || src.IsMulticast() || dst.IsMulticast() || !HasAddress(dst)) return;
  if (!TakeErrorToken()) {
    counters_.Count(Drop::kIcmpRateLimited);
    return;
  }
  const std::size_t quote = std::min<std::size_t>(pkt.size, v6 ? kQuote6 : kQuote4);
  // Eight bytes come before the quote: type, code, checksum and four more that stay zero from the
  // memset.
  PacketBuf seg = SegmentBuffer(8 + quote);
  std::uint8_t* m = seg.bytes().data();
  std::memset(m, 0, 8);
  m[0] = v6 ? packet::Icmp6View::kDestUnreachable : packet::Icmp4View::kDestUnreachable;
  m[1] = v6 ? 4 : 3;
  std::memcpy(m + 8, pkt.bytes().data(), quote);
  if (v6) {
    // The checksum comes last because it covers the type, the code and the quote. The error
    // travels from the packet's destination back to its source, hence dst before src.
    packet::Icmp6View::Parse(seg.bytes())->FillChecksum(
        packet::PseudoHeaderSum6(dst, src, packet::kProtoIcmp6, static_cast<std::uint32_t>(seg.size)));
  } else {
    packet::Icmp4View::Parse(seg.bytes())->FillChecksum();
  }
  const Nic* via = RouteTo(src);
  if (!via) via = FindNic(nic);
  // An error that cannot be sent has still spent its token, but is not counted in errors_sent.
  if (!via || !Emit(*via, v6 ? packet::kProtoIcmp6 : packet::kProtoIcmp4, dst, src, std::move(seg), out)) return;
  ++counters_.errors_sent;
}

}  // namespace kestramar::ustack::internal
