// The BLAKE2s compression on 128-bit vectors: the state's four rows are
// four vectors, so one step works the four columns (and, with the rows
// rotated, the four diagonals) at once. Compiled for SSE4.1 by function
// attributes and called only where the processor has it (blake2s.cpp).
// Its time is the chain of dependent steps through the ten rounds, so the
// steps are ordered to keep that chain short (see Step and Round).

#include <immintrin.h>

#include "platform/wireguard/blake2s.h"

namespace kestramar::wireguard::detail {

namespace {

#define KM_SSE __attribute__((target("ssse3,sse4.1"), always_inline)) inline

KM_SSE __m128i Rotr16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
KM_SSE __m128i Rotr8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
KM_SSE __m128i Rotr12(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
KM_SSE __m128i Rotr7(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

// The four G functions of one step, lane i being the i-th; x and y hold
// each lane's two message words. Each message word is added to `a` first:
// that sum waits for nothing, so the chain from one `b` to the next is
// one addition shorter.
KM_SSE void Step(__m128i& a, __m128i& b, __m128i& c, __m128i& d, __m128i x, __m128i y) {
  a = _mm_add_epi32(_mm_add_epi32(a, x), b);
  d = Rotr16(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = Rotr12(_mm_xor_si128(b, c));
  a = _mm_add_epi32(_mm_add_epi32(a, y), b);
  d = Rotr8(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = Rotr7(_mm_xor_si128(b, c));
}

// Four words of the message, in the schedule's order, lowest lane first.
KM_SSE __m128i Gather(const std::uint32_t m[16], const std::uint8_t* s, int w0, int w1, int w2, int w3) {
  return _mm_setr_epi32(static_cast<int>(m[s[w0]]), static_cast<int>(m[s[w1]]), static_cast<int>(m[s[w2]]),
                        static_cast<int>(m[s[w3]]));
}

KM_SSE void Round(__m128i& a, __m128i& b, __m128i& c, __m128i& d, const std::uint32_t m[16], const std::uint8_t* s) {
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

#undef KM_SSE

}  // namespace

__attribute__((target("ssse3,sse4.1"))) void Blake2sCompressSse41(std::uint32_t h[8],
                                                                  const std::uint8_t block[kBlake2sBlock],
                                                                  std::uint64_t t, bool last) {
  // The block's words, little-endian (as x86 loads them).
  alignas(16) std::uint32_t m[16];
  for (int i = 0; i < 4; ++i) {
    _mm_store_si128(reinterpret_cast<__m128i*>(m) + i,
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(block) + i));
  }
  const __m128i h0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  const __m128i h1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
  __m128i a = h0, b = h1;
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kBlake2sIv));
  __m128i d = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kBlake2sIv + 4)),
                            _mm_setr_epi32(static_cast<int>(static_cast<std::uint32_t>(t)),
                                           static_cast<int>(static_cast<std::uint32_t>(t >> 32)), last ? -1 : 0, 0));
  // Unrolled, so that the schedule's indexes are constants.
#pragma GCC unroll 10
  for (const auto& s : kBlake2sSigma) Round(a, b, c, d, m, s);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_xor_si128(h0, _mm_xor_si128(a, c)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_xor_si128(h1, _mm_xor_si128(b, d)));
}

}  // namespace kestramar::wireguard::detail
