#include "internal/core/org_ca.h"

#include <openssl/err.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <array>
#include <chrono>
#include <ctime>

#include "internal/audit/audit.h"
#include "internal/core/domains.h"
#include "internal/core/certificates.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/db/sqlcgen/domains.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/events/events.h"
#include "internal/secrets/box.h"
#include "internal/secrets/ids.h"
#include "internal/secrets/random.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/base/encoding.h"
#include "platform/openssl/error.h"
#include "platform/openssl/owned.h"
#include "platform/openssl/pem.h"
#include "platform/openssl/time.h"

namespace kestramar::core {
namespace {

using openssl::ErrorText;

// The names and addresses the CA may certify, in the order of its name
// constraints. A change of either list or its order makes every existing
// CA unconstrained, and so rotates it at the next maintenance run.
constexpr const auto& kPermittedDNS = privateSuffixes;
// Address and mask, as name constraints carry them, with the prefix text.
struct PermittedIP {
  std::string_view text;
  std::string_view addr;
  std::string_view mask;
};
constexpr std::array<PermittedIP, 5> kPermittedIP = {{
    {"10.0.0.0/8", "10.0.0.0", "255.0.0.0"},
    {"172.16.0.0/12", "172.16.0.0", "255.240.0.0"},
    {"192.168.0.0/16", "192.168.0.0", "255.255.0.0"},
    {"100.64.0.0/10", "100.64.0.0", "255.192.0.0"},
    {"fc00::/7", "fc00::", "fe00::"},
}};

constexpr auto kCAValidity = std::chrono::hours(87'600);
constexpr auto kCertValidity = std::chrono::hours(24 * 90);
constexpr auto kBackdate = std::chrono::hours(1);
constexpr auto kRenewWithin = std::chrono::hours(24 * 30);
// The longest common or organisation name X.509 allows.
constexpr std::size_t kMaxNameBytes = 64;

constexpr std::string_view kIssuerOrgCA = "org_ca";

std::shared_ptr<x509_st> Share(openssl::X509Ptr cert) { return {cert.release(), X509_free}; }
std::shared_ptr<evp_pkey_st> Share(openssl::EvpKey key) { return {key.release(), EVP_PKEY_free}; }

bool AddNameEntry(X509_NAME* name, const char* field, std::string_view value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  openssl::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

std::string NameConstraintsConf() {
  std::string conf = "critical";
  for (auto d : kPermittedDNS) conf += ",permitted;DNS:" + std::string(d);
  for (const auto& ip : kPermittedIP) conf += ",permitted;IP:" + std::string(ip.addr) + "/" + std::string(ip.mask);
  return conf;
}

// A SAN of one DNS name, built directly (the name is not parsed as
// configuration text).
bool AddDNSName(X509* cert, std::string_view name) {
  openssl::GeneralNamesPtr names(GENERAL_NAMES_new());
  openssl::GeneralNamePtr gn(GENERAL_NAME_new());
  openssl::Asn1IA5StringPtr ia5(ASN1_IA5STRING_new());
  if (!names || !gn || !ia5 || ASN1_STRING_set(ia5.get(), name.data(), static_cast<int>(name.size())) != 1) {
    return false;
  }
  GENERAL_NAME_set0_value(gn.get(), GEN_DNS, ia5.release());
  if (sk_GENERAL_NAME_push(names.get(), gn.get()) == 0) return false;
  static_cast<void>(gn.release());  // the stack owns it now
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

bool SetSerial(X509* cert) {
  const serialNumber serial = randSerial();
  openssl::BignumPtr bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

std::time_t Seconds(base::TimePoint t) { return std::chrono::system_clock::to_time_t(t); }

base::Result<std::string> PEMOf(X509* cert) {
  openssl::BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), cert) != 1) return base::Fail(ErrorText("encode certificate"));
  char* data = nullptr;
  const long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The P-256 key in SEC 1 DER (ECPrivateKey with the named curve and the
// uncompressed public point), written directly: the generic encoder costs
// several times a key generation.
base::Result<std::string> KeyDER(EVP_PKEY* key) {
  static constexpr unsigned char kHead[] = {0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20};
  static constexpr unsigned char kCurve[] = {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce,
                                             0x3d, 0x03, 0x01, 0x07, 0xa1, 0x44, 0x03, 0x42, 0x00};
  std::array<unsigned char, 32> priv{};
  std::array<unsigned char, 65> pub{};
  BIGNUM* d = nullptr;
  std::size_t pub_len = 0;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return base::Fail(ErrorText("encode key"));
  openssl::BignumPtr owned(d);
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

base::Result<openssl::EvpKey> ParseKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  openssl::EvpKey key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  if (!key) return base::Fail(ErrorText("org CA: parse key"));
  return key;
}

// The first PEM block of `pem` parsed as a certificate; `missing` when the
// text holds no PEM block.
base::Result<openssl::X509Ptr> ParseCertPEM(std::string_view pem, std::string_view missing) {
  const auto der = openssl::FirstPEMBlock(pem);
  if (!der) return base::Fail(std::string(missing));
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  openssl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!cert) return base::Fail(ErrorText("org CA: parse certificate"));
  return cert;
}

std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

std::string FingerprintSHA256(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  if (n <= 0) return "";
  openssl::Allocated<unsigned char> owned(der);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(der, static_cast<std::size_t>(n), digest.data());
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The name constraint's address and mask as a prefix text; empty when the
// mask is not a run of ones.
std::string IPConstraintText(const ASN1_OCTET_STRING* ip) {
  const int len = ASN1_STRING_length(ip);
  if (len != 8 && len != 32) return "";
  const unsigned char* b = ASN1_STRING_get0_data(ip);
  const int half = len / 2;
  int bits = 0;
  bool ended = false;
  for (int i = half; i < len; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool one = (b[i] >> bit) & 1;
      if (one && ended) return "";
      if (one) ++bits;
      else ended = true;
    }
  }
  netip::Addr addr = netip::Addr::FromBytes(std::string_view(reinterpret_cast<const char*>(b), half));
  auto prefix = netip::Prefix::Make(addr, bits);
  if (!prefix) return "";
  return prefix->ToString();
}

}  // namespace

serialNumber randSerial() {
  const std::string random = secrets::RandomBytes(16);
  serialNumber s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(random[i]);
  s[0] &= 0x7f;
  return s;
}

bool constrained(const x509_st* cert) {
  int crit = -1;
  openssl::NameConstraintsPtr owned(
      static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_name_constraints, &crit, nullptr)));
  if (!owned || crit != 1) return false;
  const NAME_CONSTRAINTS* nc = owned.get();
  std::vector<std::string> dns, ips;
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
    const GENERAL_NAME* base = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i)->base;
    if (base->type == GEN_DNS) {
      const ASN1_IA5STRING* s = base->d.dNSName;
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
    } else if (base->type == GEN_IPADD) {
      ips.push_back(IPConstraintText(base->d.iPAddress));
    }
  }
  if (dns.size() != kPermittedDNS.size() || ips.size() != kPermittedIP.size()) return false;
  for (std::size_t i = 0; i < dns.size(); ++i) {
    if (dns[i] != kPermittedDNS[i]) return false;
  }
  for (std::size_t i = 0; i < ips.size(); ++i) {
    if (ips[i] != kPermittedIP[i].text) return false;
  }
  return true;
}

bool underPermittedDomain(std::string_view name) {
  for (auto d : kPermittedDNS) {
    if (name == d) return true;
    if (name.size() > d.size() && name.ends_with(d) && name[name.size() - d.size() - 1] == '.') return true;
  }
  return false;
}

std::string caKeyBinding(std::string_view org_id) { return secrets::SealBinding("org_cas", "private_key", org_id); }
std::string certKeyBinding(std::string_view id) { return secrets::SealBinding("certificates", "private_key", id); }

base::Result<orgCA> Certificates::ensureCA(const base::Context& ctx, store::Tx& tx, std::string_view org_id) {
  auto q = tx.Org(org_id);
  auto row = q.GetOrgCA(ctx);
  if (row) {
    const std::string sealed = row->PrivateKeyEnc.value_or("");
    // The sealed bytes carry a random nonce: equal bytes are the same key.
    if (auto cached = orgCAs_.Load(org_id); cached && cached->CertPEM == row->CertPEM && cached->KeySealed == sealed) {
      return cached->CA;
    }
    KM_ASSIGN_OR_RETURN(const std::string der, tx.Box().Open(sealed, caKeyBinding(org_id)));
    KM_ASSIGN_OR_RETURN(openssl::EvpKey key, ParseKey(der));
    KM_ASSIGN_OR_RETURN(openssl::X509Ptr cert, ParseCertPEM(row->CertPEM, "org CA: invalid certificate"));
    orgCA ca{Share(std::move(cert)), Share(std::move(key))};
    orgCAs_.Store(std::string(org_id), parsedCA{row->CertPEM, sealed, ca});
    return ca;
  }
  if (!row.error().Is(db::kNoRows)) return base::Fail(row.error());

  KM_ASSIGN_OR_RETURN(const sqlcgen::Org org, tx.Instance().GetOrg(ctx, org_id));
  openssl::EvpKey key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(ErrorText("org CA: generate key"));
  openssl::X509Ptr cert(X509_new());
  if (!cert) return base::Fail(ErrorText("org CA: new certificate"));
  X509* c = cert.get();
  const std::string subject = "Kestramar " + org.Slug + " Root CA";
  X509_NAME* name = X509_get_subject_name(c);
  const bool named = AddNameEntry(name, "CN", cutUTF8(subject, kMaxNameBytes)) &&
                     AddNameEntry(name, "O", cutUTF8(org.Name, kMaxNameBytes));
  const std::time_t now = Seconds(tx.Now);
  const bool made =
      named && X509_set_version(c, X509_VERSION_3) == 1 && SetSerial(c) && X509_set_issuer_name(c, name) == 1 &&
      ASN1_TIME_set(X509_getm_notBefore(c), now - std::chrono::seconds(kBackdate).count()) != nullptr &&
      ASN1_TIME_set(X509_getm_notAfter(c), now + std::chrono::seconds(kCAValidity).count()) != nullptr &&
      X509_set_pubkey(c, key.get()) == 1 && AddExt(c, c, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
      AddExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign") &&
      AddExt(c, c, NID_subject_key_identifier, "hash") &&
      AddExt(c, c, NID_authority_key_identifier, "keyid") &&
      AddExt(c, c, NID_name_constraints, NameConstraintsConf()) && X509_sign(c, key.get(), EVP_sha256()) > 0;
  if (!made) return base::Fail(ErrorText("org CA: create certificate"));
  KM_ASSIGN_OR_RETURN(const std::string pem, PEMOf(c));
  KM_ASSIGN_OR_RETURN(const std::string der, KeyDER(key.get()));
  const base::TimePoint not_after = openssl::AsnTime(X509_get0_notAfter(c));
  const std::string sealed = tx.Box().Seal(der, caKeyBinding(org_id));
  KM_TRY(q.CreateOrgCA(ctx, {.OrgID = std::string(org_id),
                             .CertPEM = pem,
                             .PrivateKeyEnc = sealed,
                             .ExpiresAt = ms(not_after),
                             .CreatedAt = tx.NowMillis()}));
  tx.Emit(events::kOrgDNS, org_id, "");
  KM_TRY(audit::Org(ctx, tx, org_id, audit::SystemActor(), "org_ca.create", "org", org_id, {{"subject", subject}}));
  // Kept even if this write rolls back: the entry only serves a row that
  // holds these very bytes.
  orgCA ca{Share(std::move(cert)), Share(std::move(key))};
  orgCAs_.Store(std::string(org_id), parsedCA{pem, sealed, ca});
  return ca;
}

base::Status Certificates::issueInternalCert(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                  std::string_view domain_id, std::string_view fqdn) {
  if (!underPermittedDomain(fqdn)) return base::Ok();
  KM_ASSIGN_OR_RETURN(const orgCA ca, ensureCA(ctx, tx, org_id));
  openssl::EvpKey key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(ErrorText("certificate: generate key"));
  openssl::X509Ptr cert(X509_new());
  if (!cert) return base::Fail(ErrorText("certificate: new certificate"));
  X509* c = cert.get();
  X509* issuer = ca.Cert.get();
  // A name longer than a common name may be lives in the SAN alone.
  const bool named = fqdn.size() > kMaxNameBytes || AddNameEntry(X509_get_subject_name(c), "CN", fqdn);
  const std::time_t now = Seconds(tx.Now);
  const ASN1_TIME* ca_not_after = X509_get0_notAfter(issuer);
  const base::TimePoint wanted = tx.Now + kCertValidity;
  bool made = named && X509_set_version(c, X509_VERSION_3) == 1 && SetSerial(c) &&
              X509_set_issuer_name(c, X509_get_subject_name(issuer)) == 1 &&
              ASN1_TIME_set(X509_getm_notBefore(c), now - std::chrono::seconds(kBackdate).count()) != nullptr;
  if (made) {
    made = wanted > openssl::AsnTime(ca_not_after)
               ? X509_set1_notAfter(c, ca_not_after) == 1
               : ASN1_TIME_set(X509_getm_notAfter(c), Seconds(wanted)) != nullptr;
  }
  made = made && X509_set_pubkey(c, key.get()) == 1 && AddDNSName(c, fqdn) &&
         AddExt(c, issuer, NID_key_usage, "critical,digitalSignature") &&
         AddExt(c, issuer, NID_ext_key_usage, "serverAuth") &&
         AddExt(c, issuer, NID_subject_key_identifier, "hash") &&
         // Only an issuer with a key identifier can be named by it.
         (X509_get0_subject_key_id(issuer) == nullptr ||
          AddExt(c, issuer, NID_authority_key_identifier, "keyid")) &&
         X509_sign(c, ca.Key.get(), EVP_sha256()) > 0;
  if (!made) return base::Fail(ErrorText("certificate: create"));

  auto q = tx.Org(org_id);
  std::string id;
  auto existing = q.GetCertificate(ctx, {.OrgID = std::string(org_id), .DomainID = std::string(domain_id),
                                         .Issuer = std::string(kIssuerOrgCA)});
  if (existing) {
    id = existing->ID;
  } else if (existing.error().Is(db::kNoRows)) {
    id = secrets::NewID();
  } else {
    return base::Fail(existing.error());
  }
  KM_ASSIGN_OR_RETURN(const std::string pem, PEMOf(c));
  KM_ASSIGN_OR_RETURN(const std::string der, KeyDER(key.get()));
  return q.UpsertCertificate(ctx, {.ID = id,
                                   .OrgID = std::string(org_id),
                                   .DomainID = std::string(domain_id),
                                   .Issuer = std::string(kIssuerOrgCA),
                                   .CertPEM = pem,
                                   .PrivateKeyEnc = tx.Box().Seal(der, certKeyBinding(id)),
                                   .ExpiresAt = ms(openssl::AsnTime(X509_get0_notAfter(c))),
                                   .CreatedAt = tx.NowMillis()});
}

base::Result<OrgCAView> Certificates::GetOrgCA(const base::Context& ctx, const authn::Principal& caller) {
  const std::string& org_id = caller.OrgID;
  orgCA ca;
  KM_TRY(store_.Write(ctx, [&](store::Tx& tx) -> base::Status {
    KM_ASSIGN_OR_RETURN(ca, ensureCA(ctx, tx, org_id));
    return base::Ok();
  }));
  KM_ASSIGN_OR_RETURN(const sqlcgen::OrgSetting settings, store_.Org(org_id).GetOrgSettings(ctx));
  OrgCAView view;
  KM_ASSIGN_OR_RETURN(view.CertPEM, PEMOf(ca.Cert.get()));
  view.SHA256 = FingerprintSHA256(ca.Cert.get());
  view.Subject = CommonName(ca.Cert.get());
  view.NotAfter = openssl::AsnTime(X509_get0_notAfter(ca.Cert.get()));
  view.InstallRoot = settings.InstallRootCA == 1;
  return view;
}

base::Result<std::vector<CertificateView>> Certificates::ListCertificates(const base::Context& ctx,
                                                                const authn::Principal& caller) {
  KM_ASSIGN_OR_RETURN(const std::vector<sqlcgen::ListCertificatesRow> rows,
                      store_.Org(caller.OrgID).ListCertificates(ctx));
  std::vector<CertificateView> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    out.push_back({.ID = r.ID, .DomainID = r.DomainID, .FQDN = r.FQDN, .Issuer = r.Issuer, .CertPEM = r.CertPEM,
                   .ExpiresAt = FromMs(r.ExpiresAt), .CreatedAt = FromMs(r.CreatedAt)});
  }
  return out;
}

void Certificates::rotateCAs(const base::Context& ctx) {
  auto cas = store_.Auth().ListOrgCAs(ctx);
  if (!cas) {
    log_.Warn("list org CAs", {{"err", cas.error().message()}});
    return;
  }
  for (const auto& row : *cas) {
    auto cert = ParseCertPEM(row.CertPEM, "no PEM block");
    if (!cert || constrained(cert->get())) continue;
    auto rotated = store_.Write(ctx, [&](store::Tx& tx) -> base::Status {
      auto q = tx.Org(row.OrgID);
      KM_TRY(q.DeleteOrgCACertificates(ctx));
      KM_TRY(q.DeleteOrgCA(ctx));
      KM_TRY(ensureCA(ctx, tx, row.OrgID));
      KM_ASSIGN_OR_RETURN(const std::vector<sqlcgen::ListDomainsRow> domains, q.ListDomains(ctx));
      for (const auto& d : domains) {
        if (d.Kind == "internal") KM_TRY(issueInternalCert(ctx, tx, row.OrgID, d.ID, d.FQDN));
      }
      return audit::Org(ctx, tx, row.OrgID, audit::SystemActor(), "org_ca.rotate", "org", row.OrgID,
                        {{"reason", "name constraints"}});
    });
    if (!rotated) log_.Warn("rotate org CA", {{"org", row.OrgID}, {"err", rotated.error().message()}});
  }
}

void Certificates::maintainCerts(const base::Context& ctx) {
  rotateCAs(ctx);
  struct job {
    std::string org;
    std::string domain;
  };
  std::vector<job> jobs;
  auto auth = store_.Auth();
  if (auto missing = auth.ListInternalDomainsWithoutCertificate(ctx)) {
    for (const auto& r : *missing) jobs.push_back({r.OrgID, r.ID});
  }
  if (auto expiring = auth.ListCertificatesExpiringBefore(ctx, ms(store_.Now() + kRenewWithin))) {
    for (const auto& r : *expiring) jobs.push_back({r.OrgID, r.DomainID});
  }
  for (const auto& j : jobs) {
    auto issued = store_.Write(ctx, [&](store::Tx& tx) -> base::Status {
      auto domain = tx.Org(j.org).GetDomain(ctx, j.domain);
      if (!domain) {
        if (domain.error().Is(db::kNoRows)) return base::Ok();
        return base::Fail(domain.error());
      }
      if (domain->Kind != "internal" || !underPermittedDomain(domain->FQDN)) return base::Ok();
      KM_TRY(issueInternalCert(ctx, tx, j.org, j.domain, domain->FQDN));
      tx.Emit(events::kOrgDNS, j.org, j.domain);
      return audit::Org(ctx, tx, j.org, audit::SystemActor(), "certificate.issue", "domain", j.domain,
                        {{"fqdn", domain->FQDN}, {"issuer", std::string(kIssuerOrgCA)}});
    });
    if (!issued) {
      log_.Warn("issue certificate", {{"org", j.org}, {"domain", j.domain}, {"err", issued.error().message()}});
    }
  }
}

}  // namespace kestramar::core
