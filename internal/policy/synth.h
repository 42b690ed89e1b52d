#pragma once
// Large synthetic organisations for benchmarks, property tests and the
// debugging tool. One seed always gives the same rows.
//
// The organisation is laid out like a company with sites: each site is a
// network with a primary and a secondary gateway announcing the site's
// subnet, servers hosting applications, and resources behind the gateways
// (the subnet itself, services by address, by name and in containers).
// Users own laptops and phones; some phones and home routers are plain
// WireGuard devices hosted by gateways. Exits (own devices and external VPN
// exits hosted by gateways) carry internet resources, some of them limited
// to name patterns. Two sites' gateways are the organisation's relay and
// entry nodes, and two instance gateway stacks serve it. Rules cover every
// subject kind (user, team, role, device, everyone), every path, device
// checks, validity windows, session ages, approvals and SSH logins;
// partners share resources both ways.
//
// Three shapes are built on purpose, for the measurements that need them:
// a hub gateway (site 0) whose office subnet a large team reaches, a hub
// exit whose internet resource a team of `exit_users` users uses, and a
// client laptop with about 50 peers.

#include <cstdint>
#include <memory>
#include <string>

#include "internal/policy/builder.h"

namespace kestramar::policy {

struct SynthOptions {
  std::uint64_t seed = 1;
  // Devices of the organisation itself, of every kind; at least 40.
  int devices = 1000;
  // Access rules; at least the fixed rules of the three shapes (about 60).
  int rules = 100;
  // Partner organisations, each sharing one resource each way.
  int partners = 2;
  int partner_devices = 30;
  // Domains published for server applications.
  int domains = 20;
  // Devices that reach the hub gateway's office subnet; 0 means half the
  // devices.
  int hub_peers = 0;
  // Users of the hub exit's internet resource; 0 means a tenth of the
  // devices.
  int exit_users = 0;
  // Ids in the 36-character UUID form that stored records have, instead of
  // readable names (names stay readable either way).
  bool uuid_ids = false;
  // The moment around which validity windows, sign-ins and expiries lie.
  TimePoint now{};
};

struct SynthOrg {
  OrgRows rows;
  // Ids of the shaped devices.
  std::string hub_gateway;
  std::string hub_exit;
  std::string client;
  // A user device that is online, for live-state patches.
  std::string roaming;
};

SynthOrg Synthesize(const SynthOptions& options);

}  // namespace kestramar::policy
