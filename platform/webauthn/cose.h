#pragma once
// COSE public keys (RFC 9052/9053) of the three algorithms the layer
// accepts, and the signature checks made with them. Internal to
// platform/webauthn.

#include <cstdint>
#include <string_view>

#include "platform/base/result.h"
#include "platform/openssl/owned.h"

namespace kestramar::webauthn::detail {

struct CoseKey {
  std::int64_t Algorithm = 0;
  openssl::EvpKey Key;
};

// An EC2 P-256 key for ES256, an RSA key for RS256 or an OKP Ed25519 key
// for EdDSA. Any other algorithm, a key type or curve that does not fit it,
// and a key that does not fill `bytes` fail.
base::Result<CoseKey> ParseCoseKey(std::string_view bytes);

// Whether `sig` signs `data` with `key` under the COSE algorithm `alg`
// (ES256 signatures in DER, RS256 with PKCS #1 v1.5, Ed25519 over the
// message itself). An algorithm the key does not fit fails.
base::Status VerifyCose(std::int64_t alg, EVP_PKEY* key, std::string_view sig, std::string_view data);

}  // namespace kestramar::webauthn::detail
