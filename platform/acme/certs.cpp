#include "platform/acme/certs.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fmt/format.h>

#include "platform/acme/ossl.h"
#include "platform/base/encoding.h"
#include "platform/openssl/error.h"
#include "platform/openssl/owned.h"
#include "platform/openssl/time.h"

namespace kestramar::acme {

using openssl::AsnTime;
using openssl::ErrorText;
using openssl::EvpKey;
using openssl::X509Ptr;

namespace {

// A general-names list of DNS names.
openssl::GeneralNamesPtr DnsNames(const std::vector<std::string>& names) {
  openssl::GeneralNamesPtr gens(sk_GENERAL_NAME_new_null());
  for (const auto& n : names) {
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    ASN1_STRING_set(ia5, n.data(), static_cast<int>(n.size()));
    GENERAL_NAME* g = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(g, GEN_DNS, ia5);
    sk_GENERAL_NAME_push(gens.get(), g);
  }
  return gens;
}

bool SetCommonName(X509_NAME* subject, std::string_view cn) {
  return X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                    static_cast<int>(cn.size()), -1, 0) == 1;
}

}  // namespace

base::Result<std::string> GenerateCertificateKey() {
  KM_ASSIGN_OR_RETURN(EvpKey key, GenerateP256());
  return WritePrivateKey(key.get());
}

base::Result<std::string> MakeCsr(std::string_view key_pem, const std::vector<std::string>& names) {
  if (names.empty()) return base::Fail("acme: a request needs at least one name");
  KM_ASSIGN_OR_RETURN(EvpKey key, ReadPrivateKey(key_pem));
  openssl::X509ReqPtr owned(X509_REQ_new());
  if (!owned) return base::Fail("acme: out of memory");
  X509_REQ* req = owned.get();
  X509_REQ_set_version(req, 0);
  // A common name longer than 64 characters is not allowed; leave it out then.
  if (names[0].size() <= 64 && !SetCommonName(X509_REQ_get_subject_name(req), names[0])) {
    return base::Fail(ErrorText("acme: request subject"));
  }
  X509_REQ_set_pubkey(req, key.get());
  openssl::X509ExtensionStack exts(sk_X509_EXTENSION_new_null());
  openssl::X509ExtensionPtr san(X509V3_EXT_i2d(NID_subject_alt_name, 0, DnsNames(names).get()));
  bool ok = san && sk_X509_EXTENSION_push(exts.get(), san.get()) > 0;
  if (ok) san.release();  // the stack holds it now
  ok = ok && X509_REQ_add_extensions(req, exts.get()) == 1;
  if (!ok || X509_REQ_sign(req, key.get(), EVP_sha256()) <= 0) return base::Fail(ErrorText("acme: signing request"));
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req, &der);
  if (n <= 0) return base::Fail(ErrorText("acme: encode request"));
  openssl::Allocated<unsigned char> owned_der(der);
  return std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n));
}

base::Result<ChallengeCertificate> MakeTlsAlpnCertificate(std::string_view name, std::string_view key_authorization,
                                                          base::TimePoint now) {
  KM_ASSIGN_OR_RETURN(EvpKey key, GenerateP256());
  X509Ptr cert(X509_new());
  if (!cert) return base::Fail("acme: out of memory");
  X509* x = cert.get();
  X509_set_version(x, 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return base::Fail(ErrorText("acme: random serial"));
  serial[0] &= 0x7f;
  openssl::BignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x));
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  ASN1_TIME_set(X509_getm_notBefore(x), t - 3600);
  ASN1_TIME_set(X509_getm_notAfter(x), t + 7 * 24 * 3600);
  std::string host(name);
  if (!SetCommonName(X509_get_subject_name(x), host.size() <= 64 ? host : std::string("acme-tls-alpn-01"))) {
    return base::Fail(ErrorText("acme: challenge subject"));
  }
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key.get());

  bool ok = X509_add1_ext_i2d(x, NID_subject_alt_name, DnsNames({host}).get(), 0, X509V3_ADD_DEFAULT) == 1;

  // extnValue is the DER of an OCTET STRING holding the digest.
  std::string digest = Sha256(key_authorization);
  openssl::Asn1OctetStringPtr inner(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(inner.get(), reinterpret_cast<const unsigned char*>(digest.data()),
                        static_cast<int>(digest.size()));
  unsigned char* der = nullptr;
  int der_len = i2d_ASN1_OCTET_STRING(inner.get(), &der);
  openssl::Allocated<unsigned char> owned_der(der);
  openssl::Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(value.get(), der, der_len);
  openssl::Asn1ObjectPtr oid(OBJ_txt2obj(std::string(kAcmeIdentifierOid).c_str(), 1));
  openssl::X509ExtensionPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()));
  ok = ok && ext && X509_add_ext(x, ext.get(), -1) == 1;
  if (!ok || X509_sign(x, key.get(), EVP_sha256()) <= 0) return base::Fail(ErrorText("acme: challenge certificate"));
  return ChallengeCertificate{CertificatePem(x), WritePrivateKey(key.get())};
}

base::Result<ChainInfo> InspectChain(std::string_view chain_pem, std::string_view key_pem) {
  openssl::BioPtr bio(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
  X509Ptr leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) return base::Fail(ErrorText("acme: certificate chain holds no certificate"));
  ChainInfo info;
  info.length = 1;
  while (X509Ptr more{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) ++info.length;
  ERR_clear_error();
  info.not_before = AsnTime(X509_get0_notBefore(leaf.get()));
  info.not_after = AsnTime(X509_get0_notAfter(leaf.get()));
  if (openssl::BignumPtr bn{ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf.get()), nullptr)}) {
    openssl::Allocated<char> hex(BN_bn2hex(bn.get()));
    info.serial = base::ToLower(hex ? hex.get() : "");
  }
  openssl::GeneralNamesPtr gens(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens.get(), i);
    if (g->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = g->d.dNSName;
    info.dns_names.push_back(
        base::ToLower(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s))));
  }
  if (!key_pem.empty()) {
    KM_ASSIGN_OR_RETURN(EvpKey key, ReadPrivateKey(key_pem));
    if (X509_check_private_key(leaf.get(), key.get()) != 1) {
      ERR_clear_error();
      return base::Fail("acme: the certificate does not belong to its key");
    }
  }
  return info;
}

bool Covers(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (n == name) return true;
    if (n.starts_with("*.")) {
      auto dot = name.find('.');
      if (dot != std::string_view::npos && dot > 0 && name.substr(dot) == std::string_view(n).substr(1)) return true;
    }
  }
  return false;
}

}  // namespace kestramar::acme
