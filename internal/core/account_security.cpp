// The account page: the caller's sign-in methods, the password change, and
// TOTP and passkeys added and removed by the caller.
#include "internal/core/account_security.h"

#include "internal/audit/audit.h"
#include "internal/core/ceremony.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/limiter.h"
#include "internal/core/passkeys.h"
#include "internal/core/resets.h"
#include "internal/core/totp.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/auth.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/secrets/password.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

constexpr std::string_view kUserKind = "user";

std::string selfCeremonyID(const authn::Principal& p) { return ceremonyID(kCeremonySelf, p.SessionID); }

// The caller's self ceremony; `missing` when there is none or it belongs to
// someone else.
Result<ceremony> ownCeremony(Result<ceremony> c, const authn::Principal& p, const base::Failure& missing) {
  if (!c) {
    const Error* e = AsError(c.error());
    if (e != nullptr && e->Code == "no_ceremony") return base::Fail(missing);
    return base::Fail(c.error());
  }
  if (c->Stage != kStageSelf || c->OrgID != p.OrgID || c->UserID != p.UserID) return base::Fail(missing);
  return c;
}

}  // namespace

base::Status selfUser(const authn::Principal& p) {
  if (p.Kind == kUserKind && !p.UserID.empty()) return base::Ok();
  return base::Fail(ErrForbidden("user_only", "only users have sign-in methods"));
}

base::Status selfSession(const authn::Principal& p) {
  KM_TRY(selfUser(p));
  if (!p.SessionID.empty()) return base::Ok();
  return base::Fail(ErrForbidden("user_session_required", "this needs a browser session"));
}

Status Service::lastFactorGuard(const base::Context& ctx, const store::OrgQ& q, std::string_view,
                                bool totp_stays, std::int64_t passkeys_left, const sqlcgen::User& user) {
  if (user.IdpID || totp_stays || passkeys_left > 0) return base::Ok();
  KM_ASSIGN_OR_RETURN(const sqlcgen::OrgSetting settings, q.GetOrgSettings(ctx));
  if (settings.RequireSecondFactor != 1) return base::Ok();
  return base::Fail(ErrConflict("last_factor", "your organization requires a second factor; add another one first"));
}

Result<AccountSecurity> Service::MySecurity(const base::Context& ctx, const authn::Principal& p) {
  KM_TRY(selfUser(p));
  const store::OrgQ q = Store.Org(p.OrgID);
  AccountSecurity out;
  KM_ASSIGN_OR_RETURN(out.User, notFound(q.GetUser(ctx, p.UserID), kUserKind));
  KM_ASSIGN_OR_RETURN(const passkeyPermission permission, passkeysAllowed(ctx, q, p.OrgID, out.User));
  out.PasskeysAllowed = permission.Allowed;
  if (permission.Idp) out.IdpName = permission.Idp->Name;
  KM_ASSIGN_OR_RETURN(out.Passkeys, q.ListUserPasskeys(ctx, p.UserID));
  KM_ASSIGN_OR_RETURN(const sqlcgen::OrgSetting settings, q.GetOrgSettings(ctx));
  out.SecondFactorRequired = !out.User.IdpID && settings.RequireSecondFactor == 1;
  return out;
}

Status Service::ChangeMyPassword(const base::Context& ctx, const authn::Principal& p,
                                 std::string_view current_password, std::string_view new_password) {
  KM_TRY(selfSession(p));
  const std::string key = passwordChangeKey(p.UserID);
  if (limiters_.factorLimiter.full(key, limitClock_->Now())) return base::Fail(ErrTooManyAttempts());
  KM_ASSIGN_OR_RETURN(const sqlcgen::User user, notFound(Store.Org(p.OrgID).GetUser(ctx, p.UserID), kUserKind));
  if (user.IdpID || !user.PasswordHash || user.PasswordHash->empty()) {
    return base::Fail(ErrBadRequest("not_local", "", "your password is managed by your identity provider"));
  }
  KM_ASSIGN_OR_RETURN(const bool right, checkPassword(current_password, *user.PasswordHash));
  if (!right) {
    limiters_.factorLimiter.allow(key, limitClock_->Now());
    return base::Fail(ErrUnauthorized("invalid_credentials", "the current password is wrong"));
  }
  KM_TRY(checkNewPassword(new_password, "newPassword"));
  // Argon2id outside the write, which it would hold for its whole run.
  const std::string hash = hashPassword(new_password);
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(p.OrgID);
    const std::int64_t now = tx.NowMillis();
    KM_TRY(q.SetUserPassword(ctx, {.PasswordHash = hash, .UpdatedAt = now, .OrgID = p.OrgID, .ID = p.UserID}));
    // Web sessions only: entry and OIDC sessions stay.
    KM_TRY(q.RevokeOtherUserSessions(
        ctx, {.RevokedAt = now, .OrgID = p.OrgID, .UserID = p.UserID, .KeepID = p.SessionID}));
    return audit::Org(ctx, tx, p.OrgID, p.Actor(), "user.password.change", kUserKind, p.UserID);
  });
}

Result<TOTPEnrollment> Service::MyTOTPBegin(const base::Context& ctx, const authn::Principal& p) {
  KM_TRY(selfSession(p));
  KM_ASSIGN_OR_RETURN(const sqlcgen::User user, notFound(Store.Org(p.OrgID).GetUser(ctx, p.UserID), kUserKind));
  TOTPEnrollment out = newTOTP(user.Email);
  ceremony c;
  c.Stage = std::string(kStageSelf);
  c.OrgID = p.OrgID;
  c.UserID = p.UserID;
  c.TOTPSecret = out.Secret;
  KM_TRY(putCeremony(ctx, selfCeremonyID(p), c));
  return out;
}

Status Service::MyTOTPConfirm(const base::Context& ctx, const authn::Principal& p, std::string_view code) {
  KM_TRY(selfSession(p));
  KM_ASSIGN_OR_RETURN(const ceremony c,
                      ownCeremony(loadCeremony(ctx, selfCeremonyID(p)), p,
                                  ErrBadRequest("no_enrollment", "", "start the TOTP setup first")));
  // The ceremony is left to expire.
  return enableTOTP(ctx, p.OrgID, p.UserID, c.TOTPSecret, code, p.Actor());
}

Status Service::MyTOTPDisable(const base::Context& ctx, const authn::Principal& p) {
  KM_TRY(selfSession(p));
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(p.OrgID);
    KM_ASSIGN_OR_RETURN(const sqlcgen::User user, notFound(q.GetUser(ctx, p.UserID), kUserKind));
    KM_ASSIGN_OR_RETURN(const std::int64_t passkeys, q.CountUserPasskeys(ctx, p.UserID));
    KM_TRY(lastFactorGuard(ctx, q, p.OrgID, false, passkeys, user));
    KM_TRY(q.SetUserTOTP(ctx, {.TOTPSecretEnc = std::nullopt,
                               .TOTPEnabledAt = std::nullopt,
                               .UpdatedAt = tx.NowMillis(),
                               .OrgID = p.OrgID,
                               .ID = p.UserID}));
    return audit::Org(ctx, tx, p.OrgID, p.Actor(), "user.totp.disable", kUserKind, p.UserID);
  });
}

Result<std::string> Service::MyPasskeyBegin(const base::Context& ctx, const authn::Principal& p) {
  KM_TRY(selfSession(p));
  KM_ASSIGN_OR_RETURN(webauthn::Begun begun, beginPasskeyRegistration(ctx, p.OrgID, p.UserID));
  ceremony c;
  c.Stage = std::string(kStageSelf);
  c.OrgID = p.OrgID;
  c.UserID = p.UserID;
  c.WebAuthn = webauthn::SessionJSON(begun.Session);
  KM_TRY(putCeremony(ctx, selfCeremonyID(p), c));
  return std::move(begun.Options);
}

Result<sqlcgen::UserPasskey> Service::MyPasskeyFinish(const base::Context& ctx, const authn::Principal& p,
                                                      std::string_view name, std::string_view body) {
  KM_TRY(selfSession(p));
  const std::string id = selfCeremonyID(p);
  KM_ASSIGN_OR_RETURN(const ceremony c,
                      ownCeremony(loadCeremony(ctx, id), p,
                                  ErrBadRequest("no_ceremony", "", "start the passkey registration first")));
  KM_ASSIGN_OR_RETURN(sqlcgen::UserPasskey row,
                      finishPasskeyRegistration(ctx, p.OrgID, p.UserID, name, c.WebAuthn, body, p.Actor()));
  base::IgnoreFailure(Store.Write(ctx, [&](store::Tx& tx) { return tx.Auth().DeleteLoginCeremony(ctx, id); }),
                      "a ceremony left behind expires by itself");
  return row;
}

Status Service::MyPasskeyDelete(const base::Context& ctx, const authn::Principal& p, std::string_view passkey_id) {
  KM_TRY(selfSession(p));
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(p.OrgID);
    KM_ASSIGN_OR_RETURN(const sqlcgen::User user, notFound(q.GetUser(ctx, p.UserID), kUserKind));
    KM_ASSIGN_OR_RETURN(const std::int64_t passkeys, q.CountUserPasskeys(ctx, p.UserID));
    // Before the id is looked at: even an unknown id meets the guard.
    KM_TRY(lastFactorGuard(ctx, q, p.OrgID, user.TOTPEnabledAt.has_value(), passkeys - 1, user));
    KM_ASSIGN_OR_RETURN(const std::int64_t deleted,
                        q.DeleteUserPasskey(ctx, {.OrgID = p.OrgID, .ID = std::string(passkey_id), .UserID = p.UserID}));
    if (deleted == 0) return base::Fail(ErrNotFound("passkey"));
    return audit::Org(ctx, tx, p.OrgID, p.Actor(), "user.passkey.delete", kUserKind, p.UserID);
  });
}

}  // namespace kestramar::core
