// The sections of an organisation's base: access (resources, ports, rules,
// routes, device checks), DNS (upstreams, zones, domains with their
// certificates, the CA, rule domains, filter subscriptions, personal rules
// and the DNS version) and entry (entry-proxy settings, identity providers
// reached over the mesh, external exits).

#include <map>
#include <utility>

#include "internal/control/control_server.h"
#include "internal/control/load_org.h"
#include "internal/control/load_values.h"
#include "internal/core/certificates.h"
#include "internal/core/core.h"
#include "internal/core/device_checks.h"
#include "internal/core/domain_certs.h"
#include "internal/core/idp_network.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/access_rules.h"
#include "internal/db/sqlcgen/device_checks.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/db/sqlcgen/entry.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/db/sqlcgen/instance_settings.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/db/sqlcgen/routes.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/dnssrv/filter_cache.h"
#include "internal/dnssrv/server.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/base/encoding.h"

namespace kestramar::control {

namespace json = boost::json;

namespace {

// A nullable prefix column: absent for NULL or empty text, an invalid
// prefix for text that does not parse.
std::optional<netip::Prefix> prefixColumn(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  auto p = netip::Prefix::Parse(*text);
  // Returning an invalid prefix instead of nothing lets a caller tell a malformed value from a
  // missing one: loadAccess drops a resource for the first and keeps it for the second.
  return p ? *p : netip::Prefix{};
}

// NULL becomes a zero duration, so past this point an unset limit and a stored 0 look the same.
std::chrono::nanoseconds seconds(const std::optional<std::int64_t>& s) {
  return std::chrono::seconds(s.value_or(0));
}

// The number in base 36 with lower-case letters.
std::string base36(std::int64_t n) {
  const bool negative = n < 0;
  // The sign is dropped in unsigned arithmetic because the smallest int64 has no positive
  // counterpart, and negating it as a signed value would overflow.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  do {
    // Digits come out lowest first, so each goes in at the front: 71 gives 'z' (71 % 36 = 35),
    // then '1' (71 / 36 = 1), making "1z". The do-while form makes 0 yield "0" rather than empty
    // text.
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[u % 36]);
    u /= 36;
  } while (u != 0);
  if (negative) out.insert(out.begin(), '-');
  return out;
}

}  // namespace

// Runs every query before touching rows, so a failed read leaves rows as it was. It must run
// before loadDNS, which fills in the domains of the access rules appended here.
base::Status loadAccess(const base::Context& ctx, const store::OrgQ& q, const std::string& /*org_id*/,
                        policy::OrgRows& rows) {
  KM_ASSIGN_OR_RETURN(auto resources, q.ListResources(ctx));
  KM_ASSIGN_OR_RETURN(auto ports, q.ListAllResourcePorts(ctx));
  KM_ASSIGN_OR_RETURN(auto rules, q.ListAccessRules(ctx));
  KM_ASSIGN_OR_RETURN(auto rule_ports, q.ListAllAccessRulePorts(ctx));
  KM_ASSIGN_OR_RETURN(auto routes, q.ListRoutes(ctx));
  KM_ASSIGN_OR_RETURN(auto checks, q.ListDeviceChecks(ctx));
  KM_ASSIGN_OR_RETURN(auto internet, q.ListInternetDomains(ctx));

  // Resources; one whose stored CIDR does not parse is left out.
  rows.Apps.reserve(resources.size());
  for (auto& r : resources) {
    policy::App a;
    // A missing CIDR keeps the resource with the default one; only malformed text skips it. The
    // ports and internet patterns of a skipped resource then find no match below and are dropped,
    // while access rules naming it are still loaded.
    if (auto cidr = prefixColumn(r.CIDR)) {
      if (!cidr->IsValid()) continue;
      a.CIDR = *cidr;
    }
    a.ID = std::move(r.ID);
    a.Name = std::move(r.Name);
    // A kind that is not recognised leaves the default of policy::App in place instead of failing
    // the load.
    if (auto k = policy::ParseAppKind(r.Kind)) a.Kind = *k;
    a.Description = std::move(r.Description);
    a.Icon = std::move(r.Icon);
    a.HostDevice = r.HostDeviceID.value_or("");
    a.GatewayDevice = r.GatewayDeviceID.value_or("");
    a.Host = r.HostAddress.value_or("");
    a.Container = r.HostType == "container";
    a.Network = std::move(r.ContainerNetwork);
    a.Failure = r.FailureMode.value_or("");
    a.Failover = r.FailoverDeviceID.value_or("");
    // Address blocks are optional: a missing or malformed one is left out without losing the
    // resource, and the IPv4 block comes before the IPv6 one.
    for (const auto* block : {&r.BlockV4, &r.BlockV6}) {
      if (auto p = prefixColumn(*block); p && p->IsValid()) a.Blocks.push_back(*p);
    }
    rows.Apps.push_back(std::move(a));
  }
  // Built only after the last push_back, because the index keeps views of the ID strings inside
  // rows.Apps. Adding, removing or moving elements, or changing an ID, while it is in use would
  // leave those views dangling or the positions wrong.
  const byID<policy::App> app(rows.Apps);
  for (const auto& d : internet) {
    if (policy::App* a = app.find(d.ResourceID)) a->Patterns.push_back(base::ToLower(d.Pattern));
  }
  for (auto& p : ports) {
    if (policy::App* a = app.find(p.ResourceID)) {
      // These are IP protocol numbers, 17 for UDP and 6 for TCP; any stored protocol other than
      // "udp" counts as TCP.
      a->Ports.push_back(policy::AppPort{std::move(p.ID), p.Protocol == "udp" ? 17 : 6,
                                         static_cast<std::uint16_t>(p.PortFrom), static_cast<std::uint16_t>(p.PortTo),
                                         std::move(p.Mode)});
    }
  }

  // Groups the port IDs by rule in one pass, so that each rule below needs a single lookup instead
  // of a scan of all rows.
  std::map<std::string, std::vector<std::string>> ports_of_rule;
  for (auto& p : rule_ports) ports_of_rule[p.AccessRuleID].push_back(std::move(p.ResourcePortID));
  rows.AccessRules.reserve(rules.size());
  for (auto& r : rules) {
    policy::AccessRule a;
    a.Subject = policy::Subject{r.UserID.value_or(""), r.TeamID.value_or(""), r.TeamRoleID.value_or(""),
                                r.DeviceID.value_or(""), r.Everyone == 1};
    a.AppID = std::move(r.ResourceID);
    // This lookup has to come before r.ID is moved away on the next line. A rule without port rows
    // keeps an empty list.
    if (auto it = ports_of_rule.find(r.ID); it != ports_of_rule.end()) a.Ports = std::move(it->second);
    a.ID = std::move(r.ID);
    a.Path = std::move(r.Path);
    a.DeviceCheckID = r.DeviceCheckID.value_or("");
    a.ValidFrom = core::FromMs(r.ValidFrom);
    // NULL stays absent here instead of becoming the epoch, so a rule without an end is distinct
    // from one that ended long ago.
    a.ValidUntil = optTime(r.ValidUntil);
    a.MaxSessionAge = seconds(r.MaxSessionAgeS);
    a.NeedsApproval = r.ApprovalRequired == 1;
    // Approval is read from whether an approver is recorded, independently of whether the rule
    // requires approval; both facts are passed on.
    a.Approved = !r.ApprovedBy.empty();
    a.SSHUsers = jsonStrings(r.SshUsers);
    a.Internet = std::move(r.InternetMode);
    a.Created = core::FromMs(r.CreatedAt);
    rows.AccessRules.push_back(std::move(a));
  }

  // Routes; one whose CIDR does not parse is skipped.
  for (auto& r : routes) {
    auto cidr = netip::Prefix::Parse(r.CIDR);
    if (!cidr) continue;
    policy::Route route;
    route.CIDR = *cidr;
    if (auto v = prefixColumn(r.VirtualCIDR)) route.Virtual = *v;
    // Routes with another status are loaded too, with Approved false, so whoever uses rows.Routes
    // has to look at the flag.
    route.Approved = r.Status == "approved";
    route.Masquerade = r.Masquerade == 1;
    route.Priority = static_cast<int>(r.Priority);
    rows.Routes.emplace_back(std::move(r.DeviceID), route);
  }

  for (auto& c : checks) {
    rows.DeviceChecks.emplace_back(
        std::move(c.ID), policy::DeviceCheck{std::move(c.Name), std::move(c.MinAgentVersion),
                                             core::parseOSRequirements(c.OSRequirements), c.RequireDiskEncryption == 1,
                                             c.RequireScreenLock == 1, c.ForbidRoot == 1});
  }
  return base::Ok();
}

// Expects the access rules to be in rows already, since step 8 attaches domains to them. The steps
// run in order and the version comes last, because it is computed from what the earlier ones put
// in rows. A failure midway returns with rows partly filled.
base::Status loadDNS(const base::Context& ctx, ControlServer& srv, const store::OrgQ& q, const std::string& org_id,
                     policy::OrgRows& rows) {
  // 1 to 3.
  KM_ASSIGN_OR_RETURN(auto settings, q.GetOrgSettings(ctx));
  rows.Upstreams = jsonStrings(settings.DNSUpstreams);
  dnssrv::Server& dns = srv.DNS();
  // TunnelHost is a callback that may be unset; the host is then empty.
  rows.TunnelHost = dns.TunnelHost ? dns.TunnelHost() : "";
  KM_ASSIGN_OR_RETURN(auto zones, q.ListDNSZones(ctx));
  for (const auto& z : zones) rows.Zones.push_back(base::ToLower(z.Zone));

  // 4. Fingerprints by domain and issuer; a later row replaces an earlier one.
  KM_ASSIGN_OR_RETURN(auto domains, q.ListDomains(ctx));
  KM_ASSIGN_OR_RETURN(auto certs, q.ListCertificates(ctx));
  std::map<std::string, std::map<std::string, std::string>> fingerprints;
  bool org_ca_issued = false;
  for (const auto& c : certs) {
    fingerprints[c.DomainID][c.Issuer] = core::CertFingerprint(c.CertPEM);
    // Remembers whether at least one certificate came from the organisation CA; step 7 needs this
    // to decide on installing the root.
    org_ca_issued = org_ca_issued || c.Issuer == "org_ca";
  }
  // Uses find rather than operator[] so that a lookup never inserts entries; an unknown domain or
  // issuer gives an empty fingerprint.
  auto fingerprint = [&](const std::string& domain, std::string_view issuer) -> std::string {
    auto d = fingerprints.find(domain);
    if (d == fingerprints.end()) return "";
    auto it = d->second.find(std::string(issuer));
    return it == d->second.end() ? "" : it->second;
  };

  // 5. Delegated, verified external zones, only while the instance serves
  // ACME DNS-01 delegation.
  KM_ASSIGN_OR_RETURN(auto external_zones, q.ListExternalZones(ctx));
  struct keptZone {
    std::string zone;
    std::string wildcard_pem;
  };
  std::map<std::string, keptZone> kept;
  // Without an ACME zone the map stays empty, so in step 6 no external domain gets a CertName and
  // each keeps the fingerprint of its own certificate.
  if (!srv.svc.Certificates().ACMEZone().empty()) {
    for (const auto& z : external_zones) {
      if (z.VerificationStatus == "verified" && z.ACMEDelegated == 1)
        kept[z.ID] = keptZone{base::ToLower(z.Zone), z.WildcardCertPEM};
    }
  }

  // 6. Domains.
  rows.Domains.reserve(domains.size());
  for (auto& r : domains) {
    policy::Domain d;
    d.ID = r.ID;
    d.FQDN = base::ToLower(r.FQDN);
    d.External = r.Kind == "external";
    d.Verified = r.VerificationStatus.value_or("") == "verified";
    d.AppID = std::move(r.ResourceID);
    d.PortID = r.ResourcePortID.value_or("");
    d.InternalOnly = r.InternalOnly == 1;
    d.InjectHeaders = r.InjectHeaders == 1;
    d.PublicPaths = jsonStrings(r.PublicPaths);
    d.MaxSessionAge = seconds(r.MaxSessionAgeS);
    // The kind picks the issuer, so a domain holding certificates from both issuers reports only
    // the one that fits: "acme" for external domains, "org_ca" for the rest.
    d.Cert = fingerprint(d.ID, d.External ? "acme" : "org_ca");
    if (d.External && r.ZoneID) {
      if (auto z = kept.find(*r.ZoneID); z != kept.end()) {
        d.CertName = core::CertName(z->second.zone, d.FQDN);
        // When the chosen name is a wildcard, the zone's shared certificate replaces the domain's
        // own fingerprint. If the zone has no wildcard certificate stored yet, the fingerprint set
        // above stays.
        if (d.CertName.starts_with("*.") && !z->second.wildcard_pem.empty())
          d.Cert = core::CertFingerprint(z->second.wildcard_pem);
      }
    }
    rows.Domains.push_back(std::move(d));
  }

  // 7. The organisation CA; no row is no CA.
  if (auto ca = q.GetOrgCA(ctx)) {
    // The root is marked for installation only if the setting is on and the CA has issued a
    // certificate; with the setting on but no such certificate, the flag is false.
    rows.CA = controlproto::OrgCA{ca->CertPEM, settings.InstallRootCA == 1 && org_ca_issued};
  } else if (!ca.error().Is(db::kNoRows)) {
    // Only the "no rows" error means that there is no CA; any other database error must fail the
    // load, or an outage would look like an organisation without one.
    return base::Fail(std::move(ca).error());
  }

  // 8. Domains of the rules whose path is "domains".
  KM_ASSIGN_OR_RETURN(auto rule_domains, q.ListAllAccessRuleDomains(ctx));
  std::map<std::string, std::vector<std::string>> domains_of;
  for (auto& r : rule_domains) domains_of[r.AccessRuleID].push_back(std::move(r.DomainID));
  for (policy::AccessRule& rule : rows.AccessRules) {
    // Rules with another path keep their Domains untouched, even if domain rows exist for them.
    if (rule.Path != "domains") continue;
    auto it = domains_of.find(rule.ID);
    rule.Domains = it == domains_of.end() ? std::vector<std::string>{} : it->second;
  }

  // 9 to 11.
  KM_ASSIGN_OR_RETURN(auto subscriptions, q.ListFilterSubscriptions(ctx));
  for (auto& s : subscriptions) {
    rows.Subscriptions.push_back(policy::Subscription{std::move(s.FilterListID), std::move(s.Scope),
                                                      s.TeamID.value_or(""), s.UserID.value_or(""),
                                                      std::move(s.FilterListName), core::FromMs(s.CreatedAt)});
  }
  KM_ASSIGN_OR_RETURN(auto dns_rules, q.ListDNSRules(ctx));
  for (auto& r : dns_rules)
    rows.DNSRules.emplace_back(std::move(r.UserID), policy::DNSRule{base::ToLower(r.Pattern), r.Action == "allow"});
  KM_ASSIGN_OR_RETURN(auto lists, q.ListFilterLists(ctx));
  std::vector<listVersion> versions;
  versions.reserve(lists.size());
  // These list versions are not stored in rows; they serve only as input to the DNS version below.
  for (auto& l : lists) versions.push_back(listVersion{std::move(l.ID), std::move(l.Etag), l.Entries, l.UpdatedAt});

  // 12.
  const std::uint64_t gen = dns.Filters ? dns.Filters->Gen(org_id) : 0;
  rows.DNSVersion = dnsVersion(rows, versions, gen);
  return base::Ok();
}

// Reads the settings itself and uses nothing that loadAccess or loadDNS put in rows, so it does
// not depend on their order.
base::Status loadEntry(const base::Context& ctx, ControlServer& srv, const store::OrgQ& q, policy::OrgRows& rows) {
  KM_ASSIGN_OR_RETURN(auto settings, q.GetOrgSettings(ctx));
  rows.ACMEEmail = settings.ACMEEmail;
  rows.HealthChecks = settings.HealthChecks == 1;
  // The test is inverted compared with its neighbours: only a stored 0 switches WireGuard off,
  // whereas the other flags need exactly 1.
  rows.WireGuardOff = settings.WireguardDevices == 0;
  rows.EntryStrict = settings.EntryStrict == 1;
  if (rows.ACMEEmail.empty()) {
    // The instance's address is only a fallback: a failed read leaves none.
    if (auto inst = srv.st.Instance().GetInstanceSettings(ctx)) rows.ACMEEmail = inst->ACMEEmail;
  }

  KM_ASSIGN_OR_RETURN(auto idps, q.ListIdps(ctx));
  for (const auto& idp : idps) {
    // Only enabled providers tied to a network resource add an entry; one whose issuer yields no
    // known port is skipped as well, without an error.
    if (idp.Enabled != 1 || !idp.NetworkResourceID) continue;
    auto [port, known] = core::IssuerPort(idp.Issuer);
    if (!known) continue;
    rows.ServerReaches.push_back(policy::ServerReach{*idp.NetworkResourceID, port});
  }

  KM_ASSIGN_OR_RETURN(auto exits, q.ListExternalExits(ctx));
  // The update time is passed on as base-36 text, so a stored 36 becomes "10".
  for (auto& e : exits)
    rows.ExternalExits.emplace_back(std::move(e.DeviceID),
                                    policy::ExternalExit{std::move(e.GatewayDeviceID), base36(e.UpdatedAt)});
  return base::Ok();
}

}  // namespace kestramar::control
