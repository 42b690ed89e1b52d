#include "platform/wireguard/blake2s.h"

#include <bit>
#include <cstring>

#include "platform/noise/noise.h"

namespace kestramar::wireguard {

namespace {

inline std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

[[gnu::always_inline]] inline void G(std::uint32_t v[16], int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 7);
}

}  // namespace

namespace detail {

bool HasAvx() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx");
}

bool HasAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}

void Blake2sCompressScalar(std::uint32_t h[8], const std::uint8_t block[kBlake2sBlock], std::uint64_t t,
                           bool last) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load32(block + 4 * i);
  std::uint32_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = kBlake2sIv[i];
  }
  v[12] ^= static_cast<std::uint32_t>(t);
  v[13] ^= static_cast<std::uint32_t>(t >> 32);
  if (last) v[14] = ~v[14];
  // Every round written out, so that the schedule's indexes are constants
  // and the state stays in registers.
#define KM_ROUND(r)                                                          \
  G(v, 0, 4, 8, 12, m[kBlake2sSigma[r][0]], m[kBlake2sSigma[r][1]]);         \
  G(v, 1, 5, 9, 13, m[kBlake2sSigma[r][2]], m[kBlake2sSigma[r][3]]);         \
  G(v, 2, 6, 10, 14, m[kBlake2sSigma[r][4]], m[kBlake2sSigma[r][5]]);        \
  G(v, 3, 7, 11, 15, m[kBlake2sSigma[r][6]], m[kBlake2sSigma[r][7]]);        \
  G(v, 0, 5, 10, 15, m[kBlake2sSigma[r][8]], m[kBlake2sSigma[r][9]]);        \
  G(v, 1, 6, 11, 12, m[kBlake2sSigma[r][10]], m[kBlake2sSigma[r][11]]);      \
  G(v, 2, 7, 8, 13, m[kBlake2sSigma[r][12]], m[kBlake2sSigma[r][13]]);       \
  G(v, 3, 4, 9, 14, m[kBlake2sSigma[r][14]], m[kBlake2sSigma[r][15]]);
  KM_ROUND(0) KM_ROUND(1) KM_ROUND(2) KM_ROUND(3) KM_ROUND(4)
  KM_ROUND(5) KM_ROUND(6) KM_ROUND(7) KM_ROUND(8) KM_ROUND(9)
#undef KM_ROUND
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

void Blake2sFinishScalar(std::uint32_t h[8], std::uint64_t t, Bytes data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > kBlake2sBlock) {
    t += kBlake2sBlock;
    Blake2sCompressScalar(h, p, t, false);
    p += kBlake2sBlock;
    n -= kBlake2sBlock;
  }
  std::uint8_t last[kBlake2sBlock] = {};
  if (n) std::memcpy(last, p, n);
  Blake2sCompressScalar(h, last, t + n, true);
}

}  // namespace detail

// Each chosen once; the choice never changes afterwards.
void Blake2sCompress(std::uint32_t h[8], const std::uint8_t block[kBlake2sBlock], std::uint64_t t,
                     bool last) {
  static const auto compress = detail::HasAvx512() ? &detail::Blake2sCompressAvx512
                                : detail::HasAvx()  ? &detail::Blake2sCompressAvx
                                                    : &detail::Blake2sCompressScalar;
  compress(h, block, t, last);
}

void Blake2sFinish(std::uint32_t h[8], std::uint64_t t, Bytes data) {
  static const auto finish = detail::HasAvx512() ? &detail::Blake2sFinishAvx512
                              : detail::HasAvx()  ? &detail::Blake2sFinishAvx
                                                  : &detail::Blake2sFinishScalar;
  finish(h, t, data);
}

void Blake2sFinishPublic(std::uint32_t h[8], std::uint64_t t, Bytes data) {
  static const auto finish = detail::HasAvx512() ? &detail::Blake2sFinishAvx512Public
                              : detail::HasAvx()  ? &detail::Blake2sFinishAvx
                                                  : &detail::Blake2sFinishScalar;
  finish(h, t, data);
}

Blake2s::Blake2s(std::size_t out_len, Bytes key) : out_len_(out_len) {
  for (int i = 0; i < 8; ++i) h_[i] = kBlake2sIv[i];
  h_[0] ^= 0x01010000u ^ (static_cast<std::uint32_t>(key.size()) << 8) ^ static_cast<std::uint32_t>(out_len);
  if (!key.empty()) {
    // The key, zero-padded, is the first block; it is compressed when more
    // input arrives, or as the last block when none does.
    std::memcpy(buf_, key.data(), key.size());
    buf_len_ = kBlake2sBlock;
  }
}

Blake2s::~Blake2s() {
  noise::Wipe(h_, sizeof h_);
  noise::Wipe(buf_, sizeof buf_);
}

void Blake2s::Update(Bytes data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    if (buf_len_ == kBlake2sBlock) {
      t_ += kBlake2sBlock;
      Blake2sCompress(h_, buf_, t_, false);
      buf_len_ = 0;
    }
    // Whole blocks straight from the input, keeping the last one back in
    // case it is the final block.
    while (buf_len_ == 0 && n > kBlake2sBlock) {
      t_ += kBlake2sBlock;
      Blake2sCompress(h_, p, t_, false);
      p += kBlake2sBlock;
      n -= kBlake2sBlock;
    }
    const std::size_t take = std::min(n, kBlake2sBlock - buf_len_);
    std::memcpy(buf_ + buf_len_, p, take);
    buf_len_ += take;
    p += take;
    n -= take;
  }
}

void Blake2s::Final(std::uint8_t* out) {
  t_ += buf_len_;
  std::memset(buf_ + buf_len_, 0, kBlake2sBlock - buf_len_);
  Blake2sCompress(h_, buf_, t_, true);
  std::uint8_t full[32];
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) full[4 * i + j] = static_cast<std::uint8_t>(h_[i] >> (8 * j));
  }
  std::memcpy(out, full, out_len_);
  noise::Wipe(full, sizeof full);
}

Hash Blake2s256(std::initializer_list<Bytes> parts) {
  Blake2s b(32);
  for (auto p : parts) b.Update(p);
  Hash out;
  b.Final(out.data());
  return out;
}

Hash HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts) {
  std::uint8_t k[kBlake2sBlock] = {};
  if (key.size() > kBlake2sBlock) {
    Hash hk = Blake2s256({key});
    std::memcpy(k, hk.data(), hk.size());
    noise::Wipe(hk.data(), hk.size());
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  std::uint8_t pad[kBlake2sBlock];
  for (std::size_t i = 0; i < kBlake2sBlock; ++i) pad[i] = k[i] ^ 0x36;
  Blake2s inner(32);
  inner.Update(pad);
  for (auto p : parts) inner.Update(p);
  Hash ih;
  inner.Final(ih.data());
  for (std::size_t i = 0; i < kBlake2sBlock; ++i) pad[i] = k[i] ^ 0x5c;
  Blake2s outer(32);
  outer.Update(pad);
  outer.Update(ih);
  Hash out;
  outer.Final(out.data());
  noise::Wipe(k, sizeof k);
  noise::Wipe(pad, sizeof pad);
  noise::Wipe(ih.data(), ih.size());
  return out;
}

namespace {

void StoreWords(const std::uint32_t h[8], std::uint8_t out[32]) {
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (8 * j));
  }
}

// HMAC over BLAKE2s-256 under one 32-byte key, its two pad blocks
// compressed once: the KDF's outputs all come from one key, τ0.
class HmacKey {
 public:
  explicit HmacKey(const Hash& key) {
    std::uint8_t pad[kBlake2sBlock] = {};
    std::memcpy(pad, key.data(), key.size());
    for (auto& b : pad) b ^= 0x36;
    Start(inner_, pad);
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    Start(outer_, pad);
    noise::Wipe(pad, sizeof pad);
  }
  ~HmacKey() {
    noise::Wipe(inner_, sizeof inner_);
    noise::Wipe(outer_, sizeof outer_);
  }

  // The HMAC of `data` (not empty: an empty message would make the pad
  // block the final one).
  void Of(Bytes data, Hash& out) const {
    std::uint32_t h[8];
    std::memcpy(h, inner_, sizeof h);
    Blake2sFinish(h, kBlake2sBlock, data);
    std::uint8_t inner_hash[32];
    StoreWords(h, inner_hash);
    std::memcpy(h, outer_, sizeof h);
    Blake2sFinish(h, kBlake2sBlock, inner_hash);
    StoreWords(h, out.data());
    noise::Wipe(inner_hash, sizeof inner_hash);
    noise::Wipe(h, sizeof h);
  }

 private:
  // An unkeyed BLAKE2s-256 state through one pad block.
  static void Start(std::uint32_t h[8], const std::uint8_t pad[kBlake2sBlock]) {
    for (int i = 0; i < 8; ++i) h[i] = kBlake2sIv[i];
    h[0] ^= 0x01010000u ^ 32u;
    Blake2sCompress(h, pad, kBlake2sBlock, false);
  }

  std::uint32_t inner_[8];
  std::uint32_t outer_[8];
};

// τ0 and the outputs after it; `n` outputs from 1 to 3.
void Kdf(const Hash& key, Bytes input, Hash* const* outs, int n) {
  Hash t0;
  if (input.empty()) {
    t0 = HmacBlake2s(key, {input});
  } else {
    HmacKey(key).Of(input, t0);
  }
  const HmacKey k0(t0);
  noise::Wipe(t0.data(), t0.size());
  // τi = HMAC(τ0, τ(i-1) || i), τ1 from the index alone.
  std::uint8_t buf[33];
  std::size_t len = 0;
  for (int i = 0; i < n; ++i) {
    buf[len] = static_cast<std::uint8_t>(i + 1);
    k0.Of(Bytes(buf, len + 1), *outs[i]);
    std::memcpy(buf, outs[i]->data(), 32);
    len = 32;
  }
  noise::Wipe(buf, sizeof buf);
}

}  // namespace

void Kdf1(const Hash& key, Bytes input, Hash& t1) {
  Hash* outs[] = {&t1};
  Kdf(key, input, outs, 1);
}
void Kdf2(const Hash& key, Bytes input, Hash& t1, Hash& t2) {
  Hash* outs[] = {&t1, &t2};
  Kdf(key, input, outs, 2);
}
void Kdf3(const Hash& key, Bytes input, Hash& t1, Hash& t2, Hash& t3) {
  Hash* outs[] = {&t1, &t2, &t3};
  Kdf(key, input, outs, 3);
}

}  // namespace kestramar::wireguard
