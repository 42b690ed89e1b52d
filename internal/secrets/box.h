#pragma once
// The master key and sealed values.
//
// A sealed value is authenticated encryption of a secret under a key derived
// from the installation's master key, bound by its associated data to the
// table, column and row it is stored in:
//
//   byte 0       format version (1)
//   bytes 1..24  nonce, fresh for every sealing
//   bytes 25..   XChaCha20-Poly1305 ciphertext and 16-byte tag
//
// so a plaintext of n bytes seals to n + 41 bytes.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kestramar::secrets {

inline constexpr std::size_t kMasterKeySize = 32;
inline constexpr std::size_t kSealOverhead = 41;

// Decodes a master key text: base64 in the standard or URL-safe alphabet,
// with or without padding, surrounding white space ignored. Fails with
// "master key is not valid base64" or "master key must be 32 bytes, got %d".
base::Result<std::string> ParseMasterKey(std::string_view text);

// A new master key: 32 random bytes in standard padded base64 (44 characters).
std::string GenerateMasterKey();

// The associated data of a sealed column: table, NUL, column label, NUL, row key.
std::string SealBinding(std::string_view table, std::string_view column, std::string_view row_key);

// The sealing key of one purpose. Immutable once made, so one Box may be used
// from any number of threads at once.
class Box {
 public:
  // The sealed bytes of `plaintext`; never fails.
  std::string Seal(std::string_view plaintext, std::string_view associated_data) const;
  // The plaintext, or "secrets: cannot decrypt value" whatever the reason.
  base::Result<std::string> Open(std::string_view sealed, std::string_view associated_data) const;

  // As Seal, except that the empty text seals to no bytes at all.
  std::string SealString(std::string_view plaintext, std::string_view associated_data) const;
  // As Open, except that no bytes open to the empty text.
  base::Result<std::string> OpenString(std::string_view sealed, std::string_view associated_data) const;

 private:
  friend base::Result<Box> NewBox(std::string_view master_key, std::string_view purpose);
  Box() = default;

  std::array<unsigned char, 32> key_{};
};

// Derives the box of `purpose` from the 32 master key bytes (HKDF-SHA-256).
// Fails with "secrets: master key must be 32 bytes".
base::Result<Box> NewBox(std::string_view master_key, std::string_view purpose);

}  // namespace kestramar::secrets
