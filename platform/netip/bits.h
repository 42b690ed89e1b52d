#pragma once
// Addresses as 128-bit integers, for the range and trie arithmetic of IP
// sets and prefix tables.

#include <cstdint>

#include "platform/netip/netip.h"

namespace kestramar::netip::bits {

using U128 = unsigned __int128;

// The address's value: an IPv4 address in the low 32 bits, an IPv6 address
// in all 128 (an IPv4-mapped address is IPv6 here, as in Addr).
inline U128 Value(const Addr& a) {
  U128 v = 0;
  if (a.Is4()) {
    for (std::uint8_t b : a.As4()) v = (v << 8) | b;
    return v;
  }
  for (std::uint8_t b : a.As16()) v = (v << 8) | b;
  return v;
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
