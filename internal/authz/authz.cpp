/*
 * Turns a role's name into a rank and the rank into one of three permission lists that are built
 * once, at program start. Role::Permissions returns references to these lists, so callers share
 * them. The network manager set is a separate list that no role returns.
 */
#include "internal/authz/authz.h"

#include <algorithm>

namespace kestramar::authz {
namespace {

const std::vector<Permission> kAll = {
    "org.read",           "org.manage",          "idp.read",          "idp.manage",
    "users.read",         "users.manage",        "teams.read",        "teams.manage",
    "invitations.read",   "invitations.manage",  "serviceaccounts.read", "serviceaccounts.manage",
    "tokens.read",        "tokens.manage",       "audit.read",        "devices.read",
    "devices.manage",     "networks.read",       "networks.manage",   "authkeys.read",
    "authkeys.manage",    "relays.read",         "relays.manage",     "resources.read",
    "resources.manage",   "accessrules.read",    "accessrules.manage", "devicechecks.read",
    "devicechecks.manage", "shares.read",        "shares.manage",     "dns.read",
    "dns.manage",         "exits.read",          "exits.manage",      "oidc.read",
    "oidc.manage",
};

std::vector<Permission> ReadOnly() {
  std::vector<Permission> out;
  std::copy_if(kAll.begin(), kAll.end(), std::back_inserter(out),
               [](const Permission& p) { return p.ends_with(".read"); });
  return out;
}

// Must stay below kAll: objects in one source file are initialised in order of definition, and
// ReadOnly copies from kAll.
const std::vector<Permission> kAuditorList = ReadOnly();
const std::vector<Permission> kNone;
const std::vector<Permission> kManager = {
    "networks.read",    "networks.manage",   "devices.read",       "authkeys.read",     "authkeys.manage",
    "resources.read",   "resources.manage",  "accessrules.read",   "accessrules.manage", "devicechecks.read",
    "teams.read",       "teams.manage",      "users.read",         "exits.read",
};

}  // namespace

// Names match exactly, so "Owner" ranks 0 like an unknown name and gets no permissions.
int Role::Rank() const {
  if (name_ == "owner") return 4;
  if (name_ == "admin") return 3;
  if (name_ == "auditor") return 2;
  if (name_ == "user") return 1;
  return 0;
}

const std::vector<Permission>& Role::Permissions() const {
  switch (Rank()) {
    case 4:
    case 3: return kAll;
    case 2: return kAuditorList;
    // Ranks 1 and 0 share the empty list: a plain user's role grants nothing by itself.
    default: return kNone;
  }
}

const std::vector<Permission>& AllPermissions() { return kAll; }
const std::vector<Permission>& NetworkManagerPermissions() { return kManager; }

}  // namespace kestramar::authz
