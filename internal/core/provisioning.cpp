/*
 * Runs each directory change as one store_.Write callback, so a failing step fails the change as a
 * whole. User changes pass from UpdateUser through applyUser, and suspending or deleting goes on
 * to the service's RevokeUser. Group changes write the group or member rows first and then call
 * reconcileUser for the users concerned, which reads the rows back through the same transaction;
 * that order has to stay. Uniqueness refusals are recognised by the text of the database failure
 * and turned into kProvisionedConflict.
 */
#include "internal/core/provisioning.h"

#include <algorithm>
#include <set>

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/reconcile.h"
#include "internal/db/dbtx.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/base/encoding.h"

namespace kestramar::core {

namespace {

// These texts are stored in the user rows and compared with them, and reconcile.cpp repeats
// "active" as a literal, so a changed spelling must reach that file and the existing rows too.
constexpr std::string_view kActive = "active";
constexpr std::string_view kSuspended = "suspended";
constexpr std::string_view kDeleted = "deleted";

// Carries only the kind, so the database's own text does not travel on to the caller.
base::Failure conflict() { return base::Failure::Of(kProvisionedConflict); }

// Whether the database refused the statement for a uniqueness rule.
bool isUnique(const base::Failure& f) { return f.message().find("UNIQUE") != std::string::npos; }

// A failed write whose text holds "UNIQUE" met a duplicate.
base::Status orConflict(base::Status st) {
  // Other failures pass through unchanged, so a caller can still tell them from a conflict.
  if (!st && isUnique(st.error())) return base::Fail(conflict());
  return st;
}

// Picks the wanted text, else the stored one, else null. With nothing wanted, a stored "ada" stays
// "ada", while a stored empty text becomes null. Under an SQL uniqueness rule several nulls can
// stand side by side, but two empty texts would collide.
std::optional<std::string> orNull(std::string_view wanted, const std::optional<std::string>& stored) {
  if (!wanted.empty()) return std::string(wanted);
  if (stored && !stored->empty()) return stored;
  return std::nullopt;
}

// Unlike orNull this has no stored value to fall back on, so a group replaced without an external
// id loses the one it had.
std::optional<std::string> nullText(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// Stable order among users: by creation, then id.
bool earlier(const sqlcgen::User& a, const sqlcgen::User& b) {
  return a.CreatedAt != b.CreatedAt ? a.CreatedAt < b.CreatedAt : a.ID < b.ID;
}

// Frees the external identity of a deleted user for the user a provider
// creates again after deleting it: the deleted row stays, but without its
// external id, and with its subject set aside ("deleted:", its id, ":", the
// subject), so that neither the endpoint nor a sign-in with that subject
// finds it any more and the new user can take both.
base::Status releaseIdentity(const base::Context& ctx, store::Tx& tx, const ProvisioningSource& src,
                             const sqlcgen::User& u) {
  auto q = tx.Org(src.OrgID);
  const std::int64_t now = tx.NowMillis();
  // The update writes both SCIM columns, so the user name is passed back in to survive the
  // clearing of the external id.
  KM_TRY(q.SetUserScim(ctx, {.ScimExternalID = std::nullopt,
                             .ScimUserName = u.ScimUserName,
                             .UpdatedAt = now,
                             .OrgID = src.OrgID,
                             .ID = u.ID}));
  // The row's own id keeps the set-aside subjects apart: if "u1" and later "u2" held subject "s1"
  // and were both deleted, they end as "deleted:u1:s1" and "deleted:u2:s1".
  KM_TRY(q.LinkUserSubject(ctx, {.Subject = "deleted:" + u.ID + ":" + u.Subject,
                                 .Issuer = u.Issuer,
                                 .UpdatedAt = now,
                                 .OrgID = src.OrgID,
                                 .ID = u.ID}));
  // Records the two values as they were before the release, since `u` was read before the updates.
  return audit::Org(ctx, tx, src.OrgID, src.Actor, "user.scim.release", "user", u.ID,
                    {{"external_id", u.ScimExternalID.value_or("")}, {"subject", u.Subject}});
}

}  // namespace

// Both members are references, so the service and its store must outlive this object.
Provisioning::Provisioning(Service& svc) : svc_(svc), store_(svc.Store) {}

// Tries three outcomes in order: a conflict with a user that holds the external id, a link to an
// existing user with the same e-mail, and a new row. The callback fills `result` by reference, and
// it is returned only when the whole write succeeded.
base::Result<sqlcgen::User> Provisioning::CreateUser(const base::Context& ctx, const ProvisioningSource& src,
                                                     const ProvisionedUser& in) {
  sqlcgen::User result;
  auto st = store_.Write(ctx, [&](store::Tx& tx) -> base::Status {
    auto q = tx.Org(src.OrgID);
    const std::int64_t now = tx.NowMillis();
    if (!in.ExternalID.empty()) {
      // A failing lookup counts as finding none; the insert's own
      // uniqueness rule still holds.
      if (auto held = q.GetUserByScimExternalID(ctx, in.ExternalID); held) {
        // A suspended holder counts as well: only the status "deleted" gives the external id up.
        if (held->Status != kDeleted) return base::Fail(conflict());
        // Has to come before the link and the insert below, because both may write this same
        // external id, and the insert uses it as the subject too.
        KM_TRY(releaseIdentity(ctx, tx, src, *held));
      }
    }
    if (!in.Email.empty()) {
      KM_ASSIGN_OR_RETURN(auto same, q.ListUsersByEmail(ctx, in.Email));
      // Makes the choice below repeatable when several users share the address. Of two linkable
      // users created at 100 and 200 the one from 100 is taken; if that one already has an
      // external id, the one from 200 is.
      std::sort(same.begin(), same.end(), earlier);
      const auto link = std::find_if(same.begin(), same.end(), [&](const sqlcgen::User& u) {
        // Only a null external id marks a user as open for linking, and a user of another provider
        // is passed over even if the e-mail matches.
        return u.IdpID == src.IdpID && !u.ScimExternalID;
      });
      if (link != same.end()) {
        // Without an external id in the request the user's subject serves as one. The column is
        // then no longer null, so a later create with the same e-mail does not pick this user
        // again.
        auto set = q.SetUserScim(ctx, {.ScimExternalID = in.ExternalID.empty() ? link->Subject : in.ExternalID,
                                       .ScimUserName = in.UserName,
                                       .UpdatedAt = now,
                                       .OrgID = src.OrgID,
                                       .ID = link->ID});
        if (!set) return base::Fail(isUnique(set.error()) ? conflict() : set.error());
        // Reads the row again inside the transaction, because `link` still holds the values from
        // before the update.
        KM_ASSIGN_OR_RETURN(result, q.GetUser(ctx, link->ID));
        return audit::Org(ctx, tx, src.OrgID, src.Actor, "user.scim.link", "user", link->ID,
                          {{"user_name", in.UserName}});
      }
    }
    const std::string id = secrets::NewID();
    // One value serves as both subject and external id. If the provider sent none, it is built
    // from the new id: "u7" gives "scim:u7", which is as unique as the id itself.
    const std::string external = in.ExternalID.empty() ? "scim:" + id : in.ExternalID;
    // The role source "idp" lets reconcileOne change the starting role "user" later. The empty
    // JSON array means that only SCIM group names count as effective values until other values are
    // stored.
    auto created = q.CreateUser(ctx, {.ID = id,
                                      .OrgID = src.OrgID,
                                      .IdpID = src.IdpID,
                                      .Issuer = src.Issuer,
                                      .Subject = external,
                                      .Email = in.Email,
                                      .Name = in.Name,
                                      .Status = std::string(in.Active ? kActive : kSuspended),
                                      .IdpValues = "[]",
                                      .OrgRole = "user",
                                      .OrgRoleSource = "idp",
                                      .ScimExternalID = external,
                                      .ScimUserName = in.UserName,
                                      .CreatedAt = now,
                                      .UpdatedAt = now});
    // Also covers a value that the lookup above did not find but the insert ran into.
    if (!created) return base::Fail(isUnique(created.error()) ? conflict() : created.error());
    KM_ASSIGN_OR_RETURN(result, q.GetUser(ctx, id));
    return audit::Org(ctx, tx, src.OrgID, src.Actor, "user.create", "user", id,
                      {{"source", "scim"}, {"user_name", in.UserName}});
  });
  if (!st) return base::Fail(st.error());
  return result;
}

// Makes up to three separate updates and skips those for which the change names nothing. `u`
// supplies both the values to keep and the status that decides whether a switch is due, so it
// should be the user's current row.
base::Status Provisioning::applyUser(const base::Context& ctx, store::Tx& tx, const ProvisioningSource& src,
                                     const sqlcgen::User& u, const ProvisionedUserChange& want) {
  auto q = tx.Org(src.OrgID);
  const std::int64_t now = tx.NowMillis();
  if (!want.Email.empty() || !want.Name.empty()) {
    // The statement writes both columns, so the one the change leaves empty is filled from `u`: a
    // change with only the name "Ada" writes the e-mail back as it was.
    KM_TRY(q.UpdateUserProfile(ctx, {.Email = want.Email.empty() ? u.Email : want.Email,
                                     .Name = want.Name.empty() ? u.Name : want.Name,
                                     .UpdatedAt = now,
                                     .OrgID = src.OrgID,
                                     .ID = u.ID}));
  }
  if (!want.UserName.empty() || !want.ExternalID.empty()) {
    // As with the profile, both columns are written together, and orNull keeps the stored text for
    // the one not named.
    auto st = q.SetUserScim(ctx, {.ScimExternalID = orNull(want.ExternalID, u.ScimExternalID),
                                  .ScimUserName = orNull(want.UserName, u.ScimUserName),
                                  .UpdatedAt = now,
                                  .OrgID = src.OrgID,
                                  .ID = u.ID});
    if (!st) return base::Fail(isUnique(st.error()) ? conflict() : st.error());
  }
  // An absent Active equals neither false nor true, so it enters neither branch. Only a move from
  // active to suspended or back does anything: repeating the current state writes no status, and a
  // deleted user is not brought back.
  if (want.Active == false && u.Status == kActive) {
    KM_TRY(svc_.RevokeUser(ctx, tx, src.OrgID, u.ID, kSuspended, "scim", src.Actor));
  } else if (want.Active == true && u.Status == kSuspended) {
    // Clears the reason along with the status, so that no reason for the suspension stays on an
    // active user.
    KM_TRY(q.UpdateUserStatus(ctx, {.Status = std::string(kActive),
                                    .StatusReason = "",
                                    .UpdatedAt = now,
                                    .OrgID = src.OrgID,
                                    .ID = u.ID}));
    KM_TRY(audit::Org(ctx, tx, src.OrgID, src.Actor, "user.activate", "user", u.ID));
  }
  return base::Ok();
}

// The change and its audit record share one write, so neither is kept without the other.
base::Status Provisioning::UpdateUser(const base::Context& ctx, const ProvisioningSource& src,
                                      const sqlcgen::User& before, const ProvisionedUserChange& change,
                                      std::string_view action, bool with_active) {
  return store_.Write(ctx, [&](store::Tx& tx) -> base::Status {
    KM_TRY(applyUser(ctx, tx, src, before, change));
    if (!with_active) return audit::Org(ctx, tx, src.OrgID, src.Actor, action, "user", before.ID);
    // An absent Active is recorded as null, which keeps "not mentioned" apart from an explicit
    // false.
    return audit::Org(ctx, tx, src.OrgID, src.Actor, action, "user", before.ID,
                      {{"active", change.Active ? audit::Value(*change.Active) : audit::Value(nullptr)}});
  });
}

base::Status Provisioning::DeleteUser(const base::Context& ctx, const ProvisioningSource& src,
                                      std::string_view user_id) {
  return store_.Write(ctx, [&](store::Tx& tx) -> base::Status {
    // Takes the same path as a suspension in applyUser, with "deleted" as the status. CreateUser
    // looks for that status when it decides whether an external id may be taken over.
    return svc_.RevokeUser(ctx, tx, src.OrgID, user_id, kDeleted, "scim", src.Actor);
  });
}

// Changes the member rows of `group_id` inside the write and reconciles
// every user it touched. A member to add must be a user of the source's
// provider (whatever its status). A member to remove that is no user of the
// organisation has no row to delete and nothing to reconcile: it is
// skipped.
base::Status Provisioning::setMembers(const base::Context& ctx, store::Tx& tx, const ProvisioningSource& src,
                                      std::string_view group_id, bool replace,
                                      const std::vector<std::string>& adds,
                                      const std::vector<std::string>& removes) {
  auto q = tx.Org(src.OrgID);
  const std::string group(group_id);
  // A set, so a user who is both a former and a new member is reconciled once.
  std::set<std::string> touched;
  if (replace) {
    KM_ASSIGN_OR_RETURN(auto before, q.ListUserIDsOfScimGroup(ctx, group));
    // The former members must be noted before the rows are cleared, as nothing names them
    // afterwards. If a group of a and b is replaced by b and c, all three are touched, and a loses
    // what the group gave.
    touched.insert(before.begin(), before.end());
    KM_TRY(q.ClearScimGroupMembers(ctx, group));
  }
  for (const std::string& id : adds) {
    auto u = q.GetUser(ctx, id);
    // A user without a provider compares unequal to the source's and is refused too.
    if (!u || u->IdpID != src.IdpID)
      return base::Fail(ErrBadRequest("invalid_member", "", "unknown member {}", base::Quote(id)));
    KM_TRY(q.AddScimGroupMember(ctx, {.OrgID = src.OrgID, .GroupID = group, .UserID = id}));
    touched.insert(id);
  }
  for (const std::string& id : removes) {
    auto u = q.GetUser(ctx, id);
    if (!u) {
      // Only a missing row is skipped; any other failure of the lookup ends the write.
      if (u.error().Is(db::kNoRows)) continue;
      return base::Fail(u.error());
    }
    KM_TRY(q.RemoveScimGroupMember(ctx, {.OrgID = src.OrgID, .GroupID = group, .UserID = id}));
    touched.insert(id);
  }
  // Runs after all member rows are in place, because reconcileUser reads the user's group names
  // from the database and would otherwise work from the old membership.
  for (const std::string& id : touched) KM_TRY(reconcileUser(ctx, tx, src.OrgID, id));
  return base::Ok();
}

base::Status Provisioning::CreateGroup(const base::Context& ctx, const ProvisioningSource& src, std::string_view id,
                                       std::string_view display_name, std::string_view external_id,
                                       const std::vector<std::string>& members) {
  return store_.Write(ctx, [&](store::Tx& tx) -> base::Status {
    const std::int64_t now = tx.NowMillis();
    // The group row comes first, since the member rows written next refer to its id.
    KM_TRY(orConflict(tx.Org(src.OrgID).CreateScimGroup(ctx, {.ID = std::string(id),
                                                              .OrgID = src.OrgID,
                                                              .DisplayName = std::string(display_name),
                                                              .ExternalID = nullText(external_id),
                                                              .CreatedAt = now,
                                                              .UpdatedAt = now})));
    // A new group has no earlier members, so there is nothing to clear.
    KM_TRY(setMembers(ctx, tx, src, id, false, members, {}));
    return audit::Org(ctx, tx, src.OrgID, src.Actor, "scim.group.create", "scim_group", id,
                      {{"display_name", display_name}});
  });
}

base::Status Provisioning::ReplaceGroup(const base::Context& ctx, const ProvisioningSource& src,
                                        std::string_view id, std::string_view display_name,
                                        std::string_view external_id, const std::vector<std::string>& members) {
  return store_.Write(ctx, [&](store::Tx& tx) -> base::Status {
    // The name is written before the members are reconciled. Since setMembers touches former and
    // new members alike when it replaces, all of them are matched against the new name without a
    // further pass.
    KM_TRY(orConflict(tx.Org(src.OrgID).UpdateScimGroup(ctx, {.DisplayName = std::string(display_name),
                                                              .ExternalID = nullText(external_id),
                                                              .UpdatedAt = tx.NowMillis(),
                                                              .OrgID = src.OrgID,
                                                              .ID = std::string(id)})));
    KM_TRY(setMembers(ctx, tx, src, id, true, members, {}));
    return audit::Org(ctx, tx, src.OrgID, src.Actor, "scim.group.replace", "scim_group", id,
                      {{"display_name", display_name}, {"members", members.size()}});
  });
}

// Each step works on the rows the steps before it left, so their order matters: adding a member
// and then replacing the list differs from the reverse. `operations` is only recorded in the audit
// and need not equal the number of steps.
base::Status Provisioning::PatchGroup(const base::Context& ctx, const ProvisioningSource& src,
                                      const sqlcgen::ScimGroup& g, const std::vector<GroupStep>& steps,
                                      std::size_t operations) {
  return store_.Write(ctx, [&](store::Tx& tx) -> base::Status {
    auto q = tx.Org(src.OrgID);
    for (const GroupStep& step : steps) {
      switch (step.Op) {
        case GroupStep::Kind::AddMembers:
          KM_TRY(setMembers(ctx, tx, src, g.ID, false, step.Members, {}));
          break;
        case GroupStep::Kind::RemoveMembers:
          KM_TRY(setMembers(ctx, tx, src, g.ID, false, {}, step.Members));
          break;
        case GroupStep::Kind::ReplaceMembers:
          KM_TRY(setMembers(ctx, tx, src, g.ID, true, step.Members, {}));
          break;
        case GroupStep::Kind::Rename: {
          // The update writes the external id as well, so the one from `g` is passed back. The
          // display name is itself an effective value of the members, so a new name can change
          // their roles and teams, and they are reconciled after it is stored.
          KM_TRY(orConflict(q.UpdateScimGroup(ctx, {.DisplayName = step.Name,
                                                    .ExternalID = g.ExternalID,
                                                    .UpdatedAt = tx.NowMillis(),
                                                    .OrgID = src.OrgID,
                                                    .ID = g.ID})));
          auto members = q.ListUserIDsOfScimGroup(ctx, g.ID);
          for (const std::string& id : members ? *members : std::vector<std::string>())
            KM_TRY(reconcileUser(ctx, tx, src.OrgID, id));
          break;
        }
        case GroupStep::Kind::Fail:
          // The general failure stands in when the step carries none, so a Fail step cannot end as
          // a success.
          return base::Fail(step.Failure ? *step.Failure : base::Failure("provisioning: patch step failed"));
      }
    }
    return audit::Org(ctx, tx, src.OrgID, src.Actor, "scim.group.patch", "scim_group", g.ID,
                      {{"operations", operations}});
  });
}

base::Status Provisioning::DeleteGroup(const base::Context& ctx, const ProvisioningSource& src,
                                       const sqlcgen::ScimGroup& g) {
  return store_.Write(ctx, [&](store::Tx& tx) -> base::Status {
    auto q = tx.Org(src.OrgID);
    // The members must be read before the delete, after which the group can no longer be asked for
    // them.
    KM_ASSIGN_OR_RETURN(auto members, q.ListUserIDsOfScimGroup(ctx, g.ID));
    KM_TRY(q.DeleteScimGroup(ctx, g.ID));
    // Reconciling before the delete would still count the group's name among each member's values.
    for (const std::string& id : members) KM_TRY(reconcileUser(ctx, tx, src.OrgID, id));
    return audit::Org(ctx, tx, src.OrgID, src.Actor, "scim.group.delete", "scim_group", g.ID,
                      {{"display_name", g.DisplayName}});
  });
}

void Provisioning::RecordSync(const base::Context& ctx, std::string_view org_id) {
  auto st = store_.Write(ctx, [&](store::Tx& tx) -> base::Status {
    // Stores the time of this write, not that of the change it follows.
    return tx.Org(org_id).TouchScimSync(ctx, std::optional<std::int64_t>(tx.NowMillis()));
  });
  base::IgnoreFailure(st, "the change it follows has committed and is answered as such");
}

}  // namespace kestramar::core
