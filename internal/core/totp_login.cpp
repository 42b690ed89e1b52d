/*
 * Carries the TOTP part of a sign-in: checking the code of an enrolled user, and enrolling a user
 * who must have a second factor. Each step loads the browser's ceremony, requires the matching
 * stage, checks the code and ends in finishLogin. A new secret waits in the ceremony until a code
 * confirms it, and is then sealed into the user's record. Two pieces of state are shared by
 * sign-in and enrolment: the limiter entry under factorKey, which counts wrong codes, and the
 * user's last accepted step, which stops a code from working twice.
 */
#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/limiter.h"
#include "internal/core/login.h"
#include "internal/core/totp.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/secrets/box.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

base::Failure InvalidCode() { return ErrUnauthorized("invalid_code", "invalid code"); }

}  // namespace

Result<LoginStep> Service::LoginTOTP(const base::Context& ctx, std::string_view code, std::string_view client_ip,
                                     std::string_view user_agent) {
  KM_ASSIGN_OR_RETURN(const std::string id, browserCeremonyID(ctx));
  KM_ASSIGN_OR_RETURN(const ceremony c, loadCeremony(ctx, id));
  if (c.Stage != kStageSecondFactor) return base::Fail(ErrForbidden("wrong_stage", "no second factor pending"));
  // The step is stored before finishLogin runs, so the code is spent even when finishing the
  // sign-in fails.
  KM_TRY(checkUserTOTP(ctx, c.OrgID, c.UserID, code));
  return finishLogin(ctx, id, c, kMethodTOTP, client_ip, user_agent);
}

Status Service::checkUserTOTP(const base::Context& ctx, std::string_view org_id, std::string_view user_id,
                              std::string_view code) {
  const std::string key = factorKey(user_id);
  // full() just looks, while allow() below adds an attempt. Asking first means that once five
  // wrong codes are counted, even a right one is refused without being checked.
  if (limiters_.factorLimiter.full(key, limitClock_->Now())) return base::Fail(ErrTooManyAttempts());
  auto user = Store.Org(org_id).GetUser(ctx, user_id);
  // An unknown user gets the same answer as a wrong code; other store errors are passed on as they
  // are.
  if (!user) return base::Fail(user.error().Is(db::kNoRows) ? InvalidCode() : user.error());
  // A user without TOTP, or whose secret does not open, fills no limit.
  if (!user->TOTPEnabledAt || !user->TOTPSecretEnc || user->TOTPSecretEnc->empty()) return base::Fail(InvalidCode());
  auto secret = Store.Box.Open(*user->TOTPSecretEnc, totpSealBinding(user->ID));
  if (!secret || secret->empty()) return base::Fail(InvalidCode());
  const std::optional<std::int64_t> step = checkTOTP(*secret, code, Store.Now());
  if (!step) {
    // Counts the wrong code. The result is not needed, because the next call asks full() before it
    // checks anything.
    limiters_.factorLimiter.allow(key, limitClock_->Now());
    return base::Fail(InvalidCode());
  }
  // The code was checked outside this write, so two requests may both get here with the same code.
  // The update decides between them: with 56,666,667 stored, neither that step nor 56,666,666
  // changes a row, and the later request is refused.
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_ASSIGN_OR_RETURN(const std::int64_t changed,
                        tx.Org(org_id).SetUserTOTPStep(
                            ctx, {.Step = *step, .OrgID = std::string(org_id), .ID = std::string(user_id)}));
    // The stored step is this one or a later one: the code, or a newer
    // one, was accepted already.
    if (changed == 0) return base::Fail(ErrUnauthorized("code_reused", "this code was already used"));
    return base::Ok();
  });
}

// The common gate of both enrolment steps. It hands back the id with the ceremony, because
// LoginEnrollTOTPBegin stores the changed ceremony under it and LoginEnrollTOTPConfirm finishes
// the sign-in with it.
Result<std::pair<std::string, ceremony>> Service::enrollCeremony(const base::Context& ctx) {
  KM_ASSIGN_OR_RETURN(std::string id, browserCeremonyID(ctx));
  KM_ASSIGN_OR_RETURN(ceremony c, loadCeremony(ctx, id));
  if (c.Stage != kStageEnroll) return base::Fail(ErrForbidden("wrong_stage", "no enrollment pending"));
  return std::pair{std::move(id), std::move(c)};
}

Result<TOTPEnrollment> Service::LoginEnrollTOTPBegin(const base::Context& ctx) {
  KM_ASSIGN_OR_RETURN(auto pending, enrollCeremony(ctx));
  auto& [id, c] = pending;
  KM_ASSIGN_OR_RETURN(const sqlcgen::User user, Store.Org(c.OrgID).GetUser(ctx, c.UserID));
  TOTPEnrollment out = newTOTP(user.Email);
  // The secret is kept in the ceremony alone, so the user's record stays as it was until the
  // confirmation. Calling this again overwrites the secret, and codes of the earlier one no longer
  // confirm.
  c.TOTPSecret = out.Secret;
  KM_TRY(putCeremony(ctx, id, c));
  return out;
}

Result<LoginStep> Service::LoginEnrollTOTPConfirm(const base::Context& ctx, std::string_view code,
                                                  std::string_view client_ip, std::string_view user_agent) {
  KM_ASSIGN_OR_RETURN(const auto pending, enrollCeremony(ctx));
  const auto& [id, c] = pending;
  KM_TRY(enableTOTP(ctx, c.OrgID, c.UserID, c.TOTPSecret, code, {"user", c.UserID, "", std::string(client_ip), ""}));
  return finishLogin(ctx, id, c, kMethodTOTPEnroll, client_ip, user_agent);
}

TOTPEnrollment Service::newTOTP(std::string_view account) {
  TOTPEnrollment out;
  out.Secret = newTOTPSecret();
  out.URL = totpKeyURI(totpIssuer(PublicURL()), account, out.Secret);
  return out;
}

Status Service::enableTOTP(const base::Context& ctx, std::string_view org_id, std::string_view user_id,
                           std::string_view pending_secret, std::string_view code, const audit::Actor& actor) {
  // Empty when LoginEnrollTOTPBegin has not stored a secret in this ceremony. Answered before the
  // limiter is touched, so it does not count as a wrong code.
  if (pending_secret.empty()) return base::Fail(ErrBadRequest("no_enrollment", "", "start the TOTP setup first"));
  const std::string key = factorKey(user_id);
  // The key is the one checkUserTOTP uses, so wrong codes at enrolment and at sign-in add up for
  // the same user.
  if (limiters_.factorLimiter.full(key, limitClock_->Now())) return base::Fail(ErrTooManyAttempts());
  const std::optional<std::int64_t> step = checkTOTP(pending_secret, code, Store.Now());
  if (!step) {
    limiters_.factorLimiter.allow(key, limitClock_->Now());
    return base::Fail(ErrBadRequest("invalid_code", "code", "invalid code"));
  }
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(org_id);
    const std::int64_t now = tx.NowMillis();
    // The sealed secret, the used step and the audit entry belong to one write; if one of them
    // fails, TOTP is not turned on. The binding must be made from the same user id that
    // checkUserTOTP later opens the secret with.
    KM_TRY(q.SetUserTOTP(ctx, {.TOTPSecretEnc = tx.Box().Seal(pending_secret, totpSealBinding(user_id)),
                               .TOTPEnabledAt = now,
                               .UpdatedAt = now,
                               .OrgID = std::string(org_id),
                               .ID = std::string(user_id)}));
    // The confirming code cannot then finish a sign-in.
    KM_TRY(q.SetUserTOTPStep(ctx, {.Step = *step, .OrgID = std::string(org_id), .ID = std::string(user_id)}));
    return audit::Org(ctx, tx, org_id, actor, "user.totp.enable", "user", user_id);
  });
}

}  // namespace kestramar::core
