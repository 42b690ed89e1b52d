#pragma once
// Keys of 32 bytes: X25519 private and public keys and pre-shared keys,
// in the two text forms the device speaks (lower-case hex for the text
// interface, standard base64 for configuration files). Every key is
// wiped when it goes away.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kestramar::wireguard {

inline constexpr std::size_t kKeyLen = 32;

class Key {
 public:
  using Bytes32 = std::array<std::uint8_t, kKeyLen>;

  Key() { bytes_.fill(0); }
  explicit Key(const Bytes32& b) : bytes_(b) {}
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key();

  // 64 hex digits, either case.
  static base::Result<Key> FromHex(std::string_view text);
  // Standard base64 with padding (44 characters).
  static base::Result<Key> FromBase64(std::string_view text);
  // 32 random bytes, clamped (a fresh private key).
  static Key GeneratePrivate();

  std::string Hex() const;
  std::string Base64() const;

  // The private-key form: the low three bits cleared, bit 255 cleared, bit
  // 254 set.
  Key Clamped() const;
  // X25519 of this private key and the base point.
  base::Result<Key> Public() const;

  bool IsZero() const;
  const Bytes32& bytes() const { return bytes_; }
  Bytes32& mutable_bytes() { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }

  // Constant time.
  friend bool operator==(const Key& a, const Key& b);

 private:
  Bytes32 bytes_;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const;
};

}  // namespace kestramar::wireguard
