#pragma once
// Keeping what a user's identity provider says in step with the user's
// organisation role and team memberships, inside a running write.
//
// A user's effective values are the values its provider sent at the last
// upstream sign-in plus the display names of the SCIM groups it belongs to.
// When the user's role source is "idp", the provider's role mappings decide
// its organisation role; and every team role of source "idp" whose provider
// is the user's and whose value is among the effective values makes the
// user a member in that role. Memberships added by hand are never touched.
// Changes are audited with the system actor.

#include <string>
#include <string_view>
#include <vector>

#include "internal/db/sqlcgen/records_fwd.h"
#include "internal/store/store.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::core {

// The stored values (a JSON array of texts; anything else counts as none)
// and the SCIM group names, sorted, without duplicates. Matching against
// them is exact: case and blanks count.
std::vector<std::string> effectiveValues(std::string_view stored_values_json,
                                         const std::vector<std::string>& scim_group_names);

// The role of the highest-ranked mapping of provider `idp_id` whose value
// is among `values` (sorted, as effectiveValues gives them); the first of
// equal ranks wins; "user" when none matches.
std::string mappedRole(const std::vector<sqlcgen::IdpRoleMapping>& mappings, std::string_view idp_id,
                       const std::vector<std::string>& values);

// Reconciles user `user_id` of `org_id` inside `tx`, whatever its status:
// - role source "idp": the role of the highest-ranked role mapping of the
//   user's provider that matches an effective value ("user" when none
//   does); a different role is stored (source "idp"), queued as "org.user"
//   and audited "user.role.sync" with `from` and `to`. The organisation's
//   only active owner keeps the role "owner" whatever the mappings say;
// - the wanted (team, role) pairs replace the user's current "idp"
//   memberships when the two sets differ, queued as "org.memberships" and
//   audited "user.teams.sync" with the number of pairs. A pair that the
//   user already holds as a membership added by hand is left out of the
//   wanted set, so a custom role turned "idp" keeps working for its local
//   members.
// A failing query (a missing user included) is returned unchanged.
base::Status reconcileUser(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                           std::string_view user_id);

// reconcileUser for every user of `org_id` whose provider is `idp_id` and
// whose status is not "deleted", in the listed order; the organisation's
// role mappings and "idp" team roles are read once for all of them. The
// first failure ends the pass and is returned.
base::Status reconcileAllOfIdp(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                               std::string_view idp_id);

}  // namespace kestramar::core
