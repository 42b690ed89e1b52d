#pragma once
// The opaque bearer token the provider hands out: the token id and the
// subject sealed with XChaCha20-Poly1305 under the provider's 32-byte key,
// a random 24-byte nonce in front, in unpadded base64url. Any altered or
// foreign text opens to nothing.

#include <optional>
#include <string>
#include <string_view>

namespace kestramar::oidc {

struct AccessTokenContent {
  std::string TokenID;
  std::string Subject;

  friend bool operator==(const AccessTokenContent&, const AccessTokenContent&) = default;
};

// `key` must be 32 bytes (Provider::New checks it).
std::string SealAccessToken(std::string_view key, const AccessTokenContent& content);
std::optional<AccessTokenContent> OpenAccessToken(std::string_view key, std::string_view text);

}  // namespace kestramar::oidc
