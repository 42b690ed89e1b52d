#pragma once
// The Noise protocol framework (revision 34) for exactly one protocol:
// Noise_IK_25519_ChaChaPoly_BLAKE2s, without pre-shared keys.
//
//   <- s
//   ...
//   -> e, es, s, ss
//   <- e, ee, se
//
// Everything comes from OpenSSL 3: X25519, BLAKE2s, HMAC, and
// ChaCha20-Poly1305, whose assembly code runs about two and a half times
// as fast here as libsodium's on a frame-sized message. Every key this
// layer holds is wiped when its holder goes away. No crypto library header
// is visible here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"

struct evp_cipher_ctx_st;
struct evp_pkey_ctx_st;

namespace kestramar::noise {

using Key = std::array<std::uint8_t, 32>;
using Hash = std::array<std::uint8_t, 32>;
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxMessage = 65535;
inline constexpr std::string_view kProtocolName = "Noise_IK_25519_ChaChaPoly_BLAKE2s";

// Overwrites `n` bytes at `p` in a way the compiler keeps.
void Wipe(void* p, std::size_t n);

// X25519 of `priv` and the base point.
base::Result<Key> PublicKey(const Key& priv);
// X25519 of `priv` and `pub`; an all-zero result (a low-order public key)
// fails.
base::Result<Key> DH(const Key& priv, const Key& pub);
// BLAKE2s-256 of the concatenation of `parts`.
Hash Blake2s(std::initializer_list<Bytes> parts);
// HMAC-BLAKE2s (block length 64).
Hash HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts);
// The Noise HKDF with two outputs: HMAC-BLAKE2s chained from `ck` over `ikm`.
std::pair<Hash, Hash> Hkdf2(const Hash& ck, Bytes ikm);

// ChaCha20-Poly1305 with a 64-bit message counter as its nonce (4 zero
// bytes, then the counter in little-endian order). No rekeying; the
// counter's last value is reserved and refused.
//
// The cipher context is made once, keyed at the first message after each
// InitializeKey, and for every message after that given only the new
// nonce (and the direction, when the state both seals and opens, as the
// handshake's does).
class CipherState {
 public:
  CipherState() = default;
  CipherState(CipherState&& other) noexcept;
  CipherState& operator=(CipherState&& other) noexcept;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;
  ~CipherState();

  void InitializeKey(const Key& k);
  bool HasKey() const { return has_key_; }
  std::uint64_t Nonce() const { return n_; }
  void SetNonce(std::uint64_t n) { n_ = n; }

  // Seals `pt` into `out`, which has room for pt.size() + kTagSize bytes
  // and may start where `pt` does. Without a key it copies. Returns the
  // bytes written.
  base::Result<std::size_t> EncryptWithAd(Bytes ad, Bytes pt, std::uint8_t* out);
  // Opens `ct` into `out` (room for ct.size() - kTagSize bytes; may start
  // where `ct` does). The counter advances only on success.
  base::Result<std::size_t> DecryptWithAd(Bytes ad, Bytes ct, std::uint8_t* out);

  // Frees the cipher context (about a kilobyte) and keeps the key and the
  // counter: the next message makes and keys a new one. For a quiet
  // connection, which then holds no context while it waits.
  void ReleaseContext();

 private:
  // Readies the context for the next message, sealing or opening; false
  // when OpenSSL fails (it cannot allocate).
  bool Arm(bool seal);
  void Release();
  // Takes other's key, nonce and context; other is left without a key.
  void TakeFrom(CipherState& other) noexcept;

  Key k_{};
  std::uint64_t n_ = 0;
  bool has_key_ = false;
  bool keyed_ = false;  // ctx_ holds k_
  evp_cipher_ctx_st* ctx_ = nullptr;
};

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);
  SymmetricState(SymmetricState&&) noexcept = default;
  SymmetricState& operator=(SymmetricState&&) noexcept = default;
  ~SymmetricState();

  void MixKey(Bytes ikm);
  void MixHash(Bytes data);
  // Appends the (sealed) `pt` to `out` and mixes it into the hash.
  base::Status EncryptAndHash(Bytes pt, std::vector<std::uint8_t>& out);
  // Appends the opened `ct` to `out` and mixes `ct` into the hash.
  base::Status DecryptAndHash(Bytes ct, std::vector<std::uint8_t>& out);
  // The same into `out`, with room for ct.size() - kTagSize bytes.
  base::Status DecryptAndHash(Bytes ct, std::uint8_t* out);
  // The initiator's sending and receiving cipher states, in that order.
  std::pair<CipherState, CipherState> Split();

  const Hash& HandshakeHash() const { return h_; }
  bool HasKey() const { return cs_.HasKey(); }

 private:
  Hash ck_{};
  Hash h_{};
  CipherState cs_;
};

// A static key pair kept in the crypto library's form for the life of its
// owner (a server answering every handshake with one key): the key is
// loaded once, and each handshake derives with a copy of one derivation
// context made for it, instead of loading the key and making a context
// (each naming the algorithm, which the library looks up anew) every time.
// Immutable once made, so handshakes on any thread share it. The library's
// copy of the private key goes (cleansed) with the context.
class StaticKey {
 public:
  // Aborts only when the crypto library cannot allocate (every 32-byte
  // string is an X25519 private key).
  static std::shared_ptr<const StaticKey> Make(const Key& priv);
  StaticKey(const StaticKey&) = delete;
  StaticKey& operator=(const StaticKey&) = delete;
  ~StaticKey();

  const Key& Public() const { return pub_; }

 private:
  friend class HandshakeState;
  StaticKey() = default;

  Key pub_{};
  // Ready for derivation with the key, which it holds; only ever copied.
  evp_pkey_ctx_st* derive_ = nullptr;
};

struct Config {
  bool initiator = false;
  Key static_private{};
  // The responder's static key: required of the initiator, ignored by the
  // responder (which uses its own).
  Key remote_static{};
  Bytes prologue;
  // Our static key pair, prepared, in place of static_private (a server
  // answering many handshakes with one key); it must outlive the
  // handshake.
  const StaticKey* static_key = nullptr;
};

class HandshakeState {
 public:
  // Fails on a static key whose public half cannot be computed.
  static base::Result<HandshakeState> New(const Config& config);
  // The same with a fixed ephemeral private key, so that published test
  // vectors and golden transcripts can be reproduced. Tests only.
  static base::Result<HandshakeState> NewWithEphemeral(const Config& config, const Key& ephemeral_private);

  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;
  ~HandshakeState();

  // Appends the next handshake message carrying `payload` to `out`.
  base::Status WriteMessage(Bytes payload, std::vector<std::uint8_t>& out);
  // Reads the next handshake message; its payload is appended to `payload`.
  base::Status ReadMessage(Bytes message, std::vector<std::uint8_t>& payload);

  // Both messages went through.
  bool Finished() const { return step_ == 2; }
  // The cipher states after the handshake: (initiator to responder,
  // responder to initiator).
  std::pair<CipherState, CipherState> Split() { return ss_.Split(); }
  const Hash& HandshakeHash() const { return ss_.HandshakeHash(); }
  // The other end's static key (the initiator's, on the responder once
  // message 1 was read).
  const Key& RemoteStatic() const { return rs_; }
  const Key& LocalStatic() const { return s_pub_; }

 private:
  explicit HandshakeState(SymmetricState ss) : ss_(std::move(ss)) {}
  static base::Result<HandshakeState> Build(const Config& config, const Key* ephemeral);
  // The tokens of the current message, written to `out` or read from `in`
  // (which then starts at the payload).
  base::Status Process(bool writing, Bytes& in, std::vector<std::uint8_t>& out);
  // One DH token: our static or ephemeral key with theirs.
  base::Status MixDH(bool my_static, bool their_static);
  struct Keys;
  static void FreeKeys(Keys* k);
  Keys& keys();
  using KeysPtr = std::unique_ptr<Keys, void (*)(Keys*)>;

  SymmetricState ss_;
  const StaticKey* static_key_ = nullptr;
  bool initiator_ = false;
  int step_ = 0;  // messages processed
  Key s_priv_{};
  Key s_pub_{};
  Key e_priv_{};
  Key e_pub_{};
  bool fixed_e_ = false;
  Key rs_{};
  Key re_{};
  KeysPtr keys_{nullptr, &FreeKeys};
};

}  // namespace kestramar::noise
