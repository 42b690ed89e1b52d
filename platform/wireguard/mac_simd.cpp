// The vector paths of Mac1Scanner: the BLAKE2s compression of the
// initiation's two blocks for 8 (AVX2) or 16 (AVX-512) prepared states at
// once, lane by lane, with the message words the same in every lane.
// Compiled for those instruction sets by function attributes, and called
// only where the processor has them.

#include <immintrin.h>

#include "platform/wireguard/mac.h"

namespace kestramar::wireguard::detail {

namespace {

constexpr std::uint64_t kT1 = 128;  // the key block and the message's first block
constexpr std::uint64_t kT2 = 180;  // and its 52 last bytes

// One round of the compression on vectors v[16] with message words m[16];
// ADD, XOR and ROTR (by 16, 12, 8, 7) are the set's operations.
#define KM_G(a, b, c, d, x, y)        \
  v[a] = ADD(ADD(v[a], v[b]), x);     \
  v[d] = ROTR16(XOR(v[d], v[a]));     \
  v[c] = ADD(v[c], v[d]);             \
  v[b] = ROTR12(XOR(v[b], v[c]));     \
  v[a] = ADD(ADD(v[a], v[b]), y);     \
  v[d] = ROTR8(XOR(v[d], v[a]));      \
  v[c] = ADD(v[c], v[d]);             \
  v[b] = ROTR7(XOR(v[b], v[c]));

#define KM_ROUNDS(m)                                           \
  for (const auto& s : kBlake2sSigma) {                        \
    KM_G(0, 4, 8, 12, m[s[0]], m[s[1]])                        \
    KM_G(1, 5, 9, 13, m[s[2]], m[s[3]])                        \
    KM_G(2, 6, 10, 14, m[s[4]], m[s[5]])                       \
    KM_G(3, 7, 11, 15, m[s[6]], m[s[7]])                       \
    KM_G(0, 5, 10, 15, m[s[8]], m[s[9]])                       \
    KM_G(1, 6, 11, 12, m[s[10]], m[s[11]])                     \
    KM_G(2, 7, 8, 13, m[s[12]], m[s[13]])                      \
    KM_G(3, 4, 9, 14, m[s[14]], m[s[15]])                      \
  }

// h[8] through one block (message words m, count t, final or not).
#define KM_COMPRESS(VEC, SET1, h, m, t, last)                                 \
  {                                                                          \
    VEC v[16];                                                               \
    for (int i = 0; i < 8; ++i) {                                            \
      v[i] = h[i];                                                           \
      v[i + 8] = SET1(static_cast<int>(kBlake2sIv[i]));                      \
    }                                                                        \
    v[12] = XOR(v[12], SET1(static_cast<int>(static_cast<std::uint32_t>(t)))); \
    v[13] = XOR(v[13], SET1(static_cast<int>(static_cast<std::uint32_t>((t) >> 32)))); \
    if (last) v[14] = XOR(v[14], SET1(-1));                                  \
    KM_ROUNDS(m)                                                             \
    for (int i = 0; i < 8; ++i) h[i] = XOR(h[i], XOR(v[i], v[i + 8]));       \
  }

}  // namespace

// ---- AVX2: eight lanes a pass, two passes a group ----

#define ADD(a, b) _mm256_add_epi32(a, b)
#define XOR(a, b) _mm256_xor_si256(a, b)
#define ROTR16(x) _mm256_shuffle_epi8(x, rot16)
#define ROTR8(x) _mm256_shuffle_epi8(x, rot8)
#define ROTR12(x) _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20))
#define ROTR7(x) _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25))

__attribute__((target("avx2"))) std::uint32_t ScanGroupAvx2(const std::uint32_t* group, const std::uint32_t m1[16],
                                                            const std::uint32_t m2[16], const std::uint32_t mac[4]) {
  const __m256i rot16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4, 5,
                                         10, 11, 8, 9, 14, 15, 12, 13);
  const __m256i rot8 = _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5, 6, 7, 4,
                                        9, 10, 11, 8, 13, 14, 15, 12);
  __m256i w1[16], w2[16];
  for (int i = 0; i < 16; ++i) {
    w1[i] = _mm256_set1_epi32(static_cast<int>(m1[i]));
    w2[i] = _mm256_set1_epi32(static_cast<int>(m2[i]));
  }
  std::uint32_t matches = 0;
  for (int half = 0; half < 2; ++half) {
    __m256i h[8];
    for (int w = 0; w < 8; ++w) {
      h[w] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + w * Mac1Scanner::kLanes + half * 8));
    }
    KM_COMPRESS(__m256i, _mm256_set1_epi32, h, w1, kT1, false)
    KM_COMPRESS(__m256i, _mm256_set1_epi32, h, w2, kT2, true)
    __m256i diff = _mm256_setzero_si256();
    for (int w = 0; w < 4; ++w) diff = _mm256_or_si256(diff, XOR(h[w], _mm256_set1_epi32(static_cast<int>(mac[w]))));
    const __m256i eq = _mm256_cmpeq_epi32(diff, _mm256_setzero_si256());
    matches |= static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(eq))) << (half * 8);
  }
  return matches;
}

#undef ADD
#undef XOR
#undef ROTR16
#undef ROTR8
#undef ROTR12
#undef ROTR7

// ---- AVX-512: the sixteen lanes in one pass ----

#define ADD(a, b) _mm512_add_epi32(a, b)
#define XOR(a, b) _mm512_xor_si512(a, b)
#define ROTR16(x) _mm512_maskz_ror_epi32(0xffff, x, 16)
#define ROTR8(x) _mm512_maskz_ror_epi32(0xffff, x, 8)
#define ROTR12(x) _mm512_maskz_ror_epi32(0xffff, x, 12)
#define ROTR7(x) _mm512_maskz_ror_epi32(0xffff, x, 7)

__attribute__((target("avx512f"))) std::uint32_t ScanGroupAvx512(const std::uint32_t* group,
                                                                 const std::uint32_t m1[16],
                                                                 const std::uint32_t m2[16],
                                                                 const std::uint32_t mac[4]) {
  __m512i w1[16], w2[16];
  for (int i = 0; i < 16; ++i) {
    w1[i] = _mm512_set1_epi32(static_cast<int>(m1[i]));
    w2[i] = _mm512_set1_epi32(static_cast<int>(m2[i]));
  }
  __m512i h[8];
  for (int w = 0; w < 8; ++w) h[w] = _mm512_loadu_si512(group + w * Mac1Scanner::kLanes);
  KM_COMPRESS(__m512i, _mm512_set1_epi32, h, w1, kT1, false)
  KM_COMPRESS(__m512i, _mm512_set1_epi32, h, w2, kT2, true)
  __m512i diff = _mm512_setzero_si512();
  for (int w = 0; w < 4; ++w) diff = _mm512_or_si512(diff, XOR(h[w], _mm512_set1_epi32(static_cast<int>(mac[w]))));
  return _mm512_cmpeq_epi32_mask(diff, _mm512_setzero_si512());
}

#undef ADD
#undef XOR
#undef ROTR16
#undef ROTR8
#undef ROTR12
#undef ROTR7
#undef KM_COMPRESS
#undef KM_ROUNDS
#undef KM_G

}  // namespace kestramar::wireguard::detail
