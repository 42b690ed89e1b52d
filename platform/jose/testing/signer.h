#pragma once
// Signing for tests and benchmarks: keys made on the spot, their public
// JWKs, and compact tokens signed with them, including the malformed and
// hostile ones a verifier must refuse ("none", HMAC keyed with a public key).

#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct evp_pkey_st;

namespace kestramar::jose::testing {

class Signer {
 public:
  // A new key for `alg` (RSA 2048 for RS*/PS*, P-256/P-384 for ES256/ES384,
  // Ed25519 for EdDSA) under `kid`.
  Signer(std::string alg, std::string kid);

  const std::string& alg() const { return alg_; }
  const std::string& kid() const { return kid_; }
  // The public key as a JWK object (with kid, alg and use "sig").
  boost::json::object PublicJWK() const;
  // The public key in PEM (SubjectPublicKeyInfo).
  std::string PublicPEM() const;
  // A compact JWS of `claims`; `header` members are added to (and replace)
  // alg, kid and typ.
  std::string Sign(const boost::json::object& claims, const boost::json::object& header = {}) const;

 private:
  std::string alg_, kid_;
  std::shared_ptr<evp_pkey_st> key_;
};

// {"keys": [...]} of the signers' public keys.
std::string KeySetJSON(const std::vector<const Signer*>& signers);
// A token whose header says `header` (as given) and whose signature is
// HMAC-SHA256 keyed with `secret` over the first two parts.
std::string SignHMAC(const boost::json::object& header, const boost::json::object& claims, std::string_view secret);
// A token with alg "none" and an empty signature.
std::string Unsigned(const boost::json::object& claims, std::string_view kid = "");

}  // namespace kestramar::jose::testing
