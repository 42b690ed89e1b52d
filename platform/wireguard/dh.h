#pragma once
// X25519 for the handshake, with every key made ready once: importing a
// key into the crypto library and setting up a context for agreement cost
// about as much together as a tenth of the agreement itself, and a
// handshake makes four of them.
//
// An X25519Key is a private key ready for agreement (its context is copied
// for each one, so threads may share a key); an X25519Peer is a public key
// ready to agree with. Both are cheap to copy (the copies share the
// library's objects, which are only read).

#include <memory>

#include "platform/base/result.h"
#include "platform/wireguard/blake2s.h"
#include "platform/wireguard/keys.h"

struct evp_pkey_st;
struct evp_pkey_ctx_st;

namespace kestramar::wireguard {

class X25519Peer {
 public:
  X25519Peer() = default;
  static base::Result<X25519Peer> Import(const Key& pub);
  // The base point (u = 9): agreeing with it gives a private key's public
  // half.
  static const X25519Peer& BasePoint();

  evp_pkey_st* get() const { return key_.get(); }

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

class X25519Key {
 public:
  X25519Key() = default;
  // A private key (clamped or not; X25519 clamps it).
  static base::Result<X25519Key> Import(const Key& priv);
  // A fresh random private key, with its public half in `pub`.
  static base::Result<X25519Key> Generate(Key& pub);

  bool ready() const { return ctx_ != nullptr; }
  // X25519 of this key and `peer`; an all-zero result (a low-order peer
  // key) fails.
  base::Result<Hash> Agree(const X25519Peer& peer) const;
  base::Result<Hash> Agree(const Key& peer) const;

 private:
  std::shared_ptr<evp_pkey_ctx_st> ctx_;  // set up for derivation, never used directly
};

// X25519 of `priv` and `peer` (keys imported for this one agreement).
base::Result<Hash> X25519(const Key& priv, const Key& peer);

}  // namespace kestramar::wireguard
