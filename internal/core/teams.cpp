#include "internal/core/teams.h"

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/ownership.h"
#include "internal/core/reconcile.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/events/events.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "platform/unicode/unicode.h"

namespace kestramar::core {

namespace {

const authz::Permission kTeamsManage = "teams.manage";

// Creating and deleting teams is for roles holding the permission; the
// network-manager set does not count.
Status requireTeamsManage(const authn::Principal& p) {
  if (p.OrgWide(kTeamsManage)) return base::Ok();
  return base::Fail(ErrForbidden("forbidden", "missing permission {}", kTeamsManage));
}

base::Failure errNameRequired() { return ErrBadRequest("invalid_name", "name", "name is required"); }

// A missing row becomes `refusal`; any other failure passes unchanged, so
// that a broken database is never answered as bad input.
template <class T>
Result<T> missingAs(Result<T> r, const base::Failure& refusal) {
  if (r || !r.error().Is(db::kNoRows)) return r;
  return base::Fail(refusal);
}

std::optional<std::string> nullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

Status validateTeamRole(const base::Context& ctx, const store::OrgQ& q, TeamRoleInput& in) {
  in.Name = std::string(unicode::TrimSpace(in.Name));
  if (in.Name.empty()) return base::Fail(errNameRequired());
  if (in.Source == "idp") {
    if (in.IdpID.empty() || unicode::TrimSpace(in.IdpValue).empty()) {
      return base::Fail(
          ErrBadRequest("idp_required", "idpId", "IdP and value are required for IdP-sourced roles"));
    }
    // The provider need not be enabled.
    KM_TRY(missingAs(q.GetIdp(ctx, in.IdpID), ErrBadRequest("invalid_idp", "idpId", "unknown identity provider")));
    return base::Ok();
  }
  if (in.Source == "custom") {
    in.IdpID.clear();
    in.IdpValue.clear();
    return base::Ok();
  }
  return base::Fail(ErrBadRequest("invalid_source", "source", "source must be custom or idp"));
}

Result<sqlcgen::GetTeamRow> Service::CreateTeam(const base::Context& ctx, const authn::Principal& caller,
                                                std::string_view name, std::string_view description) {
  KM_TRY(requireTeamsManage(caller));
  const std::string trimmed(unicode::TrimSpace(name));
  if (trimmed.empty()) return base::Fail(errNameRequired());
  sqlcgen::GetTeamRow out;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const std::string& org = caller.OrgID;
    auto q = tx.Org(org);
    const std::string id = secrets::NewID();
    KM_TRY(uniqueErr(q.CreateTeam(ctx, {.ID = id,
                                        .OrgID = org,
                                        .Name = trimmed,
                                        .Description = std::string(description),
                                        .CreatedAt = tx.NowMillis(),
                                        .UpdatedAt = tx.NowMillis()}),
                     "team_exists", "a team with this name exists"));
    KM_ASSIGN_OR_RETURN(out, q.GetTeam(ctx, id));
    tx.Emit(events::kOrgTeams, org, id);
    return audit::Org(ctx, tx, org, caller.Actor(), "team.create", "team", id, {{"name", trimmed}});
  }));
  return out;
}

Result<sqlcgen::GetTeamRow> Service::UpdateTeam(const base::Context& ctx, const authn::Principal& caller,
                                                std::string_view team_id, std::string_view name,
                                                std::string_view description) {
  const std::string trimmed(unicode::TrimSpace(name));
  if (trimmed.empty()) return base::Fail(errNameRequired());
  sqlcgen::GetTeamRow out;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const std::string& org = caller.OrgID;
    auto q = tx.Org(org);
    KM_TRY(requireTeam(ctx, q, caller, team_id));
    KM_ASSIGN_OR_RETURN(auto changed, uniqueErr(q.UpdateTeam(ctx, {.Name = trimmed,
                                                                    .Description = std::string(description),
                                                                    .UpdatedAt = tx.NowMillis(),
                                                                    .OrgID = org,
                                                                    .ID = std::string(team_id)}),
                                                "team_exists", "a team with this name exists"));
    if (changed == 0) return base::Fail(ErrNotFound("team"));
    KM_ASSIGN_OR_RETURN(out, q.GetTeam(ctx, team_id));
    tx.Emit(events::kOrgTeams, org, team_id);
    return audit::Org(ctx, tx, org, caller.Actor(), "team.update", "team", team_id, {{"name", trimmed}});
  }));
  return out;
}

Status Service::DeleteTeam(const base::Context& ctx, const authn::Principal& caller, std::string_view team_id) {
  KM_TRY(requireTeamsManage(caller));
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const std::string& org = caller.OrgID;
    auto q = tx.Org(org);
    KM_TRY(requireTeam(ctx, q, caller, team_id));
    // Roles, memberships and everything naming them go by cascade.
    KM_ASSIGN_OR_RETURN(auto deleted, q.DeleteTeam(ctx, team_id));
    if (deleted == 0) return base::Fail(ErrNotFound("team"));
    tx.Emit(events::kOrgTeams, org, team_id);
    tx.Emit(events::kOrgMemberships, org, "");
    return audit::Org(ctx, tx, org, caller.Actor(), "team.delete", "team", team_id);
  });
}

Result<sqlcgen::TeamRole> Service::CreateTeamRole(const base::Context& ctx, const authn::Principal& caller,
                                                  std::string_view team_id, TeamRoleInput in) {
  sqlcgen::TeamRole out;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const std::string& org = caller.OrgID;
    auto q = tx.Org(org);
    KM_TRY(notFound(q.GetTeam(ctx, team_id), "team"));
    KM_TRY(requireTeam(ctx, q, caller, team_id));
    KM_TRY(validateTeamRole(ctx, q, in));
    const std::string id = secrets::NewID();
    KM_TRY(uniqueErr(q.CreateTeamRole(ctx, {.ID = id,
                                            .OrgID = org,
                                            .TeamID = std::string(team_id),
                                            .Name = in.Name,
                                            .Source = in.Source,
                                            .IdpID = nullIfEmpty(in.IdpID),
                                            .IdpValue = nullIfEmpty(in.IdpValue),
                                            .CreatedAt = tx.NowMillis()}),
                     "role_exists", "a role with this name exists in the team"));
    // Everyone carrying the value is a member from this commit on.
    if (in.Source == "idp") KM_TRY(reconcileAllOfIdp(ctx, tx, org, in.IdpID));
    KM_ASSIGN_OR_RETURN(out, q.GetTeamRole(ctx, {.OrgID = org, .TeamID = std::string(team_id), .ID = id}));
    return audit::Org(ctx, tx, org, caller.Actor(), "team.role.create", "team_role", id,
                      {{"team_id", std::string(team_id)},
                       {"name", in.Name},
                       {"source", in.Source},
                       {"idp_value", in.IdpValue}});
  }));
  return out;
}

Result<sqlcgen::TeamRole> Service::UpdateTeamRole(const base::Context& ctx, const authn::Principal& caller,
                                                  std::string_view team_id, std::string_view role_id,
                                                  TeamRoleInput in) {
  sqlcgen::TeamRole out;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const std::string& org = caller.OrgID;
    auto q = tx.Org(org);
    const sqlcgen::GetTeamRoleParams key{.OrgID = org, .TeamID = std::string(team_id), .ID = std::string(role_id)};
    KM_ASSIGN_OR_RETURN(auto before, notFound(q.GetTeamRole(ctx, key), "team role"));
    KM_TRY(requireTeam(ctx, q, caller, team_id));
    KM_TRY(validateTeamRole(ctx, q, in));
    KM_TRY(uniqueErr(q.UpdateTeamRole(ctx, {.Name = in.Name,
                                            .Source = in.Source,
                                            .IdpID = nullIfEmpty(in.IdpID),
                                            .IdpValue = nullIfEmpty(in.IdpValue),
                                            .OrgID = org,
                                            .TeamID = key.TeamID,
                                            .ID = key.ID}),
                     "role_exists", "a role with this name exists in the team"));
    // The former provider's users lose what no longer applies, the new
    // provider's gain what now does; one pass when both are the same.
    const std::string former = before.IdpID.value_or("");
    if (!former.empty()) KM_TRY(reconcileAllOfIdp(ctx, tx, org, former));
    if (!in.IdpID.empty() && in.IdpID != former) KM_TRY(reconcileAllOfIdp(ctx, tx, org, in.IdpID));
    KM_ASSIGN_OR_RETURN(out, q.GetTeamRole(ctx, key));
    tx.Emit(events::kOrgMemberships, org, "");
    return audit::Org(ctx, tx, org, caller.Actor(), "team.role.update", "team_role", role_id,
                      {{"name", in.Name}, {"source", in.Source}, {"idp_value", in.IdpValue}});
  }));
  return out;
}

Status Service::DeleteTeamRole(const base::Context& ctx, const authn::Principal& caller, std::string_view team_id,
                               std::string_view role_id) {
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const std::string& org = caller.OrgID;
    auto q = tx.Org(org);
    KM_TRY(requireTeam(ctx, q, caller, team_id));
    // Its memberships and everything naming it go by cascade.
    KM_ASSIGN_OR_RETURN(auto deleted, q.DeleteTeamRole(ctx, {.OrgID = org,
                                                            .TeamID = std::string(team_id),
                                                            .ID = std::string(role_id)}));
    if (deleted == 0) return base::Fail(ErrNotFound("team role"));
    tx.Emit(events::kOrgMemberships, org, "");
    return audit::Org(ctx, tx, org, caller.Actor(), "team.role.delete", "team_role", role_id,
                      {{"team_id", std::string(team_id)}});
  });
}

Result<sqlcgen::TeamMembership> Service::AddTeamMember(const base::Context& ctx, const authn::Principal& caller,
                                                       std::string_view team_id, std::string_view user_id,
                                                       std::string_view role_id) {
  sqlcgen::TeamMembership out;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const std::string& org = caller.OrgID;
    auto q = tx.Org(org);
    KM_TRY(notFound(q.GetTeam(ctx, team_id), "team"));
    KM_TRY(requireTeam(ctx, q, caller, team_id));
    const base::Failure unknown_user = ErrBadRequest("invalid_user", "userId", "unknown user");
    KM_ASSIGN_OR_RETURN(auto user, missingAs(q.GetUser(ctx, user_id), unknown_user));
    // Suspended users may be added; deleted ones are gone.
    if (user.Status == "deleted") return base::Fail(unknown_user);
    if (!role_id.empty()) {
      KM_ASSIGN_OR_RETURN(auto role, missingAs(q.GetTeamRole(ctx, {.OrgID = org,
                                                                   .TeamID = std::string(team_id),
                                                                   .ID = std::string(role_id)}),
                                               ErrBadRequest("invalid_role", "roleId", "unknown team role")));
      if (role.Source == "idp") {
        return base::Fail(ErrBadRequest("idp_role", "roleId", "IdP-sourced roles are assigned automatically"));
      }
    }
    const std::string id = secrets::NewID();
    KM_TRY(uniqueErr(q.CreateMembership(ctx, {.ID = id,
                                              .OrgID = org,
                                              .TeamID = std::string(team_id),
                                              .UserID = user.ID,
                                              .TeamRoleID = nullIfEmpty(std::string(role_id)),
                                              .Source = "local",
                                              .CreatedAt = tx.NowMillis()}),
                     "already_member", "the user already has this membership"));
    KM_ASSIGN_OR_RETURN(out, q.GetMembership(ctx, {.OrgID = org, .TeamID = std::string(team_id), .ID = id}));
    tx.Emit(events::kOrgMemberships, org, user.ID);
    return audit::Org(ctx, tx, org, caller.Actor(), "team.member.add", "team", team_id,
                      {{"user_id", user.ID}, {"role_id", std::string(role_id)}});
  }));
  return out;
}

Status Service::RemoveTeamMember(const base::Context& ctx, const authn::Principal& caller, std::string_view team_id,
                                 std::string_view membership_id) {
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const std::string& org = caller.OrgID;
    auto q = tx.Org(org);
    const sqlcgen::GetMembershipParams key{.OrgID = org,
                                           .TeamID = std::string(team_id),
                                           .ID = std::string(membership_id)};
    KM_ASSIGN_OR_RETURN(auto membership, notFound(q.GetMembership(ctx, key), "membership"));
    KM_TRY(requireTeam(ctx, q, caller, team_id));
    if (membership.Source == "idp") {
      return base::Fail(ErrConflict("idp_membership", "this membership is managed by the identity provider"));
    }
    KM_TRY(q.DeleteMembership(ctx, {.OrgID = org, .TeamID = key.TeamID, .ID = key.ID}));
    tx.Emit(events::kOrgMemberships, org, membership.UserID);
    return audit::Org(ctx, tx, org, caller.Actor(), "team.member.remove", "team", team_id,
                      {{"user_id", membership.UserID}});
  });
}

}  // namespace kestramar::core
