#pragma once
// The permission table as the roles must hold it, written out by hand, for
// tests of the roles (authz) and of the principals built on them (authn). It
// is kept apart from the code's own table so that a wrong entry there cannot
// pass.

#include <array>
#include <string_view>

namespace kestramar::authz::testing {

struct PermissionRow {
  std::string_view name;
  bool auditor;  // owner and admin hold every row
  bool manager;  // in the network manager set
};

inline constexpr std::array<PermissionRow, 37> kPermissionTable = {{
    {"org.read", true, false},
    {"org.manage", false, false},
    {"idp.read", true, false},
    {"idp.manage", false, false},
    {"users.read", true, true},
    {"users.manage", false, false},
    {"teams.read", true, true},
    {"teams.manage", false, true},
    {"invitations.read", true, false},
    {"invitations.manage", false, false},
    {"serviceaccounts.read", true, false},
    {"serviceaccounts.manage", false, false},
    {"tokens.read", true, false},
    {"tokens.manage", false, false},
    {"audit.read", true, false},
    {"devices.read", true, true},
    {"devices.manage", false, false},
    {"networks.read", true, true},
    {"networks.manage", false, true},
    {"authkeys.read", true, true},
    {"authkeys.manage", false, true},
    {"relays.read", true, false},
    {"relays.manage", false, false},
    {"resources.read", true, true},
    {"resources.manage", false, true},
    {"accessrules.read", true, true},
    {"accessrules.manage", false, true},
    {"devicechecks.read", true, true},
    {"devicechecks.manage", false, false},
    {"shares.read", true, false},
    {"shares.manage", false, false},
    {"dns.read", true, false},
    {"dns.manage", false, false},
    {"exits.read", true, true},
    {"exits.manage", false, false},
    {"oidc.read", true, false},
    {"oidc.manage", false, false},
}};

// The network manager set in its own order.
inline constexpr std::array<std::string_view, 14> kManagerSet = {
    "networks.read",    "networks.manage",   "devices.read",     "authkeys.read",      "authkeys.manage",
    "resources.read",   "resources.manage",  "accessrules.read", "accessrules.manage", "devicechecks.read",
    "teams.read",       "teams.manage",      "users.read",       "exits.read"};

}  // namespace kestramar::authz::testing
