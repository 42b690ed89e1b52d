#include "platform/ssh/host_key.h"

#include <sodium.h>

#include "platform/base/abort.h"
#include "platform/base/encoding.h"

namespace kestramar::ssh {
namespace {

constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr std::size_t kLineWidth = 70;
// An unencrypted private section is padded to the cipher block size of "none".
constexpr std::size_t kBlock = 8;

void putU32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

template <std::size_t N>
std::string_view bytes(const std::array<std::uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), a.size()};
}

}  // namespace

Ed25519Key GenerateEd25519() {
  if (sodium_init() < 0) throw base::Abort("libsodium cannot start");
  Ed25519Key k;
  crypto_sign_keypair(k.pub.data(), k.secret.data());
  return k;
}

std::string EncodeOpenSSHPrivateKey(const Ed25519Key& key, std::string_view comment, std::uint32_t check) {
  std::string pub;
  putString(pub, kKeyType);
  putString(pub, bytes(key.pub));

  std::string priv;
  putU32(priv, check);
  putU32(priv, check);
  putString(priv, kKeyType);
  putString(priv, bytes(key.pub));
  putString(priv, bytes(key.secret));
  putString(priv, comment);
  for (char pad = 1; priv.size() % kBlock != 0; ++pad) priv.push_back(pad);

  std::string bin("openssh-key-v1", 14);
  bin.push_back('\0');
  putString(bin, "none");  // cipher
  putString(bin, "none");  // KDF
  putString(bin, "");      // KDF options
  putU32(bin, 1);          // one key
  putString(bin, pub);
  putString(bin, priv);
  sodium_memzero(priv.data(), priv.size());

  const std::string b64 = base::Base64Encode(bin);
  sodium_memzero(bin.data(), bin.size());
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += kLineWidth) {
    pem.append(b64, i, kLineWidth);
    pem.push_back('\n');
  }
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  return pem;
}

std::string GenerateHostKeyPEM(std::string_view comment) {
  Ed25519Key k = GenerateEd25519();
  std::uint32_t check = randombytes_random();
  std::string pem = EncodeOpenSSHPrivateKey(k, comment, check);
  sodium_memzero(k.secret.data(), k.secret.size());
  return pem;
}

}  // namespace kestramar::ssh
