// The BLAKE2s compression on 128-bit vectors: the state's four rows are
// four vectors, so one step works the four columns (and, with the rows
// rotated, the four diagonals) at once. Compiled for AVX (the 128-bit
// instructions with three operands, which spare the copies the two-operand
// forms need) by function attributes, and called only where the processor
// has it (blake2s.cpp). Its time is the chain of dependent steps through
// the ten rounds, so the steps are ordered to keep that chain short (see
// Step and Round).

#include <immintrin.h>

#include <cstring>

#include "platform/wireguard/blake2s.h"

namespace kestramar::wireguard::detail {

namespace {

#define KM_AVX __attribute__((target("avx"), always_inline)) inline

KM_AVX __m128i Rotr16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
KM_AVX __m128i Rotr8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
KM_AVX __m128i Rotr7(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

// The four G functions of one step, lane i being the i-th; x and y hold
// each lane's two message words. Each message word is added to `a` first:
// that sum waits for nothing, so the chain from one `b` to the next is
// one addition shorter. For the same reason the rotation of `b` by 12 is
// added to `a` as its two shifted halves (their bits are disjoint, so
// their sum is their union): the first addition need not wait for the
// second shift.
KM_AVX void Step(__m128i& a, __m128i& b, __m128i& c, __m128i& d, __m128i x, __m128i y) {
  a = _mm_add_epi32(_mm_add_epi32(a, x), b);
  d = Rotr16(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  const __m128i t = _mm_xor_si128(b, c);
  const __m128i high = _mm_srli_epi32(t, 12), low = _mm_slli_epi32(t, 20);
  a = _mm_add_epi32(_mm_add_epi32(_mm_add_epi32(a, y), high), low);
  b = _mm_or_si128(high, low);
  d = Rotr8(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = Rotr7(_mm_xor_si128(b, c));
}

// Word i of a block, little-endian (as x86 loads it).
KM_AVX int Word(const std::uint8_t* block, int i) {
  int w;
  std::memcpy(&w, block + 4 * i, 4);
  return w;
}

// Four words of the block, in the schedule's order, lowest lane first;
// read straight from the block, which was written long before.
KM_AVX __m128i Gather(const std::uint8_t* m, const std::uint8_t* s, int w0, int w1, int w2, int w3) {
  return _mm_setr_epi32(Word(m, s[w0]), Word(m, s[w1]), Word(m, s[w2]), Word(m, s[w3]));
}

KM_AVX void Round(__m128i& a, __m128i& b, __m128i& c, __m128i& d, const std::uint8_t* m,
                  const std::uint8_t* s) {
  // The columns: G0 to G3 in lanes 0 to 3.
  Step(a, b, c, d, Gather(m, s, 0, 2, 4, 6), Gather(m, s, 1, 3, 5, 7));
  // The diagonals: rows a, c and d rotated so that lane i holds the
  // diagonal through b's i-th word (v4 with v3, v9 and v14: G7; v5: G4;
  // v6: G5; v7: G6). Row b, the last one each step computes, stays put,
  // so no rotation waits on it.
  a = _mm_shuffle_epi32(a, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm_shuffle_epi32(c, _MM_SHUFFLE(0, 3, 2, 1));
  d = _mm_shuffle_epi32(d, _MM_SHUFFLE(1, 0, 3, 2));
  Step(a, b, c, d, Gather(m, s, 14, 8, 10, 12), Gather(m, s, 15, 9, 11, 13));
  a = _mm_shuffle_epi32(a, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm_shuffle_epi32(c, _MM_SHUFFLE(2, 1, 0, 3));
  d = _mm_shuffle_epi32(d, _MM_SHUFFLE(1, 0, 3, 2));
}

// One block into the chaining value's two halves.
KM_AVX void Compress(__m128i& h0, __m128i& h1, const std::uint8_t* block, std::uint64_t t, bool last) {
  __m128i a = h0, b = h1;
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kBlake2sIv));
  __m128i d =
      _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kBlake2sIv + 4)),
                    _mm_setr_epi32(static_cast<int>(static_cast<std::uint32_t>(t)),
                                   static_cast<int>(static_cast<std::uint32_t>(t >> 32)), last ? -1 : 0, 0));
  // Unrolled, so that the schedule's indexes are constants.
#pragma GCC unroll 10
  for (const auto& s : kBlake2sSigma) Round(a, b, c, d, block, s);
  h0 = _mm_xor_si128(h0, _mm_xor_si128(a, c));
  h1 = _mm_xor_si128(h1, _mm_xor_si128(b, d));
}

#undef KM_AVX

}  // namespace

__attribute__((target("avx"))) void Blake2sCompressAvx(std::uint32_t h[8],
                                                       const std::uint8_t block[kBlake2sBlock],
                                                       std::uint64_t t, bool last) {
  __m128i h0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  __m128i h1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
  Compress(h0, h1, block, t, last);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), h0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), h1);
}

__attribute__((target("avx"))) void Blake2sFinishAvx(std::uint32_t h[8], std::uint64_t t, Bytes data) {
  // The last block, padded, is written first: its bytes are then in the
  // cache when the last compression reads them, rather than still in
  // flight from stores that a read of other widths cannot take them from.
  // (No data at all, which callers never pass, compresses one zero block,
  // as the scalar form does.)
  const std::size_t whole = data.empty() ? 0 : (data.size() - 1) / kBlake2sBlock;
  const std::size_t tail = data.size() - whole * kBlake2sBlock;
  alignas(16) std::uint8_t last[kBlake2sBlock] = {};
  if (tail) std::memcpy(last, data.data() + whole * kBlake2sBlock, tail);
  // The chaining value stays in registers from block to block.
  __m128i h0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  __m128i h1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
  for (std::size_t i = 0; i < whole; ++i) {
    t += kBlake2sBlock;
    Compress(h0, h1, data.data() + i * kBlake2sBlock, t, false);
  }
  Compress(h0, h1, last, t + tail, true);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), h0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), h1);
}

}  // namespace kestramar::wireguard::detail
