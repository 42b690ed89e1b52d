#pragma once
// Teams, team roles and memberships. The write operations are members of
// Service (core.h); this header holds the input of the role operations and
// its validation.
//
// A team role is "custom", whose members are added by hand, or "idp",
// whose members are exactly the users of one identity provider carrying
// one value (kept by reconcile.h). A membership ties a user to a team,
// plainly or in one of its roles; at most one per team, user and role.

#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::store {
class OrgQ;
}  // namespace kestramar::store

namespace kestramar::core {

struct TeamRoleInput {
  std::string Name{};
  std::string Source{};  // "custom" or "idp", exactly
  std::string IdpID{};
  std::string IdpValue{};  // kept as sent, blanks included: matching is exact
};

// Checks `in` against the organisation of `q` and normalises it in place:
// the name trimmed (400 invalid_name when empty); for "idp" a provider of
// the organisation and a non-blank value (400 idp_required, 400
// invalid_idp); for "custom" provider and value cleared; any other source
// 400 invalid_source.
base::Status validateTeamRole(const base::Context& ctx, const store::OrgQ& q, TeamRoleInput& in);

}  // namespace kestramar::core
