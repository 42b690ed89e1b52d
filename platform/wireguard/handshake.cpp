#include "platform/wireguard/handshake.h"

#include <cstring>
#include <string_view>

#include "platform/noise/noise.h"
#include "platform/wireguard/dh.h"
#include "platform/wireguard/messages.h"

namespace kestramar::wireguard {

namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kMac1Label = "mac1----";
constexpr std::string_view kCookieLabel = "cookie--";

Bytes Text(std::string_view s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// The chaining key and hash every handshake starts from.
struct Initial {
  Hash chaining_key = Blake2s256({Text(kConstruction)});
  Hash hash = Blake2s256({chaining_key, Text(kIdentifier)});
};
const Initial& Start() {
  static const Initial initial;
  return initial;
}

void MixHash(Hash& h, Bytes data) { h = Blake2s256({h, data}); }

base::Result<Hash> Dh(const X25519Key& priv, const X25519Peer& peer) {
  auto r = priv.Agree(peer);
  if (!r) return base::Fail("handshake: key agreement failed");
  return *r;
}

// ck, k = KDF2(ck, dh)
void MixKey(Hash& ck, const Hash& input, Hash& key) { Kdf2(ck, input, ck, key); }

class Wiper {
 public:
  explicit Wiper(Hash& h) : h_(h) {}
  ~Wiper() { noise::Wipe(h_.data(), h_.size()); }

 private:
  Hash& h_;
};

base::Status NewEphemeral(HandshakeState& st, std::uint8_t* out) {
  auto k = X25519Key::Generate(st.ephemeral_public);
  if (!k) return base::Fail("handshake: ephemeral key");
  st.ephemeral = std::move(*k);
  std::memcpy(out, st.ephemeral_public.data(), kKeyLen);
  return base::Ok();
}

}  // namespace

base::Result<Identity> Identity::Make(const Key& private_key) {
  Identity id;
  id.private_key = private_key.Clamped();
  auto pub = id.private_key.Public();
  if (!pub) return base::Fail("invalid private key");
  id.public_key = *pub;
  auto key = X25519Key::Import(id.private_key);
  if (!key) return base::Fail("invalid private key");
  id.static_key = std::move(*key);
  id.mac1_key_bytes = Blake2s256({Text(kMac1Label), id.public_key.bytes()});
  id.cookie_key = Blake2s256({Text(kCookieLabel), id.public_key.bytes()});
  return id;
}

base::Result<PeerKeys> PeerKeys::Make(const Identity& self, const Key& public_key, const Key& preshared) {
  PeerKeys p;
  p.public_key = public_key;
  p.preshared = preshared;
  auto peer = X25519Peer::Import(public_key);
  if (!peer) return base::Fail("invalid peer public key");
  p.static_public = std::move(*peer);
  auto ss = Dh(self.static_key, p.static_public);
  if (!ss) return base::Fail("invalid peer public key");
  p.static_dh = *ss;
  p.mac1_key_bytes = Blake2s256({Text(kMac1Label), public_key.bytes()});
  p.cookie_key = Blake2s256({Text(kCookieLabel), public_key.bytes()});
  return p;
}

HandshakeState::~HandshakeState() {
  noise::Wipe(hash.data(), hash.size());
  noise::Wipe(chaining_key.data(), chaining_key.size());
}

SessionKeys::~SessionKeys() {
  noise::Wipe(send.data(), send.size());
  noise::Wipe(receive.data(), receive.size());
}

base::Status CreateInitiation(const Identity& self, const PeerKeys& peer, std::uint32_t sender, const Tai64n& now,
                              std::uint8_t* msg, HandshakeState& st) {
  std::memset(msg, 0, kInitiationSize);
  msg[0] = static_cast<std::uint8_t>(MessageType::kInitiation);
  StoreLe32(msg + initiation::kSender, sender);
  st.local_index = sender;
  st.chaining_key = Start().chaining_key;
  st.hash = Start().hash;
  MixHash(st.hash, peer.public_key.bytes());

  std::uint8_t* e = msg + initiation::kEphemeral;
  KM_TRY(NewEphemeral(st, e));
  Kdf1(st.chaining_key, Bytes(e, kKeyLen), st.chaining_key);
  MixHash(st.hash, Bytes(e, kKeyLen));

  Hash key{};
  Wiper wipe_key(key);
  auto es = Dh(st.ephemeral, peer.static_public);
  if (!es) return base::Fail(es.error());
  MixKey(st.chaining_key, *es, key);
  noise::Wipe(es->data(), es->size());
  std::uint8_t* s = msg + initiation::kStatic;
  std::memcpy(s, self.public_key.data(), kKeyLen);
  if (!AeadSeal(key, 0, st.hash, s, kKeyLen)) return base::Fail("handshake: cipher failed");
  MixHash(st.hash, Bytes(s, kKeyLen + kTagLen));

  MixKey(st.chaining_key, peer.static_dh, key);
  std::uint8_t* ts = msg + initiation::kTimestamp;
  std::memcpy(ts, now.data(), now.size());
  if (!AeadSeal(key, 0, st.hash, ts, now.size())) return base::Fail("handshake: cipher failed");
  MixHash(st.hash, Bytes(ts, now.size() + kTagLen));
  return base::Ok();
}

base::Result<Key> OpenInitiationStatic(const Identity& self, Bytes msg, HandshakeState& st) {
  st.remote_index = LoadLe32(msg.data() + initiation::kSender);
  st.chaining_key = Start().chaining_key;
  st.hash = Start().hash;
  MixHash(st.hash, self.public_key.bytes());
  Key::Bytes32 e;
  std::memcpy(e.data(), msg.data() + initiation::kEphemeral, kKeyLen);
  st.remote_ephemeral = Key(e);
  auto remote_e = X25519Peer::Import(st.remote_ephemeral);
  if (!remote_e) return base::Fail("handshake: key agreement failed");
  st.remote_ephemeral_key = std::move(*remote_e);
  Kdf1(st.chaining_key, e, st.chaining_key);
  MixHash(st.hash, e);

  Hash key{};
  Wiper wipe_key(key);
  auto es = Dh(self.static_key, st.remote_ephemeral_key);
  if (!es) return base::Fail(es.error());
  MixKey(st.chaining_key, *es, key);
  noise::Wipe(es->data(), es->size());
  std::uint8_t s[kKeyLen + kTagLen];
  std::memcpy(s, msg.data() + initiation::kStatic, sizeof s);
  if (!AeadOpen(key, 0, st.hash, s, sizeof s)) return base::Fail("handshake: static key does not open");
  MixHash(st.hash, msg.subspan(initiation::kStatic, sizeof s));
  Key::Bytes32 remote;
  std::memcpy(remote.data(), s, kKeyLen);
  return Key(remote);
}

base::Result<Tai64n> OpenInitiationTimestamp(const PeerKeys& peer, Bytes msg, HandshakeState& st) {
  Hash key{};
  Wiper wipe_key(key);
  MixKey(st.chaining_key, peer.static_dh, key);
  std::uint8_t ts[12 + kTagLen];
  std::memcpy(ts, msg.data() + initiation::kTimestamp, sizeof ts);
  if (!AeadOpen(key, 0, st.hash, ts, sizeof ts)) return base::Fail("handshake: timestamp does not open");
  MixHash(st.hash, msg.subspan(initiation::kTimestamp, sizeof ts));
  Tai64n out;
  std::memcpy(out.data(), ts, out.size());
  return out;
}

namespace {

// The responder's ephemeral key through the pre-shared key, shared by both
// sides once `e` (the responder's ephemeral public key) is mixed in:
// ck = KDF1(ck, e), hash e, then the two DH results the caller gives, then
// the pre-shared key, and the empty field's key.
void MixPresharedAndKey(HandshakeState& st, const PeerKeys& peer, Hash& key) {
  Hash tau{};
  Kdf3(st.chaining_key, peer.preshared.bytes(), st.chaining_key, tau, key);
  MixHash(st.hash, tau);
  noise::Wipe(tau.data(), tau.size());
}

void Split(const Hash& ck, bool initiator, SessionKeys& keys) {
  Hash first{}, second{};
  Kdf2(ck, {}, first, second);
  keys.send = initiator ? first : second;
  keys.receive = initiator ? second : first;
  noise::Wipe(first.data(), first.size());
  noise::Wipe(second.data(), second.size());
}

}  // namespace

base::Status CreateResponse(const PeerKeys& peer, std::uint32_t sender, HandshakeState& st, std::uint8_t* msg,
                            SessionKeys& keys) {
  std::memset(msg, 0, kResponseSize);
  msg[0] = static_cast<std::uint8_t>(MessageType::kResponse);
  StoreLe32(msg + response::kSender, sender);
  StoreLe32(msg + response::kReceiver, st.remote_index);
  st.local_index = sender;
  std::uint8_t* e = msg + response::kEphemeral;
  KM_TRY(NewEphemeral(st, e));
  Kdf1(st.chaining_key, Bytes(e, kKeyLen), st.chaining_key);
  MixHash(st.hash, Bytes(e, kKeyLen));
  auto ee = Dh(st.ephemeral, st.remote_ephemeral_key);
  if (!ee) return base::Fail(ee.error());
  Kdf1(st.chaining_key, *ee, st.chaining_key);
  noise::Wipe(ee->data(), ee->size());
  auto se = Dh(st.ephemeral, peer.static_public);
  if (!se) return base::Fail(se.error());
  Kdf1(st.chaining_key, *se, st.chaining_key);
  noise::Wipe(se->data(), se->size());
  Hash key{};
  Wiper wipe_key(key);
  MixPresharedAndKey(st, peer, key);
  std::uint8_t* empty = msg + response::kEmpty;
  if (!AeadSeal(key, 0, st.hash, empty, 0)) return base::Fail("handshake: cipher failed");
  MixHash(st.hash, Bytes(empty, kTagLen));
  Split(st.chaining_key, false, keys);
  return base::Ok();
}

base::Status ConsumeResponse(const Identity& self, const PeerKeys& peer, Bytes msg, HandshakeState& st,
                             SessionKeys& keys) {
  // Worked on copies, so a forged response leaves the state for the real one.
  Hash ck = st.chaining_key, h = st.hash;
  Wiper wipe_ck(ck);
  Key::Bytes32 e;
  std::memcpy(e.data(), msg.data() + response::kEphemeral, kKeyLen);
  auto remote_e = X25519Peer::Import(Key(e));
  if (!remote_e) return base::Fail("handshake: key agreement failed");
  Kdf1(ck, e, ck);
  MixHash(h, e);
  auto ee = Dh(st.ephemeral, *remote_e);
  if (!ee) return base::Fail(ee.error());
  Kdf1(ck, *ee, ck);
  noise::Wipe(ee->data(), ee->size());
  auto se = Dh(self.static_key, *remote_e);
  if (!se) return base::Fail(se.error());
  Kdf1(ck, *se, ck);
  noise::Wipe(se->data(), se->size());
  HandshakeState trial;
  trial.chaining_key = ck;
  trial.hash = h;
  Hash key{};
  Wiper wipe_key(key);
  MixPresharedAndKey(trial, peer, key);
  std::uint8_t empty[kTagLen];
  std::memcpy(empty, msg.data() + response::kEmpty, kTagLen);
  if (!AeadOpen(key, 0, trial.hash, empty, kTagLen)) return base::Fail("handshake: response does not open");
  MixHash(trial.hash, msg.subspan(response::kEmpty, kTagLen));
  st.remote_index = LoadLe32(msg.data() + response::kSender);
  st.chaining_key = trial.chaining_key;
  st.hash = trial.hash;
  Split(st.chaining_key, true, keys);
  return base::Ok();
}

}  // namespace kestramar::wireguard
