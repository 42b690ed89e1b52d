#include "internal/core/resets.h"

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/oidc_sessions.h"
#include "internal/core/org_admin.h"
#include "internal/core/role_grant.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/auth.h"
#include "internal/db/sqlcgen/entry.h"
#include "internal/secrets/password.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"
#include "platform/unicode/utf8.h"

namespace kestramar::core {
namespace {

constexpr std::string_view kDeleted = "deleted";

base::Failure UnusableLink() { return ErrNotFound("reset link"); }

std::size_t CodePoints(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(unicode::DecodeFirst(text).size);
    ++n;
  }
  return n;
}

// The user an administrator resets: 404 for a missing or deleted one.
Result<sqlcgen::User> resetTarget(const base::Context& ctx, const store::OrgQ& q, std::string_view user_id) {
  KM_ASSIGN_OR_RETURN(sqlcgen::User user, notFound(q.GetUser(ctx, user_id), "user"));
  if (user.Status == kDeleted) return base::Fail(ErrNotFound("user"));
  return user;
}

}  // namespace

base::Status checkNewPassword(std::string_view password, std::string_view field) {
  if (CodePoints(password) >= kMinPasswordChars) return base::Ok();
  return base::Fail(ErrBadRequest("weak_password", field, "the password needs at least {} characters",
                                  kMinPasswordChars));
}

base::Status guardAccountReset(const authn::Principal& caller, const sqlcgen::User& target) {
  if (caller.Kind == authn::kKindSupport) return base::Ok();
  const authz::Role role(target.OrgRole);
  if (role.Rank() == authz::kOwner.Rank()) {
    if (caller.Role.Rank() == authz::kOwner.Rank()) return base::Ok();
    return base::Fail(ErrForbidden("owner_required", "only owners can reset owners"));
  }
  if (canGrantRole(caller.Role, role)) return base::Ok();
  return base::Fail(ErrForbidden("role_not_assignable", "you cannot reset users with this role"));
}

Result<std::int64_t> Service::endUserSessionsTx(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                                std::string_view user_id, std::string_view reason,
                                                const audit::Actor& actor) {
  const store::OrgQ q = tx.Org(org_id);
  const std::int64_t now = tx.NowMillis();
  const std::string org(org_id);
  const std::string user(user_id);
  KM_ASSIGN_OR_RETURN(const std::int64_t web,
                      q.RevokeUserSessionsOfUser(ctx, {.RevokedAt = now, .OrgID = org, .UserID = user}));
  KM_TRY(q.RevokeUserEntrySessions(ctx, {.RevokedAt = now, .OrgID = org, .UserID = user}));
  KM_TRY(revokeOIDCSessionsTx(ctx, tx, org_id, {.UserID = user}, reason, actor));
  return web;
}

Result<PasswordResetView> Service::lookupPasswordReset(const base::Context& ctx, std::string_view token) {
  auto t = secrets::ParseToken(token, "pwr");
  if (!t) return base::Fail(UnusableLink());
  auto row = Store.Auth().GetPasswordResetForAuth(ctx, t->id);
  if (!row || !row->TokenHash || !secrets::VerifySecret(t->secret, *row->TokenHash) ||
      row->ExpiresAt < ms(Store.Now()) || row->OrgStatus != "active") {
    return base::Fail(UnusableLink());
  }
  auto org = Store.Instance().GetOrg(ctx, row->OrgID);
  auto user = Store.Org(row->OrgID).GetUser(ctx, row->UserID);
  if (!org || !user || user->IdpID || user->Status == kDeleted) return base::Fail(UnusableLink());
  return PasswordResetView{std::move(*org), std::move(*user), FromMs(row->ExpiresAt), row->ID};
}

Result<PasswordResetView> Service::PasswordResetInfo(const base::Context& ctx, std::string_view token) {
  return lookupPasswordReset(ctx, token);
}

Status Service::ResetPassword(const base::Context& ctx, std::string_view token, std::string_view new_password,
                              std::string_view client_ip) {
  KM_ASSIGN_OR_RETURN(const PasswordResetView view, lookupPasswordReset(ctx, token));
  KM_TRY(checkNewPassword(new_password));
  const std::string hash = hashPassword(new_password);
  const std::string& org_id = view.Org.ID;
  const std::string& user_id = view.User.ID;
  const audit::Actor actor{"user", user_id, view.User.Email, std::string(client_ip), ""};
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(org_id);
    KM_ASSIGN_OR_RETURN(const std::int64_t deleted, q.DeletePasswordReset(ctx, view.resetID));
    if (deleted == 0) return base::Fail(UnusableLink());  // used meanwhile
    KM_TRY(q.SetUserPassword(ctx, {.PasswordHash = hash, .UpdatedAt = tx.NowMillis(), .OrgID = org_id, .ID = user_id}));
    KM_TRY(endUserSessionsTx(ctx, tx, org_id, user_id, "password_reset", actor));
    return audit::Org(ctx, tx, org_id, actor, "user.password.reset", "user", user_id);
  });
}

Result<CreatedPasswordReset> Service::CreatePasswordReset(const base::Context& ctx, const authn::Principal& caller,
                                                          std::string_view user_id) {
  const std::string& org_id = caller.OrgID;
  const secrets::Token token = secrets::NewToken("pwr");
  CreatedPasswordReset out;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(org_id);
    KM_ASSIGN_OR_RETURN(const sqlcgen::User user, resetTarget(ctx, q, user_id));
    if (user.IdpID) return base::Fail(ErrBadRequest("not_local", "", "this user signs in at an identity provider"));
    KM_TRY(guardAccountReset(caller, user));
    out.ExpiresAt = tx.Now + kPasswordResetTTL;
    const creatorRef by = creatorOf(caller);
    KM_TRY(q.CreatePasswordReset(ctx, {.ID = token.id,
                                       .OrgID = org_id,
                                       .UserID = user.ID,
                                       .TokenHash = secrets::HashSecret(token.secret),
                                       .CreatedByType = by.type,
                                       .CreatedByID = by.id,
                                       .ExpiresAt = ms(out.ExpiresAt),
                                       .CreatedAt = tx.NowMillis()}));
    return audit::Org(ctx, tx, org_id, caller.Actor(), "user.password_reset.create", "user", user.ID);
  }));
  out.URL = PublicURL() + "/reset/" + token.Text();
  return out;
}

Status Service::ResetUserFactors(const base::Context& ctx, const authn::Principal& caller, std::string_view user_id) {
  const std::string& org_id = caller.OrgID;
  const audit::Actor actor = caller.Actor();
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(org_id);
    KM_ASSIGN_OR_RETURN(const sqlcgen::User user, resetTarget(ctx, q, user_id));
    KM_TRY(guardAccountReset(caller, user));
    KM_TRY(q.SetUserTOTP(ctx, {.TOTPSecretEnc = std::nullopt,
                               .TOTPEnabledAt = std::nullopt,
                               .UpdatedAt = tx.NowMillis(),
                               .OrgID = org_id,
                               .ID = user.ID}));
    // The user's WebAuthn handle stays.
    KM_TRY(q.DeleteUserPasskeysOfUser(ctx, user.ID));
    KM_TRY(endUserSessionsTx(ctx, tx, org_id, user.ID, "factors_reset", actor));
    return audit::Org(ctx, tx, org_id, actor, "user.factors.reset", "user", user.ID);
  });
}

}  // namespace kestramar::core
