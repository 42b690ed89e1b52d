#pragma once
// Eight bytes of text at a time: word tests for the scans of hot text paths
// (DNS names, header fields, JSON strings). Byte k of a
// word is byte k of the text, from the low end. Every test is exact per
// byte: no sum carries into the next byte.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestramar::base::words {

static_assert(std::endian::native == std::endian::little);

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
inline constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;

inline std::uint64_t Load(const void* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline void Store(void* p, std::uint64_t w) { std::memcpy(p, &w, 8); }

// The top bit set in each byte of `w` equal to `c`.
inline std::uint64_t Equal(std::uint64_t w, std::uint8_t c) {
  const std::uint64_t x = w ^ (kOnes * c);
  return ~(((x & kLow7) + kLow7) | x) & kHigh;
}

// The top bit set in each byte of `w` from `lo` to `hi` (1 <= lo <= hi <
// 0x80).
inline std::uint64_t InRange(std::uint64_t w, std::uint8_t lo, std::uint8_t hi) {
  const std::uint64_t low7 = w & kLow7;
  const std::uint64_t at_least_lo = low7 + kOnes * static_cast<std::uint8_t>(0x80 - lo);
  const std::uint64_t above_hi = low7 + kOnes * static_cast<std::uint8_t>(0x7f - hi);
  return at_least_lo & ~above_hi & ~w & kHigh;
}

// The top bit set in each byte of `w` below `n` (1 <= n <= 0x80).
inline std::uint64_t Below(std::uint64_t w, std::uint8_t n) {
  return ~((w & kLow7) + kOnes * static_cast<std::uint8_t>(0x80 - n)) & ~w & kHigh;
}

// `w` with its ASCII capitals lower-cased.
inline std::uint64_t Lower(std::uint64_t w) { return w | (InRange(w, 'A', 'Z') >> 2); }

// Whether the `n` bytes at `a` and `b` are equal but for ASCII letter case.
inline bool EqualFold(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      if (Lower(Load(a + i)) != Lower(Load(b + i))) return false;
    }
    return i == n || Lower(Load(a + n - 8)) == Lower(Load(b + n - 8));
  }
  for (std::size_t i = 0; i < n; ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Lower-cases the ASCII capitals of the `n` bytes at `p`.
inline void LowerBytes(char* p, std::size_t n) {
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) Store(p + i, Lower(Load(p + i)));
    if (i < n) Store(p + n - 8, Lower(Load(p + n - 8)));  // lowering twice changes nothing
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] + 32);
  }
}

}  // namespace kestramar::base::words
