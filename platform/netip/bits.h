#pragma once
// Addresses as 128-bit integers, for the range and trie arithmetic of IP
// sets and prefix tables.

#include <array>
#include <bit>
#include <cstdint>

#include "platform/netip/netip.h"

namespace kestramar::netip::bits {

using U128 = unsigned __int128;

// The address's value: an IPv4 address in the low 32 bits, an IPv6 address
// in all 128 (an IPv4-mapped address is IPv6 here, as in Addr).
inline U128 Value(const Addr& a) {
  // The sixteen bytes (an IPv4 address in the last four) as two big-endian
  // words: two loads, where a loop of 128-bit shifts cost dozens of steps
  // for every prefix a table or a set takes in.
  const std::array<std::uint8_t, 16>& b = a.As16();
  std::uint64_t hi, lo;
  __builtin_memcpy(&hi, b.data(), sizeof hi);
  __builtin_memcpy(&lo, b.data() + 8, sizeof lo);
  if constexpr (std::endian::native == std::endian::little) {
    hi = __builtin_bswap64(hi);
    lo = __builtin_bswap64(lo);
  }
  if (a.Is4()) return static_cast<std::uint32_t>(lo);
  return U128{hi} << 64 | lo;
}

// The address of family `v6` whose value is `v` (the low 32 bits for IPv4).
inline Addr FromValue(U128 v, bool v6) {
  if (!v6) return Addr::V4(static_cast<std::uint32_t>(v));
  std::array<std::uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return Addr::V6(b);
}

// The low `k` bits set (k from 0 to 128).
inline U128 LowOnes(int k) { return k >= 128 ? ~U128{0} : (U128{1} << k) - 1; }

}  // namespace kestramar::netip::bits
