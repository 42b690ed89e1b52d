#include "platform/wireguard/dh.h"

#include <sodium.h>

#include "platform/noise/noise.h"

namespace kestramar::wireguard {

namespace {

// libsodium picks its fastest implementation for this processor when it
// starts; before that its portable one runs.
bool SodiumStarted() {
  static const bool started = sodium_init() >= 0;
  return started;
}

const Key& BasePointKey() {
  static const Key nine = [] {
    Key::Bytes32 b{};
    b[0] = 9;
    return Key(b);
  }();
  return nine;
}

}  // namespace

base::Result<X25519Peer> X25519Peer::Import(const Key& pub) {
  X25519Peer p;
  p.key_ = pub;
  p.ready_ = true;
  return p;
}

const X25519Peer& X25519Peer::BasePoint() {
  static const X25519Peer base = *Import(BasePointKey());
  return base;
}

base::Result<X25519Key> X25519Key::Import(const Key& priv) {
  X25519Key k;
  k.private_ = priv;
  k.ready_ = true;
  return k;
}

base::Result<X25519Key> X25519Key::Generate(Key& pub) {
  auto k = Import(Key::GeneratePrivate());
  if (!k) return base::Fail(k.error());
  auto p = k->Agree(X25519Peer::BasePoint());
  if (!p) return base::Fail(p.error());
  pub = Key(*p);
  noise::Wipe(p->data(), p->size());
  return k;
}

base::Result<Hash> X25519Key::Agree(const X25519Peer& peer) const {
  if (!ready_ || !peer.ready()) return base::Fail("invalid key");
  if (!SodiumStarted()) return base::Fail("x25519: libsodium did not start");
  Hash out{};
  // The base point has a multiplication of its own, a little faster than
  // the general one. Either refuses an all-zero result, which only a peer
  // key of low order gives.
  const int rc = peer.key() == BasePointKey()
                     ? crypto_scalarmult_curve25519_base(out.data(), private_.data())
                     : crypto_scalarmult_curve25519(out.data(), private_.data(), peer.key().data());
  if (rc == 0) return out;
  noise::Wipe(out.data(), out.size());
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
