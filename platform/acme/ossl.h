#pragma once
// OpenSSL helpers shared by this package's sources. Not for other packages:
// it pulls in OpenSSL's headers.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kestramar::acme {

struct EvpKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// `what` followed by OpenSSL's first queued error, which it clears.
std::string OsslError(std::string_view what);

base::Result<EvpKey> GenerateP256();
base::Result<EvpKey> ReadPrivateKey(std::string_view pem);
std::string WritePrivateKey(EVP_PKEY* key);  // PKCS #8
std::string Sha256(std::string_view data);
// A DER-encoded signature over SHA-256 of `data`.
base::Result<std::string> SignSha256(EVP_PKEY* key, std::string_view data);
std::string CertificatePem(X509* cert);

}  // namespace kestramar::acme
