#pragma once
// Ed25519 host keys in the OpenSSH private-key format ("openssh-key-v1"),
// unencrypted, as written by the SSH server when it makes its own key.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestramar::ssh {

struct Ed25519Key {
  std::array<std::uint8_t, 32> pub{};
  // The seed followed by the public key, as libsodium keeps it.
  std::array<std::uint8_t, 64> secret{};
};

// A new key pair from the system's random source.
Ed25519Key GenerateEd25519();

// The key's private-key file text: "-----BEGIN OPENSSH PRIVATE KEY-----",
// the base64 of the binary form in lines of 70 characters, the end line.
// Cipher and KDF are "none"; `check` is the pair of check words that
// readers compare (random when made by GenerateHostKeyPEM).
std::string EncodeOpenSSHPrivateKey(const Ed25519Key& key, std::string_view comment, std::uint32_t check);

// A fresh Ed25519 key with the given comment, as private-key file text.
std::string GenerateHostKeyPEM(std::string_view comment);

}  // namespace kestramar::ssh
