/*
 * Chooses the certificate and private key a domain is served with, and lists the entry points an
 * organisation can use. An external domain first tries its zone's wildcard, which must exist and
 * cover the name by the rule in CertName; failing that, it uses its own ACME certificate. Other
 * kinds use one issued by the organisation's CA. Private keys are stored encrypted and opened only
 * for the answer, after the certificate has been chosen.
 */
#include "internal/core/domain_certs.h"

#include "internal/core/cert_store.h"
#include "internal/core/certificates.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/core/org_ca.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/db/sqlcgen/networks.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/netip/netip.h"
#include "platform/openssl/certificate.h"
#include "platform/openssl/pem.h"

namespace kestramar::core {
namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through unchanged.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// A wildcard stands for exactly one label. With zone "example.com", "app.example.com" gives
// "*.example.com", while "a.b.example.com" (a dot in the prefix) and "badexample.com" (no dot
// before the zone) give "". The comparison is case-sensitive, so callers lower both names first.
std::string CertName(std::string_view zone, std::string_view host) {
  if (host == zone) return std::string(zone);
  if (host.size() > zone.size() + 1 && host.ends_with(zone) && host[host.size() - zone.size() - 1] == '.' &&
      host.substr(0, host.size() - zone.size() - 1).find('.') == std::string_view::npos) {
    return "*." + std::string(zone);
  }
  return "";
}

// Hashes the decoded first block, so line wrapping or further certificates after it do not change
// the result. Text without a PEM block gives "".
std::string CertFingerprint(std::string_view pem) {
  const auto der = openssl::FirstPEMBlock(pem);
  if (!der) return "";
  return openssl::SHA256Hex(*der);
}

std::optional<sqlcgen::ExternalZone> wildcardZone(const base::Context& ctx, const store::OrgQ& q,
                                                  std::string_view /*org_id: bound by q*/,
                                                  const sqlcgen::GetDomainRow& domain) {
  if (!domain.ZoneID) return std::nullopt;
  auto zone = q.GetExternalZone(ctx, *domain.ZoneID);
  if (!zone || zone->ACMEDelegated != 1 || zone->WildcardCertPEM.empty()) return std::nullopt;
  // The zone's own name yields the bare zone from CertName, not a wildcard, so such a domain falls
  // back to its own certificate.
  if (!CertName(lowered(zone->Zone), lowered(domain.FQDN)).starts_with("*.")) return std::nullopt;
  return std::move(*zone);
}

base::Result<controlproto::CertResponse> Certificates::DomainCertificate(const base::Context& ctx, std::string_view org_id,
                                                              std::string_view domain_id) {
  auto q = store_.Org(org_id);
  KM_ASSIGN_OR_RETURN(const sqlcgen::GetDomainRow domain, notFound(q.GetDomain(ctx, domain_id), "domain"));
  std::string_view issuer = "org_ca";
  if (domain.Kind == "external") {
    if (auto zone = wildcardZone(ctx, q, org_id, domain)) {
      KM_ASSIGN_OR_RETURN(std::string key,
                          store_.Box.Open(zone->WildcardKeyEnc.value_or(""), wildcardKeyBinding(zone->ID)));
      return controlproto::CertResponse{zone->WildcardCertPEM, std::move(key)};
    }
    issuer = "acme";
  }
  // The issuer is part of the lookup, so a certificate of the domain from another issuer is not
  // returned in its place.
  KM_ASSIGN_OR_RETURN(const sqlcgen::Certificate cert,
                      notFound(q.GetCertificate(ctx, {.OrgID = std::string(org_id), .DomainID = domain.ID, .Issuer = std::string(issuer)}),
                               "certificate"));
  KM_ASSIGN_OR_RETURN(std::string key, store_.Box.Open(cert.PrivateKeyEnc.value_or(""), certKeyBinding(cert.ID)));
  // The ACME key is returned as stored, while the organisation CA's key still has to be wrapped as
  // PEM below.
  if (issuer == "acme") return controlproto::CertResponse{cert.CertPEM, std::move(key)};
  controlproto::CertResponse out;
  KM_ASSIGN_OR_RETURN(out.keyPem, openssl::PEMBlock("EC PRIVATE KEY", key));
  out.certPem = cert.CertPEM;
  // The CA certificate follows the domain's own, since TLS expects the leaf first. Without a
  // readable CA the leaf is sent alone.
  if (auto ca = q.GetOrgCA(ctx)) out.certPem += ca->CertPEM;
  return out;
}

// Shared gateways come first and must be both active and enabled for entry; the organisation's
// nodes need only the latter.
base::Result<std::vector<EntryTarget>> Certificates::ListEntryTargets(const base::Context& ctx, const authn::Principal& p) {
  std::vector<EntryTarget> out;
  KM_ASSIGN_OR_RETURN(auto gateways, store_.Instance().ListSharedGatewaysOfOrg(ctx, p.OrgID));
  for (const auto& g : gateways) {
    if (g.Status != "active" || g.EntryEnabled != 1) continue;
    out.push_back({"shared", g.Name, g.Hostname, JSONStrings(g.PublicAddresses)});
  }
  KM_ASSIGN_OR_RETURN(auto nodes, store_.Org(p.OrgID).ListOrgNodes(ctx));
  for (const auto& n : nodes) {
    if (n.EntryEnabled != 1) continue;
    EntryTarget t{"org", n.DeviceName, n.PublicHostname, {}};
    if (netip::Addr::Parse(n.PublicHostname)) t.Addresses.push_back(n.PublicHostname);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace kestramar::core
