#pragma once
// The one road to a snapshot: rows in any order in, a sorted and indexed
// OrgState out. The control server's loader, the fixture reader and the
// table-test builder all go through BuildSnapshot.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/policy/policy.h"

namespace kestramar::policy {

template <class V>
using Rows = std::vector<std::pair<std::string, V>>;

struct AbroadAddrsRow {
  std::string OrgID;
  std::string DeviceID;
  std::vector<Addr> Addrs;
};

struct AbroadAppAddrRow {
  std::string OrgID;
  std::string AppID;
  Addr Address;
};

// The rows of one organisation as read, in no particular order. Maps of the
// snapshot are lists of (key, value) pairs here.
struct OrgRows {
  policy::Org Org;
  std::vector<Device> Devices;
  std::vector<User> Users;
  Rows<std::string> Teams;     // team id, name
  Rows<std::string> Networks;  // network id, name
  Rows<std::string> Roles;     // role id, name
  Rows<Membership> Memberships;  // user id, membership
  std::vector<controlproto::RelayRegion> SharedRelays;
  Rows<OrgNode> OrgNodes;  // device id
  std::vector<App> Apps;
  std::vector<AccessRule> AccessRules;
  Rows<Route> Routes;  // device id
  Rows<DeviceCheck> DeviceChecks;
  std::vector<Share> Shares;
  // Partner snapshots (built without partners of their own). Partners
  // present means the snapshot has a partner table, even an empty one.
  std::optional<std::vector<std::shared_ptr<OrgState>>> Partners;
  Rows<std::vector<Addr>> ForeignAddrs;  // partner device id
  std::vector<AbroadAddrsRow> AddrsAbroad;
  Rows<Addr> ForeignAppAddrs;  // resource id
  std::vector<AbroadAppAddrRow> AppAddrsAbroad;
  std::vector<std::string> Zones;
  std::vector<std::string> Upstreams;  // stored order
  controlproto::OrgCA CA;
  std::vector<Domain> Domains;
  std::vector<Subscription> Subscriptions;
  Rows<DNSRule> DNSRules;  // user id
  std::string DNSVersion;
  std::string TunnelHost;
  Rows<ExternalExit> ExternalExits;  // exit device id
  std::string ACMEEmail;
  bool EntryStrict = false;
  bool HealthChecks = false;
  std::vector<ServerReach> ServerReaches;
  Rows<Addr> AppAddrs;
  Rows<Addr> LocalAppAddrs;
  Rows<WireGuardDevice> WireGuard;  // device id
  bool WireGuardOff = false;
};

// Sorts and indexes the rows once. Orders that the rows do not fix are
// broken by id (rules and shares tied on creation time, and so on), so the
// snapshot never depends on the order in which rows were read.
std::shared_ptr<OrgState> BuildSnapshot(OrgRows rows);

}  // namespace kestramar::policy
