#include "internal/core/admin_factors.h"

#include "internal/audit/audit.h"
#include "internal/core/admin_sessions.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/limiter.h"
#include "internal/core/login.h"
#include "internal/core/totp.h"
#include "internal/db/sqlcgen/superadmins.h"
#include "internal/secrets/box.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

base::Failure CompleteFirst() { return ErrForbidden("wrong_stage", "complete the second factor first"); }

}  // namespace

base::Status adminVerifying(const authn::Principal& p) {
  if (p.AdminStage == kAdminStageMFA) return base::Ok();
  return base::Fail(ErrForbidden("wrong_stage", "no second factor pending"));
}

base::Status adminEnrolling(const authn::Principal& p) {
  if (p.AdminStage == kAdminStageMFA) return base::Fail(CompleteFirst());
  return base::Ok();
}

base::Status adminFull(const authn::Principal& p) {
  if (p.AdminStage == kAdminStageFull) return base::Ok();
  return base::Fail(CompleteFirst());
}

base::Status adminFactorGuard(bool totp_stays, std::size_t passkeys_left, std::string_view message) {
  if (totp_stays || passkeys_left > 0) return base::Ok();
  return base::Fail(ErrConflict("last_factor", "{}", message));
}

Result<std::string> Service::totpSecret(const sqlcgen::Superadmin& a) const {
  if (!a.TOTPSecretEnc || a.TOTPSecretEnc->empty()) return std::string();
  return Store.Box.Open(*a.TOTPSecretEnc, adminTOTPSealBinding(a.ID));
}

Result<AdminSessionInfo> Service::AdminVerifyTOTP(const base::Context& ctx, const authn::Principal& p,
                                                  std::string_view code) {
  KM_TRY(adminVerifying(p));
  if (!limiters_.adminLimiter.allow(adminTOTPKey(p.SuperadminID), limitClock_->Now())) {
    return base::Fail(ErrTooManyAttempts());
  }
  KM_ASSIGN_OR_RETURN(const sqlcgen::Superadmin account,
                      notFound(Store.Instance().GetSuperadmin(ctx, p.SuperadminID), "superadmin"));
  // No TOTP, a secret that does not open and a wrong code answer alike.
  auto secret = totpSecret(account);
  std::optional<std::int64_t> step;
  if (account.TOTPEnabledAt && secret && !secret->empty()) step = checkTOTP(*secret, code, Store.Now());
  if (!step) return base::Fail(ErrUnauthorized("invalid_code", "invalid code"));

  authn::Principal promoted = p;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_ASSIGN_OR_RETURN(const std::int64_t changed,
                        tx.Instance().SetSuperadminTOTPStep(ctx, {.Step = *step, .ID = account.ID}));
    // The stored step is this one or a later one: this code, or a newer
    // one, was accepted already.
    if (changed == 0) return base::Fail(ErrUnauthorized("code_reused", "this code was already used"));
    return promoteAdminSession(ctx, tx, promoted, kAdminMethodTOTP);
  }));
  return AdminSession(ctx, promoted);
}

Result<TOTPEnrollment> Service::AdminTOTPEnrollBegin(const base::Context& ctx, const authn::Principal& p) {
  KM_TRY(adminEnrolling(p));
  KM_ASSIGN_OR_RETURN(const sqlcgen::Superadmin account,
                      notFound(Store.Instance().GetSuperadmin(ctx, p.SuperadminID), "superadmin"));
  TOTPEnrollment out = newTOTP(account.Username);
  // A passkey ceremony under way stays.
  KM_ASSIGN_OR_RETURN(pendingState pending, loadPending(ctx, p.SessionID));
  pending.TOTPSecret = out.Secret;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) { return savePending(ctx, tx, p.SessionID, pending); }));
  return out;
}

Result<AdminSessionInfo> Service::AdminTOTPEnrollConfirm(const base::Context& ctx, const authn::Principal& p,
                                                         std::string_view code) {
  KM_TRY(adminEnrolling(p));
  KM_ASSIGN_OR_RETURN(const pendingState pending, loadPending(ctx, p.SessionID));
  if (pending.TOTPSecret.empty()) {
    return base::Fail(ErrBadRequest("no_enrollment", "", "start the TOTP enrollment first"));
  }
  const std::optional<std::int64_t> step = checkTOTP(pending.TOTPSecret, code, Store.Now());
  if (!step) return base::Fail(ErrBadRequest("invalid_code", "code", "invalid code"));

  authn::Principal promoted = p;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::InstanceQ q = tx.Instance();
    const std::int64_t now = tx.NowMillis();
    KM_TRY(q.SetSuperadminTOTP(ctx, {.TOTPSecretEnc = tx.Box().Seal(pending.TOTPSecret,
                                                                    adminTOTPSealBinding(p.SuperadminID)),
                                     .TOTPEnabledAt = now,
                                     .UpdatedAt = now,
                                     .ID = p.SuperadminID}));
    // The confirming code cannot then sign in; a later step already stored
    // stays.
    KM_TRY(q.SetSuperadminTOTPStep(ctx, {.Step = *step, .ID = p.SuperadminID}));
    KM_TRY(audit::Instance(ctx, tx, p.Actor(), "superadmin.totp.enable", "superadmin", p.SuperadminID));
    if (p.AdminStage == kAdminStageEnroll) return promoteAdminSession(ctx, tx, promoted, kAdminMethodTOTPEnroll);
    return savePending(ctx, tx, p.SessionID, pendingState{});
  }));
  return AdminSession(ctx, promoted);
}

Status Service::AdminTOTPDisable(const base::Context& ctx, const authn::Principal& p) {
  KM_TRY(adminFull(p));
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::InstanceQ q = tx.Instance();
    KM_TRY(notFound(q.GetSuperadmin(ctx, p.SuperadminID), "superadmin"));
    KM_ASSIGN_OR_RETURN(const auto passkeys, q.ListPasskeys(ctx, p.SuperadminID));
    KM_TRY(adminFactorGuard(false, passkeys.size(), "register a passkey before disabling TOTP"));
    KM_TRY(q.SetSuperadminTOTP(ctx, {.TOTPSecretEnc = std::nullopt,
                                     .TOTPEnabledAt = std::nullopt,
                                     .UpdatedAt = tx.NowMillis(),
                                     .ID = p.SuperadminID}));
    return audit::Instance(ctx, tx, p.Actor(), "superadmin.totp.disable", "superadmin", p.SuperadminID);
  });
}

}  // namespace kestramar::core
