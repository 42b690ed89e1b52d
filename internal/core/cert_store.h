#pragma once
// The intake of certificates that gateways store: when a certificate and
// its key are both in the store, a domain's pair becomes its "acme"
// certificate row and a wildcard pair its external zone's certificate. The
// intake itself is Certificates::ingestACMECert (certificates.h); these are the parsing
// steps it shares with the tests.

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/result.h"

// OpenSSL's certificate and key types, kept opaque here.
struct x509_st;
struct evp_pkey_st;

namespace kestramar::core {

// A private key from the first PEM block of `pem`: PKCS #8, else SEC 1 EC,
// else PKCS #1 RSA; "unsupported private key" otherwise ("no key" when the
// text holds no PEM block).
base::Result<std::shared_ptr<evp_pkey_st>> parsePrivateKey(std::string_view pem);

// A certificate file's leaf checked against its key file.
struct leafCert {
  std::shared_ptr<x509_st> Cert;
  base::TimePoint NotAfter{};
};
// The first PEM block of `cert_pem` as a certificate ("no certificate"),
// the first of `key_pem` as a private key ("no key" or "unsupported private
// key"), and the key's public half equal to the certificate's ("key does
// not match the certificate").
base::Result<leafCert> leafOf(std::string_view cert_pem, std::string_view key_pem);

// The associated data of a zone's sealed wildcard key.
std::string wildcardKeyBinding(std::string_view zone_id);

}  // namespace kestramar::core
