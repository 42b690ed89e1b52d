#include "platform/openssl/certificate.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <array>
#include <chrono>
#include <ctime>

#include "platform/base/encoding.h"
#include "platform/openssl/error.h"
#include "platform/openssl/owned.h"
#include "platform/openssl/time.h"

namespace kestramar::openssl {
namespace {

// The library's setters take what they only read as non-const.
X509* Mutable(const x509_st* cert) { return const_cast<X509*>(cert); }
EVP_PKEY* Mutable(const evp_pkey_st* key) { return const_cast<EVP_PKEY*>(key); }

SharedCert Share(X509Ptr cert) { return {cert.release(), X509_free}; }
SharedKey Share(EvpKey key) { return {key.release(), EVP_PKEY_free}; }

std::string MemoryText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool AddNameEntry(X509_NAME* name, const std::string& field, std::string_view value) {
  return X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

bool AddExt(X509* cert, X509* issuer, const std::string& short_name, const std::string& value) {
  const int nid = OBJ_sn2nid(short_name.c_str());
  if (nid == NID_undef) return false;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A SAN of one DNS name, built directly (the name is not parsed as
// configuration text).
bool AddDNSName(X509* cert, std::string_view name) {
  GeneralNamesPtr names(GENERAL_NAMES_new());
  GeneralNamePtr gn(GENERAL_NAME_new());
  Asn1IA5StringPtr ia5(ASN1_IA5STRING_new());
  if (!names || !gn || !ia5 || ASN1_STRING_set(ia5.get(), name.data(), static_cast<int>(name.size())) != 1) {
    return false;
  }
  GENERAL_NAME_set0_value(gn.get(), GEN_DNS, ia5.release());
  if (sk_GENERAL_NAME_push(names.get(), gn.get()) == 0) return false;
  static_cast<void>(gn.release());  // the stack owns it now
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

bool SetSerial(X509* cert, std::string_view serial) {
  BignumPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), static_cast<int>(serial.size()),
                         nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool SetTime(ASN1_TIME* field, base::TimePoint t) {
  return ASN1_TIME_set(field, std::chrono::system_clock::to_time_t(t)) != nullptr;
}

std::string StringOf(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

}  // namespace

base::Result<SharedKey> NewP256Key() {
  EvpKey key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(ErrorText("generate key"));
  return Share(std::move(key));
}

base::Result<std::string> P256KeyDER(const evp_pkey_st* key) {
  static constexpr unsigned char kHead[] = {0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20};
  static constexpr unsigned char kCurve[] = {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce,
                                             0x3d, 0x03, 0x01, 0x07, 0xa1, 0x44, 0x03, 0x42, 0x00};
  std::array<unsigned char, 32> priv{};
  std::array<unsigned char, 65> pub{};
  BIGNUM* d = nullptr;
  std::size_t pub_len = 0;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return base::Fail(ErrorText("encode key"));
  BignumPtr owned(d);
  if (BN_bn2binpad(d, priv.data(), static_cast<int>(priv.size())) != static_cast<int>(priv.size()) ||
      EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &pub_len) != 1 ||
      pub_len != pub.size() || pub[0] != 0x04) {
    OPENSSL_cleanse(priv.data(), priv.size());
    return base::Fail(ErrorText("encode key"));
  }
  std::string der;
  der.reserve(sizeof kHead + priv.size() + sizeof kCurve + pub.size());
  der.append(reinterpret_cast<const char*>(kHead), sizeof kHead);
  der.append(reinterpret_cast<const char*>(priv.data()), priv.size());
  der.append(reinterpret_cast<const char*>(kCurve), sizeof kCurve);
  der.append(reinterpret_cast<const char*>(pub.data()), pub.size());
  OPENSSL_cleanse(priv.data(), priv.size());
  return der;
}

base::Result<SharedKey> ParseECKeyDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EvpKey key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  if (!key) return base::Fail(ErrorText("parse key"));
  return Share(std::move(key));
}

base::Result<SharedKey> ParsePrivateKeyDER(std::string_view der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const long size = static_cast<long>(der.size());
  EvpKey key;
  const unsigned char* p = begin;
  if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, size)) {
    key.reset(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  for (int type : {EVP_PKEY_EC, EVP_PKEY_RSA}) {
    if (key) break;
    p = begin;
    key.reset(d2i_PrivateKey(type, nullptr, &p, size));
  }
  // The attempts that did not fit leave their errors behind.
  ERR_clear_error();
  if (!key) return base::Fail("unsupported private key");
  return Share(std::move(key));
}

base::Result<SharedCert> ParseCertificateDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return base::Fail(ErrorText("parse certificate"));
  return Share(std::move(cert));
}

base::Result<std::string> CertificatePEM(const x509_st* cert) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), cert) != 1) return base::Fail(ErrorText("encode certificate"));
  return MemoryText(b.get());
}

base::Result<std::string> PEMBlock(const std::string& type, std::string_view der) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio(b.get(), type.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                          static_cast<long>(der.size())) <= 0) {
    return base::Fail(ErrorText("encode key"));
  }
  return MemoryText(b.get());
}

std::string SHA256Hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string CertificateSHA256(const x509_st* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  if (n <= 0) {
    ERR_clear_error();
    return "";
  }
  Allocated<unsigned char> owned(der);
  return SHA256Hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
}

std::string CommonName(const x509_st* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  return StringOf(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
}

base::TimePoint NotAfter(const x509_st* cert) { return AsnTime(X509_get0_notAfter(cert)); }

bool HasSubjectKeyID(const x509_st* cert) { return X509_get0_subject_key_id(Mutable(cert)) != nullptr; }

bool PublicKeyMatches(const x509_st* cert, const evp_pkey_st* key) {
  const EVP_PKEY* pub = X509_get0_pubkey(cert);
  const bool same = pub != nullptr && EVP_PKEY_eq(pub, key) == 1;
  ERR_clear_error();
  return same;
}

std::optional<PermittedNames> NameConstraintsOf(const x509_st* cert) {
  int crit = -1;
  NameConstraintsPtr owned(static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_name_constraints, &crit, nullptr)));
  ERR_clear_error();
  if (!owned) return std::nullopt;
  PermittedNames out;
  out.Critical = crit == 1;
  const NAME_CONSTRAINTS* nc = owned.get();
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
    const GENERAL_NAME* base = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i)->base;
    if (base->type == GEN_DNS) {
      out.DNS.push_back(StringOf(base->d.dNSName));
    } else if (base->type == GEN_IPADD) {
      out.IP.push_back(StringOf(base->d.iPAddress));
    }
  }
  return out;
}

base::Result<SharedCert> IssueCertificate(const CertificateSpec& spec, const evp_pkey_st* key,
                                          const x509_st* issuer, const evp_pkey_st* issuer_key) {
  X509Ptr cert(X509_new());
  if (!cert) return base::Fail(ErrorText("create certificate"));
  X509* c = cert.get();
  X509* signer = issuer ? Mutable(issuer) : c;
  bool made = X509_set_version(c, X509_VERSION_3) == 1 && SetSerial(c, spec.Serial);
  X509_NAME* subject = X509_get_subject_name(c);
  for (const auto& [field, value] : spec.Subject) made = made && AddNameEntry(subject, field, value);
  made = made && X509_set_issuer_name(c, X509_get_subject_name(signer)) == 1 &&
         SetTime(X509_getm_notBefore(c), spec.NotBefore);
  if (made && issuer && spec.NotAfter > AsnTime(X509_get0_notAfter(issuer))) {
    made = X509_set1_notAfter(c, X509_get0_notAfter(issuer)) == 1;
  } else if (made) {
    made = SetTime(X509_getm_notAfter(c), spec.NotAfter);
  }
  made = made && X509_set_pubkey(c, Mutable(key)) == 1 && (spec.DNSName.empty() || AddDNSName(c, spec.DNSName));
  for (const auto& [name, value] : spec.Extensions) made = made && AddExt(c, signer, name, value);
  made = made && X509_sign(c, Mutable(issuer ? issuer_key : key), EVP_sha256()) > 0;
  if (!made) return base::Fail(ErrorText("create certificate"));
  return Share(std::move(cert));
}

}  // namespace kestramar::openssl
