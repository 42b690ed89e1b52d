// The vector forms of the BLAKE2s compression (blake2s_rows.inc), compiled
// for AVX (the 128-bit instructions with three operands, which spare the
// copies the two-operand forms need) and for AVX-512VL (which also
// rotates a vector in one instruction), each called only where the
// processor has its set (blake2s.cpp).

#include <immintrin.h>

#include <cstring>

#include "platform/wireguard/blake2s.h"

namespace kestramar::wireguard::detail {

#pragma GCC push_options
#pragma GCC target("avx")
namespace avx {
#define KM_ROWS_ROTATE 0
#include "platform/wireguard/blake2s_rows.inc"
#undef KM_ROWS_ROTATE
}  // namespace avx
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl")
namespace avx512 {
#define KM_ROWS_ROTATE 1
#include "platform/wireguard/blake2s_rows.inc"
#undef KM_ROWS_ROTATE
}  // namespace avx512
#pragma GCC pop_options

void Blake2sCompressAvx(std::uint32_t h[8], const std::uint8_t block[kBlake2sBlock], std::uint64_t t, bool last) {
  avx::CompressBlock(h, block, t, last);
}
void Blake2sFinishAvx(std::uint32_t h[8], std::uint64_t t, Bytes data) { avx::FinishBlocks<true>(h, t, data); }
void Blake2sCompressAvx512(std::uint32_t h[8], const std::uint8_t block[kBlake2sBlock], std::uint64_t t,
                           bool last) {
  avx512::CompressBlock(h, block, t, last);
}
void Blake2sFinishAvx512(std::uint32_t h[8], std::uint64_t t, Bytes data) { avx512::FinishBlocks<true>(h, t, data); }
void Blake2sFinishAvx512Public(std::uint32_t h[8], std::uint64_t t, Bytes data) {
  avx512::FinishBlocks<false>(h, t, data);
}

}  // namespace kestramar::wireguard::detail
