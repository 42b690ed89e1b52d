#pragma once
// The Internet checksum (RFC 1071), pseudo-header sums and incremental
// updates (RFC 1624).
//
// Sums are one's-complement sums of 16-bit big-endian words, folded to 16
// bits and given in host order: the value of a checksum field as read with
// a big-endian load. A sum over several pieces adds the pieces' sums; every
// piece but the last must have an even length.

#include <cstdint>
#include <span>

#include "platform/netip/netip.h"

namespace kestramar::packet {

// The folded one's-complement sum of `data` (an odd last byte is padded
// with zero), added to `initial`.
std::uint16_t Sum(std::span<const std::uint8_t> data, std::uint32_t initial = 0);
// The checksum of `data` whose sum starts at `initial` (a pseudo-header
// sum): the value that makes the whole sum 0xFFFF. Over data that already
// holds its checksum, 0 means the checksum is right.
inline std::uint16_t Checksum(std::span<const std::uint8_t> data, std::uint32_t initial = 0) {
  return static_cast<std::uint16_t>(~Sum(data, initial));
}
// `a` plus `b` in one's complement, folded.
std::uint16_t AddSums(std::uint32_t a, std::uint32_t b);

// The pseudo-header sums of TCP, UDP and ICMPv6: source, destination,
// protocol and the transport length.
std::uint16_t PseudoHeaderSum4(const netip::Addr& src, const netip::Addr& dst, std::uint8_t protocol,
                               std::uint16_t length);
std::uint16_t PseudoHeaderSum6(const netip::Addr& src, const netip::Addr& dst, std::uint8_t protocol,
                               std::uint32_t length);
// The same with the addresses read from an IPv4 or IPv6 header (at least
// 20 or 40 bytes, by its version).
std::uint16_t PseudoHeaderSumOf(std::span<const std::uint8_t> ip_header, std::uint8_t protocol, std::uint32_t length);

// The checksum `check` after a 16-bit word of the summed data changed from
// `from` to `to` (RFC 1624, equation 3), and the same for a 32-bit word and
// for an address (4 or 16 bytes).
// Inline: translation and forwarding call them several times per packet.
[[gnu::always_inline]] inline std::uint16_t FoldSum(std::uint64_t s) {
  s = (s & 0xFFFFFFFF) + (s >> 32);
  s = (s & 0xFFFFFFFF) + (s >> 32);
  s = (s & 0xFFFF) + (s >> 16);
  s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}
[[gnu::always_inline]] inline std::uint16_t Update16(std::uint16_t check, std::uint16_t from, std::uint16_t to) {
  const std::uint32_t s = static_cast<std::uint16_t>(~check) + static_cast<std::uint32_t>(static_cast<std::uint16_t>(~from)) + to;
  return static_cast<std::uint16_t>(~FoldSum(s));
}
[[gnu::always_inline]] inline std::uint16_t Update32(std::uint16_t check, std::uint32_t from, std::uint32_t to) {
  const std::uint64_t s = std::uint64_t{static_cast<std::uint16_t>(~check)} + static_cast<std::uint16_t>(~(from >> 16)) +
                          static_cast<std::uint16_t>(~from) + (to >> 16) + (to & 0xFFFF);
  return static_cast<std::uint16_t>(~FoldSum(s));
}
std::uint16_t UpdateAddr(std::uint16_t check, const netip::Addr& from, const netip::Addr& to);

// UDP's rules: a computed checksum of 0 is sent as 0xFFFF; a field of 0
// means "no checksum" over IPv4 and is invalid over IPv6.
inline std::uint16_t UdpWireChecksum(std::uint16_t computed) { return computed == 0 ? 0xFFFF : computed; }
// Whether a UDP segment (header and data, as received) passes its checksum,
// given its pseudo-header sum.
bool UdpChecksumValid(bool v6, std::span<const std::uint8_t> segment, std::uint16_t pseudo_sum);

}  // namespace kestramar::packet
