#pragma once
// Declarations of the records of networks, per-object rights and
// organisation relay nodes that Service's members name (full definitions:
// networks.h, ownership.h, org_nodes.h).

#include <functional>
#include <string_view>

namespace kestramar::authn {
struct Principal;
}  // namespace kestramar::authn

namespace kestramar::sqlcgen {
struct GetOrgNodeRow;
struct ListOrgNodesRow;
}  // namespace kestramar::sqlcgen

namespace kestramar::core {

struct Ownership;
struct SubjectRef;
struct NetworkView;
struct NetworkDetails;
struct OrgNodeInput;

// Whether the principal may change a team, by team id.
using TeamRightsFunc = std::function<bool(std::string_view team_id)>;

}  // namespace kestramar::core
