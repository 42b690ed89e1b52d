#include "platform/wireguard/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace kestramar::wireguard {

namespace {

// The implementation, looked up once (OpenSSL 3 would otherwise look it
// up at every message).
const EVP_CIPHER* ChaChaPoly() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (!cipher) std::abort();
  return cipher;
}

// Two cipher contexts per thread, one for sealing and one for opening,
// each remembering the key it holds: a run of messages under one key (the
// steady case) gives each only its nonce, and keypairs seal and open on
// any thread without sharing a context.
struct ThreadCipher {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Hash key{};
  bool keyed = false;
  ~ThreadCipher() {
    OPENSSL_cleanse(key.data(), key.size());
    EVP_CIPHER_CTX_free(ctx);
  }
  // Ready for one message under `k` with `nonce`.
  bool Arm(const Hash& k, const std::uint8_t* nonce, int enc) {
    if (!ctx) std::abort();
    if (keyed && CRYPTO_memcmp(key.data(), k.data(), k.size()) == 0) {
      return EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, enc, nullptr) == 1;
    }
    keyed = EVP_CipherInit_ex2(ctx, ChaChaPoly(), k.data(), nonce, enc, nullptr) == 1;
    if (keyed) key = k;
    return keyed;
  }
};

ThreadCipher& Sealer() {
  thread_local ThreadCipher c;
  return c;
}
ThreadCipher& Opener() {
  thread_local ThreadCipher c;
  return c;
}

void Nonce(std::uint64_t counter, std::uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

int Len(std::size_t n) { return static_cast<int>(n); }

}  // namespace

bool AeadSeal(const Hash& key, std::uint64_t counter, Bytes ad, std::uint8_t* data, std::size_t len) {
  ThreadCipher& c = Sealer();
  EVP_CIPHER_CTX* ctx = c.ctx;
  std::uint8_t nonce[12];
  Nonce(counter, nonce);
  int out = 0;
  const bool ok = c.Arm(key, nonce, 1) &&
                  (ad.empty() || EVP_EncryptUpdate(ctx, nullptr, &out, ad.data(), Len(ad.size())) == 1) &&
                  (len == 0 || EVP_EncryptUpdate(ctx, data, &out, data, Len(len)) == 1) &&
                  EVP_EncryptFinal_ex(ctx, data + len, &out) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, Len(kTagLen), data + len) == 1;
  if (!ok) c.keyed = false;  // keyed afresh next time
  return ok;
}

bool AeadOpen(const Hash& key, std::uint64_t counter, Bytes ad, std::uint8_t* data, std::size_t len) {
  if (len < kTagLen) return false;
  ThreadCipher& c = Opener();
  EVP_CIPHER_CTX* ctx = c.ctx;
  std::uint8_t nonce[12];
  Nonce(counter, nonce);
  const std::size_t n = len - kTagLen;
  int out = 0;
  const bool ok = c.Arm(key, nonce, 0) &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, Len(kTagLen), data + n) == 1 &&
                  (ad.empty() || EVP_DecryptUpdate(ctx, nullptr, &out, ad.data(), Len(ad.size())) == 1) &&
                  (n == 0 || EVP_DecryptUpdate(ctx, data, &out, data, Len(n)) == 1) &&
                  EVP_DecryptFinal_ex(ctx, data + n, &out) == 1;
  if (!ok) c.keyed = false;
  return ok;
}

void XAeadSeal(const Hash& key, const std::uint8_t nonce[kXNonceLen], Bytes ad, Bytes in, std::uint8_t* out) {
  unsigned long long out_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &out_len, in.data(), in.size(), ad.data(), ad.size(), nullptr,
                                             nonce, key.data());
}

bool XAeadOpen(const Hash& key, const std::uint8_t nonce[kXNonceLen], Bytes ad, Bytes in, std::uint8_t* out) {
  if (in.size() < kTagLen) return false;
  unsigned long long out_len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &out_len, nullptr, in.data(), in.size(), ad.data(),
                                                    ad.size(), nonce, key.data()) == 0;
}

Tai64n MakeTai64n(base::TimePoint t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const std::uint64_t s = 0x4000000000000000ull + static_cast<std::uint64_t>(secs.count());
  const auto nanos = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  Tai64n out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

Tai64n NextTai64n(const Tai64n& t) {
  std::uint64_t s = 0;
  std::uint32_t n = 0;
  for (int i = 0; i < 8; ++i) s = s << 8 | t[i];
  for (int i = 0; i < 4; ++i) n = n << 8 | t[8 + i];
  if (++n >= 1000000000u) {
    n = 0;
    ++s;
  }
  Tai64n out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return out;
}

void RandomBytes(std::uint8_t* out, std::size_t n) { randombytes_buf(out, n); }

}  // namespace kestramar::wireguard
