/*
 * Derives a user's organisation role and "idp" team memberships from its effective values and
 * writes only what differs from the stored state. Both entry points load the rules and hand each
 * user to reconcileOne, which settles the role first and the memberships second. All reads and
 * writes go through the caller's transaction, so group or member changes made earlier in it are
 * seen. Matching relies on the sorted list that effectiveValues builds.
 */
#include "internal/core/reconcile.h"

#include <algorithm>
#include <set>
#include <utility>

#include "internal/audit/audit.h"
#include "internal/authz/authz.h"
#include "internal/core/core.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/events/events.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"

namespace kestramar::core {

namespace {

// What decides every user's derived role and memberships: the rules of the
// organisation, read once per pass.
struct idpRules {
  // Kept in the order listed, which decides between mappings of equal rank.
  std::vector<sqlcgen::IdpRoleMapping> mappings;
  std::vector<sqlcgen::TeamRole> roles;  // of source "idp"

  static base::Result<idpRules> Load(const base::Context& ctx, const store::OrgQ& q) {
    idpRules r;
    KM_ASSIGN_OR_RETURN(r.mappings, q.ListRoleMappings(ctx));
    KM_ASSIGN_OR_RETURN(r.roles, q.ListIdpTeamRoles(ctx));
    return r;
  }
};

using pairSet = std::set<std::pair<std::string, std::string>>;  // (team id, role id)

// A binary search: on an unsorted list it could miss a value that is there.
bool contains(const std::vector<std::string>& sorted, const std::string& value) {
  return std::binary_search(sorted.begin(), sorted.end(), value);
}

// Whether `user` is the organisation's only active owner, whom no mapping
// may demote: that would leave nobody to administer owners.
base::Result<bool> isLastActiveOwner(const base::Context& ctx, const store::OrgQ& q, const sqlcgen::User& user) {
  // Users who are not active owners are answered here without the counting query.
  if (user.OrgRole != authz::kOwner.str() || user.Status != "active") return false;
  KM_ASSIGN_OR_RETURN(auto owners, q.CountActiveOwners(ctx));
  // The user is an active owner and so part of the count; one means there is no other.
  return owners <= 1;
}

base::Status reconcileOne(const base::Context& ctx, store::Tx& tx, std::string_view org_id, const idpRules& rules,
                          const sqlcgen::User& user) {
  auto q = tx.Org(org_id);
  const std::string org(org_id);
  const std::string idp = user.IdpID.value_or("");
  KM_ASSIGN_OR_RETURN(auto groups, q.ListScimGroupNamesOfUser(ctx, user.ID));
  const std::vector<std::string> values = effectiveValues(user.IdpValues, groups);

  // A role from any other source is left alone, while the memberships below are still reconciled.
  if (user.OrgRoleSource == "idp") {
    const std::string role = mappedRole(rules.mappings, idp, values);
    KM_ASSIGN_OR_RETURN(const bool last_owner, isLastActiveOwner(ctx, q, user));
    // The owners are counted anew for each user. If two active owners are both mapped to "user",
    // the first is demoted, the count falls to one, and the second stays owner.
    if (role != user.OrgRole && !last_owner) {
      KM_TRY(q.UpdateUserRole(ctx, {.OrgRole = role,
                                    .OrgRoleSource = "idp",
                                    .UpdatedAt = tx.NowMillis(),
                                    .OrgID = org,
                                    .ID = user.ID}));
      tx.Emit(events::kOrgUser, org_id, user.ID);
      KM_TRY(audit::Org(ctx, tx, org_id, audit::SystemActor(), "user.role.sync", "user", user.ID,
                        {{"from", user.OrgRole}, {"to", role}}));
    }
  }

  pairSet wanted;
  // Without this check a user with no provider would match team roles with none, as both read as
  // the empty text.
  if (!idp.empty()) {
    for (const auto& r : rules.roles) {
      if (r.IdpID.value_or("") == idp && r.IdpValue && contains(values, *r.IdpValue)) wanted.emplace(r.TeamID, r.ID);
    }
  }
  KM_ASSIGN_OR_RETURN(auto memberships, q.ListMembershipsOfUser(ctx, user.ID));
  pairSet current;
  for (const auto& m : memberships) {
    std::pair<std::string, std::string> key{m.TeamID, m.TeamRoleID.value_or("")};
    if (m.Source == "idp") {
      current.insert(std::move(key));
    } else {
      // Held by hand already: an "idp" copy would break the one
      // membership per team, user and role.
      wanted.erase(key);
    }
  }
  // Equal sets end here, so a repeated pass writes, queues and audits nothing for the memberships.
  if (wanted == current) return base::Ok();

  // All "idp" rows go before the wanted ones are created, otherwise a pair in both sets would be
  // inserted twice. Going from (t1,r1), (t2,r2) to (t2,r2), (t3,r3) deletes two rows and creates
  // two, so the unchanged pair gets a new id and creation time.
  KM_TRY(q.DeleteIdpMembershipsOfUser(ctx, user.ID));
  for (const auto& [team, role] : wanted) {
    KM_TRY(q.CreateMembership(ctx, {.ID = secrets::NewID(),
                                    .OrgID = org,
                                    .TeamID = team,
                                    .UserID = user.ID,
                                    .TeamRoleID = role,
                                    .Source = "idp",
                                    .CreatedAt = tx.NowMillis()}));
  }
  tx.Emit(events::kOrgMemberships, org_id, user.ID);
  return audit::Org(ctx, tx, org_id, audit::SystemActor(), "user.teams.sync", "user", user.ID,
                    {{"memberships", static_cast<std::int64_t>(wanted.size())}});
}

}  // namespace

std::vector<std::string> effectiveValues(std::string_view stored_values_json,
                                         const std::vector<std::string>& scim_group_names) {
  std::vector<std::string> out = JSONStrings(stored_values_json);
  out.insert(out.end(), scim_group_names.begin(), scim_group_names.end());
  // std::unique drops only neighbouring duplicates, so the sort must come first. Stored ["b","a"]
  // and a group "a" give a, a, b and then a, b.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string mappedRole(const std::vector<sqlcgen::IdpRoleMapping>& mappings, std::string_view idp_id,
                       const std::vector<std::string>& values) {
  std::string out = authz::kUser.str();
  int best_rank = 0;
  for (const auto& m : mappings) {
    if (m.IdpID != idp_id || !contains(values, m.Value)) continue;
    // Strictly greater, so the first of equal ranks stays: ranks 2, 3, 3 pick the second mapping.
    // A rank of zero or less never replaces the default.
    if (const int rank = authz::Role(m.OrgRole).Rank(); rank > best_rank) {
      best_rank = rank;
      out = m.OrgRole;
    }
  }
  return out;
}

base::Status reconcileUser(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                           std::string_view user_id) {
  auto q = tx.Org(org_id);
  KM_ASSIGN_OR_RETURN(auto user, q.GetUser(ctx, user_id));
  // The rules are read on each call; for many users of one provider reconcileAllOfIdp reads them
  // once.
  KM_ASSIGN_OR_RETURN(auto rules, idpRules::Load(ctx, q));
  return reconcileOne(ctx, tx, org_id, rules, user);
}

base::Status reconcileAllOfIdp(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                               std::string_view idp_id) {
  auto q = tx.Org(org_id);
  KM_ASSIGN_OR_RETURN(auto users, q.ListUsersByIdp(ctx, std::string(idp_id)));
  // Saves the two rule queries when there is nobody to apply them to.
  if (users.empty()) return base::Ok();
  KM_ASSIGN_OR_RETURN(auto rules, idpRules::Load(ctx, q));
  // Each user's row as listed is what reconcileUser would read: nothing in
  // this pass changes another user's row.
  for (const auto& user : users) KM_TRY(reconcileOne(ctx, tx, org_id, rules, user));
  return base::Ok();
}

}  // namespace kestramar::core
