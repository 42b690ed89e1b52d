#include "internal/core/jit_users.h"

#include "internal/audit/audit.h"
#include "internal/authz/authz.h"
#include "internal/core/helpers.h"
#include "internal/core/idp_client.h"
#include "internal/core/idp_config.h"
#include "internal/core/reconcile.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/credentials.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/secrets/box.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"

namespace kestramar::core {
namespace {

using base::Fail;

// The user of the identity, or none.
base::Result<std::optional<sqlcgen::User>> byIssuerSubject(const base::Context& ctx, const store::OrgQ& q,
                                                           const idp::Identity& identity) {
  auto found = q.GetUserByIssuerSubject(ctx, {.Issuer = identity.Issuer, .Subject = identity.Subject});
  if (found) return std::optional<sqlcgen::User>(std::move(*found));
  if (found.error().Is(db::kNoRows)) return std::optional<sqlcgen::User>();
  return Fail(found.error());
}

// A SCIM placeholder of `idp_id` with the identity's verified e-mail, linked
// to the identity; none when there is no such placeholder.
base::Result<std::optional<sqlcgen::User>> takeOverPlaceholder(const base::Context& ctx, store::Tx& tx,
                                                               const store::OrgQ& q, std::string_view org_id,
                                                               const idp::Identity& identity,
                                                               std::string_view idp_id) {
  if (identity.Email.empty() || !identity.EmailVerified) return std::optional<sqlcgen::User>();
  KM_ASSIGN_OR_RETURN(auto candidates, q.ListUsersByEmail(ctx, identity.Email));
  for (const auto& u : candidates) {
    if (u.IdpID.value_or("") != idp_id || !u.Subject.starts_with(kScimSubjectPrefix)) continue;
    KM_TRY(q.LinkUserSubject(ctx, {.Subject = identity.Subject,
                                   .Issuer = identity.Issuer,
                                   .UpdatedAt = tx.NowMillis(),
                                   .OrgID = std::string(org_id),
                                   .ID = u.ID}));
    KM_ASSIGN_OR_RETURN(auto linked, q.GetUser(ctx, u.ID));
    return std::optional<sqlcgen::User>(std::move(linked));
  }
  return std::optional<sqlcgen::User>();
}

base::Result<sqlcgen::User> createJITUser(const base::Context& ctx, store::Tx& tx, const store::OrgQ& q,
                                          std::string_view org_id, const idp::Identity& identity,
                                          std::string_view idp_id) {
  const std::string id = secrets::NewID();
  KM_TRY(q.CreateUser(ctx, {.ID = id,
                            .OrgID = std::string(org_id),
                            .IdpID = std::string(idp_id),
                            .Issuer = identity.Issuer,
                            .Subject = identity.Subject,
                            .Email = base::ToLower(identity.Email),
                            .Name = identity.Name,
                            .Status = "active",
                            .IdpValues = "[]",
                            .OrgRole = authz::kUser.str(),
                            .OrgRoleSource = "idp",
                            .ScimExternalID = std::nullopt,
                            .ScimUserName = std::nullopt,
                            .CreatedAt = tx.NowMillis(),
                            .UpdatedAt = tx.NowMillis()}));
  KM_ASSIGN_OR_RETURN(auto user, q.GetUser(ctx, id));
  KM_TRY(audit::Org(ctx, tx, org_id, audit::SystemActor(), "user.create", "user", id,
                    {{"source", "jit"}, {"email", identity.Email}}));
  return user;
}

}  // namespace

base::Result<LoginUser> upsertLoginUser(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                        const idp::Identity& identity, const sqlcgen::Invitation* invitation,
                                        const sqlcgen::Idp& idp) {
  const store::OrgQ q = tx.Org(org_id);
  LoginUser out;
  KM_ASSIGN_OR_RETURN(std::optional<sqlcgen::User> user, byIssuerSubject(ctx, q, identity));
  if (!user) {
    KM_ASSIGN_OR_RETURN(user, takeOverPlaceholder(ctx, tx, q, org_id, identity, idp.ID));
  }
  if (!user) {
    KM_ASSIGN_OR_RETURN(user, createJITUser(ctx, tx, q, org_id, identity, idp.ID));
    out.Created = true;
  }
  if (user->Status != "active") {
    out.User = std::move(*user);
    return out;
  }

  const std::int64_t now = tx.NowMillis();
  const std::int64_t upstream = identity.AuthTime ? ms(*identity.AuthTime) : now;
  db::Bytes refresh;
  if (!identity.RefreshToken.empty()) refresh = tx.Box().Seal(identity.RefreshToken, userRefreshTokenBinding(user->ID));
  KM_TRY(q.UpdateUserLogin(ctx, {.Email = base::ToLower(identity.Email),
                                 .Name = identity.Name,
                                 .IdpValues = jsonStr(identity.Values),
                                 .LastLoginAt = now,
                                 .LastInteractiveLoginAt = upstream,
                                 .LastInteractiveAMR = jsonStr(identity.AMR),
                                 .RefreshTokenEnc = std::move(refresh),
                                 .LastIdpCheckAt = now,
                                 .UpdatedAt = now,
                                 .OrgID = std::string(org_id),
                                 .ID = user->ID}));
  if (invitation) {
    // A tie gives the invitation's role; a higher role held before stays.
    std::string role = invitation->OrgRole;
    if (!out.Created && authz::Role(user->OrgRole).Rank() > authz::Role(role).Rank()) role = user->OrgRole;
    KM_TRY(q.UpdateUserRole(ctx, {.OrgRole = role,
                                  .OrgRoleSource = "local",
                                  .UpdatedAt = now,
                                  .OrgID = std::string(org_id),
                                  .ID = user->ID}));
  }
  KM_TRY(reconcileUser(ctx, tx, org_id, user->ID));
  KM_ASSIGN_OR_RETURN(out.User, q.GetUser(ctx, user->ID));
  return out;
}

}  // namespace kestramar::core
