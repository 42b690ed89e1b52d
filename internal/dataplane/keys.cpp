#include "internal/dataplane/keys.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

namespace kestramar::dataplane {

namespace {

using controlproto::KeyBytes;

void EnsureSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

void Clamp(KeyBytes& b) {
  b[0] &= 0xF8;
  b[31] = static_cast<std::uint8_t>((b[31] & 0x7F) | 0x40);
}

KeyBytes PublicOf(const KeyBytes& priv) {
  KeyBytes pub{};
  if (crypto_scalarmult_curve25519_base(pub.data(), priv.data()) != 0) std::abort();
  return pub;
}

base::Result<KeyBytes> ParsePrivate(std::string_view text) {
  KeyBytes b{};
  if (!controlproto::detail::ParseKey(text, "privkey:", b)) return base::Fail("invalid node private key");
  bool zero = true;
  for (auto x : b) zero = zero && x == 0;
  if (zero) return base::Fail("invalid node private key");
  return b;
}

// The disco private key: a keyed BLAKE2b-256 of the node private key under
// a fixed label, clamped. One-way, so the disco key tells nothing of the
// node key.
constexpr std::string_view kDiscoLabel = "kestramar disco key v1";

}  // namespace

NewNodeKeyResult NewNodeKey() {
  EnsureSodium();
  KeyBytes b{};
  randombytes_buf(b.data(), b.size());
  Clamp(b);
  return {controlproto::detail::FormatKey("privkey:", b), controlproto::NodeKey::FromBytes(PublicOf(b))};
}

base::Result<controlproto::NodeKey> NodeKeyOf(std::string_view privateText) {
  EnsureSodium();
  KM_ASSIGN_OR_RETURN(KeyBytes b, ParsePrivate(privateText));
  return controlproto::NodeKey::FromBytes(PublicOf(b));
}

base::Result<controlproto::DiscoKey> DiscoKeyOf(std::string_view privateText) {
  EnsureSodium();
  KM_ASSIGN_OR_RETURN(KeyBytes b, ParsePrivate(privateText));
  KeyBytes disco{};
  crypto_generichash(disco.data(), disco.size(), b.data(), b.size(),
                     reinterpret_cast<const unsigned char*>(kDiscoLabel.data()), kDiscoLabel.size());
  Clamp(disco);
  sodium_memzero(b.data(), b.size());
  return controlproto::DiscoKey::FromBytes(PublicOf(disco));
}

}  // namespace kestramar::dataplane
