#pragma once
// X.509 certificates and their keys for code that should not see OpenSSL:
// making P-256 keys and certificates, reading and writing them as DER and
// PEM, and the facts about a certificate that its users check. Certificates
// and keys are shared, opaque values; nothing here pulls in OpenSSL's
// headers. Failures carry OpenSSL's first queued error ("what: error:..."),
// and every function leaves the thread's error queue empty.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/result.h"

struct x509_st;
struct evp_pkey_st;

namespace kestramar::openssl {

using SharedCert = std::shared_ptr<x509_st>;
using SharedKey = std::shared_ptr<evp_pkey_st>;

// ---- Keys.

// A new P-256 key ("generate key").
base::Result<SharedKey> NewP256Key();
// A P-256 key in SEC 1 DER (ECPrivateKey with the named curve and the
// uncompressed public point), written directly: the generic encoder costs
// several times a key generation ("encode key").
base::Result<std::string> P256KeyDER(const evp_pkey_st* key);
// An EC key from SEC 1 DER ("parse key").
base::Result<SharedKey> ParseECKeyDER(std::string_view der);
// A private key from DER: PKCS #8, else SEC 1 EC, else PKCS #1 RSA;
// "unsupported private key" otherwise.
base::Result<SharedKey> ParsePrivateKeyDER(std::string_view der);

// ---- Certificates.

// A certificate from DER ("parse certificate").
base::Result<SharedCert> ParseCertificateDER(std::string_view der);
// One PEM block "CERTIFICATE" ("encode certificate").
base::Result<std::string> CertificatePEM(const x509_st* cert);
// `der` as one PEM block of type `type` ("encode key").
base::Result<std::string> PEMBlock(const std::string& type, std::string_view der);
// The 64 lower-case hexadecimal digits of the SHA-256 over `bytes`.
std::string SHA256Hex(std::string_view bytes);
// SHA256Hex of the certificate's DER; empty when it cannot be encoded.
std::string CertificateSHA256(const x509_st* cert);
// The subject's first common name; empty without one.
std::string CommonName(const x509_st* cert);
// The end of the validity period (second precision).
base::TimePoint NotAfter(const x509_st* cert);
// Whether the certificate carries a subject key identifier.
bool HasSubjectKeyID(const x509_st* cert);
// Whether `key`'s public half is the certificate's public key.
bool PublicKeyMatches(const x509_st* cert, const evp_pkey_st* key);

// The permitted subtrees of a certificate's name constraints, in their
// order: DNS names as written, and each IP entry as its raw octets (address
// then mask, 8 bytes for IPv4, 32 for IPv6). Other kinds are left out.
struct PermittedNames {
  bool Critical = false;
  std::vector<std::string> DNS;
  std::vector<std::string> IP;

  friend bool operator==(const PermittedNames&, const PermittedNames&) = default;
};
// None when the certificate has no name constraints.
std::optional<PermittedNames> NameConstraintsOf(const x509_st* cert);

// What IssueCertificate writes, in this order: version 3, the serial, the
// subject's entries, the issuer's name, the validity, the public key, the
// DNS name as a subject alternative name, then the extensions.
struct CertificateSpec {
  // Big-endian bytes of a positive integer.
  std::string Serial;
  // (field, UTF-8 value) pairs such as {"CN", "..."}, added in order.
  std::vector<std::pair<std::string, std::string>> Subject;
  base::TimePoint NotBefore{};
  // Cut to the issuer's own end when it lies beyond it.
  base::TimePoint NotAfter{};
  // One DNS name, put in the certificate as given (not read as
  // configuration text); none when empty.
  std::string DNSName;
  // (short name, configuration value) pairs, such as {"keyUsage",
  // "critical,digitalSignature"}, with the issuer as their issuer.
  std::vector<std::pair<std::string, std::string>> Extensions;
};
// A certificate of `spec` for `key`, signed with SHA-256 by `issuer_key` in
// the name of `issuer`; self-signed by `key` when `issuer` is null ("create
// certificate").
base::Result<SharedCert> IssueCertificate(const CertificateSpec& spec, const evp_pkey_st* key,
                                          const x509_st* issuer, const evp_pkey_st* issuer_key);

}  // namespace kestramar::openssl
