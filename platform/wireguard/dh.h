#pragma once
// X25519 for the handshake, on libsodium's implementation: on the
// processors measured here it agrees about an eighth faster than the other
// crypto library's, and it needs no key objects set up first, so a
// handshake's four agreements are all of its cost.
//
// An X25519Key is a private key ready for agreement; an X25519Peer is a
// public key ready to agree with. Both are plain values, cheap to copy and
// safe to share between threads; a private key is wiped when it goes away.

#include "platform/base/result.h"
#include "platform/wireguard/blake2s.h"
#include "platform/wireguard/keys.h"

namespace kestramar::wireguard {

class X25519Peer {
 public:
  X25519Peer() = default;
  static base::Result<X25519Peer> Import(const Key& pub);
  // The base point (u = 9): agreeing with it gives a private key's public
  // half.
  static const X25519Peer& BasePoint();

  bool ready() const { return ready_; }
  const Key& key() const { return key_; }

 private:
  Key key_;
  bool ready_ = false;
};

class X25519Key {
 public:
  X25519Key() = default;
  // A private key (clamped or not; X25519 clamps it).
  static base::Result<X25519Key> Import(const Key& priv);
  // A fresh random private key, with its public half in `pub`.
  static base::Result<X25519Key> Generate(Key& pub);

  bool ready() const { return ready_; }
  // X25519 of this key and `peer`; an all-zero result (a low-order peer
  // key) fails.
  base::Result<Hash> Agree(const X25519Peer& peer) const;
  base::Result<Hash> Agree(const Key& peer) const;

 private:
  Key private_;
  bool ready_ = false;
};

// X25519 of `priv` and `peer`.
base::Result<Hash> X25519(const Key& priv, const Key& peer);

}  // namespace kestramar::wireguard
