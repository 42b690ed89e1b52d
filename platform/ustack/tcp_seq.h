/*
 * Orders 32-bit sequence numbers across wraparound; every helper rests on SeqLt or SeqLe, which
 * test the sign of the wrapped difference.
 */
#pragma once
// Sequence-number arithmetic modulo 2^32: comparisons hold for numbers
// less than 2^31 apart.

#include <cstdint>

namespace kestramar::ustack::internal {

// With a = 0xFFFFFFF0 and b = 0x10, a - b wraps to 0xFFFFFFE0, which is -32 signed, so a comes
// first.
inline bool SeqLt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
inline bool SeqLe(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
inline bool SeqGt(std::uint32_t a, std::uint32_t b) { return SeqLt(b, a); }
inline bool SeqGe(std::uint32_t a, std::uint32_t b) { return SeqLe(b, a); }
// The later in sequence order, not the larger number: 0xFFFFFFF0 and 0x10 give 0x10.
inline std::uint32_t SeqMax(std::uint32_t a, std::uint32_t b) { return SeqLt(a, b) ? b : a; }
inline std::uint32_t SeqMin(std::uint32_t a, std::uint32_t b) { return SeqLt(a, b) ? a : b; }
// a <= x < b
inline bool SeqIn(std::uint32_t x, std::uint32_t a, std::uint32_t b) { return SeqLe(a, x) && SeqLt(x, b); }

}  // namespace kestramar::ustack::internal
