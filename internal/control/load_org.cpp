// The organisation's base (records of the organisation alone) and the
// worker's snapshot (the base with shares, partners and cross-organisation
// addresses).

#include "internal/control/load_org.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "internal/control/control_server.h"
#include "internal/control/load_values.h"
#include "internal/controlproto/json.h"
#include "internal/core/core.h"
#include "internal/core/devices.h"
#include "internal/core/helpers.h"
#include "internal/core/wireguard.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/entry.h"
#include "internal/db/sqlcgen/networks.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/shares.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"

namespace kestramar::control {


void gatewayRoles(policy::Device& d, const sharedGateway* gateway, const std::string& org_id, bool vpn_exit) {
  d.Approved = true;
  const bool serving = gateway && gateway->active && (gateway->all || gateway->orgs.contains(org_id));
  d.ExitDown = !serving || !gateway->exit;
  if (!serving) {
    d.Blocked = true;
    return;
  }
  if (gateway->entry && !vpn_exit) d.Flags.push_back("entry");
  if (gateway->exit) d.Flags.push_back("exit");
  d.Capabilities = d.Flags;
  d.Diagnostic = gateway->builtin && !vpn_exit;
}

std::vector<policy::Addr> parseAddrs(const std::vector<std::string_view>& texts) {
  std::vector<policy::Addr> out;
  for (std::string_view t : texts) {
    if (!mayBeAddr(t)) continue;
    if (auto a = netip::Addr::Parse(t)) out.push_back(*a);
  }
  return out;
}

namespace {

// The stored posture is its wire form: read with the wire codec, as the
// domain service reads it; a text that does not decode is no posture.
controlproto::Posture postureOf(std::string_view text) {
  controlproto::Posture p;
  if (text == "{}" || !controlproto::FromJSON(text, p)) return {};  // the stored default, or unreadable
  return p;
}

template <class Key>
Key keyOf(std::string_view text) {
  auto k = Key::Parse(text);
  return k ? *k : Key{};
}
template <class Key>
Key keyOf(const std::optional<std::string>& text) {
  return text ? keyOf<Key>(std::string_view(*text)) : Key{};
}

// Takes the row's texts that the device keeps as they are.
policy::Device deviceOf(sqlcgen::ListDevicesForPolicyRow& r, bool online) {
  policy::Device d;
  d.ID = std::move(r.ID);
  d.Name = std::move(r.Name);
  if (auto k = policy::ParseDeviceKind(r.Kind)) d.Kind = *k;
  if (r.OwnerUserID) d.OwnerUserID = std::move(*r.OwnerUserID);
  if (r.NetworkID) d.NetworkID = std::move(*r.NetworkID);
  d.NodeKey = keyOf<controlproto::NodeKey>(r.NodeKey);
  d.DiscoKey = keyOf<controlproto::DiscoKey>(std::string_view(r.DiscoKey));
  d.Addrs = parseAddrs({r.IPv4, r.IPv6});
  for (const auto& e : jsonStrings(r.Endpoints)) {
    if (auto ap = netip::AddrPort::Parse(e)) d.Endpoints.push_back(*ap);
  }
  d.HomeRelay = static_cast<int>(r.HomeRelay);
  d.Approved = r.Approved == 1;
  d.Blocked = r.Blocked == 1;
  d.KeyExpiry = optTime(r.KeyExpiry);
  d.Online = online;
  d.LastSeen = optTime(r.LastSeenAt);
  d.OS = std::move(r.OS);
  d.OSVersion = std::move(r.OSVersion);
  d.AgentVersion = std::move(r.AgentVersion);
  d.Posture = postureOf(r.Posture);
  d.Capabilities = jsonStrings(r.HostCapabilities);
  d.RelayCert = std::move(r.RelayCert);
  d.Collisions = parsePrefixes(jsonStrings(r.LocalCollisions));
  return d;
}

// What loadBase reads under the server's lock.
struct serverState {
  std::vector<controlproto::RelayRegion> regions;
  std::set<std::string> online;
  std::shared_ptr<const gatewayTable> gateways;
};

serverState readServerState(ControlServer& srv, const std::string& org_id,
                            const std::vector<sqlcgen::ListDevicesForPolicyRow>& devices) {
  serverState out;
  std::lock_guard<orderedMutex> lk(srv.mu);
  out.regions = srv.sharedRegionsLocked(org_id);
  for (const auto& d : devices) {
    if (auto it = srv.online.find(d.ID); it != srv.online.end() && it->second > 0) out.online.insert(d.ID);
  }
  out.gateways = srv.gateways;
  return out;
}

}  // namespace

base::Result<policy::OrgRows> loadBaseRows(const base::Context& ctx, ControlServer& srv, const std::string& org_id) {
  // 1. The organisation row, through the instance scope.
  KM_ASSIGN_OR_RETURN(sqlcgen::Org org, srv.st.Instance().GetOrg(ctx, org_id));
  // 2. The organisation's own tables, in this order.
  const store::OrgQ q = srv.st.Org(org_id);
  KM_ASSIGN_OR_RETURN(auto devices, q.ListDevicesForPolicy(ctx));
  KM_ASSIGN_OR_RETURN(auto flags, q.ListDeviceFlags(ctx));
  KM_ASSIGN_OR_RETURN(auto nodes, q.ListOrgNodes(ctx));
  KM_ASSIGN_OR_RETURN(auto users, q.ListUsersForPolicy(ctx));
  KM_ASSIGN_OR_RETURN(auto teams, q.ListTeams(ctx));
  KM_ASSIGN_OR_RETURN(auto memberships, q.ListMembershipsForPolicy(ctx));
  KM_ASSIGN_OR_RETURN(auto networks, q.ListNetworks(ctx));
  // 3. Live state of the server, under its lock and never across a read.
  serverState live = readServerState(srv, org_id, devices);

  policy::OrgRows rows;
  rows.SharedRelays = std::move(live.regions);
  // 4 to 6.
  rows.Org = policy::Org{org.ID, org.Slug, org.Name, org.Status == "active"};
  rows.Users.reserve(users.size());
  for (auto& u : users) {
    rows.Users.push_back(policy::User{std::move(u.ID), std::move(u.Email), std::move(u.Name), u.Status == "active",
                                      optTime(u.LastInteractiveLoginAt)});
  }
  for (auto& t : teams) rows.Teams.emplace_back(std::move(t.ID), std::move(t.Name));
  for (auto& n : networks) rows.Networks.emplace_back(std::move(n.ID), std::move(n.Name));
  // 7.
  KM_ASSIGN_OR_RETURN(auto roles, q.ListAllTeamRoles(ctx));
  for (auto& r : roles) rows.Roles.emplace_back(std::move(r.ID), std::move(r.Name));
  // 8.
  for (auto& m : memberships)
    rows.Memberships.emplace_back(std::move(m.UserID), policy::Membership{std::move(m.TeamID), m.TeamRoleID.value_or("")});

  // 9. Devices; gateway stacks take their roles from the instance gateway.
  rows.Devices.reserve(devices.size());
  for (auto& r : devices) {
    const bool online = live.online.contains(r.ID);
    policy::Device d = deviceOf(r, online);
    if (d.Kind == policy::DeviceKind::kGatewayStack) {
      const sharedGateway* g = nullptr;
      if (r.SharedGatewayID) {
        if (auto it = live.gateways->find(*r.SharedGatewayID); it != live.gateways->end()) g = &it->second;
      }
      gatewayRoles(d, g, org_id, r.SharedVPNExitID.has_value());
    }
    rows.Devices.push_back(std::move(d));
  }
  const byID<policy::Device> device(rows.Devices);
  // 10. Flags of devices in the list; others are ignored.
  for (const auto& f : flags) {
    policy::Device* d = device.find(f.DeviceID);
    if (!d) continue;
    d->Flags.push_back(f.Flag);
    if (f.Flag == "exit") d->ExitAllowLAN = core::ExitFlagConfig::Parse(f.Config).AllowLAN;
    if (f.Flag == "wireguard") d->WireGuardPort = static_cast<int>(core::WireGuardDeviceFlagPort(f.Config));
  }
  // 11. Hosted WireGuard devices.
  KM_ASSIGN_OR_RETURN(auto wireguard, srv.svc.OrgWireGuard(ctx, org_id));
  for (auto& [id, w] : wireguard) {
    if (policy::Device* d = device.find(id)) d->WireGuard = w.Hosted.kind;
    rows.WireGuard.emplace_back(id, std::move(w));
  }
  // 12. The organisation's relay and entry nodes.
  for (auto& n : nodes) {
    policy::OrgNode o;
    o.RegionID = static_cast<int>(n.RegionID);
    o.Region = std::move(n.Region);
    o.Hostname = std::move(n.PublicHostname);
    o.RelayPort = static_cast<int>(n.RelayPort);
    o.STUNPort = static_cast<int>(n.STUNPort);
    o.RelayEnabled = n.RelayEnabled == 1;
    o.EntryEnabled = n.EntryEnabled == 1;
    literalIPs(o.Hostname, o.IPv4, o.IPv6);
    rows.OrgNodes.emplace_back(std::move(n.DeviceID), std::move(o));
  }
  // 13. The sections, in this order.
  KM_TRY(loadAccess(ctx, q, org_id, rows));
  KM_TRY(loadDNS(ctx, srv, q, org_id, rows));
  KM_TRY(loadEntry(ctx, srv, q, rows));
  return rows;
}

base::Result<std::shared_ptr<policy::OrgState>> loadBase(const base::Context& ctx, ControlServer& srv,
                                                         const std::string& org_id) {
  KM_ASSIGN_OR_RETURN(policy::OrgRows rows, loadBaseRows(ctx, srv, org_id));
  return policy::BuildSnapshot(std::move(rows));
}

namespace {

template <class Row>
void keepAccepted(std::vector<Row>& in, std::vector<shareRow>& out) {
  for (auto& r : in) {
    if (r.Status != "accepted") continue;
    out.push_back(shareRow{std::move(r.ID), std::move(r.OrgID), std::move(r.TargetOrgID), std::move(r.ResourceID),
                           r.DeviceCheckID.value_or(""), r.ValidUntil, r.CreatedAt});
  }
}

// Keyed rows where a later row replaces an earlier one, in key order. The
// keys are views of the rows read, copied once into the result.
template <class V>
policy::Rows<V> lastByKey(std::map<std::string_view, V> m) {
  policy::Rows<V> out;
  out.reserve(m.size());
  for (auto& [k, v] : m) out.emplace_back(std::string(k), std::move(v));
  return out;
}

std::optional<policy::Addr> addrOf(std::string_view text) {
  if (!mayBeAddr(text)) return std::nullopt;
  auto a = netip::Addr::Parse(text);
  if (!a) return std::nullopt;
  return *a;
}

template <class Row>
policy::Rows<policy::Addr> appAddrs(const std::vector<Row>& rows) {
  std::map<std::string_view, policy::Addr> m;
  for (const auto& r : rows) {
    if (auto a = addrOf(r.IPv4)) m[r.ResourceID] = *a;
  }
  return lastByKey(std::move(m));
}

}  // namespace

base::Result<std::shared_ptr<policy::OrgState>> loadOrg(const base::Context& ctx, ControlServer& srv,
                                                        const std::string& org_id) {
  // 1. The base.
  KM_ASSIGN_OR_RETURN(policy::OrgRows rows, loadBaseRows(ctx, srv, org_id));
  const store::OrgQ q = srv.st.Org(org_id);
  // 2. Accepted shares: outgoing first, then incoming, each newest first.
  KM_ASSIGN_OR_RETURN(auto outgoing, q.ListOutgoingShares(ctx));
  KM_ASSIGN_OR_RETURN(auto incoming, q.ListIncomingShares(ctx));
  std::vector<shareRow> shares;
  keepAccepted(outgoing, shares);
  keepAccepted(incoming, shares);

  // 3. Partners (base snapshots, each loaded once), ports read once per
  // source organisation and subjects once per target organisation.
  std::map<std::string, std::shared_ptr<policy::OrgState>> partners;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> ports_of;
  std::map<std::string, std::map<std::string, std::vector<policy::Subject>>> subjects_of;
  for (shareRow& s : shares) {
    const std::string& partner = s.target == org_id ? s.source : s.target;
    if (!partners.contains(partner)) {
      KM_ASSIGN_OR_RETURN(auto snap, loadBase(ctx, srv, partner));
      partners.emplace(partner, std::move(snap));
    }
    auto ports = ports_of.find(s.source);
    if (ports == ports_of.end()) {
      KM_ASSIGN_OR_RETURN(auto list, srv.st.Org(s.source).ListSharePorts(ctx));
      std::map<std::string, std::vector<std::string>> by_share;
      for (auto& p : list) by_share[p.ShareID].push_back(std::move(p.ResourcePortID));
      ports = ports_of.emplace(s.source, std::move(by_share)).first;
    }
    auto subjects = subjects_of.find(s.target);
    if (subjects == subjects_of.end()) {
      KM_ASSIGN_OR_RETURN(auto list, srv.st.Org(s.target).ListShareSubjects(ctx));
      std::map<std::string, std::vector<policy::Subject>> by_share;
      for (auto& r : list) {
        by_share[r.ShareID].push_back(policy::Subject{r.UserID.value_or(""), r.TeamID.value_or(""),
                                                      r.TeamRoleID.value_or(""), "", false});
      }
      subjects = subjects_of.emplace(s.target, std::move(by_share)).first;
    }
    policy::Share share;
    share.ID = s.id;
    share.Source = s.source;
    share.Target = s.target;
    share.AppID = std::move(s.app);
    if (auto it = ports->second.find(s.id); it != ports->second.end()) share.Ports = it->second;
    share.DeviceCheckID = std::move(s.posture);
    share.ValidUntil = optTime(s.until);
    if (auto it = subjects->second.find(s.id); it != subjects->second.end()) share.Subjects = it->second;
    share.Created = core::FromMs(s.created);
    rows.Shares.push_back(std::move(share));
  }
  std::vector<std::string> partner_ids;
  rows.Partners.emplace();
  for (auto& [id, snap] : partners) {
    partner_ids.push_back(id);
    rows.Partners->push_back(std::move(snap));
  }

  // 4. Cross-organisation addresses; a later row with the same keys wins.
  {
    KM_ASSIGN_OR_RETURN(auto list, q.ListForeignAddresses(ctx));
    std::map<std::string_view, std::vector<policy::Addr>> m;
    for (const auto& r : list) m[r.DeviceID] = parseAddrs({r.IPv4, r.IPv6});
    rows.ForeignAddrs = lastByKey(std::move(m));
  }
  {
    KM_ASSIGN_OR_RETURN(auto list, q.ListOwnForeignAddresses(ctx));
    std::map<std::pair<std::string_view, std::string_view>, std::vector<policy::Addr>> m;
    for (const auto& r : list) m[{r.OrgID, r.DeviceID}] = parseAddrs({r.IPv4, r.IPv6});
    rows.AddrsAbroad.reserve(m.size());
    for (auto& [k, v] : m)
      rows.AddrsAbroad.push_back(policy::AbroadAddrsRow{std::string(k.first), std::string(k.second), std::move(v)});
  }
  {
    KM_ASSIGN_OR_RETURN(auto list, q.ListForeignAppAddresses(ctx));
    rows.ForeignAppAddrs = appAddrs(list);
  }
  {
    KM_ASSIGN_OR_RETURN(auto list, q.ListAppAddresses(ctx));
    rows.AppAddrs = appAddrs(list);
  }
  {
    KM_ASSIGN_OR_RETURN(auto list, q.ListLocalAppAddresses(ctx));
    rows.LocalAppAddrs = appAddrs(list);
  }
  {
    KM_ASSIGN_OR_RETURN(auto list, q.ListOwnForeignAppAddresses(ctx));
    std::map<std::pair<std::string_view, std::string_view>, policy::Addr> m;
    for (const auto& r : list) {
      if (auto a = addrOf(r.IPv4)) m[{r.OrgID, r.ResourceID}] = *a;
    }
    for (auto& [k, a] : m)
      rows.AppAddrsAbroad.push_back(policy::AbroadAppAddrRow{std::string(k.first), std::string(k.second), a});
  }
  // 5. Later changes of the partners reach this organisation's worker.
  srv.setPartners(org_id, partner_ids);
  return policy::BuildSnapshot(std::move(rows));
}

}  // namespace kestramar::control
