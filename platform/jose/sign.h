#pragma once
// The signing half of the JOSE layer: compact JWS with RS256 (RSA PKCS #1
// v1.5 with SHA-256) and ES256 (ECDSA P-256 with SHA-256), the public JWK
// of a private key, and private keys in PKCS #8 DER form.
//
//   auto key = jose::GenerateKey("ES256");
//   auto jwt = jose::Sign(key->get(), "ES256", kid, "JWT", R"({"sub":"u-1"})");
//
// Sign sets up its OpenSSL contexts for the one signature; a key that signs
// again and again is prepared once as a Signer (signer.h).

#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/jose/signer.h"

namespace kestramar::jose {

// Whether Sign implements `alg`: "RS256" or "ES256".
bool CanSign(std::string_view alg);

// A new private key drawn from the system's random source: RSA 2048 bits
// for "RS256", P-256 for "ES256".
base::Result<PrivateKey> GenerateKey(std::string_view alg);

// The key in PKCS #8 DER form (PrivateKeyInfo, unencrypted), and back. The
// parser refuses trailing bytes and keys that are neither RSA nor EC.
base::Result<std::string> EncodePKCS8(const evp_pkey_st* key);
base::Result<PrivateKey> ParsePKCS8(std::string_view der);

// The public JWK of `key` with kid, alg and use "sig": RSA keys give kty
// "RSA", n and e; P-256 keys kty "EC", crv "P-256", x and y, each coordinate
// left-padded to 32 bytes. All binary members are unpadded base64url.
base::Result<boost::json::object> PublicJWK(const evp_pkey_st* key, std::string_view kid, std::string_view alg);

// The compact JWS of `payload` (the claims as JSON text, taken as given)
// with the header {"alg", "kid", "typ"}; kid and typ are left out when
// empty. The key must fit the algorithm (RSA for RS256, P-256 for ES256).
// An ES256 signature is r‖s, 64 bytes.
base::Result<std::string> Sign(const evp_pkey_st* key, std::string_view alg, std::string_view kid,
                               std::string_view typ, std::string_view payload);

}  // namespace kestramar::jose
