#include "platform/noise/noise.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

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

// The BLAKE2s implementation, looked up once: given the legacy descriptor
// (EVP_blake2s256), OpenSSL 3 looks the implementation up again at every
// digest it begins.
const EVP_MD* Blake2sMd() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (!md) std::abort();
  return md;
}

// One BLAKE2s digest context, reused for the parts of one computation.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) std::abort();
  }
  void Begin() {
    if (EVP_DigestInit_ex(ctx_.get(), Blake2sMd(), nullptr) != 1) std::abort();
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

namespace {

// X25519 keys are made from their bytes through one import context, made
// once: making a key from raw bytes otherwise makes an import context of
// its own, naming the algorithm, which the library looks up (walking its
// names) every time. An import only reads the context, so every thread
// shares it; like the digest and cipher implementations, it lives as long
// as the process.
EVP_PKEY_CTX* X25519Import() {
  static EVP_PKEY_CTX* const ctx = [] {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
    if (!c || EVP_PKEY_fromdata_init(c) != 1) std::abort();
    return c;
  }();
  return ctx;
}

// A key from its private half, its public half, or both. From the private
// half alone the library computes the public half (one X25519 operation).
Pkey ImportKey(const Key* priv, const Key* pub) {
  Key p{}, q{};
  OSSL_PARAM params[3];
  int n = 0;
  if (priv) {
    p = *priv;
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, p.data(), p.size());
  }
  if (pub) {
    q = *pub;
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(X25519Import(), &raw, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1) {
    raw = nullptr;
  }
  Wipe(p.data(), p.size());
  return Pkey(raw);
}

bool RawPublic(EVP_PKEY* k, Key& out) {
  std::size_t len = out.size();
  return k && EVP_PKEY_get_raw_public_key(k, out.data(), &len) == 1 && len == out.size();
}

}  // namespace

base::Result<Key> PublicKey(const Key& priv) {
  Key out{};
  if (!RawPublic(ImportKey(&priv, nullptr).get(), out)) return base::Fail("invalid private key");
  return out;
}

namespace {

// X25519 of the key in `ctx` (ready for derivation) with `peer`. OpenSSL
// refuses an all-zero shared secret itself; the check below keeps that
// rule whatever the library does. The peer's key needs no further
// validation: every 32-byte string is an X25519 public key.
base::Result<Key> Derive(EVP_PKEY_CTX* ctx, EVP_PKEY* peer) {
  Key out{};
  std::size_t len = out.size();
  if (!ctx || !peer || EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) != 1 ||
      EVP_PKEY_derive(ctx, out.data(), &len) != 1 || len != out.size() || AllZero(out)) {
    Wipe(out.data(), out.size());
    return base::Fail("invalid public key: the shared secret is zero");
  }
  return out;
}

PkeyCtx DeriveContext(EVP_PKEY* mine) {
  PkeyCtx ctx(mine ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr);
  if (ctx && EVP_PKEY_derive_init(ctx.get()) != 1) ctx.reset();
  return ctx;
}

}  // namespace

base::Result<Key> DH(const Key& priv, const Key& pub) {
  Pkey sk = ImportKey(&priv, nullptr);
  Pkey pk = ImportKey(nullptr, &pub);
  if (!sk || !pk) return base::Fail("invalid key");
  return Derive(DeriveContext(sk.get()).get(), pk.get());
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

namespace {

// The ChaCha20-Poly1305 implementation, looked up once (as for BLAKE2s).
const EVP_CIPHER* ChaChaPolyCipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (!cipher) std::abort();
  return cipher;
}

void NonceBytes(std::uint64_t n, std::uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

int Len(std::size_t n) { return static_cast<int>(n); }

}  // namespace

CipherState::CipherState(CipherState&& other) noexcept { TakeFrom(other); }

CipherState& CipherState::operator=(CipherState&& other) noexcept {
  if (this != &other) {
    Release();
    TakeFrom(other);
  }
  return *this;
}

void CipherState::TakeFrom(CipherState& other) noexcept {
  k_ = other.k_;
  n_ = other.n_;
  has_key_ = other.has_key_;
  keyed_ = other.keyed_;
  ctx_ = other.ctx_;
  Wipe(other.k_.data(), other.k_.size());
  other.has_key_ = false;
  other.keyed_ = false;
  other.n_ = 0;
  other.ctx_ = nullptr;
}

CipherState::~CipherState() { Release(); }

void CipherState::ReleaseContext() {
  // Freeing the context cleanses the key schedule it holds.
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
  keyed_ = false;
}

void CipherState::Release() {
  ReleaseContext();
  Wipe(k_.data(), k_.size());
}

void CipherState::InitializeKey(const Key& k) {
  k_ = k;
  n_ = 0;
  has_key_ = true;
  keyed_ = false;
}

bool CipherState::Arm(bool seal) {
  if (!ctx_ && !(ctx_ = EVP_CIPHER_CTX_new())) return false;
  std::uint8_t nonce[12];
  NonceBytes(n_, nonce);
  const int ok = keyed_ ? EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, seal ? 1 : 0, nullptr)
                        : EVP_CipherInit_ex2(ctx_, ChaChaPolyCipher(), k_.data(), nonce, seal ? 1 : 0, nullptr);
  keyed_ = ok == 1;
  return keyed_;
}

base::Result<std::size_t> CipherState::EncryptWithAd(Bytes ad, Bytes pt, std::uint8_t* out) {
  if (!has_key_) {
    if (!pt.empty() && out != pt.data()) std::memmove(out, pt.data(), pt.size());
    return pt.size();
  }
  if (n_ == UINT64_MAX) return base::Fail("nonce exhausted");
  if (!Arm(true)) return base::Fail("cipher unavailable");
  int len = 0;
  if ((!ad.empty() && EVP_EncryptUpdate(ctx_, nullptr, &len, ad.data(), Len(ad.size())) != 1) ||
      (!pt.empty() && EVP_EncryptUpdate(ctx_, out, &len, pt.data(), Len(pt.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx_, out + pt.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, Len(kTagSize), out + pt.size()) != 1) {
    keyed_ = false;
    return base::Fail("cipher failed");
  }
  ++n_;
  return pt.size() + kTagSize;
}

base::Result<std::size_t> CipherState::DecryptWithAd(Bytes ad, Bytes ct, std::uint8_t* out) {
  if (!has_key_) {
    if (!ct.empty() && out != ct.data()) std::memmove(out, ct.data(), ct.size());
    return ct.size();
  }
  if (n_ == UINT64_MAX) return base::Fail("nonce exhausted");
  if (ct.size() < kTagSize) return base::Fail("message authentication failed");
  if (!Arm(false)) return base::Fail("cipher unavailable");
  const std::size_t n = ct.size() - kTagSize;
  // The tag is set before the text is opened: `out` may start where `ct`
  // does, and opening overwrites what precedes the tag only.
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, ct.data() + n, kTagSize);
  int len = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, Len(kTagSize), tag) != 1 ||
      (!ad.empty() && EVP_DecryptUpdate(ctx_, nullptr, &len, ad.data(), Len(ad.size())) != 1) ||
      (n > 0 && EVP_DecryptUpdate(ctx_, out, &len, ct.data(), Len(n)) != 1)) {
    keyed_ = false;
    return base::Fail("cipher failed");
  }
  if (EVP_DecryptFinal_ex(ctx_, out + n, &len) != 1) {
    // A forged or damaged message: what was opened into `out` is not to
    // be used (the caller gets only the failure).
    return base::Fail("message authentication failed");
  }
  ++n_;
  return n;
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

base::Status SymmetricState::DecryptAndHash(Bytes ct, std::uint8_t* out) {
  auto n = cs_.DecryptWithAd(h_, ct, out);
  if (!n) return base::Fail(n.error());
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

// ---- StaticKey ----

std::shared_ptr<const StaticKey> StaticKey::Make(const Key& priv) {
  std::shared_ptr<StaticKey> k(new StaticKey);
  Pkey pkey = ImportKey(&priv, nullptr);
  if (!RawPublic(pkey.get(), k->pub_)) std::abort();
  // The context takes its own reference to the key.
  PkeyCtx derive = DeriveContext(pkey.get());
  if (!derive) std::abort();
  k->derive_ = derive.release();
  return k;
}

// Freeing the context's key, its last holder, cleanses the private half.
StaticKey::~StaticKey() { EVP_PKEY_CTX_free(derive_); }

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
  if (config.static_key) {
    hs.static_key_ = config.static_key;
    hs.s_pub_ = config.static_key->Public();
  } else {
    hs.s_priv_ = config.static_private;
    KM_ASSIGN_OR_RETURN(hs.s_pub_, PublicKey(hs.s_priv_));
  }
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

// OpenSSL's forms of the four keys, each made once per handshake (ours not
// at all when it comes prepared): each key takes part in two of the four
// exchanges.
struct HandshakeState::Keys {
  Pkey s, e, rs, re;
  PkeyCtx s_ctx, e_ctx;  // derivation with s, with e
};

void HandshakeState::FreeKeys(Keys* k) { delete k; }

// The tokens of IK's two messages, in order; message 1 is the initiator's.
//   -> e, es, s, ss
//   <- e, ee, se
enum class Token { kE, kS, kEE, kES, kSE, kSS };
constexpr Token kMessage1[] = {Token::kE, Token::kES, Token::kS, Token::kSS};
constexpr Token kMessage2[] = {Token::kE, Token::kEE, Token::kSE};

// Both directions go through the same token steps: the writer produces
// what the reader consumes, and the DH tokens pick their keys by role
// ("es" is the initiator's ephemeral with the responder's static, so the
// initiator uses (e, rs) and the responder (s, re)).
base::Status HandshakeState::Process(bool writing, Bytes& in, std::vector<std::uint8_t>& out) {
  const bool first = step_ == 0;
  for (Token t : first ? std::span<const Token>(kMessage1) : std::span<const Token>(kMessage2)) {
    switch (t) {
      case Token::kE:
        if (writing) {
          if (!fixed_e_ && RAND_bytes(e_priv_.data(), static_cast<int>(e_priv_.size())) != 1) {
            return base::Fail("no random bytes");
          }
          // The key is kept for the two exchanges it takes part in.
          Pkey& e = keys().e;
          e = ImportKey(&e_priv_, nullptr);
          if (!RawPublic(e.get(), e_pub_)) return base::Fail("invalid private key");
          out.insert(out.end(), e_pub_.begin(), e_pub_.end());
          ss_.MixHash(e_pub_);
        } else {
          std::memcpy(re_.data(), in.data(), kKeySize);
          in = in.subspan(kKeySize);
          ss_.MixHash(re_);
        }
        break;
      case Token::kS:
        if (writing) {
          KM_TRY(ss_.EncryptAndHash(s_pub_, out));
        } else {
          const Bytes ct = in.first(kKeySize + kTagSize);
          KM_TRY(ss_.DecryptAndHash(ct, rs_.data()));
          in = in.subspan(ct.size());
        }
        break;
      case Token::kEE:
        KM_TRY(MixDH(false, false));
        break;
      case Token::kSS:
        KM_TRY(MixDH(true, true));
        break;
      case Token::kES:
        KM_TRY(initiator_ ? MixDH(false, true) : MixDH(true, false));
        break;
      case Token::kSE:
        KM_TRY(initiator_ ? MixDH(true, false) : MixDH(false, true));
        break;
    }
  }
  return base::Ok();
}

HandshakeState::Keys& HandshakeState::keys() {
  if (!keys_) keys_ = KeysPtr(new Keys, &FreeKeys);
  return *keys_;
}

base::Status HandshakeState::MixDH(bool my_static, bool their_static) {
  Keys& k = keys();
  PkeyCtx& ctx = my_static ? k.s_ctx : k.e_ctx;
  if (!ctx) {
    if (my_static && static_key_) {
      // A copy of the prepared context: no key to load, nothing to look up.
      ctx = PkeyCtx(EVP_PKEY_CTX_dup(static_key_->derive_));
    } else {
      Pkey& mine = my_static ? k.s : k.e;
      if (!mine) mine = my_static ? ImportKey(&s_priv_, &s_pub_) : ImportKey(&e_priv_, &e_pub_);
      ctx = DeriveContext(mine.get());
    }
    if (!ctx) return base::Fail("invalid key");
  }
  Pkey& theirs = their_static ? k.rs : k.re;
  if (!theirs) theirs = ImportKey(nullptr, their_static ? &rs_ : &re_);
  if (!theirs) return base::Fail("invalid key");
  KM_ASSIGN_OR_RETURN(Key shared, Derive(ctx.get(), theirs.get()));
  ss_.MixKey(shared);
  Wipe(shared.data(), shared.size());
  return base::Ok();
}

base::Status HandshakeState::WriteMessage(Bytes payload, std::vector<std::uint8_t>& out) {
  if (step_ >= 2 || (step_ == 0) != initiator_) return base::Fail("handshake message out of turn");
  Bytes none;
  KM_TRY(Process(true, none, out));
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
  KM_TRY(Process(false, message, payload));
  KM_TRY(ss_.DecryptAndHash(message, payload));
  ++step_;
  return base::Ok();
}

}  // namespace kestramar::noise
