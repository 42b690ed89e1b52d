/*
 * Gives an organisation its own private certificate authority and issues from it the TLS server
 * certificates of its internal names. ensureCA is the way to the CA: it serves a parsed copy from
 * the cache, else opens the stored row, else creates a root inside the caller's write transaction.
 * issueInternalCert signs with that CA and stores one certificate per domain. maintainCerts first
 * rotates roots whose name constraints differ from the lists here, then issues what is absent or
 * near its end. Private keys are stored sealed, bound to the row they belong to.
 */
#include "internal/core/org_ca.h"

#include <array>
#include <chrono>

#include "internal/audit/audit.h"
#include "internal/core/certificates.h"
#include "internal/core/domains.h"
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
#include "platform/netip/netip.h"
#include "platform/openssl/certificate.h"
#include "platform/openssl/pem.h"

namespace kestramar::core {
namespace {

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

// 3650 days, about ten years.
constexpr auto kCAValidity = std::chrono::hours(87'600);
constexpr auto kCertValidity = std::chrono::hours(24 * 90);
// Certificates start an hour in the past, so that a device whose clock runs slightly behind does
// not reject a new one as not yet valid.
constexpr auto kBackdate = std::chrono::hours(1);
// With 90 days of validity a certificate is replaced after about 60, which leaves 30 days of
// further runs if issuing fails.
constexpr auto kRenewWithin = std::chrono::hours(24 * 30);
// The longest common or organisation name X.509 allows.
constexpr std::size_t kMaxNameBytes = 64;

// Part of the lookup for a domain's stored certificate, so one from another issuer is not taken
// for ours.
constexpr std::string_view kIssuerOrgCA = "org_ca";

std::string NameConstraintsConf() {
  std::string conf = "critical";
  for (auto d : kPermittedDNS) conf += ",permitted;DNS:" + std::string(d);
  for (const auto& ip : kPermittedIP) conf += ",permitted;IP:" + std::string(ip.addr) + "/" + std::string(ip.mask);
  return conf;
}

std::string SerialBytes() {
  const serialNumber serial = randSerial();
  // The size is passed along because a serial may contain zero bytes, which would end a C string
  // early.
  return std::string(reinterpret_cast<const char*>(serial.data()), serial.size());
}

// The first PEM block of `pem` parsed as a certificate; `missing` when the
// text holds no PEM block.
base::Result<openssl::SharedCert> ParseCertPEM(std::string_view pem, std::string_view missing) {
  const auto der = openssl::FirstPEMBlock(pem);
  if (!der) return base::Fail(std::string(missing));
  auto cert = openssl::ParseCertificateDER(*der);
  if (!cert) return base::Fail(cert.error().Wrap("org CA"));
  return cert;
}

// The name constraint's address and mask (its raw octets) as a prefix
// text; empty when the mask is not a run of ones.
std::string IPConstraintText(std::string_view ip) {
  const std::size_t len = ip.size();
  // Address and mask have equal length: 4 + 4 bytes for IPv4, 16 + 16 for IPv6.
  if (len != 8 && len != 32) return "";
  const auto* b = reinterpret_cast<const unsigned char*>(ip.data());
  const std::size_t half = len / 2;
  int bits = 0;
  bool ended = false;
  for (std::size_t i = half; i < len; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool one = (b[i] >> bit) & 1;
      if (one && ended) return "";
      if (one) ++bits;
      else ended = true;
    }
  }
  netip::Addr addr = netip::Addr::FromBytes(ip.substr(0, half));
  auto prefix = netip::Prefix::Make(addr, bits);
  if (!prefix) return "";
  return prefix->ToString();
}

}  // namespace

serialNumber randSerial() {
  const std::string random = secrets::RandomBytes(16);
  serialNumber s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(random[i]);
  // DER reads the top bit as a sign. Clearing it keeps the serial positive and within its 16
  // bytes: a first byte of 0xff becomes 0x7f.
  s[0] &= 0x7f;
  return s;
}

bool constrained(const x509_st* cert) {
  const auto names = openssl::NameConstraintsOf(cert);
  // A client may ignore an extension that it does not know unless it is critical, so constraints
  // without that mark count as none.
  if (!names || !names->Critical) return false;
  const std::vector<std::string>& dns = names->DNS;
  std::vector<std::string> ips;
  // A range that cannot be written as a prefix becomes an empty text, which equals no permitted
  // entry and so fails the comparison below.
  for (const std::string& ip : names->IP) ips.push_back(IPConstraintText(ip));
  // An extra entry would widen what the CA may certify, so the counts must match too. Equal counts
  // also keep the indexes below in range.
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
    // The dot makes the match end at a label: for the suffix "x.y", "a.x.y" passes and "ax.y" does
    // not. The size test comes first because the index would wrap around for a name no longer than
    // the suffix.
    if (name.size() > d.size() && name.ends_with(d) && name[name.size() - d.size() - 1] == '.') return true;
  }
  return false;
}

// Sealing and opening must use the same binding, so a sealed key copied to another organisation's
// row does not open there.
std::string caKeyBinding(std::string_view org_id) { return secrets::SealBinding("org_cas", "private_key", org_id); }
std::string certKeyBinding(std::string_view id) { return secrets::SealBinding("certificates", "private_key", id); }

// Needs a write transaction even for callers that only want to read the CA, as the first call for
// an organisation creates it.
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
    auto key = openssl::ParseECKeyDER(der);
    if (!key) return base::Fail(key.error().Wrap("org CA"));
    KM_ASSIGN_OR_RETURN(openssl::SharedCert cert, ParseCertPEM(row->CertPEM, "org CA: invalid certificate"));
    orgCA ca{std::move(cert), std::move(*key)};
    // The entry keeps the row's exact texts beside the parsed CA. After a rotation the row
    // differs, so the stale entry is passed over and replaced here.
    orgCAs_.Store(std::string(org_id), parsedCA{row->CertPEM, sealed, ca});
    return ca;
  }
  // Only a row that does not exist leads to a new root. Any other database error is returned, or a
  // passing failure could start a second CA.
  if (!row.error().Is(db::kNoRows)) return base::Fail(row.error());

  KM_ASSIGN_OR_RETURN(const sqlcgen::Org org, tx.Instance().GetOrg(ctx, org_id));
  auto key = openssl::NewP256Key();
  if (!key) return base::Fail(key.error().Wrap("org CA"));
  // The fixed words take 18 bytes, so a slug of more than 46 bytes makes the common name too long
  // and it is cut below. The audit record keeps the full text.
  const std::string subject = "Kestramar " + org.Slug + " Root CA";
  // Without an issuer certificate and key the root signs itself. pathlen:0 lets it sign server
  // certificates but no further CA beneath it.
  auto cert = openssl::IssueCertificate(
      {.Serial = SerialBytes(),
       .Subject = {{"CN", std::string(cutUTF8(subject, kMaxNameBytes))},
                   {"O", std::string(cutUTF8(org.Name, kMaxNameBytes))}},
       .NotBefore = tx.Now - kBackdate,
       .NotAfter = tx.Now + kCAValidity,
       .Extensions = {{"basicConstraints", "critical,CA:TRUE,pathlen:0"},
                      {"keyUsage", "critical,keyCertSign,cRLSign"},
                      {"subjectKeyIdentifier", "hash"},
                      {"authorityKeyIdentifier", "keyid"},
                      {"nameConstraints", NameConstraintsConf()}}},
      key->get(), nullptr, nullptr);
  if (!cert) return base::Fail(cert.error().Wrap("org CA"));
  KM_ASSIGN_OR_RETURN(const std::string pem, openssl::CertificatePEM(cert->get()));
  KM_ASSIGN_OR_RETURN(const std::string der, openssl::P256KeyDER(key->get()));
  // Read back from the certificate rather than computed: X.509 times have whole seconds, so the
  // row then holds the end that clients see.
  const base::TimePoint not_after = openssl::NotAfter(cert->get());
  // Sealed once and used for both the row and the cache. A second Seal of the same key would give
  // other bytes, and the cache entry would never match.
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
  orgCA ca{std::move(*cert), std::move(*key)};
  orgCAs_.Store(std::string(org_id), parsedCA{pem, sealed, ca});
  return ca;
}

base::Status Certificates::issueInternalCert(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                  std::string_view domain_id, std::string_view fqdn) {
  // A name outside the permitted domains is skipped with success, since clients would reject its
  // certificate under the root's constraints. Callers therefore cannot take Ok as proof that one
  // was issued.
  if (!underPermittedDomain(fqdn)) return base::Ok();
  KM_ASSIGN_OR_RETURN(const orgCA ca, ensureCA(ctx, tx, org_id));
  // Each issue makes a fresh key pair, so a renewal replaces the key along with the certificate.
  auto key = openssl::NewP256Key();
  if (!key) return base::Fail(key.error().Wrap("certificate"));
  openssl::CertificateSpec spec{.Serial = SerialBytes(),
                                .NotBefore = tx.Now - kBackdate,
                                // Never beyond the CA's own end.
                                .NotAfter = tx.Now + kCertValidity,
                                .DNSName = std::string(fqdn),
                                .Extensions = {{"keyUsage", "critical,digitalSignature"},
                                               {"extendedKeyUsage", "serverAuth"},
                                               {"subjectKeyIdentifier", "hash"}}};
  // A name longer than a common name may be lives in the SAN alone.
  if (fqdn.size() <= kMaxNameBytes) spec.Subject.emplace_back("CN", std::string(fqdn));
  // Only an issuer with a key identifier can be named by it.
  if (openssl::HasSubjectKeyID(ca.Cert.get())) spec.Extensions.emplace_back("authorityKeyIdentifier", "keyid");
  auto cert = openssl::IssueCertificate(spec, key->get(), ca.Cert.get(), ca.Key.get());
  if (!cert) return base::Fail(cert.error().Wrap("certificate"));

  auto q = tx.Org(org_id);
  std::string id;
  // A renewal keeps the id of the existing row. The id must be settled before the key is sealed,
  // because the binding contains it.
  auto existing = q.GetCertificate(ctx, {.OrgID = std::string(org_id), .DomainID = std::string(domain_id),
                                         .Issuer = std::string(kIssuerOrgCA)});
  if (existing) {
    id = existing->ID;
  } else if (existing.error().Is(db::kNoRows)) {
    id = secrets::NewID();
  } else {
    return base::Fail(existing.error());
  }
  KM_ASSIGN_OR_RETURN(const std::string pem, openssl::CertificatePEM(cert->get()));
  KM_ASSIGN_OR_RETURN(const std::string der, openssl::P256KeyDER(key->get()));
  // The ID stored here and the one in certKeyBinding have to be the same, or the key could not be
  // opened again from its row.
  return q.UpsertCertificate(ctx, {.ID = id,
                                   .OrgID = std::string(org_id),
                                   .DomainID = std::string(domain_id),
                                   .Issuer = std::string(kIssuerOrgCA),
                                   .CertPEM = pem,
                                   .PrivateKeyEnc = tx.Box().Seal(der, certKeyBinding(id)),
                                   .ExpiresAt = ms(openssl::NotAfter(cert->get())),
                                   .CreatedAt = tx.NowMillis()});
}

base::Result<OrgCAView> Certificates::GetOrgCA(const base::Context& ctx, const authn::Principal& caller) {
  const std::string& org_id = caller.OrgID;
  orgCA ca;
  // Write, although this is a query: the first request of an organisation creates its root. The CA
  // is carried out through `ca` because the callback returns only a status.
  KM_TRY(store_.Write(ctx, [&](store::Tx& tx) -> base::Status {
    KM_ASSIGN_OR_RETURN(ca, ensureCA(ctx, tx, org_id));
    return base::Ok();
  }));
  KM_ASSIGN_OR_RETURN(const sqlcgen::OrgSetting settings, store_.Org(org_id).GetOrgSettings(ctx));
  OrgCAView view;
  KM_ASSIGN_OR_RETURN(view.CertPEM, openssl::CertificatePEM(ca.Cert.get()));
  view.SHA256 = openssl::CertificateSHA256(ca.Cert.get());
  view.Subject = openssl::CommonName(ca.Cert.get());
  view.NotAfter = openssl::NotAfter(ca.Cert.get());
  view.InstallRoot = settings.InstallRootCA == 1;
  return view;
}

// The view carries the certificate but not its private key, and turns the stored milliseconds into
// time points.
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
    // Only a root that can be read and whose constraints differ is rotated; one that does not
    // parse is left as it is.
    if (!cert || constrained(cert->get())) continue;
    // One transaction per organisation: it ends up with the new root and new certificates or keeps
    // the old ones, and a failure does not hold up the others.
    auto rotated = store_.Write(ctx, [&](store::Tx& tx) -> base::Status {
      auto q = tx.Org(row.OrgID);
      KM_TRY(q.DeleteOrgCACertificates(ctx));
      // The old row must be gone before ensureCA runs, which would otherwise find it and return
      // the same root.
      KM_TRY(q.DeleteOrgCA(ctx));
      KM_TRY(ensureCA(ctx, tx, row.OrgID));
      KM_ASSIGN_OR_RETURN(const std::vector<sqlcgen::ListDomainsRow> domains, q.ListDomains(ctx));
      for (const auto& d : domains) {
        // Names outside the permitted domains pass through without a certificate. The rotation is
        // recorded once for the organisation, not per domain.
        if (d.Kind == "internal") KM_TRY(issueInternalCert(ctx, tx, row.OrgID, d.ID, d.FQDN));
      }
      return audit::Org(ctx, tx, row.OrgID, audit::SystemActor(), "org_ca.rotate", "org", row.OrgID,
                        {{"reason", "name constraints"}});
    });
    if (!rotated) log_.Warn("rotate org CA", {{"org", row.OrgID}, {"err", rotated.error().message()}});
  }
}

void Certificates::maintainCerts(const base::Context& ctx) {
  // Comes first so that the jobs below are signed by the new root, and so that domains served by
  // the rotation no longer show up as missing.
  rotateCAs(ctx);
  struct job {
    std::string org;
    std::string domain;
  };
  // The jobs are gathered before any writing starts, and each later runs in its own transaction. A
  // list that cannot be read adds no jobs to this run.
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
      // Read again inside the transaction, as the domain may have been deleted or changed since
      // the lists were made. A deleted one is simply done.
      auto domain = tx.Org(j.org).GetDomain(ctx, j.domain);
      if (!domain) {
        if (domain.error().Is(db::kNoRows)) return base::Ok();
        return base::Fail(domain.error());
      }
      // Without the name test issueInternalCert would return Ok with nothing issued, and the event
      // and audit record below would still follow.
      if (domain->Kind != "internal" || !underPermittedDomain(domain->FQDN)) return base::Ok();
      KM_TRY(issueInternalCert(ctx, tx, j.org, j.domain, domain->FQDN));
      tx.Emit(events::kOrgDNS, j.org, j.domain);
      return audit::Org(ctx, tx, j.org, audit::SystemActor(), "certificate.issue", "domain", j.domain,
                        {{"fqdn", domain->FQDN}, {"issuer", std::string(kIssuerOrgCA)}});
    });
    // A failed job is only logged. Its domain still lacks a certificate or still has one about to
    // expire, so the next run picks it up again.
    if (!issued) {
      log_.Warn("issue certificate", {{"org", j.org}, {"domain", j.domain}, {"err", issued.error().message()}});
    }
  }
}

}  // namespace kestramar::core
