#include "platform/wireguard/dh.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <memory>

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

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey Make(const Key* priv, const Key& pub) {
  Key p, q = pub;
  OSSL_PARAM params[3];
  int n = 0;
  if (priv) {
    p = *priv;
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, p.mutable_bytes().data(), kKeyLen);
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, q.mutable_bytes().data(), kKeyLen);
  params[n] = OSSL_PARAM_construct_end();
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(Import(), &raw, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1) raw = nullptr;
  return Pkey(raw);
}

}  // namespace

base::Result<Hash> X25519(const Key& priv, const Key& pub, const Key& peer) {
  Pkey mine = Make(&priv, pub), theirs = Make(nullptr, peer);
  if (!mine || !theirs) return base::Fail("invalid key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  Hash out{};
  std::size_t len = out.size();
  std::uint8_t acc = 0;
  if (ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer_ex(ctx.get(), theirs.get(), 0) == 1 &&
      EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size()) {
    for (auto b : out) acc |= b;
    if (acc != 0) return out;
  }
  OPENSSL_cleanse(out.data(), out.size());
  return base::Fail("invalid public key: the shared secret is zero");
}

}  // namespace kestramar::wireguard
