#pragma once
// Certificate material of issuance: keys, certificate signing requests,
// the TLS-ALPN-01 challenge certificate (RFC 8737) and what the client
// reads back from an issued chain.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace kestramar::acme {

// The id-pe-acmeIdentifier extension of TLS-ALPN-01 certificates.
inline constexpr std::string_view kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";
inline constexpr std::string_view kAcmeTlsAlpn = "acme-tls/1";

// A new ECDSA P-256 key for a certificate, PKCS #8 PEM.
base::Result<std::string> GenerateCertificateKey();

// A DER certificate signing request for `names` (subject CN the first
// name, every name a DNS subject alternative name), signed by `key_pem`.
base::Result<std::string> MakeCsr(std::string_view key_pem, const std::vector<std::string>& names);

struct ChallengeCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// The self-signed certificate that answers a TLS-ALPN-01 challenge for
// `name`: the one DNS name and the critical acmeIdentifier extension that
// holds the SHA-256 of the key authorization. A fresh key each time.
base::Result<ChallengeCertificate> MakeTlsAlpnCertificate(std::string_view name, std::string_view key_authorization,
                                                          base::TimePoint now);

struct ChainInfo {
  base::TimePoint not_before;
  base::TimePoint not_after;
  std::vector<std::string> dns_names;  // of the leaf, lower-cased
  std::string serial;                  // of the leaf, hexadecimal
  int length = 0;                      // certificates in the chain
};

// Reads the leaf (the first certificate) of a PEM chain. With `key_pem`
// set, fails unless that key belongs to the leaf.
base::Result<ChainInfo> InspectChain(std::string_view chain_pem, std::string_view key_pem = {});

// Whether a certificate for `names` covers `name` (exact, or one
// "*." label wildcard); all lower-case.
bool Covers(const std::vector<std::string>& names, std::string_view name);

}  // namespace kestramar::acme
