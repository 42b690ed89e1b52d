#pragma once
// Server reach: the resource ports that the server itself reaches through
// the mesh (identity providers behind resources), from the diagnostic stacks.

#include <map>
#include <optional>

#include "internal/policy/policy.h"

namespace kestramar::policy {

// The first TCP port of the resource, not an SSH port, whose range holds
// `port`, narrowed to that one port.
std::optional<AppPort> serverPort(const App& a, std::uint16_t port);

// Where the server reaches each listed resource port that some target serves.
std::map<ServerReach, AddrPort> ServerTargets(const OrgState& o, TimePoint now);

}  // namespace kestramar::policy
