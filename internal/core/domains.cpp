// Domains: validation of names, paths and session ages, the app and port a
// name points at, the zone of an external name, and the listing, create,
// update and delete operations.

#include "internal/core/domains.h"

#include <algorithm>
#include <map>
#include <utility>

#include "internal/audit/audit.h"
#include "internal/core/certificates.h"
#include "internal/core/dns.h"
#include "internal/core/domain_certs.h"
#include "internal/core/errors.h"
#include "internal/core/external_zones.h"
#include "internal/core/json_helpers.h"
#include "internal/core/org_ca.h"
#include "internal/core/org_settings.h"
#include "internal/core/ownership.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/db/sqlcgen/domains.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/events/events.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/base/encoding.h"

namespace kestramar::core {
namespace {

constexpr std::size_t kMaxNameLength = 253;
constexpr std::int64_t kMinSessionAge = 60;
constexpr std::string_view kDomainKind = "domain";

bool isLetter(char c) { return c >= 'a' && c <= 'z'; }

std::optional<std::string> portOrNull(const std::string& port) {
  if (port.empty()) return std::nullopt;
  return port;
}

// The eight details of a create or update, from the normalised input.
audit::Details domainDetails(const DomainInput& in) {
  audit::Value::List paths(in.PublicPaths.begin(), in.PublicPaths.end());
  return {{"fqdn", in.FQDN},
          {"kind", in.Kind},
          {"resource_id", in.ResourceID},
          {"resource_port_id", in.ResourcePortID},
          {"internal_only", in.InternalOnly},
          {"public_paths", std::move(paths)},
          {"max_session_age_s", in.MaxSessionAgeS ? audit::Value(*in.MaxSessionAgeS) : audit::Value()},
          {"inject_headers", in.InjectHeaders}};
}

}  // namespace

bool hostName(std::string_view name) { return validZone(name); }

bool publicName(std::string_view name) {
  const std::size_t last_dot = name.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  const std::string_view tld = name.substr(last_dot + 1);
  if (tld.size() < 2 || tld.size() > 63 || !std::all_of(tld.begin(), tld.end(), isLetter)) return false;
  return validZone(name.substr(0, last_dot));
}

base::Status DomainInput::validate() {
  FQDN = base::ToLower(base::TrimSpace(FQDN));
  if (!FQDN.empty() && FQDN.back() == '.') FQDN.pop_back();
  if (!hostName(FQDN) || FQDN.find('.') == std::string::npos || FQDN.size() > kMaxNameLength) {
    return base::Fail(ErrBadRequest("invalid_fqdn", "fqdn", "enter a fully qualified domain name"));
  }
  if (Kind != kInternalDomain && Kind != kExternalDomain) {
    return base::Fail(ErrBadRequest("invalid_domain_kind", "kind", "kind must be internal or external"));
  }
  if (Kind == kExternalDomain && !publicName(FQDN)) {
    return base::Fail(ErrBadRequest("invalid_fqdn", "fqdn", "an external domain needs a public top-level domain"));
  }
  if (Kind == kInternalDomain && !underPermittedDomain(FQDN)) {
    return base::Fail(ErrBadRequest("internal_name_public", "fqdn",
                                    "an internal name ends in a private suffix such as .internal; add a public "
                                    "name as an external domain (internal only)"));
  }
  for (std::string& path : PublicPaths) {
    path = std::string(base::TrimSpace(path));
    if (path.empty() || path.front() != '/' || path.find_first_of(" ?#") != std::string::npos) {
      return base::Fail(ErrBadRequest("invalid_public_path", "publicPaths", "{} is not a path", base::Quote(path)));
    }
  }
  std::sort(PublicPaths.begin(), PublicPaths.end());
  PublicPaths.erase(std::unique(PublicPaths.begin(), PublicPaths.end()), PublicPaths.end());
  if (std::any_of(PublicPaths.begin(), PublicPaths.end(), [](const auto& p) { return p == "/" || p == "/*"; })) {
    PublicPaths = {"/"};
  }
  if (MaxSessionAgeS && *MaxSessionAgeS < kMinSessionAge) {
    return base::Fail(ErrBadRequest("invalid_session_age", "maxSessionAgeSeconds",
                                    "the maximum session age is at least 60 seconds"));
  }
  return base::Ok();
}

base::Status checkDomainRefs(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                             const DomainInput& in) {
  static_cast<void>(org_id);  // the scope `q` is already bound to it
  // Any failed read, a missing resource included, is the same refusal.
  auto resource = q.GetResource(ctx, in.ResourceID);
  if (!resource || resource->Kind != "app") {
    return base::Fail(ErrBadRequest("invalid_resource", "resourceId", "names belong to apps"));
  }
  const bool external = in.Kind == kExternalDomain;
  if (in.ResourcePortID.empty()) {
    if (external) {
      return base::Fail(
          ErrBadRequest("port_required", "resourcePortId", "an external domain needs an HTTP or HTTPS port"));
    }
    return base::Ok();
  }
  KM_ASSIGN_OR_RETURN(const auto ports, q.ListPortsOfResource(ctx, in.ResourceID));
  auto port = std::find_if(ports.begin(), ports.end(), [&](const auto& p) { return p.ID == in.ResourcePortID; });
  if (port == ports.end()) {
    return base::Fail(ErrBadRequest("invalid_port", "resourcePortId", "the port does not belong to the resource"));
  }
  if (external && port->Mode != "http" && port->Mode != "https") {
    return base::Fail(
        ErrBadRequest("port_not_http", "resourcePortId", "an external domain needs an HTTP or HTTPS port"));
  }
  return base::Ok();
}

DomainView domainView(std::optional<std::int64_t> cert_until, const sqlcgen::ListDomainsRow& row) {
  DomainView v;
  v.ID = row.ID;
  v.FQDN = row.FQDN;
  v.Kind = row.Kind;
  v.ResourceID = row.ResourceID;
  v.ResourceName = row.ResourceName;
  v.ResourcePortID = row.ResourcePortID.value_or("");
  v.InternalOnly = row.InternalOnly != 0;
  v.PublicPaths = JSONStrings(row.PublicPaths);
  v.MaxSessionAgeS = row.MaxSessionAgeS;
  v.InjectHeaders = row.InjectHeaders != 0;
  v.ZoneID = row.ZoneID.value_or("");
  v.VerificationStatus = row.VerificationStatus.value_or("");
  if (cert_until) v.CertUntil = base::FromUnixMillis(*cert_until);
  v.CreatedAt = base::FromUnixMillis(row.CreatedAt);
  return v;
}

Result<zoneRef> DNS::zoneOf(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                std::string_view fqdn) {
  KM_ASSIGN_OR_RETURN(const std::int64_t taken,
                      tx.Auth().ExternalNameTaken(ctx, {.OrgID = std::string(org_id), .FQDN = std::string(fqdn)}));
  if (taken > 0) return base::Fail(ErrConflict("domain_taken", "the name belongs to another org's zone"));
  KM_ASSIGN_OR_RETURN(const auto zones, tx.Org(org_id).ListExternalZones(ctx));
  const sqlcgen::ListExternalZonesRow* best = nullptr;
  for (const auto& z : zones) {
    const bool holds = fqdn == z.Zone || (fqdn.size() > z.Zone.size() && fqdn.ends_with(z.Zone) &&
                                          fqdn[fqdn.size() - z.Zone.size() - 1] == '.');
    if (holds && (best == nullptr || z.Zone.size() > best->Zone.size())) best = &z;
  }
  if (best == nullptr) {
    return base::Fail(ErrBadRequest("no_zone", "fqdn", "add the zone of this name under Settings → Domains first"));
  }
  return zoneRef{best->ID, best->OrgID, best->Zone, best->VerificationStatus};
}

Result<std::vector<DomainView>> DNS::ListDomains(const base::Context& ctx, const authn::Principal& p) {
  const store::OrgQ q = store_.Org(p.OrgID);
  KM_ASSIGN_OR_RETURN(const auto rows, q.ListDomains(ctx));
  KM_ASSIGN_OR_RETURN(const auto certs, q.ListCertificates(ctx));
  KM_ASSIGN_OR_RETURN(const auto zones, q.ListExternalZones(ctx));
  // Ordered by name, then issuer: "org_ca" comes after "acme" and wins.
  std::map<std::string_view, std::int64_t> expiry;
  for (const auto& c : certs) expiry.insert_or_assign(c.DomainID, c.ExpiresAt);
  // Delegated zones holding a wildcard certificate: its name and expiry.
  std::map<std::string_view, const sqlcgen::ListExternalZonesRow*> wildcard;
  for (const auto& z : zones) {
    if (z.ACMEDelegated == 1 && !z.WildcardCertPEM.empty() && z.WildcardExpiresAt) wildcard.emplace(z.ID, &z);
  }
  std::vector<DomainView> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    std::optional<std::int64_t> until;
    if (auto it = expiry.find(row.ID); it != expiry.end()) until = it->second;
    if (row.ZoneID) {
      if (auto z = wildcard.find(*row.ZoneID); z != wildcard.end() &&
                                               CertName(z->second->Zone, base::ToLower(row.FQDN)).starts_with("*.")) {
        until = z->second->WildcardExpiresAt;
      }
    }
    out.push_back(domainView(until, row));
  }
  return out;
}

Result<DomainView> DNS::GetDomain(const base::Context& ctx, const authn::Principal& p, std::string_view id) {
  KM_ASSIGN_OR_RETURN(auto all, ListDomains(ctx, p));
  for (auto& d : all) {
    if (d.ID == id) return std::move(d);
  }
  return base::Fail(ErrNotFound(kDomainKind));
}

Result<DomainView> DNS::CreateDomain(const base::Context& ctx, const authn::Principal& p, DomainInput in) {
  KM_TRY(in.validate());
  const std::string& org = p.OrgID;
  const std::string id = secrets::NewID();
  KM_TRY(store_.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(org);
    KM_TRY(checkDomainRefs(ctx, q, org, in));
    KM_TRY(requireResourceOwner(ctx, q, p, in.ResourceID));
    std::optional<zoneRef> zone;
    if (in.Kind == kExternalDomain) {
      KM_ASSIGN_OR_RETURN(zone, zoneOf(ctx, tx, org, in.FQDN));
    }
    const std::int64_t now = tx.NowMillis();
    KM_TRY(uniqueErr(q.CreateDomain(ctx, {.ID = id,
                                          .OrgID = org,
                                          .FQDN = in.FQDN,
                                          .Kind = in.Kind,
                                          .ResourceID = in.ResourceID,
                                          .ResourcePortID = portOrNull(in.ResourcePortID),
                                          .InternalOnly = in.InternalOnly ? 1 : 0,
                                          .PublicPaths = jsonStr(in.PublicPaths),
                                          .MaxSessionAgeS = in.MaxSessionAgeS,
                                          .InjectHeaders = in.InjectHeaders ? 1 : 0,
                                          .ZoneID = zone ? std::optional(zone->ID) : std::nullopt,
                                          .VerificationStatus =
                                              zone ? std::optional(zone->VerificationStatus) : std::nullopt,
                                          .CreatedAt = now,
                                          .UpdatedAt = now}),
                     "domain_exists", "the domain already exists in this org"));
    if (in.Kind == kInternalDomain) KM_TRY(certs_.issueInternalCert(ctx, tx, org, id, in.FQDN));
    tx.Emit(events::kOrgDNS, org, id);
    return audit::Org(ctx, tx, org, p.Actor(), "domain.create", "domain", id, domainDetails(in));
  }));
  return GetDomain(ctx, p, id);
}

Result<DomainView> DNS::UpdateDomain(const base::Context& ctx, const authn::Principal& p, std::string_view id,
                                         DomainInput in) {
  const std::string& org = p.OrgID;
  KM_TRY(store_.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(const auto stored, notFound(q.GetDomain(ctx, id), kDomainKind));
    in.FQDN = stored.FQDN;
    in.Kind = stored.Kind;
    KM_TRY(in.validate());
    KM_TRY(checkDomainRefs(ctx, q, org, in));
    KM_TRY(requireResourceOwner(ctx, q, p, stored.ResourceID));
    KM_TRY(requireResourceOwner(ctx, q, p, in.ResourceID));
    KM_TRY(q.UpdateDomain(ctx, {.ResourceID = in.ResourceID,
                                .ResourcePortID = portOrNull(in.ResourcePortID),
                                .InternalOnly = in.InternalOnly ? 1 : 0,
                                .PublicPaths = jsonStr(in.PublicPaths),
                                .MaxSessionAgeS = in.MaxSessionAgeS,
                                .InjectHeaders = in.InjectHeaders ? 1 : 0,
                                .UpdatedAt = tx.NowMillis(),
                                .OrgID = org,
                                .ID = std::string(id)}));
    tx.Emit(events::kOrgDNS, org, id);
    return audit::Org(ctx, tx, org, p.Actor(), "domain.update", "domain", id, domainDetails(in));
  }));
  return GetDomain(ctx, p, id);
}

Status DNS::DeleteDomain(const base::Context& ctx, const authn::Principal& p, std::string_view id) {
  const std::string& org = p.OrgID;
  return store_.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(const auto stored, notFound(q.GetDomain(ctx, id), kDomainKind));
    KM_TRY(requireResourceOwner(ctx, q, p, stored.ResourceID));
    KM_TRY(q.DeleteDomain(ctx, id));
    tx.Emit(events::kOrgDNS, org, id);
    tx.Emit(events::kOrgAccess, org, id);
    return audit::Org(ctx, tx, org, p.Actor(), "domain.delete", "domain", id,
                      {{"fqdn", stored.FQDN}, {"kind", stored.Kind}});
  });
}

}  // namespace kestramar::core
