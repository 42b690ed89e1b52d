#pragma once
// An organisation's private certificate authority: a self-signed root whose
// name constraints limit it to private names and addresses, and the TLS
// server certificates it issues for the organisation's internal names.
// The operations are methods of Certificates (certificates.h); these are
// their records and the functions they share.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/clock.h"

// OpenSSL's certificate and key types (X509, EVP_PKEY), kept opaque here.
struct x509_st;
struct evp_pkey_st;

namespace kestramar::core {

// The CA of one organisation, parsed.
struct orgCA {
  std::shared_ptr<x509_st> Cert;
  std::shared_ptr<evp_pkey_st> Key;
};

// A CA as parsed from its stored row, kept while the row holds the same
// certificate and sealed key: opening and parsing a key costs far more
// than reading the row.
struct parsedCA {
  std::string CertPEM;
  std::string KeySealed;
  orgCA CA;
};

struct OrgCAView {
  std::string CertPEM;   // one PEM block "CERTIFICATE"
  std::string SHA256;    // lower-case hex of the SHA-256 of the DER
  std::string Subject;   // the common name
  base::TimePoint NotAfter{};
  bool InstallRoot = false;  // the organisation asks devices to install the root
};

struct CertificateView {
  std::string ID;
  std::string DomainID;
  std::string FQDN;
  std::string Issuer;  // "org_ca" or "acme"
  std::string CertPEM;
  base::TimePoint ExpiresAt{};
  base::TimePoint CreatedAt{};
};

// A serial number: a uniformly random integer below 2^127, big-endian.
using serialNumber = std::array<std::uint8_t, 16>;
serialNumber randSerial();

// Whether the certificate's name constraints are critical and permit
// exactly the fixed DNS domains and IP ranges, in their order.
bool constrained(const x509_st* cert);

// Whether an internal name may carry a certificate of the CA: one of the
// permitted DNS domains, or ending in "." + one of them (case-sensitive).
bool underPermittedDomain(std::string_view name);

// The associated data of the sealed keys: the CA's (by organisation) and a
// certificate's (by certificate row id).
std::string caKeyBinding(std::string_view org_id);
std::string certKeyBinding(std::string_view certificate_id);

}  // namespace kestramar::core
