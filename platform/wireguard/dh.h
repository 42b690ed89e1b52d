#pragma once
// X25519 for the handshake, with our key's public half given so that the
// crypto library need not compute it again for every agreement.

#include "platform/base/result.h"
#include "platform/wireguard/blake2s.h"
#include "platform/wireguard/keys.h"

namespace kestramar::wireguard {

// X25519 of `priv` (whose public half is `pub`) and `peer`; an all-zero
// result (a low-order peer key) fails.
base::Result<Hash> X25519(const Key& priv, const Key& pub, const Key& peer);

}  // namespace kestramar::wireguard
