/*
 * Changes the role, role source and status of an organisation's users, and ends the sessions of
 * those suspended or deleted. UpdateUser and DeleteUser read the user, apply the self-change rule
 * and guardOwnerChange, and then write, all within one Store.Write, so an error at any point drops
 * the whole change. Both leave suspension and deletion to RevokeUser, which works inside the
 * transaction it is given. Audit entries and events go through that same transaction.
 */
#include "internal/core/users.h"

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/oidc_sessions.h"
#include "internal/core/reconcile.h"
#include "internal/core/role_grant.h"
#include "internal/db/sqlcgen/credentials.h"
#include "internal/db/sqlcgen/entry.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/events/events.h"
#include "internal/store/scopes.h"

namespace kestramar::core {

namespace {

constexpr const char* kActive = "active";
constexpr const char* kSuspended = "suspended";
constexpr const char* kDeleted = "deleted";

// The kind is compared too, so a caller that is not a user never counts as the user it acts on.
bool isSelf(const authn::Principal& caller, std::string_view user_id) {
  return caller.Kind == authn::kKindUser && caller.UserID == user_id;
}

}  // namespace

base::Status guardOwnerChange(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& caller,
                              std::string_view new_role, const sqlcgen::User& user, std::string_view new_status) {
  const bool support = caller.Kind == authn::kKindSupport;
  const std::string_view owner = authz::kOwner.str();
  if ((user.OrgRole == owner || new_role == owner) && !support && caller.Role != authz::kOwner) {
    return base::Fail(ErrForbidden("owner_required", "only owners can change owners"));
  }
  // Because the unchanged role is checked as well, a caller who may not grant a user's role cannot
  // suspend or delete that user either.
  if (!support && !canGrantRole(caller.Role, authz::Role(std::string(new_role)))) {
    return base::Fail(ErrForbidden("role_not_assignable", "you cannot assign this role"));
  }
  const bool active_owner = user.OrgRole == owner && user.Status == kActive;
  // Only a change that takes an active owner away needs the count. Demoting an owner who is
  // already suspended skips it, as the number of active owners stays the same.
  if (active_owner && (new_role != owner || new_status != kActive)) {
    KM_ASSIGN_OR_RETURN(auto owners, q.CountActiveOwners(ctx));
    // The user is still counted at this point: 1 means nobody else is left, while 2 leaves one
    // owner after the change.
    if (owners <= 1) {
      return base::Fail(
          ErrConflict("last_owner", "the last active owner cannot be demoted, suspended or deleted"));
    }
  }
  return base::Ok();
}

Result<sqlcgen::User> Service::UpdateUser(const base::Context& ctx, const authn::Principal& caller,
                                          std::string_view user_id, const UserUpdate& in) {
  // Filled inside the write and returned only once the write has succeeded.
  sqlcgen::User out;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const std::string& org = caller.OrgID;
    auto q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(auto user, notFound(q.GetUser(ctx, user_id), "user"));
    if (user.Status == kDeleted) {
      return base::Fail(ErrConflict("user_deleted", "deleted users cannot be changed"));
    }
    // Both start from the stored values, so an absent member changes nothing, and the comparisons
    // further down see the final result.
    std::string role = user.OrgRole;
    std::string source = user.OrgRoleSource;
    if (in.OrgRole) {
      if (!authz::Role(*in.OrgRole).Valid()) {
        return base::Fail(ErrBadRequest("invalid_role", "orgRole", "invalid role"));
      }
      role = *in.OrgRole;
      // A role set by hand becomes "local" unless the request also names a source. The block below
      // must therefore come second: role "admin" with source "idp" ends as "idp".
      source = "local";
    }
    if (in.OrgRoleSource) {
      // Refused here rather than by the table, which would end the write
      // as a store failure.
      if (*in.OrgRoleSource != "local" && *in.OrgRoleSource != "idp") {
        return base::Fail(ErrBadRequest("invalid_role_source", "orgRoleSource", "role source must be local or idp"));
      }
      source = *in.OrgRoleSource;
    }
    const std::string status = in.Status.value_or(user.Status);
    // Compares values, not which members are present, so callers may send their own current role
    // and status back.
    if (isSelf(caller, user_id) && (role != user.OrgRole || status != user.Status)) {
      return base::Fail(ErrForbidden("self_change", "you cannot change your own role or status"));
    }
    // Judges the final role and status together, before anything is written, so a request that
    // demotes and suspends at once is weighed as one change.
    KM_TRY(guardOwnerChange(ctx, q, caller, role, user, status));

    // A new source alone is enough to write: going from "local" to "idp" with the same role must
    // still reach reconcileUser.
    if (role != user.OrgRole || source != user.OrgRoleSource) {
      KM_TRY(q.UpdateUserRole(ctx, {.OrgRole = role,
                                    .OrgRoleSource = source,
                                    .UpdatedAt = tx.NowMillis(),
                                    .OrgID = org,
                                    .ID = user.ID}));
      KM_TRY(audit::Org(ctx, tx, org, caller.Actor(), "user.role.update", "user", user.ID,
                        {{"from", user.OrgRole}, {"to", role}, {"source", source}}));
      // The role mappings may set the role again.
      if (source == "idp") KM_TRY(reconcileUser(ctx, tx, org, user.ID));
      tx.Emit(events::kOrgUser, org, user.ID);
    }

    if (status != user.Status) {
      if (status == kActive) {
        // Clears the reason left by the suspension. Sessions ended back then are not restored, so
        // the user has to sign in again.
        KM_TRY(q.UpdateUserStatus(ctx, {.Status = kActive,
                                        .StatusReason = "",
                                        .UpdatedAt = tx.NowMillis(),
                                        .OrgID = org,
                                        .ID = user.ID}));
        tx.Emit(events::kOrgUser, org, user.ID);
        KM_TRY(audit::Org(ctx, tx, org, caller.Actor(), "user.activate", "user", user.ID));
      } else if (status == kSuspended) {
        // RevokeUser writes the status, events and audit entry itself, so none of them is repeated
        // here.
        KM_TRY(RevokeUser(ctx, tx, org, user.ID, kSuspended, kReasonAdmin, caller.Actor()));
      } else {
        // Deletion has its own operation; the role change above goes too.
        return base::Fail(ErrBadRequest("invalid_status", "status", "invalid status"));
      }
    }
    // Read again, because reconcileUser may have set a role other than the one requested.
    KM_ASSIGN_OR_RETURN(out, q.GetUser(ctx, user_id));
    return base::Ok();
  }));
  return out;
}

Status Service::DeleteUser(const base::Context& ctx, const authn::Principal& caller, std::string_view user_id) {
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(caller.OrgID);
    KM_ASSIGN_OR_RETURN(auto user, notFound(q.GetUser(ctx, user_id), "user"));
    // A deleted user still has its record but is reported as not found, so a second deletion does
    // not run the revocation again.
    if (user.Status == kDeleted) return base::Fail(ErrNotFound("user"));
    if (isSelf(caller, user_id)) return base::Fail(ErrForbidden("self_change", "you cannot delete yourself"));
    // The role is passed unchanged, which leaves the new status to trigger the last-owner check.
    KM_TRY(guardOwnerChange(ctx, q, caller, user.OrgRole, user, kDeleted));
    return RevokeUser(ctx, tx, caller.OrgID, user.ID, kDeleted, kReasonAdmin, caller.Actor());
  });
}

// Makes no check of the caller, the last owner or the present status, so callers must do that
// first. `status` has to be kSuspended or kDeleted: it is stored as given, and anything but
// kDeleted is audited as a suspension.
Status Service::RevokeUser(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                           std::string_view user_id, std::string_view status, std::string_view reason,
                           const audit::Actor& actor) {
  auto q = tx.Org(org_id);
  const std::string org(org_id);
  const std::string user(user_id);
  const std::int64_t now = tx.NowMillis();
  KM_TRY(q.UpdateUserStatus(ctx, {.Status = std::string(status),
                                  .StatusReason = std::string(reason),
                                  .UpdatedAt = now,
                                  .OrgID = org,
                                  .ID = user}));
  // Suspension can be undone by UpdateUser and leaves these tokens in place; deletion is final and
  // removes them.
  if (status == kDeleted) {
    KM_TRY(q.DeleteAccessTokensOfUser(ctx, user));
    KM_TRY(q.ClearUserRefreshToken(ctx, user));
  }
  // The sessions end with the reason "user_suspended" or "user_deleted". Their result goes into
  // the audit entry, which therefore has to come after this step.
  KM_ASSIGN_OR_RETURN(auto sessions, endUserSessionsTx(ctx, tx, org_id, user, "user_" + std::string(status), actor));
  tx.Emit(events::kOrgUserRevoked, org_id, user);
  tx.Emit(events::kOrgUser, org_id, user);
  return audit::Org(ctx, tx, org_id, actor, status == kDeleted ? "user.delete" : "user.suspend", "user", user,
                    {{"reason", std::string(reason)}, {"sessions_revoked", sessions}});
}

}  // namespace kestramar::core
