#pragma once
// The handshake, Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s, as pure functions
// over message buffers: the initiator writes an initiation and consumes
// the response; the responder opens an initiation in two steps (its
// static key first, so the caller can find the peer, then the timestamp
// with that peer's keys) and writes the response. MACs are the cookie
// layer's business (cookie.h); these functions leave those bytes alone.

#include <cstdint>

#include "platform/base/result.h"
#include "platform/wireguard/aead.h"
#include "platform/wireguard/dh.h"
#include "platform/wireguard/keys.h"
#include "platform/wireguard/mac.h"

namespace kestramar::wireguard {

// Our static identity, with what every message to us is checked by.
struct Identity {
  Key private_key;
  Key public_key;
  Hash mac1_key_bytes{};  // HASH("mac1----" || public key)
  Hash cookie_key{};      // HASH("cookie--" || public key)
  X25519Key static_key;   // the private key, ready for agreement

  static base::Result<Identity> Make(const Key& private_key);
};

// What one peer's handshakes need, prepared once.
struct PeerKeys {
  Key public_key;
  Key preshared;       // all zero when none is set
  Hash static_dh{};    // DH(our static, their static), precomputed
  Hash mac1_key_bytes{};
  Hash cookie_key{};
  X25519Peer static_public;  // their public key, ready for agreement

  static base::Result<PeerKeys> Make(const Identity& self, const Key& public_key, const Key& preshared);
};

// The running state between messages.
struct HandshakeState {
  Hash hash{};
  Hash chaining_key{};
  X25519Key ephemeral;  // our ephemeral private key
  Key ephemeral_public;
  Key remote_ephemeral;
  X25519Peer remote_ephemeral_key;  // the same, ready for agreement (responder)
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  ~HandshakeState();
};

// The transport keys a handshake yields.
struct SessionKeys {
  Hash send{};
  Hash receive{};
  ~SessionKeys();
};

// Writes bytes 0 to 115 of an initiation into `msg` (148 bytes).
base::Status CreateInitiation(const Identity& self, const PeerKeys& peer, std::uint32_t sender, const Tai64n& now,
                              std::uint8_t* msg, HandshakeState& st);

// The first step on the responder: the initiator's static key, or a
// failure when the message's static field does not open.
base::Result<Key> OpenInitiationStatic(const Identity& self, Bytes msg, HandshakeState& st);
// The second: the timestamp, opened with the peer's keys.
base::Result<Tai64n> OpenInitiationTimestamp(const PeerKeys& peer, Bytes msg, HandshakeState& st);

// Writes bytes 0 to 59 of a response into `msg` (92 bytes) and the keys.
base::Status CreateResponse(const PeerKeys& peer, std::uint32_t sender, HandshakeState& st, std::uint8_t* msg,
                            SessionKeys& keys);
// The initiator's side; the keys or a failure when the response does not
// open.
base::Status ConsumeResponse(const Identity& self, const PeerKeys& peer, Bytes msg, HandshakeState& st,
                             SessionKeys& keys);

}  // namespace kestramar::wireguard
