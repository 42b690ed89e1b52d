#pragma once
// The account key and the signed requests of ACME (RFC 8555 section 6.2):
// ECDSA P-256 keys, their JWK and thumbprint (RFC 7638), and flattened
// JWS objects signed with ES256.

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kestramar::acme {

class AccountKey {
 public:
  static base::Result<AccountKey> Generate();
  // A P-256 private key in PEM form (PKCS #8 or SEC 1); other keys are refused.
  static base::Result<AccountKey> FromPem(std::string_view pem);

  // PKCS #8 "PRIVATE KEY".
  std::string ToPem() const;
  // The public JWK with its members in lexicographic order, which is also
  // the form the thumbprint hashes: {"crv":"P-256","kty":"EC","x":..,"y":..}.
  const std::string& JwkJson() const;
  // base64url of the SHA-256 of the JWK.
  std::string Thumbprint() const;
  // The ES256 signature of `data`: r and s, 32 bytes each.
  base::Result<std::string> Sign(std::string_view data) const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit AccountKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A flattened JWS in JSON form. The protected header holds "alg" ES256,
// "nonce", "url" and either "kid" (when `kid` is not empty) or the "jwk".
// An empty `payload` makes a POST-as-GET.
base::Result<std::string> SignJws(const AccountKey& key, std::string_view kid, std::string_view nonce,
                                  std::string_view url, std::string_view payload);

// token "." thumbprint: what HTTP-01 serves and what TLS-ALPN-01 and
// DNS-01 hash.
std::string KeyAuthorization(std::string_view token, const AccountKey& key);
// The TXT record value of a DNS-01 challenge: base64url of the SHA-256 of
// the key authorization.
std::string Dns01Value(std::string_view key_authorization);

}  // namespace kestramar::acme
