#pragma once
// Tests only: builders of IP packets with the checksums filled in, and a
// plain word-by-word Internet checksum to check ours against.

#include <cstdint>
#include <vector>

#include "platform/netip/netip.h"
#include "platform/packet/checksum.h"
#include "platform/packet/views.h"

namespace kestramar::packet::testutil {

using Packet = std::vector<std::uint8_t>;

// RFC 1071 done the slow way: 16-bit big-endian words, carries folded last.
inline std::uint16_t PlainSum(const std::uint8_t* p, std::size_t n, std::uint32_t initial = 0) {
  std::uint64_t s = initial;
  for (std::size_t i = 0; i + 1 < n; i += 2) s += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) s += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}

inline void Put16(Packet& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void Append(Packet& to, const Packet& from) { to.insert(to.end(), from.begin(), from.end()); }

inline Packet Udp(std::uint16_t sport, std::uint16_t dport, const Packet& payload) {
  Packet b(8);
  Put16(b, 0, sport);
  Put16(b, 2, dport);
  Put16(b, 4, static_cast<std::uint16_t>(8 + payload.size()));
  Append(b, payload);
  return b;
}

// `options` must pad the header to a multiple of four bytes.
inline Packet Tcp(std::uint16_t sport, std::uint16_t dport, std::uint8_t flags, const Packet& options,
                  const Packet& payload) {
  Packet b(20);
  Put16(b, 0, sport);
  Put16(b, 2, dport);
  b[7] = 1;  // sequence 1
  b[12] = static_cast<std::uint8_t>(((20 + options.size()) / 4) << 4);
  b[13] = flags;
  Put16(b, 14, 65535);
  Append(b, options);
  Append(b, payload);
  return b;
}

inline Packet Icmp(std::uint8_t type, std::uint8_t code, std::uint16_t id, std::uint16_t seq, const Packet& body) {
  Packet b(8);
  b[0] = type;
  b[1] = code;
  Put16(b, 4, id);
  Put16(b, 6, seq);
  Append(b, body);
  return b;
}

inline void PutAddr(Packet& b, std::size_t at, const netip::Addr& a) {
  const std::string raw = a.Bytes();
  for (std::size_t i = 0; i < raw.size(); ++i) b[at + i] = static_cast<std::uint8_t>(raw[i]);
}

// Fills the transport checksum of a TCP, UDP or ICMP segment at `at`.
inline void FillTransport(Packet& b, std::size_t at, std::uint8_t proto, bool v6, const netip::Addr& src,
                          const netip::Addr& dst) {
  const auto len = b.size() - at;
  const std::uint16_t pseudo = v6 ? PseudoHeaderSum6(src, dst, proto, static_cast<std::uint32_t>(len))
                                  : PseudoHeaderSum4(src, dst, proto, static_cast<std::uint16_t>(len));
  std::size_t field = proto == kProtoTcp ? 16 : proto == kProtoUdp ? 6 : 2;
  if (proto != kProtoTcp && proto != kProtoUdp && proto != kProtoIcmp6 && proto != kProtoIcmp4) return;
  Put16(b, at + field, 0);
  std::uint16_t sum = static_cast<std::uint16_t>(
      ~PlainSum(b.data() + at, len, proto == kProtoIcmp4 ? 0 : pseudo));
  if (proto == kProtoUdp) sum = UdpWireChecksum(sum);
  Put16(b, at + field, sum);
}

// An IPv4 packet around `l4`; `frag` is the flags-and-offset field.
inline Packet Ipv4(std::uint8_t proto, const netip::Addr& src, const netip::Addr& dst, const Packet& l4,
                   std::uint16_t frag = 0, const Packet& options = {}) {
  const std::size_t hl = 20 + options.size();
  Packet b(hl);
  b[0] = static_cast<std::uint8_t>(0x40 | (hl / 4));
  Put16(b, 2, static_cast<std::uint16_t>(hl + l4.size()));
  Put16(b, 4, 0x1234);
  Put16(b, 6, frag);
  b[8] = 64;
  b[9] = proto;
  PutAddr(b, 12, src);
  PutAddr(b, 16, dst);
  for (std::size_t i = 0; i < options.size(); ++i) b[20 + i] = options[i];
  Append(b, l4);
  if ((frag & 0x1FFF) == 0 && (frag & 0x2000) == 0) FillTransport(b, hl, proto, false, src, dst);
  Put16(b, 10, static_cast<std::uint16_t>(~PlainSum(b.data(), hl)));
  return b;
}

// An IPv6 packet; `chain` is the extension headers (each starting with its
// next-header byte) followed by the upper-layer segment of protocol `proto`.
inline Packet Ipv6(std::uint8_t first_next, const netip::Addr& src, const netip::Addr& dst, const Packet& chain,
                   std::uint8_t proto, std::size_t transport_at, bool fill = true) {
  Packet b(40);
  b[0] = 0x60;
  Put16(b, 4, static_cast<std::uint16_t>(chain.size()));
  b[6] = first_next;
  b[7] = 64;
  PutAddr(b, 8, src);
  PutAddr(b, 24, dst);
  Append(b, chain);
  if (fill) FillTransport(b, 40 + transport_at, proto, true, src, dst);
  return b;
}

}  // namespace kestramar::packet::testutil
