#include "platform/packet/checksum.h"

#include <bit>
#include <cstring>

namespace kestramar::packet {
namespace {


// The sum of `data` read as native-order words; byte-swapped at the end on a
// little-endian machine (the one's-complement sum commutes with swapping).
std::uint16_t NativeSum(const std::uint8_t* p, std::size_t n) {
  __extension__ unsigned __int128 acc = 0;
  while (n >= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p, 32);
    acc += w[0];
    acc += w[1];
    acc += w[2];
    acc += w[3];
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    acc += w;
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    const std::uint8_t last[2] = {p[0], 0};
    std::uint16_t w;
    std::memcpy(&w, last, 2);
    acc += w;
  }
  const auto lo = static_cast<std::uint64_t>(acc);
  const auto hi = static_cast<std::uint64_t>(acc >> 64);
  std::uint64_t s = lo + hi;
  s += s < lo;
  return FoldSum(s);
}

std::uint32_t AddrWords(const netip::Addr& a) {
  std::uint32_t s = 0;
  if (a.Is4()) {
    const auto b = a.As4();
    return (b[0] << 8 | b[1]) + (b[2] << 8 | b[3]);
  }
  const auto& b = a.As16();
  for (std::size_t i = 0; i < 16; i += 2) s += static_cast<std::uint32_t>(b[i] << 8 | b[i + 1]);
  return s;
}

}  // namespace

std::uint16_t Sum(std::span<const std::uint8_t> data, std::uint32_t initial) {
  std::uint16_t s = NativeSum(data.data(), data.size());
  if constexpr (std::endian::native == std::endian::little) s = static_cast<std::uint16_t>(s >> 8 | s << 8);
  return FoldSum(std::uint64_t{s} + initial);
}

std::uint16_t AddSums(std::uint32_t a, std::uint32_t b) { return FoldSum(std::uint64_t{a} + b); }

std::uint16_t PseudoHeaderSum4(const netip::Addr& src, const netip::Addr& dst, std::uint8_t protocol,
                               std::uint16_t length) {
  return FoldSum(std::uint64_t{AddrWords(src)} + AddrWords(dst) + protocol + length);
}

std::uint16_t PseudoHeaderSumOf(std::span<const std::uint8_t> ip, std::uint8_t protocol, std::uint32_t length) {
  const std::uint16_t addresses = ip[0] >> 4 == 6 ? Sum(ip.subspan(8, 32)) : Sum(ip.subspan(12, 8));
  return FoldSum(std::uint64_t{addresses} + protocol + length);
}

std::uint16_t PseudoHeaderSum6(const netip::Addr& src, const netip::Addr& dst, std::uint8_t protocol,
                               std::uint32_t length) {
  return FoldSum(std::uint64_t{AddrWords(src)} + AddrWords(dst) + protocol + (length >> 16) + (length & 0xFFFF));
}

std::uint16_t UpdateAddr(std::uint16_t check, const netip::Addr& from, const netip::Addr& to) {
  // ~from summed word by word is the count of words times 0xFFFF minus the
  // sum, which folds to ~Fold(sum).
  const std::uint64_t s = std::uint64_t{static_cast<std::uint16_t>(~check)} +
                          static_cast<std::uint16_t>(~FoldSum(AddrWords(from))) + FoldSum(AddrWords(to));
  return static_cast<std::uint16_t>(~FoldSum(s));
}

bool UdpChecksumValid(bool v6, std::span<const std::uint8_t> segment, std::uint16_t pseudo_sum) {
  if (segment.size() < 8) return false;
  const std::uint16_t field = static_cast<std::uint16_t>(segment[6] << 8 | segment[7]);
  if (field == 0) return !v6;
  return Checksum(segment, pseudo_sum) == 0;
}

}  // namespace kestramar::packet
