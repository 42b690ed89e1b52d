/*
 * Signs superadmins in with a second factor, TOTP code or passkey, and enrols and removes those
 * factors. Every public operation starts with a stage check on the principal. Enrolments and
 * passkey logins take two calls: the begin saves a pending state on the session, and the confirm
 * or finish loads it and checks the client's answer before it opens a write transaction. That
 * transaction holds the factor change, its audit entry where there is one, and the move to stage
 * "full". Removals instead read the remaining factors inside their transaction, so that the
 * last-factor guard and the removal see the same state.
 */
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
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "platform/webauthn/webauthn.h"

namespace kestramar::core {
namespace {

base::Failure CompleteFirst() { return ErrForbidden("wrong_stage", "complete the second factor first"); }
// The text is passed as an argument and not as the format string, so braces in it stay literal.
base::Failure InvalidAssertion(std::string_view message) {
  return ErrUnauthorized("invalid_passkey", "{}", message);
}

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

// With TOTP staying and no passkeys left the removal passes; with TOTP gone it takes at least one
// passkey row.
base::Status adminFactorGuard(bool totp_stays, std::size_t passkeys_left, std::string_view message) {
  if (totp_stays || passkeys_left > 0) return base::Ok();
  return base::Fail(ErrConflict("last_factor", "{}", message));
}

// An empty string means that the account has no TOTP, an error that the sealed secret did not
// open. The binding has to be the one AdminTOTPEnrollConfirm seals with: if either side changes
// alone, secrets already stored no longer open.
Result<std::string> Service::totpSecret(const sqlcgen::Superadmin& a) const {
  if (!a.TOTPSecretEnc || a.TOTPSecretEnc->empty()) return std::string();
  return Store.Box.Open(*a.TOTPSecretEnc, adminTOTPSealBinding(a.ID));
}

Result<AdminSessionInfo> Service::AdminVerifyTOTP(const base::Context& ctx, const authn::Principal& p,
                                                  std::string_view code) {
  KM_TRY(adminVerifying(p));
  // The limit comes before the account is read or the code checked, so even a right code is
  // refused once the attempts are used up. It is kept per superadmin and not per session, so a new
  // sign-in does not bring fresh attempts.
  if (!limiters_.adminLimiter.allow(adminTOTPKey(p.SuperadminID), limitClock_->Now())) {
    return base::Fail(ErrTooManyAttempts());
  }
  KM_ASSIGN_OR_RETURN(const sqlcgen::Superadmin account,
                      notFound(Store.Instance().GetSuperadmin(ctx, p.SuperadminID), "superadmin"));
  // No TOTP, a secret that does not open and a wrong code answer alike.
  auto secret = totpSecret(account);
  std::optional<std::int64_t> step;
  // checkTOTP gives the time step the code belongs to, not just a yes or no, because the write
  // below has to record it. A failed unseal is swallowed here on purpose and ends as the common
  // "invalid code".
  if (account.TOTPEnabledAt && secret && !secret->empty()) step = checkTOTP(*secret, code, Store.Now());
  if (!step) return base::Fail(ErrUnauthorized("invalid_code", "invalid code"));

  // `p` is const, so promotion gets a copy, and the session info returned at the end is built from
  // that copy.
  authn::Principal promoted = p;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    // The update itself decides about reuse: it changes a row only if the step is later than the
    // stored one. Of two requests with the same code, only one can see a changed row. After step
    // 101 is accepted, a code of step 100 fails too, although it may still be within the time
    // window.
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
  // Only the session holds the new key for now. A key the account already has stays in force until
  // the confirm, and a second begin replaces the pending one.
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
  // Checked against the pending key, not the account's stored one: this proves that the
  // authenticator holds the new key before it takes effect. A wrong code leaves the pending state
  // as it was, so the user can try again.
  const std::optional<std::int64_t> step = checkTOTP(pending.TOTPSecret, code, Store.Now());
  if (!step) return base::Fail(ErrBadRequest("invalid_code", "code", "invalid code"));

  authn::Principal promoted = p;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::InstanceQ q = tx.Instance();
    const std::int64_t now = tx.NowMillis();
    // Secret and enabling time are set together because AdminVerifyTOTP accepts codes only when
    // both are there. The secret is sealed under the account's ID, the binding totpSecret opens it
    // with.
    KM_TRY(q.SetSuperadminTOTP(ctx, {.TOTPSecretEnc = tx.Box().Seal(pending.TOTPSecret,
                                                                    adminTOTPSealBinding(p.SuperadminID)),
                                     .TOTPEnabledAt = now,
                                     .UpdatedAt = now,
                                     .ID = p.SuperadminID}));
    // The confirming code cannot then sign in; a later step already stored
    // stays.
    KM_TRY(q.SetSuperadminTOTPStep(ctx, {.Step = *step, .ID = p.SuperadminID}));
    KM_TRY(audit::Instance(ctx, tx, p.Actor(), "superadmin.totp.enable", "superadmin", p.SuperadminID));
    // In stage "enroll" the confirm is also the sign-in, so the session is promoted. A session in
    // "full" keeps its stage and only has its pending state reset, which also ends a passkey
    // ceremony under way.
    if (p.AdminStage == kAdminStageEnroll) return promoteAdminSession(ctx, tx, promoted, kAdminMethodTOTPEnroll);
    return savePending(ctx, tx, p.SessionID, pendingState{});
  }));
  return AdminSession(ctx, promoted);
}

Status Service::AdminTOTPDisable(const base::Context& ctx, const authn::Principal& p) {
  KM_TRY(adminFull(p));
  // The passkeys are counted in the transaction that clears TOTP, so the guard judges the same
  // state the update changes.
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::InstanceQ q = tx.Instance();
    KM_TRY(notFound(q.GetSuperadmin(ctx, p.SuperadminID), "superadmin"));
    KM_ASSIGN_OR_RETURN(const auto passkeys, q.ListPasskeys(ctx, p.SuperadminID));
    // TOTP is the factor being removed, so only passkey rows can satisfy the guard.
    KM_TRY(adminFactorGuard(false, passkeys.size(), "register a passkey before disabling TOTP"));
    KM_TRY(q.SetSuperadminTOTP(ctx, {.TOTPSecretEnc = std::nullopt,
                                     .TOTPEnabledAt = std::nullopt,
                                     .UpdatedAt = tx.NowMillis(),
                                     .ID = p.SuperadminID}));
    return audit::Instance(ctx, tx, p.Actor(), "superadmin.totp.disable", "superadmin", p.SuperadminID);
  });
}

// `creds` can be shorter than `Rows`, since rows that do not decode give no credential. The two
// must not be matched by index; AdminPasskeyLoginFinish matches by credential ID.
Result<webauthnUser> Service::loadWebauthnUser(const base::Context& ctx, const store::InstanceQ& q,
                                               std::string_view superadmin_id) {
  webauthnUser out;
  KM_ASSIGN_OR_RETURN(out.a, notFound(q.GetSuperadmin(ctx, superadmin_id), "superadmin"));
  KM_ASSIGN_OR_RETURN(out.Rows, q.ListPasskeys(ctx, superadmin_id));
  out.creds = decodedCredentials(out.Rows);
  return out;
}

Result<std::string> Service::AdminPasskeyLoginBegin(const base::Context& ctx, const authn::Principal& p) {
  KM_TRY(adminVerifying(p));
  KM_ASSIGN_OR_RETURN(const relyingParty rp, webauthn());
  KM_ASSIGN_OR_RETURN(const webauthnUser account, loadWebauthnUser(ctx, Store.Instance(), p.SuperadminID));
  // Only credentials that decode can sign in, so an account whose rows all fail to decode is told
  // that it has no passkey, although adminFactorGuard counts those rows.
  if (account.creds.empty()) return base::Fail(ErrBadRequest("no_passkey", "", "no passkey registered"));
  const auto allow = credentialDescriptors(account);
  KM_ASSIGN_OR_RETURN(webauthn::Begun begun,
                      webauthn::BeginLogin(webauthnRP(rp), allow, "", account.webAuthnID(), Store.Now()));
  // A TOTP enrolment under way goes: the login begin keeps its own data alone.
  const pendingState pending{.TOTPSecret = "", .WebAuthn = webauthn::SessionJSON(begun.Session)};
  // The session data has to be stored before the options go out, because AdminPasskeyLoginFinish
  // verifies the response against it.
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) { return savePending(ctx, tx, p.SessionID, pending); }));
  // A member of a local object is not moved implicitly on return, hence the explicit move.
  return std::move(begun.Options);
}

Result<AdminSessionInfo> Service::AdminPasskeyLoginFinish(const base::Context& ctx, const authn::Principal& p,
                                                          std::string_view body) {
  KM_TRY(adminVerifying(p));
  KM_ASSIGN_OR_RETURN(const pendingState pending, loadPending(ctx, p.SessionID));
  if (!pending.WebAuthn) return base::Fail(ErrBadRequest("no_ceremony", "", "start the passkey login first"));
  KM_ASSIGN_OR_RETURN(const relyingParty rp, webauthn());
  KM_ASSIGN_OR_RETURN(const webauthnUser account, loadWebauthnUser(ctx, Store.Instance(), p.SuperadminID));
  auto response = webauthn::ParseAssertionResponse(body);
  if (!response) return base::Fail(InvalidAssertion("invalid passkey response"));
  // A stored session that does not decode and a response that does not verify get the same
  // message; only a body that cannot be parsed is told apart.
  auto session = webauthn::DecodeSession(*pending.WebAuthn);
  if (!session) return base::Fail(InvalidAssertion("passkey verification failed"));
  auto verified = webauthn::FinishLogin(webauthnRP(rp), *session, account.creds, *response, "", Store.Now());
  if (!verified) return base::Fail(InvalidAssertion("passkey verification failed"));

  authn::Principal promoted = p;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    // The credential is written back whole, since a login can change what it holds, such as the
    // WebAuthn signature counter.
    const std::string credential = webauthn::CredentialJSON(*verified);
    for (const sqlcgen::SuperadminPasskey& row : account.Rows) {
      // Finds the row of the credential that was used; the account's other passkeys keep their
      // data and last-used time.
      if (row.CredentialID != verified->ID) continue;
      KM_TRY(tx.Instance().UpdatePasskeyCredential(
          ctx, {.Credential = credential, .LastUsedAt = tx.NowMillis(), .ID = row.ID, .SuperadminID = account.a.ID}));
    }
    return promoteAdminSession(ctx, tx, promoted, kAdminMethodPasskey);
  }));
  return AdminSession(ctx, promoted);
}

Result<std::string> Service::AdminPasskeyRegisterBegin(const base::Context& ctx, const authn::Principal& p) {
  KM_TRY(adminEnrolling(p));
  KM_ASSIGN_OR_RETURN(const relyingParty rp, webauthn());
  KM_ASSIGN_OR_RETURN(const webauthnUser account, loadWebauthnUser(ctx, Store.Instance(), p.SuperadminID));
  // User verification as the layer's creation options default it for a
  // relying party that states no requirement.
  KM_ASSIGN_OR_RETURN(webauthn::Begun begun, beginAccountRegistration(rp, account, webauthn::kPreferred,
                                                                      webauthn::kPreferred, Store.Now()));
  // A TOTP enrolment under way stays.
  KM_ASSIGN_OR_RETURN(pendingState pending, loadPending(ctx, p.SessionID));
  // Replaces an earlier ceremony's data: only the response to the latest begin can be finished.
  pending.WebAuthn = webauthn::SessionJSON(begun.Session);
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) { return savePending(ctx, tx, p.SessionID, pending); }));
  return std::move(begun.Options);
}

Result<AdminSessionInfo> Service::AdminPasskeyRegisterFinish(const base::Context& ctx, const authn::Principal& p,
                                                             std::string_view name, std::string_view body) {
  KM_TRY(adminEnrolling(p));
  KM_ASSIGN_OR_RETURN(const pendingState pending, loadPending(ctx, p.SessionID));
  if (!pending.WebAuthn) {
    return base::Fail(ErrBadRequest("no_ceremony", "", "start the passkey registration first"));
  }
  KM_ASSIGN_OR_RETURN(const relyingParty rp, webauthn());
  // Only the account's existence matters here; the row itself is not used.
  KM_TRY(notFound(Store.Instance().GetSuperadmin(ctx, p.SuperadminID), "superadmin"));
  KM_ASSIGN_OR_RETURN(const webauthn::Credential cred,
                      finishAccountRegistration(rp, *pending.WebAuthn, body, Store.Now()));

  // Made before the transaction so that the passkey row and its audit entry carry the same ID.
  const std::string id = secrets::NewID();
  authn::Principal promoted = p;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    // There is no lookup beforehand: the unique constraint decides, and uniqueErr turns its
    // violation into the passkey_exists answer. Nothing is audited or promoted in that case.
    KM_TRY(uniqueErr(tx.Instance().CreatePasskey(ctx, {.ID = id,
                                                       .SuperadminID = p.SuperadminID,
                                                       .Name = std::string(name),
                                                       .CredentialID = cred.ID,
                                                       .Credential = webauthn::CredentialJSON(cred),
                                                       .CreatedAt = tx.NowMillis()}),
                     "passkey_exists", "this passkey is already registered"));
    KM_TRY(audit::Instance(ctx, tx, p.Actor(), "superadmin.passkey.add", "passkey", id,
                           {{"name", std::string(name)}}));
    // As with TOTP, registering the first factor in "enroll" completes the sign-in, while in
    // "full" it only resets the pending state, including a TOTP key not yet confirmed.
    if (p.AdminStage == kAdminStageEnroll) return promoteAdminSession(ctx, tx, promoted, kAdminMethodPasskeyEnroll);
    return savePending(ctx, tx, p.SessionID, pendingState{});
  }));
  return AdminSession(ctx, promoted);
}

Status Service::AdminPasskeyDelete(const base::Context& ctx, const authn::Principal& p, std::string_view passkey_id) {
  KM_TRY(adminFull(p));
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::InstanceQ q = tx.Instance();
    KM_ASSIGN_OR_RETURN(const sqlcgen::Superadmin account, q.GetSuperadmin(ctx, p.SuperadminID));
    // The count below has to treat an empty list apart: size() is unsigned, so 0 - 1 would wrap to
    // a huge number and satisfy the guard. The guard also runs before the delete, so with TOTP off
    // and a single passkey even an unknown ID is answered with last_factor.
    KM_ASSIGN_OR_RETURN(const auto passkeys, q.ListPasskeys(ctx, p.SuperadminID));
    // Rows whose credential no longer decodes count: the guard looks at
    // rows, not at usable credentials.
    KM_TRY(adminFactorGuard(account.TOTPEnabledAt.has_value(), passkeys.empty() ? 0 : passkeys.size() - 1,
                            "set up TOTP or another passkey before removing the last passkey"));
    KM_ASSIGN_OR_RETURN(const std::int64_t deleted,
                        q.DeletePasskey(ctx, {.ID = std::string(passkey_id), .SuperadminID = p.SuperadminID}));
    // The delete names the superadmin as well, so another account's passkey matches no row and is
    // reported as not found.
    if (deleted == 0) return base::Fail(ErrNotFound("passkey"));
    return audit::Instance(ctx, tx, p.Actor(), "superadmin.passkey.delete", "passkey", std::string(passkey_id));
  });
}

}  // namespace kestramar::core
