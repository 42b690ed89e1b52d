/*
 * Turns a token id and subject into one opaque text and back. Sealing joins the two with a colon,
 * encrypts them behind a fresh nonce and encodes the result; opening undoes these steps in
 * reverse. A key of the wrong length throws in both directions, while a text that does not open
 * gives nullopt, so callers can treat it as an ordinary refusal.
 */
#include "platform/oidc/access_token.h"

#include <sodium.h>

#include <stdexcept>

#include "platform/base/encoding.h"

namespace kestramar::oidc {
namespace {

constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Binds the sealed text to its use.
constexpr std::string_view kAssociated = "oidc access token";

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void requireKey(std::string_view key) {
  static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);
  if (key.size() != 32) throw std::invalid_argument("oidc access token: the key must be 32 bytes");
  // sodium_init returns 1 when it has already run, so calling it for every token is harmless.
  if (sodium_init() < 0) throw std::runtime_error("oidc access token: libsodium failed to start");
}

}  // namespace

std::string SealAccessToken(std::string_view key, const AccessTokenContent& content) {
  requireKey(key);
  // The id never holds a colon (it is the provider's own row id).
  const std::string plain = content.TokenID + ":" + content.Subject;
  std::string sealed(kNonce + plain.size() + kTag, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // Must come before the encryption, which reads the nonce from the front of this buffer.
  randombytes_buf(out, kNonce);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out + kNonce, &len, bytes(plain), plain.size(), bytes(kAssociated),
                                             kAssociated.size(), nullptr, out, bytes(key));
  sealed.resize(kNonce + len);
  return base::Base64Encode(sealed, base::Base64::kUrlRaw);
}

std::optional<AccessTokenContent> OpenAccessToken(std::string_view key, std::string_view text) {
  requireKey(key);
  auto sealed = base::Base64Decode(text, base::Base64::kUrlRaw);
  // Under 24 + 16 = 40 bytes the size computed next would wrap round to a huge number.
  if (!sealed || sealed->size() < kNonce + kTag) return std::nullopt;
  std::string plain(sealed->size() - kNonce - kTag, '\0');
  unsigned long long len = 0;
  const auto* in = bytes(*sealed);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &len, nullptr,
                                                 in + kNonce, sealed->size() - kNonce, bytes(kAssociated),
                                                 kAssociated.size(), in, bytes(key)) != 0) {
    return std::nullopt;
  }
  plain.resize(len);
  // The first colon ends the id, so the subject may hold more: "t1:a:b" gives "t1" and "a:b".
  const std::size_t colon = plain.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  return AccessTokenContent{plain.substr(0, colon), plain.substr(colon + 1)};
}

}  // namespace kestramar::oidc
