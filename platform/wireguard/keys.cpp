#include "platform/wireguard/keys.h"

#include <sodium.h>

#include <cstring>

#include "platform/base/encoding.h"
#include "platform/noise/noise.h"

namespace kestramar::wireguard {

namespace {

base::Result<Key> FromRaw(const std::string& raw, std::string_view form) {
  if (raw.size() != kKeyLen) return base::Fail(std::string("invalid key: not 32 bytes of ") + std::string(form));
  Key::Bytes32 b;
  std::memcpy(b.data(), raw.data(), kKeyLen);
  Key k(b);
  noise::Wipe(b.data(), b.size());
  return k;
}

}  // namespace

Key::~Key() { noise::Wipe(bytes_.data(), bytes_.size()); }

base::Result<Key> Key::FromHex(std::string_view text) {
  if (text.size() != 2 * kKeyLen) return base::Fail("invalid key: not 64 hex digits");
  auto raw = base::HexDecode(text);
  if (!raw) return base::Fail("invalid key: not 64 hex digits");
  auto k = FromRaw(*raw, "hex");
  noise::Wipe(raw->data(), raw->size());
  return k;
}

base::Result<Key> Key::FromBase64(std::string_view text) {
  if (text.size() != 44) return base::Fail("invalid key: not 44 characters of base64");
  auto raw = base::Base64Decode(text);
  if (!raw) return base::Fail("invalid key: not base64");
  auto k = FromRaw(*raw, "base64");
  noise::Wipe(raw->data(), raw->size());
  return k;
}

Key Key::GeneratePrivate() {
  Bytes32 b;
  randombytes_buf(b.data(), b.size());
  Key k = Key(b).Clamped();
  noise::Wipe(b.data(), b.size());
  return k;
}

std::string Key::Hex() const {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
}

std::string Key::Base64() const {
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
}

Key Key::Clamped() const {
  Key k(*this);
  k.bytes_[0] &= 248;
  k.bytes_[31] = static_cast<std::uint8_t>((k.bytes_[31] & 127) | 64);
  return k;
}

base::Result<Key> Key::Public() const {
  auto pub = noise::PublicKey(bytes_);
  if (!pub) return base::Fail(pub.error());
  return Key(*pub);
}

bool Key::IsZero() const {
  std::uint8_t acc = 0;
  for (auto b : bytes_) acc |= b;
  return acc == 0;
}

bool operator==(const Key& a, const Key& b) { return sodium_memcmp(a.data(), b.data(), kKeyLen) == 0; }

std::size_t KeyHash::operator()(const Key& k) const {
  std::size_t h;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

}  // namespace kestramar::wireguard
