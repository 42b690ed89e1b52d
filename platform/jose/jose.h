#pragma once
// JSON Web Signatures in compact form (RFC 7515) and JSON Web Keys
// (RFC 7517, with the key types and algorithms of RFC 7518 and the OKP keys
// of RFC 8037), on OpenSSL. This layer verifies; it never accepts "none"
// nor an HMAC algorithm, since a verifier that holds only public keys must
// not let a token choose a shared-secret check keyed with one of them.

#include <boost/json/object.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

struct evp_pkey_st;

namespace kestramar::jose {

// A token names a key the set does not hold (a verifier may fetch the set
// again and retry).
inline const base::FailureKind kUnknownKey{"jws: no key in the set matches the token"};

// The algorithms Verify implements: RS256/384/512, PS256/384/512, ES256,
// ES384 and EdDSA.
bool Supported(std::string_view alg);
const std::vector<std::string>& SupportedAlgorithms();

// One public key of a key set.
struct Key {
  std::string kty;  // "RSA", "EC" or "OKP"
  std::string kid;  // may be empty
  std::string alg;  // empty when the key does not restrict it
  std::string use;  // empty or "sig" (keys for "enc" are left out of a set)
  std::string crv;  // EC and OKP
  std::shared_ptr<evp_pkey_st> pkey;

  // Whether this key may check a signature of `alg`: a matching key type
  // (and curve), and the key's own alg, when it has one, equal to it.
  bool Fits(std::string_view alg) const;
};

class KeySet {
 public:
  // Parses {"keys": [...]}. Keys of unknown types, curves or algorithms,
  // and encryption keys, are skipped; a key of a known type whose members
  // are malformed fails the whole set.
  static base::Result<KeySet> Parse(std::string_view json);

  const std::vector<Key>& keys() const { return keys_; }
  // The keys that may verify a token with this kid (any kid when it is
  // empty) and algorithm.
  std::vector<const Key*> Candidates(std::string_view kid, std::string_view alg) const;

 private:
  std::vector<Key> keys_;
};

// A compact JWS taken apart, without any verification.
struct Token {
  std::string alg;
  std::string kid;
  boost::json::object header;
  boost::json::object claims;  // the payload, which must be a JSON object
  std::string signing_input;   // the first two parts with their dot
  std::string signature;       // raw bytes
};

// Splits and decodes a compact JWS; its payload must be a JSON object.
base::Result<Token> Decode(std::string_view compact);

// Checks the token's signature with one key.
base::Status VerifyWith(const Token& token, const Key& key);

// Decodes the token and checks its signature with the key set: its
// algorithm must be supported and in `allowed`, and one of the fitting
// keys must verify it. No fitting key is kUnknownKey.
base::Result<Token> Verify(std::string_view compact, const KeySet& keys, std::span<const std::string> allowed);

}  // namespace kestramar::jose
