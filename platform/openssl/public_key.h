#pragma once
// Public keys from their raw parts, and signature checks with them. Pulls in
// OpenSSL's headers through owned.h: include it from sources only.

#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/openssl/owned.h"

namespace kestramar::openssl {

// RSA moduli below this are refused: such keys can be factored.
inline constexpr int kMinRSABits = 2048;

// An RSA key from its big-endian modulus and exponent; moduli shorter than
// kMinRSABits are refused.
base::Result<EvpKey> RSAPublicKey(std::string_view n, std::string_view e);
// An EC key on `group` (an OpenSSL group name such as "prime256v1") from
// its big-endian coordinates of `size` bytes each; a point off the curve is
// refused. For curves of prime order only (P-256, P-384, P-521).
base::Result<EvpKey> ECPublicKey(const char* group, std::size_t size, std::string_view x, std::string_view y);
// An Ed25519 or Ed448 key (`type` EVP_PKEY_ED25519 or EVP_PKEY_ED448).
base::Result<EvpKey> RawPublicKey(int type, std::string_view bytes);

// r‖s of `coord` bytes each into the DER form OpenSSL verifies.
base::Result<std::string> ECDSARawToDER(std::string_view raw, std::size_t coord);

// Whether `sig` is a valid signature of `data` under `key` with the digest
// `md` (null for Ed25519 and Ed448); RSA keys use PKCS #1 v1.5 unless `pss`.
bool VerifySignature(EVP_PKEY* key, const EVP_MD* md, bool pss, std::string_view sig, std::string_view data);

}  // namespace kestramar::openssl
