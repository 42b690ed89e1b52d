#include "platform/wireguard/dh.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>

namespace kestramar::wireguard {

namespace {

// One import context for the process, made once and only read after
// (as the crypto library's own algorithm tables are).
EVP_PKEY_CTX* Import() {
  static EVP_PKEY_CTX* const ctx = [] {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
    if (!c || EVP_PKEY_fromdata_init(c) != 1) std::abort();
    return c;
  }();
  return ctx;
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// A key from its private half or its public half. The library keeps a
// public half beside every private key and, given none, computes it by
// the slower fixed-base multiplication; agreement never reads it, so a
// private key goes in with a zero public half and its real one, when
// wanted, comes from agreeing with the base point.
EVP_PKEY* ImportRaw(const Key* priv, const Key* pub) {
  Key p, q;
  if (priv) p = *priv;
  if (pub) q = *pub;
  OSSL_PARAM params[3];
  int n = 0;
  if (priv)
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, p.mutable_bytes().data(), kKeyLen);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, q.mutable_bytes().data(), kKeyLen);
  params[n] = OSSL_PARAM_construct_end();
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(Import(), &raw, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1) raw = nullptr;
  return raw;
}

bool AllZero(const Hash& h) {
  std::uint8_t acc = 0;
  for (auto b : h) acc |= b;
  return acc == 0;
}

}  // namespace

base::Result<X25519Peer> X25519Peer::Import(const Key& pub) {
  EVP_PKEY* raw = ImportRaw(nullptr, &pub);
  if (!raw) return base::Fail("invalid public key");
  X25519Peer p;
  p.key_ = std::shared_ptr<evp_pkey_st>(raw, [](EVP_PKEY* k) { EVP_PKEY_free(k); });
  return p;
}

const X25519Peer& X25519Peer::BasePoint() {
  static const X25519Peer base = [] {
    Key::Bytes32 nine{};
    nine[0] = 9;
    auto p = Import(Key(nine));
    if (!p) std::abort();
    return *p;
  }();
  return base;
}

base::Result<X25519Key> X25519Key::Import(const Key& priv) {
  EVP_PKEY* raw = ImportRaw(&priv, nullptr);
  if (!raw) return base::Fail("invalid private key");
  // The context holds its own reference to the key.
  PkeyCtx ctx(EVP_PKEY_CTX_new(raw, nullptr));
  EVP_PKEY_free(raw);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return base::Fail("invalid private key");
  X25519Key k;
  k.ctx_ = std::shared_ptr<evp_pkey_ctx_st>(ctx.release(), PkeyCtxFree{});
  return k;
}

base::Result<X25519Key> X25519Key::Generate(Key& pub) {
  auto k = Import(Key::GeneratePrivate());
  if (!k) return base::Fail(k.error());
  auto p = k->Agree(X25519Peer::BasePoint());
  if (!p) return base::Fail(p.error());
  pub = Key(*p);
  return k;
}

base::Result<Hash> X25519Key::Agree(const X25519Peer& peer) const {
  if (!ctx_ || !peer.get()) return base::Fail("invalid key");
  // A copy of the prepared context per agreement: the peer is set on the
  // copy, and the shared one is only read.
  PkeyCtx ctx(EVP_PKEY_CTX_dup(ctx_.get()));
  Hash out{};
  std::size_t len = out.size();
  if (ctx && EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) == 1 &&
      EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size() && !AllZero(out)) {
    return out;
  }
  OPENSSL_cleanse(out.data(), out.size());
  return base::Fail("invalid public key: the shared secret is zero");
}

base::Result<Hash> X25519Key::Agree(const Key& peer) const {
  auto p = X25519Peer::Import(peer);
  if (!p) return base::Fail(p.error());
  return Agree(*p);
}

base::Result<Hash> X25519(const Key& priv, const Key& peer) {
  auto k = X25519Key::Import(priv);
  if (!k) return base::Fail(k.error());
  return k->Agree(peer);
}

}  // namespace kestramar::wireguard
