#include "platform/noise/noise.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace kestramar::noise {

namespace {

constexpr std::size_t kBlockLen = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

bool AllZero(const Key& k) {
  std::uint8_t acc = 0;
  for (auto b : k) acc |= b;
  return acc == 0;
}

// One BLAKE2s digest context, reused for the parts of one computation.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) std::abort();
  }
  void Begin() {
    if (EVP_DigestInit_ex(ctx_.get(), EVP_blake2s256(), nullptr) != 1) std::abort();
  }
  void Add(Bytes b) {
    if (!b.empty() && EVP_DigestUpdate(ctx_.get(), b.data(), b.size()) != 1) std::abort();
  }
  Hash End() {
    Hash out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size()) std::abort();
    return out;
  }

 private:
  MdCtx ctx_;
};

Hash Hmac(Digest& d, Bytes key, std::initializer_list<Bytes> parts) {
  std::array<std::uint8_t, kBlockLen> k{};
  if (key.size() > kBlockLen) {
    d.Begin();
    d.Add(key);
    Hash hk = d.End();
    std::memcpy(k.data(), hk.data(), hk.size());
    Wipe(hk.data(), hk.size());
  } else {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, kBlockLen> pad{};
  for (std::size_t i = 0; i < kBlockLen; ++i) pad[i] = k[i] ^ 0x36;
  d.Begin();
  d.Add(pad);
  for (auto p : parts) d.Add(p);
  Hash inner = d.End();
  for (std::size_t i = 0; i < kBlockLen; ++i) pad[i] = k[i] ^ 0x5c;
  d.Begin();
  d.Add(pad);
  d.Add(inner);
  Hash out = d.End();
  Wipe(k.data(), k.size());
  Wipe(pad.data(), pad.size());
  Wipe(inner.data(), inner.size());
  return out;
}

}  // namespace

void Wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

base::Result<Key> PublicKey(const Key& priv) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!k) return base::Fail("invalid private key");
  Key out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), out.data(), &len) != 1 || len != out.size()) {
    return base::Fail("invalid private key");
  }
  return out;
}

base::Result<Key> DH(const Key& priv, const Key& pub) {
  Pkey sk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  Pkey pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  if (!sk || !pk) return base::Fail("invalid key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(sk.get(), nullptr));
  Key out{};
  std::size_t len = out.size();
  // OpenSSL refuses an all-zero shared secret itself; the check below
  // keeps that rule whatever the library does.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pk.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size() || AllZero(out)) {
    Wipe(out.data(), out.size());
    return base::Fail("invalid public key: the shared secret is zero");
  }
  return out;
}

Hash Blake2s(std::initializer_list<Bytes> parts) {
  Digest d;
  d.Begin();
  for (auto p : parts) d.Add(p);
  return d.End();
}

Hash HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts) {
  Digest d;
  return Hmac(d, key, parts);
}

std::pair<Hash, Hash> Hkdf2(const Hash& ck, Bytes ikm) {
  Digest d;
  Hash temp = Hmac(d, ck, {ikm});
  const std::uint8_t one = 0x01, two = 0x02;
  Hash out1 = Hmac(d, temp, {Bytes(&one, 1)});
  Hash out2 = Hmac(d, temp, {out1, Bytes(&two, 1)});
  Wipe(temp.data(), temp.size());
  return {out1, out2};
}

// ---- CipherState ----

CipherState::CipherState(CipherState&& other) noexcept : k_(other.k_), n_(other.n_), has_key_(other.has_key_) {
  Wipe(other.k_.data(), other.k_.size());
  other.has_key_ = false;
  other.n_ = 0;
}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
  if (this != &other) {
    k_ = other.k_;
    n_ = other.n_;
    has_key_ = other.has_key_;
    Wipe(other.k_.data(), other.k_.size());
    other.has_key_ = false;
    other.n_ = 0;
  }
  return *this;
}

CipherState::~CipherState() { Wipe(k_.data(), k_.size()); }

void CipherState::InitializeKey(const Key& k) {
  // libsodium picks its fastest ChaCha20 code for this processor only in
  // sodium_init; before it, the portable code runs, about three times
  // slower. Thread-safe and cheap after the first call.
  static const bool sodium_ready = sodium_init() >= 0;
  if (!sodium_ready) std::abort();
  k_ = k;
  n_ = 0;
  has_key_ = true;
}

namespace {
void NonceBytes(std::uint64_t n, std::uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}
}  // namespace

base::Result<std::size_t> CipherState::EncryptWithAd(Bytes ad, Bytes pt, std::uint8_t* out) {
  if (!has_key_) {
    if (!pt.empty() && out != pt.data()) std::memmove(out, pt.data(), pt.size());
    return pt.size();
  }
  if (n_ == UINT64_MAX) return base::Fail("nonce exhausted");
  std::uint8_t nonce[12];
  NonceBytes(n_, nonce);
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &clen, pt.data(), pt.size(), ad.data(), ad.size(), nullptr, nonce,
                                            k_.data());
  ++n_;
  return static_cast<std::size_t>(clen);
}

base::Result<std::size_t> CipherState::DecryptWithAd(Bytes ad, Bytes ct, std::uint8_t* out) {
  if (!has_key_) {
    if (!ct.empty() && out != ct.data()) std::memmove(out, ct.data(), ct.size());
    return ct.size();
  }
  if (n_ == UINT64_MAX) return base::Fail("nonce exhausted");
  if (ct.size() < kTagSize) return base::Fail("message authentication failed");
  std::uint8_t nonce[12];
  NonceBytes(n_, nonce);
  unsigned long long plen = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out, &plen, nullptr, ct.data(), ct.size(), ad.data(), ad.size(),
                                                nonce, k_.data()) != 0) {
    return base::Fail("message authentication failed");
  }
  ++n_;
  return static_cast<std::size_t>(plen);
}

// ---- SymmetricState ----

SymmetricState::SymmetricState(std::string_view protocol_name) {
  auto name = Bytes(reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size());
  if (name.size() <= h_.size()) {
    std::memcpy(h_.data(), name.data(), name.size());
  } else {
    h_ = Blake2s({name});
  }
  ck_ = h_;
}

SymmetricState::~SymmetricState() {
  Wipe(ck_.data(), ck_.size());
  Wipe(h_.data(), h_.size());
}

void SymmetricState::MixKey(Bytes ikm) {
  auto [ck, k] = Hkdf2(ck_, ikm);
  ck_ = ck;
  cs_.InitializeKey(k);
  Wipe(ck.data(), ck.size());
  Wipe(k.data(), k.size());
}

void SymmetricState::MixHash(Bytes data) { h_ = Blake2s({h_, data}); }

base::Status SymmetricState::EncryptAndHash(Bytes pt, std::vector<std::uint8_t>& out) {
  std::size_t at = out.size();
  out.resize(at + pt.size() + (cs_.HasKey() ? kTagSize : 0));
  auto n = cs_.EncryptWithAd(h_, pt, out.data() + at);
  if (!n) {
    out.resize(at);
    return base::Fail(n.error());
  }
  out.resize(at + *n);
  MixHash(Bytes(out.data() + at, *n));
  return base::Ok();
}

base::Status SymmetricState::DecryptAndHash(Bytes ct, std::vector<std::uint8_t>& out) {
  std::size_t at = out.size();
  out.resize(at + ct.size());
  auto n = cs_.DecryptWithAd(h_, ct, out.data() + at);
  if (!n) {
    out.resize(at);
    return base::Fail(n.error());
  }
  out.resize(at + *n);
  MixHash(ct);
  return base::Ok();
}

std::pair<CipherState, CipherState> SymmetricState::Split() {
  auto [k1, k2] = Hkdf2(ck_, {});
  std::pair<CipherState, CipherState> out;
  out.first.InitializeKey(k1);
  out.second.InitializeKey(k2);
  Wipe(k1.data(), k1.size());
  Wipe(k2.data(), k2.size());
  return out;
}

// ---- HandshakeState ----

HandshakeState::~HandshakeState() {
  Wipe(s_priv_.data(), s_priv_.size());
  Wipe(e_priv_.data(), e_priv_.size());
}

base::Result<HandshakeState> HandshakeState::New(const Config& config) { return Build(config, nullptr); }

base::Result<HandshakeState> HandshakeState::NewWithEphemeral(const Config& config, const Key& ephemeral_private) {
  return Build(config, &ephemeral_private);
}

base::Result<HandshakeState> HandshakeState::Build(const Config& config, const Key* ephemeral) {
  HandshakeState hs{SymmetricState(kProtocolName)};
  hs.initiator_ = config.initiator;
  hs.s_priv_ = config.static_private;
  KM_ASSIGN_OR_RETURN(hs.s_pub_, PublicKey(hs.s_priv_));
  if (ephemeral) {
    hs.e_priv_ = *ephemeral;
    hs.fixed_e_ = true;
  }
  hs.ss_.MixHash(config.prologue);
  // The responder's static key is the pre-message.
  if (hs.initiator_) {
    hs.rs_ = config.remote_static;
    hs.ss_.MixHash(hs.rs_);
  } else {
    hs.ss_.MixHash(hs.s_pub_);
  }
  return hs;
}

base::Status HandshakeState::WriteMessage(Bytes payload, std::vector<std::uint8_t>& out) {
  const bool first = step_ == 0;
  if (step_ >= 2 || first != initiator_) return base::Fail("handshake message out of turn");
  if (!fixed_e_) {
    if (RAND_bytes(e_priv_.data(), static_cast<int>(e_priv_.size())) != 1) return base::Fail("no random bytes");
  }
  KM_ASSIGN_OR_RETURN(e_pub_, PublicKey(e_priv_));
  out.insert(out.end(), e_pub_.begin(), e_pub_.end());
  ss_.MixHash(e_pub_);
  if (first) {
    // e, es, s, ss
    KM_ASSIGN_OR_RETURN(Key es, DH(e_priv_, rs_));
    ss_.MixKey(es);
    Wipe(es.data(), es.size());
    KM_TRY(ss_.EncryptAndHash(s_pub_, out));
    KM_ASSIGN_OR_RETURN(Key sss, DH(s_priv_, rs_));
    ss_.MixKey(sss);
    Wipe(sss.data(), sss.size());
  } else {
    // e, ee, se
    KM_ASSIGN_OR_RETURN(Key ee, DH(e_priv_, re_));
    ss_.MixKey(ee);
    Wipe(ee.data(), ee.size());
    KM_ASSIGN_OR_RETURN(Key se, DH(e_priv_, rs_));
    ss_.MixKey(se);
    Wipe(se.data(), se.size());
  }
  KM_TRY(ss_.EncryptAndHash(payload, out));
  if (out.size() > kMaxMessage) return base::Fail("handshake message too long");
  ++step_;
  return base::Ok();
}

base::Status HandshakeState::ReadMessage(Bytes message, std::vector<std::uint8_t>& payload) {
  const bool first = step_ == 0;
  if (step_ >= 2 || first == initiator_) return base::Fail("handshake message out of turn");
  const std::size_t need = first ? kKeySize + kKeySize + kTagSize + kTagSize : kKeySize + kTagSize;
  if (message.size() < need) return base::Fail("handshake message too short");
  std::memcpy(re_.data(), message.data(), kKeySize);
  ss_.MixHash(re_);
  Bytes rest = message.subspan(kKeySize);
  if (first) {
    // e, es, s, ss
    KM_ASSIGN_OR_RETURN(Key es, DH(s_priv_, re_));
    ss_.MixKey(es);
    Wipe(es.data(), es.size());
    std::vector<std::uint8_t> rs;
    KM_TRY(ss_.DecryptAndHash(rest.first(kKeySize + kTagSize), rs));
    std::memcpy(rs_.data(), rs.data(), kKeySize);
    rest = rest.subspan(kKeySize + kTagSize);
    KM_ASSIGN_OR_RETURN(Key sss, DH(s_priv_, rs_));
    ss_.MixKey(sss);
    Wipe(sss.data(), sss.size());
  } else {
    // e, ee, se
    KM_ASSIGN_OR_RETURN(Key ee, DH(e_priv_, re_));
    ss_.MixKey(ee);
    Wipe(ee.data(), ee.size());
    KM_ASSIGN_OR_RETURN(Key se, DH(s_priv_, re_));
    ss_.MixKey(se);
    Wipe(se.data(), se.size());
  }
  KM_TRY(ss_.DecryptAndHash(rest, payload));
  ++step_;
  return base::Ok();
}

}  // namespace kestramar::noise
