#pragma once
// The shared, immutable tables of a snapshot (package-internal). Everything
// here is sorted and indexed once by BuildSnapshot and shared by a snapshot
// and all its clones; only the device records are per snapshot.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/policy/policy.h"

namespace kestramar::policy {

struct OrgTables {
  // The indexes below point into the tables themselves: never copied.
  OrgTables() = default;
  OrgTables(const OrgTables&) = delete;
  OrgTables& operator=(const OrgTables&) = delete;

  policy::Org org;
  // Device ids ascending; position = DevIdx. The hash index over them
  // answers the per-query look-up of the asking device in one probe.
  std::vector<std::string> device_ids;
  std::unordered_map<std::string_view, DevIdx> device_index;
  IdMap<User> users;
  IdMap<std::string> teams;
  IdMap<std::string> networks;
  IdMap<std::string> roles;
  IdMap<std::vector<Membership>> memberships;
  std::vector<controlproto::RelayRegion> shared_relays;
  IdMap<OrgNode> org_nodes;
  IdMap<App> apps;
  std::vector<AccessRule> access_rules;
  // Per device: its routes, and whether it has an entry at all.
  std::vector<std::vector<Route>> routes;
  std::vector<bool> has_routes;
  std::vector<DevIdx> route_devices;
  IdMap<DeviceCheck> device_checks;
  std::vector<Share> shares;
  IdMap<std::vector<Addr>> foreign_addrs;
  IdMap<IdMap<std::vector<Addr>>> addrs_abroad;
  IdMap<Addr> foreign_app_addrs;
  IdMap<IdMap<Addr>> app_addrs_abroad;
  std::vector<std::string> zones;
  std::vector<std::string> upstreams;
  controlproto::OrgCA ca;
  IdMap<Domain> domains;
  std::vector<Subscription> subscriptions;
  IdMap<std::vector<DNSRule>> dns_rules;
  std::string dns_version;
  std::string tunnel_host;
  IdMap<ExternalExit> external_exits;
  std::string acme_email;
  bool entry_strict = false;
  bool health_checks = false;
  std::vector<ServerReach> server_reach;
  IdMap<Addr> app_addrs;
  IdMap<Addr> local_app_addrs;
  IdMap<WireGuardDevice> wireguard;
  bool wireguard_off = false;

  // Indexes over fields that patches never change.
  // Per device id: the applications it hosts or is the gateway of, in
  // table order.
  IdMap<std::vector<AppIdx>> apps_of_device;
  IdMap<std::vector<DevIdx>> devices_of_user;
  IdMap<std::vector<DevIdx>> devices_of_team;
  IdMap<std::vector<DevIdx>> devices_of_role;
  // Per device: the owner's memberships (null without owner or memberships).
  std::vector<const std::vector<Membership>*> owner_memberships;
  // Per device: the owner's record (null without owner or record) and the
  // sorted, distinct names of the owner's teams (null when none).
  std::vector<const User*> owner_users;
  std::vector<const std::vector<std::string>*> owner_teams;
  // The sorted, distinct team names of each user with memberships.
  IdMap<std::vector<std::string>> team_names;
  // Domains by FQDN, ties in id order. Devices by normalised display name
  // (NormalizeName), ties by index; empty names and names holding a dot are
  // left out, since neither can be the label of a name in a zone.
  std::vector<std::pair<std::string_view, const Domain*>> domains_by_fqdn;
  std::vector<std::pair<std::string, DevIdx>> devices_by_name;
};

}  // namespace kestramar::policy
