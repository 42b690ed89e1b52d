// The database writer for tests and benchmarks: policy rows in, rows of the
// database out, through the store's write transactions and the query layer.

#include "internal/control/db_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "internal/controlproto/json.h"
#include "internal/core/device_checks.h"
#include "internal/core/helpers.h"
#include "internal/db/sqlcgen/access_rules.h"
#include "internal/db/sqlcgen/device_checks.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/db/sqlcgen/entry.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/db/sqlcgen/networks.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/db/sqlcgen/routes.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/db/sqlcgen/share_targets.h"
#include "internal/db/sqlcgen/shares.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/db/sqlcgen/wireguard.h"
#include "internal/policy/fixture.h"
#include "internal/policy/tables.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"

namespace kestramar::control::testing {

namespace {

using core::jsonStr;
using core::ms;
using core::nullStr;

std::optional<std::int64_t> optMs(const std::optional<base::TimePoint>& t) {
  if (!t) return std::nullopt;
  return ms(*t);
}

std::optional<std::int64_t> optSeconds(policy::Duration d) {
  if (d.count() == 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Stored addresses are NOT NULL and unique within an organisation; a device
// without one gets a text that never parses, which the loader skips.
std::string addrColumn(const std::vector<policy::Addr>& addrs, bool v4, const std::string& id) {
  for (const auto& a : addrs) {
    if (a.Is4() == v4) return a.ToString();
  }
  return (v4 ? "no-ipv4-" : "no-ipv6-") + id;
}

template <class Key>
std::optional<std::string> keyColumn(const Key& k) {
  if (k.IsZero()) return std::nullopt;
  return k.String();
}

std::string boolJSON(bool b) { return b ? "true" : "false"; }

// The text the server stores for a reported posture (core::liveTexts), so
// that an agent repeating it finds its row unchanged.
std::string postureJSON(const controlproto::Posture& p) { return controlproto::ToJSON(p); }

std::vector<std::string> texts(const auto& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(v.ToString());
  return out;
}

// Base-36 text of an external exit's version back to its number.
std::int64_t fromBase36(std::string_view text, std::int64_t fallback) {
  if (text.empty()) return fallback;
  std::int64_t n = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else {
      return fallback;
    }
    n = n * 36 + d;
  }
  return n;
}

// Stored ids of resource ports. Fixtures name ports per resource ("tcp/80"
// on several resources), while the database keeps port ids unique: a port
// whose id is taken keeps it only inside its resource and is stored as
// "<org>/<resource>/<id>".
class portIDs {
 public:
  const std::string& add(const std::string& org, const std::string& app, const std::string& id) {
    std::string stored = used_.insert(id).second ? id : fmt::format("{}/{}/{}", org, app, id);
    used_.insert(stored);
    return ids_[key(org, app, id)] = std::move(stored);
  }
  std::string of(const std::string& org, const std::string& app, const std::string& id) const {
    auto it = ids_.find(key(org, app, id));
    return it == ids_.end() ? id : it->second;
  }

 private:
  static std::string key(const std::string& org, const std::string& app, const std::string& id) {
    return org + '\n' + app + '\n' + id;
  }
  std::set<std::string> used_;
  std::map<std::string, std::string> ids_;
};

// One organisation's own rows, in an order that satisfies the references
// between them.
class orgWriter {
 public:
  orgWriter(const base::Context& ctx, store::Tx& tx, const policy::OrgRows& rows, portIDs& ports,
            const WriteOptions& o)
      : ctx_(ctx), q_(tx.Org(rows.Org.ID)), tx_(tx), rows_(rows), ports_(ports), now_(o.now_ms) {}

  base::Status Write() {
    KM_TRY(org());
    KM_TRY(people());
    KM_TRY(devices());
    KM_TRY(access());
    KM_TRY(dns());
    KM_TRY(entry());
    return base::Ok();
  }

 private:
  base::Status org() {
    const policy::Org& o = rows_.Org;
    KM_TRY(tx_.Instance().CreateOrg(ctx_, {o.ID, o.Name, o.Slug, now_, now_}));
    if (!o.Active) KM_TRY(tx_.Instance().UpdateOrg(ctx_, {o.Name, o.Slug, "suspended", "", "{}", now_, o.ID}));
    sqlcgen::InsertOrgSettingsParams s;
    s.IPv4Range = "100.64.0.0/10";
    s.IPv6Range = "fd7a:115c:a1e0::/48";
    s.MappingPoolV4 = "100.96.0.0/12";
    s.MappingPoolV6 = "fd7a:115c:a1e1::/48";
    s.VirtualPoolV4 = "100.112.0.0/12";
    s.DNSUpstreams = jsonStr(rows_.Upstreams);
    s.IdpCheckIntervalS = 3600;
    s.SessionTTLS = 86400;
    s.NodeKeyTTLS = 0;
    s.UpdatedAt = now_;
    KM_TRY(q_.InsertOrgSettings(ctx_, s));
    sqlcgen::UpdateOrgSettingsParams u;
    u.IPv4Range = s.IPv4Range;
    u.IPv6Range = s.IPv6Range;
    u.MappingPoolV4 = s.MappingPoolV4;
    u.MappingPoolV6 = s.MappingPoolV6;
    u.VirtualPoolV4 = s.VirtualPoolV4;
    u.DNSUpstreams = s.DNSUpstreams;
    u.IdpCheckIntervalS = s.IdpCheckIntervalS;
    u.SessionTTLS = s.SessionTTLS;
    u.NodeKeyTTLS = s.NodeKeyTTLS;
    u.InstallRootCA = rows_.CA.install ? 1 : 0;
    u.ACMEEmail = rows_.ACMEEmail;
    u.HealthChecks = rows_.HealthChecks ? 1 : 0;
    u.UpdatedAt = now_;
    KM_TRY(q_.UpdateOrgSettings(ctx_, u));
    if (rows_.EntryStrict) KM_TRY(q_.SetOrgEntryStrict(ctx_, {1, now_, ""}));
    if (rows_.WireGuardOff) KM_TRY(q_.SetOrgWireGuardDevices(ctx_, {0, now_, ""}));
    return base::Ok();
  }

  base::Status people() {
    for (const auto& u : rows_.Users) {
      sqlcgen::CreateUserParams p;
      p.ID = u.ID;
      p.Issuer = "local";
      p.Subject = u.ID;
      p.Email = u.Email.empty() ? u.ID + "@writer.test" : u.Email;
      p.Name = u.Name;
      p.Status = u.Active ? "active" : "suspended";
      p.IdpValues = "{}";
      p.OrgRole = "user";
      p.OrgRoleSource = "manual";
      p.CreatedAt = now_;
      p.UpdatedAt = now_;
      KM_TRY(q_.CreateUser(ctx_, p));
      if (u.LastLogin) KM_TRY(q_.UpdateUserInteractiveLogin(ctx_, {ms(*u.LastLogin), "pwd", "", u.ID}));
    }
    for (const auto& [id, name] : rows_.Teams) KM_TRY(q_.CreateTeam(ctx_, {id, "", name, "", now_, now_}));
    for (const auto& [id, name] : rows_.Networks) KM_TRY(q_.CreateNetwork(ctx_, {id, "", name, "", now_, now_}));
    // A role belongs to a team: the team of a membership that names it, else
    // the first team.
    std::map<std::string, std::string> team_of_role;
    for (const auto& [user, m] : rows_.Memberships) {
      if (!m.RoleID.empty()) team_of_role.emplace(m.RoleID, m.TeamID);
    }
    const std::string first_team = rows_.Teams.empty() ? "" : rows_.Teams.front().first;
    for (const auto& [id, name] : rows_.Roles) {
      auto it = team_of_role.find(id);
      sqlcgen::CreateTeamRoleParams p;
      p.ID = id;
      p.TeamID = it == team_of_role.end() ? first_team : it->second;
      p.Name = name;
      p.Source = "manual";
      p.CreatedAt = now_;
      KM_TRY(q_.CreateTeamRole(ctx_, p));
    }
    // A membership is stored once, however often the rows repeat it.
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    int n = 0;
    for (const auto& [user, m] : rows_.Memberships) {
      if (!seen.emplace(user, m.TeamID, m.RoleID).second) continue;
      KM_TRY(q_.CreateMembership(ctx_, {fmt::format("{}-m{}", rows_.Org.ID, ++n), "", m.TeamID, user,
                                        nullStr(m.RoleID), "manual", now_}));
    }
    return base::Ok();
  }

  base::Status devices() {
    for (const auto& d : rows_.Devices) {
      sqlcgen::CreateDeviceParams p;
      p.ID = d.ID;
      p.Name = d.Name.empty() ? d.ID : d.Name;
      p.Kind = std::string(policy::DeviceKindText(d.Kind));
      p.OwnerUserID = nullStr(d.OwnerUserID);
      p.NetworkID = nullStr(d.NetworkID);
      p.NodeKey = keyColumn(d.NodeKey);
      p.DiscoKey = keyColumn(d.DiscoKey).value_or("");
      p.IPv4 = addrColumn(d.Addrs, true, d.ID);
      p.IPv6 = addrColumn(d.Addrs, false, d.ID);
      p.OS = d.OS;
      p.OSVersion = d.OSVersion;
      p.AgentVersion = d.AgentVersion;
      p.HostCapabilities = jsonStr(d.Capabilities);
      p.Approved = d.Approved ? 1 : 0;
      p.ApprovedBy = d.Approved ? "writer" : "";
      p.KeyExpiry = optMs(d.KeyExpiry);
      p.CreatedAt = now_;
      p.UpdatedAt = now_;
      KM_TRY(q_.CreateDevice(ctx_, p));
      if (!d.RelayCert.empty()) {
        KM_TRY(q_.UpdateDeviceHostinfo(ctx_, {"", d.OS, d.OSVersion, d.AgentVersion, p.HostCapabilities, p.DiscoKey,
                                              d.RelayCert, optMs(d.LastSeen), "", d.ID}));
      }
      if (!d.Endpoints.empty() || d.HomeRelay != 0 || d.LastSeen) {
        KM_TRY(q_.UpdateDeviceEndpoints(ctx_, {jsonStr(texts(d.Endpoints)), d.HomeRelay, optMs(d.LastSeen), "", d.ID}));
      }
      if (d.Blocked) KM_TRY(q_.SetDeviceBlocked(ctx_, {1, now_, "", d.ID}));
      const std::string posture = postureJSON(d.Posture);
      if (posture != "{}") KM_TRY(q_.UpdateDevicePosture(ctx_, {posture, now_, "", d.ID}));
      if (!d.Collisions.empty()) KM_TRY(q_.SetDeviceCollisions(ctx_, {jsonStr(texts(d.Collisions)), "", d.ID}));
      // A gateway stack's flags come from the instance gateway that runs it.
      if (d.Kind == policy::DeviceKind::kGatewayStack) continue;
      for (const auto& f : d.Flags) {
        std::string config = "{}";
        if (f == "exit") config = fmt::format("{{\"allowLan\":{}}}", boolJSON(d.ExitAllowLAN));
        if (f == "wireguard" && d.WireGuardPort != 0) config = fmt::format("{{\"port\":{}}}", d.WireGuardPort);
        KM_TRY(q_.SetDeviceFlag(ctx_, {"", d.ID, f, config, now_}));
      }
    }
    for (const auto& [device, n] : rows_.OrgNodes) {
      KM_TRY(q_.CreateOrgNode(ctx_, {"node-" + device, "", device, n.RelayEnabled ? 1 : 0, n.EntryEnabled ? 1 : 0,
                                     n.RegionID, n.Region, n.Hostname, n.RelayPort, n.STUNPort, now_, now_}));
    }
    return base::Ok();
  }

  base::Status access() {
    for (const auto& [id, c] : rows_.DeviceChecks) {
      KM_TRY(q_.CreateDeviceCheck(ctx_, {id, "", c.Name, "", c.MinAgentVersion, core::osRequirementsJSON(c.OS),
                                         c.DiskEncryption ? 1 : 0, c.ScreenLock ? 1 : 0, c.ForbidRoot ? 1 : 0, now_,
                                         now_}));
    }
    for (const auto& a : rows_.Apps) {
      sqlcgen::CreateResourceParams p;
      p.ID = a.ID;
      p.Name = a.Name.empty() ? a.ID : a.Name;
      p.Description = a.Description;
      p.Kind = std::string(policy::AppKindText(a.Kind));
      p.HostDeviceID = nullStr(a.HostDevice);
      p.GatewayDeviceID = nullStr(a.GatewayDevice);
      p.HostAddress = nullStr(a.Host);
      p.HostType = a.Container ? "container" : "address";
      p.ContainerNetwork = a.Network;
      if (a.CIDR.IsValid()) p.CIDR = a.CIDR.ToString();
      p.FailureMode = nullStr(a.Failure);
      p.FailoverDeviceID = nullStr(a.Failover);
      p.Icon = a.Icon;
      p.CreatedAt = now_;
      p.UpdatedAt = now_;
      KM_TRY(q_.CreateResource(ctx_, p));
      if (!a.Blocks.empty()) {
        sqlcgen::SetResourceBlocksParams b;
        for (const auto& block : a.Blocks) (block.Is4() ? b.BlockV4 : b.BlockV6) = block.ToString();
        b.ID = a.ID;
        KM_TRY(q_.SetResourceBlocks(ctx_, b));
      }
      for (const auto& port : a.Ports) {
        KM_TRY(q_.CreateResourcePort(ctx_, {ports_.add(rows_.Org.ID, a.ID, port.ID), "", a.ID, port.Proto == 17 ? "udp" : "tcp", port.First,
                                            port.Last, port.Mode.empty() ? "raw" : port.Mode, "", "", now_}));
      }
      for (const auto& pattern : a.Patterns) KM_TRY(q_.AddInternetDomain(ctx_, {"", a.ID, pattern}));
    }
    for (const auto& r : rows_.AccessRules) {
      sqlcgen::CreateAccessRuleParams p;
      p.ID = r.ID;
      p.UserID = nullStr(r.Subject.UserID);
      p.TeamID = nullStr(r.Subject.TeamID);
      p.TeamRoleID = nullStr(r.Subject.RoleID);
      p.DeviceID = nullStr(r.Subject.DeviceID);
      p.Everyone = r.Subject.Everyone ? 1 : 0;
      p.ResourceID = r.AppID;
      p.Path = r.Path.empty() ? "any" : r.Path;
      p.DeviceCheckID = nullStr(r.DeviceCheckID);
      p.ValidFrom = ms(r.ValidFrom);
      p.ValidUntil = optMs(r.ValidUntil);
      p.MaxSessionAgeS = optSeconds(r.MaxSessionAge);
      p.ApprovalRequired = r.NeedsApproval ? 1 : 0;
      p.SshUsers = jsonStr(r.SSHUsers);
      p.InternetMode = r.Internet;
      if (r.Approved) {
        p.ApprovedBy = "writer";
        p.ApprovedAt = now_;
      }
      p.CreatedByType = "user";
      p.CreatedByID = "writer";
      p.CreatedAt = ms(r.Created);
      p.UpdatedAt = now_;
      KM_TRY(q_.CreateAccessRule(ctx_, p));
      for (const auto& port : r.Ports)
        KM_TRY(q_.AddAccessRulePort(ctx_, {"", r.ID, ports_.of(rows_.Org.ID, r.AppID, port)}));
    }
    int n = 0;
    for (const auto& [device, route] : rows_.Routes) {
      const std::string id = fmt::format("{}-route{}", rows_.Org.ID, ++n);
      const std::string status = route.Approved ? "approved" : "pending";
      sqlcgen::CreateRouteParams p{id,     "",   device, route.CIDR.ToString(), "manual", status, "", std::nullopt,
                                   route.Masquerade ? 1 : 0, route.Priority, now_, now_};
      KM_TRY(q_.CreateRoute(ctx_, p));
      if (route.Virtual.IsValid()) {
        KM_ASSIGN_OR_RETURN(auto changed,
                            q_.UpdateRoute(ctx_, {status, "", std::nullopt, p.Masquerade, route.Virtual.ToString(),
                                                  route.Priority, now_, "", id}));
        (void)changed;
      }
    }
    return base::Ok();
  }

  base::Status dns() {
    int n = 0;
    for (const auto& z : rows_.Zones) KM_TRY(q_.InsertDNSZone(ctx_, {fmt::format("{}-zone{}", rows_.Org.ID, ++n), "", z, now_}));
    for (const auto& d : rows_.Domains) {
      sqlcgen::CreateDomainParams p;
      p.ID = d.ID;
      p.FQDN = d.FQDN;
      p.Kind = d.External ? "external" : "internal";
      p.ResourceID = d.AppID;
      if (!d.PortID.empty()) p.ResourcePortID = ports_.of(rows_.Org.ID, d.AppID, d.PortID);
      p.InternalOnly = d.InternalOnly ? 1 : 0;
      p.PublicPaths = jsonStr(d.PublicPaths);
      p.MaxSessionAgeS = optSeconds(d.MaxSessionAge);
      p.InjectHeaders = d.InjectHeaders ? 1 : 0;
      if (d.Verified) {
        p.VerificationStatus = "verified";
      } else if (d.External) {
        p.VerificationStatus = "pending";
      }
      p.CreatedAt = now_;
      p.UpdatedAt = now_;
      KM_TRY(q_.CreateDomain(ctx_, p));
    }
    for (const auto& r : rows_.AccessRules) {
      for (const auto& domain : r.Domains) KM_TRY(q_.AddAccessRuleDomain(ctx_, {"", r.ID, domain}));
    }
    if (!rows_.CA.certPem.empty()) {
      KM_TRY(q_.CreateOrgCA(ctx_, {"", rows_.CA.certPem, db::Bytes(std::string(1, '\0')), now_, now_}));
      // The root is installed only once the CA has issued a certificate
      // for a domain: an internal one where the rows have one.
      const policy::Domain* issued = nullptr;
      for (const auto& d : rows_.Domains) {
        if (!issued || (issued->External && !d.External)) issued = &d;
      }
      if (rows_.CA.install && issued) {
        KM_TRY(q_.UpsertCertificate(ctx_, {rows_.Org.ID + "-ca-issued", "", issued->ID, "org_ca", rows_.CA.certPem,
                                           db::Bytes(std::string(1, '\0')), now_, now_}));
      }
    }
    // Filter lists, one per list a subscription names.
    std::set<std::string> lists;
    n = 0;
    for (const auto& s : rows_.Subscriptions) {
      if (lists.insert(s.ListID).second) {
        KM_TRY(q_.CreateFilterList(ctx_, {s.ListID, "", s.ListName.empty() ? s.ListID : s.ListName,
                                          "https://lists.writer.test/" + s.ListID, "hosts", 86400, now_, now_}));
      }
      KM_TRY(q_.CreateFilterSubscription(ctx_, {fmt::format("{}-sub{}", rows_.Org.ID, ++n), "", s.ListID, s.Scope,
                                                nullStr(s.TeamID), nullStr(s.UserID), ms(s.Created)}));
    }
    n = 0;
    for (const auto& [user, r] : rows_.DNSRules) {
      KM_TRY(q_.CreateDNSRule(ctx_, {fmt::format("{}-dnsrule{}", rows_.Org.ID, ++n), "", user, r.Pattern,
                                     r.Allow ? "allow" : "block", now_}));
    }
    return base::Ok();
  }

  base::Status entry() {
    for (const auto& [device, e] : rows_.ExternalExits) {
      KM_TRY(q_.CreateExternalExit(ctx_, {"", device, e.Gateway, "openvpn", db::Bytes(std::string(1, '\0')), fromBase36(e.Version, now_)}));
    }
    // An identity provider reached over the mesh for each server reach; its
    // issuer carries the port.
    int n = 0;
    for (const auto& r : rows_.ServerReaches) {
      const std::string id = fmt::format("{}-idp{}", rows_.Org.ID, ++n);
      sqlcgen::CreateIdpParams p;
      p.ID = id;
      p.Name = id;
      p.Preset = "generic";
      p.Issuer = fmt::format("https://idp{}.writer.test:{}", n, r.Port);
      p.ClientID = id;
      p.Scopes = "openid";
      p.RolesClaimFormat = "list";
      p.Enabled = 1;
      p.CreatedAt = now_;
      p.UpdatedAt = now_;
      KM_TRY(q_.CreateIdp(ctx_, p));
      KM_TRY(q_.SetIdpNetworkResource(ctx_, {r.AppID, "", id}));
    }
    return base::Ok();
  }

  const base::Context& ctx_;
  store::OrgQ q_;
  store::Tx& tx_;
  const policy::OrgRows& rows_;
  portIDs& ports_;
  std::int64_t now_;
};

// Rows that join two organisations: shares and the cross-organisation
// address tables. Written after both organisations exist.
base::Status writeLinks(const base::Context& ctx, store::Tx& tx, const policy::OrgRows& rows, const portIDs& ids,
                        const std::map<std::string, std::string>& org_of_device,
                        const std::map<std::string, std::string>& org_of_app, std::int64_t now) {
  const std::string& self = rows.Org.ID;
  int n = 0;
  for (const auto& s : rows.Shares) {
    store::OrgQ source = tx.Org(s.Source);
    KM_TRY(source.CreateShare(ctx, {s.ID, "", s.AppID, s.Target, "", nullStr(s.DeviceCheckID), optMs(s.ValidUntil),
                                    "user", "writer", ms(s.Created), ms(s.Created)}));
    KM_ASSIGN_OR_RETURN(auto accepted, tx.Auth().AcceptShare(ctx, {now, "writer", ms(s.Created), s.ID, s.Target}));
    (void)accepted;
    for (const auto& port : s.Ports) KM_TRY(source.AddSharePort(ctx, {"", s.ID, ids.of(s.Source, s.AppID, port)}));
    for (const auto& subject : s.Subjects) {
      KM_TRY(tx.Org(s.Target).AddShareSubject(ctx, {fmt::format("{}-subj{}", s.ID, ++n), "", s.ID,
                                                    nullStr(subject.UserID), nullStr(subject.TeamID),
                                                    nullStr(subject.RoleID), now}));
    }
  }
  auto orgOf = [](const std::map<std::string, std::string>& m, const std::string& id) {
    auto it = m.find(id);
    return it == m.end() ? std::string() : it->second;
  };
  // Both columns are unique within an organisation, as a device's are.
  auto both = [](const std::vector<policy::Addr>& addrs, const std::string& device) {
    return std::pair{addrColumn(addrs, true, device), addrColumn(addrs, false, device)};
  };
  for (const auto& [device, addrs] : rows.ForeignAddrs) {
    auto [v4, v6] = both(addrs, device);
    KM_ASSIGN_OR_RETURN(auto k, tx.Org(self).CreateForeignAddress(ctx, {"", device, orgOf(org_of_device, device), v4, v6, now}));
    (void)k;
  }
  for (const auto& r : rows.AddrsAbroad) {
    auto [v4, v6] = both(r.Addrs, r.DeviceID);
    KM_ASSIGN_OR_RETURN(auto k, tx.Org(r.OrgID).CreateForeignAddress(ctx, {"", r.DeviceID, self, v4, v6, now}));
    (void)k;
  }
  for (const auto& [app, a] : rows.ForeignAppAddrs) {
    KM_ASSIGN_OR_RETURN(auto k, tx.Org(self).CreateForeignAppAddress(ctx, {"", app, orgOf(org_of_app, app), a.ToString(), now}));
    (void)k;
  }
  for (const auto& r : rows.AppAddrsAbroad) {
    KM_ASSIGN_OR_RETURN(auto k, tx.Org(r.OrgID).CreateForeignAppAddress(ctx, {"", r.AppID, self, r.Address.ToString(), now}));
    (void)k;
  }
  for (const auto& [app, a] : rows.AppAddrs) {
    KM_ASSIGN_OR_RETURN(auto k, tx.Org(self).CreateAppAddress(ctx, {"", app, a.ToString(), now}));
    (void)k;
  }
  for (const auto& [app, a] : rows.LocalAppAddrs) {
    KM_ASSIGN_OR_RETURN(auto k, tx.Org(self).CreateLocalAppAddress(ctx, {"", app, a.ToString(), now}));
    (void)k;
  }
  return base::Ok();
}

// Runs statements with the schema's checks and foreign keys off: fixtures
// describe snapshots, which need not be databases the service would write
// (a role without its team, a device row of a kind whose owner is missing).
class lenientWriter {
 public:
  lenientWriter(const base::Context& ctx, store::Store& st) : ctx_(ctx), st_(st) { set(true); }
  ~lenientWriter() { set(false); }

 private:
  void set(bool on) {
    IgnoreFailure(st_.DB.Writer().ExecContext(ctx_, on ? "PRAGMA ignore_check_constraints = ON"
                                                        : "PRAGMA ignore_check_constraints = OFF",
                                              {}),
                  "a pragma outside a transaction only fails on a closed database, which the writes then report");
    IgnoreFailure(st_.DB.Writer().ExecContext(ctx_, on ? "PRAGMA foreign_keys = OFF" : "PRAGMA foreign_keys = ON", {}),
                  "as above");
  }
  const base::Context& ctx_;
  store::Store& st_;
};

}  // namespace

policy::OrgRows RowsOf(const policy::OrgState& snap) {
  policy::OrgRows r;
  const policy::OrgTables& t = snap.tables();
  r.Org = t.org;
  for (policy::DevIdx i = 0; i < snap.DeviceCount(); ++i) r.Devices.push_back(snap.DeviceAt(i));
  for (const auto& [id, u] : t.users) r.Users.push_back(u);
  r.Teams.assign(t.teams.begin(), t.teams.end());
  r.Networks.assign(t.networks.begin(), t.networks.end());
  r.Roles.assign(t.roles.begin(), t.roles.end());
  for (const auto& [user, list] : t.memberships) {
    for (const auto& m : list) r.Memberships.emplace_back(user, m);
  }
  r.SharedRelays = t.shared_relays;
  r.OrgNodes.assign(t.org_nodes.begin(), t.org_nodes.end());
  for (const auto& [id, a] : t.apps) r.Apps.push_back(a);
  r.AccessRules = t.access_rules;
  for (policy::DevIdx i = 0; i < t.routes.size(); ++i) {
    for (const auto& route : t.routes[i]) r.Routes.emplace_back(t.device_ids[i], route);
  }
  r.DeviceChecks.assign(t.device_checks.begin(), t.device_checks.end());
  r.Shares = t.shares;
  if (snap.has_partners()) {
    r.Partners.emplace();
    for (const auto& [id, p] : snap.partners()) r.Partners->push_back(p);
  }
  r.ForeignAddrs.assign(t.foreign_addrs.begin(), t.foreign_addrs.end());
  for (const auto& [org, m] : t.addrs_abroad) {
    for (const auto& [device, addrs] : m) r.AddrsAbroad.push_back({org, device, addrs});
  }
  r.ForeignAppAddrs.assign(t.foreign_app_addrs.begin(), t.foreign_app_addrs.end());
  for (const auto& [org, m] : t.app_addrs_abroad) {
    for (const auto& [app, a] : m) r.AppAddrsAbroad.push_back({org, app, a});
  }
  r.Zones = t.zones;
  r.Upstreams = t.upstreams;
  r.CA = t.ca;
  for (const auto& [id, d] : t.domains) r.Domains.push_back(d);
  r.Subscriptions = t.subscriptions;
  for (const auto& [user, rules] : t.dns_rules) {
    for (const auto& rule : rules) r.DNSRules.emplace_back(user, rule);
  }
  r.DNSVersion = t.dns_version;
  r.TunnelHost = t.tunnel_host;
  r.ExternalExits.assign(t.external_exits.begin(), t.external_exits.end());
  r.ACMEEmail = t.acme_email;
  r.EntryStrict = t.entry_strict;
  r.HealthChecks = t.health_checks;
  r.ServerReaches = t.server_reach;
  r.AppAddrs.assign(t.app_addrs.begin(), t.app_addrs.end());
  r.LocalAppAddrs.assign(t.local_app_addrs.begin(), t.local_app_addrs.end());
  r.WireGuard.assign(t.wireguard.begin(), t.wireguard.end());
  r.WireGuardOff = t.wireguard_off;
  return r;
}

base::Result<WrittenOrg> WriteRows(const base::Context& ctx, store::Store& st, const policy::OrgRows& rows,
                                   const WriteOptions& options) {
  WrittenOrg out;
  out.org_id = rows.Org.ID;
  std::vector<policy::OrgRows> partners;
  if (rows.Partners) {
    for (const auto& p : *rows.Partners) partners.push_back(RowsOf(*p));
  }
  std::map<std::string, std::string> org_of_device, org_of_app;
  auto note = [&](const policy::OrgRows& r) {
    for (const auto& d : r.Devices) {
      org_of_device.emplace(d.ID, r.Org.ID);
      if (d.Online) out.online.push_back(d.ID);
    }
    for (const auto& a : r.Apps) org_of_app.emplace(a.ID, r.Org.ID);
  };
  note(rows);
  for (const auto& p : partners) {
    note(p);
    out.partner_ids.push_back(p.Org.ID);
  }
  std::sort(out.partner_ids.begin(), out.partner_ids.end());
  std::sort(out.online.begin(), out.online.end());

  lenientWriter lenient(ctx, st);
  portIDs ports;
  for (const auto& p : partners) {
    KM_TRY(st.Write(ctx, [&](store::Tx& tx) { return orgWriter(ctx, tx, p, ports, options).Write(); }));
  }
  KM_TRY(st.Write(ctx, [&](store::Tx& tx) { return orgWriter(ctx, tx, rows, ports, options).Write(); }));
  KM_TRY(st.Write(ctx, [&](store::Tx& tx) {
    return writeLinks(ctx, tx, rows, ports, org_of_device, org_of_app, options.now_ms);
  }));
  return out;
}

base::Result<WrittenOrg> WriteFixture(const base::Context& ctx, store::Store& st, std::string_view json,
                                      const WriteOptions& options) {
  KM_ASSIGN_OR_RETURN(policy::OrgRows rows, policy::ReadFixture(json));
  return WriteRows(ctx, st, rows, options);
}

base::Result<policy::SynthOrg> WriteSynth(const base::Context& ctx, store::Store& st,
                                          const policy::SynthOptions& synth, const WriteOptions& options) {
  policy::SynthOrg org = policy::Synthesize(synth);
  KM_ASSIGN_OR_RETURN(auto written, WriteRows(ctx, st, org.rows, options));
  (void)written;
  return org;
}

}  // namespace kestramar::control::testing
