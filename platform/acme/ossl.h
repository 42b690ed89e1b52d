#pragma once
// OpenSSL helpers shared by this package's sources. Not for other packages:
// it pulls in OpenSSL's headers.

#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/openssl/owned.h"

namespace kestramar::acme {

base::Result<openssl::EvpKey> GenerateP256();
base::Result<openssl::EvpKey> ReadPrivateKey(std::string_view pem);
std::string WritePrivateKey(EVP_PKEY* key);  // PKCS #8
std::string Sha256(std::string_view data);
// A DER-encoded signature over SHA-256 of `data`.
base::Result<std::string> SignSha256(EVP_PKEY* key, std::string_view data);
std::string CertificatePem(X509* cert);

}  // namespace kestramar::acme
