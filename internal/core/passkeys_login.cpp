// The passkey steps of a sign-in: as second factor after the password,
// passwordless with a discoverable credential, and the registration of a
// passkey by a sign-in that must enrol a factor.
#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/passkeys.h"
#include "internal/core/return_to.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/auth.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

// Gives the refused assertions below one code, invalid_passkey with status 401, so the message
// alone tells them apart.
base::Failure InvalidPasskey(std::string_view message) {
  return ErrUnauthorized("invalid_passkey", "{}", message);
}
constexpr std::string_view kVerificationFailed = "passkey verification failed";
constexpr std::string_view kUnknownPasskey = "this passkey is not known";

}  // namespace

// Both branches leave the session data, challenge included, in the ceremony kept under the
// browser's id and return only the options; LoginPasskeyFinish reads the data back from there. The
// second factor extends the ceremony that the password step left, while the passwordless branch
// writes a new one under the same id.
Result<std::string> Service::LoginPasskeyBegin(const base::Context& ctx, const LoginPasskeyInput& in) {
  KM_ASSIGN_OR_RETURN(const std::string id, browserCeremonyID(ctx));
  KM_ASSIGN_OR_RETURN(const relyingParty rp, webauthn());
  if (in.SecondFactor) {
    KM_ASSIGN_OR_RETURN(ceremony c, loadCeremony(ctx, id));
    if (c.Stage != kStageSecondFactor) return base::Fail(ErrForbidden("wrong_stage", "no second factor pending"));
    KM_ASSIGN_OR_RETURN(const passkeyUser account, loadPasskeyUser(ctx, Store.Org(c.OrgID), c.OrgID, c.UserID));
    if (account.Credentials.empty()) return base::Fail(ErrBadRequest("no_passkey", "", "no passkey registered"));
    const auto allow = credentialDescriptors(account);
    // With an empty user-verification argument the options carry no userVerification member,
    // unlike the passwordless call further down, which requires it because no password came
    // before.
    KM_ASSIGN_OR_RETURN(webauthn::Begun begun,
                        webauthn::BeginLogin(webauthnRP(rp), allow, "", account.webAuthnID(), Store.Now()));
    c.WebAuthn = webauthn::SessionJSON(begun.Session);
    KM_TRY(putCeremony(ctx, id, c));
    return std::move(begun.Options);
  }
  KM_ASSIGN_OR_RETURN(webauthn::Begun begun, webauthn::BeginLogin(webauthnRP(rp), {}, webauthn::kRequired, "", Store.Now()));
  // OrgID and UserID stay unset here: the account is unknown until a credential answers, and
  // LoginPasskeyFinish fills them in.
  ceremony c;
  c.Stage = std::string(kStagePasskey);
  c.Slug = in.Slug;
  // Filtered before it is stored, so later steps see only the result: a passwordless sign-in begun
  // with "//evil.test" ends at "/o/alpha/" for a user of alpha.
  c.ReturnTo = SafeReturnTo(in.ReturnTo);
  c.AuthRequest = in.AuthRequest;
  c.WebAuthn = webauthn::SessionJSON(begun.Session);
  KM_TRY(putCeremony(ctx, id, c));
  return std::move(begun.Options);
}

Result<LoginStep> Service::LoginPasskeyFinish(const base::Context& ctx, std::string_view body,
                                              std::string_view client_ip, std::string_view user_agent) {
  KM_ASSIGN_OR_RETURN(const std::string id, browserCeremonyID(ctx));
  KM_ASSIGN_OR_RETURN(ceremony c, loadCeremony(ctx, id));
  // Both conditions are needed. A ceremony fresh from the password step has the right stage but no
  // session data, and one that is enrolling a passkey has session data, but for a registration.
  if (!c.WebAuthn || (c.Stage != kStageSecondFactor && c.Stage != kStagePasskey)) {
    return base::Fail(ErrBadRequest("no_ceremony", "", "start the passkey login first"));
  }
  KM_ASSIGN_OR_RETURN(const relyingParty rp, webauthn());
  auto response = webauthn::ParseAssertionResponse(body);
  if (!response) return base::Fail(InvalidPasskey("invalid passkey response"));
  auto session = webauthn::DecodeSession(*c.WebAuthn);
  if (!session) return base::Fail(InvalidPasskey(kVerificationFailed));
  const base::TimePoint now = Store.Now();

  const signInMethod* method = &kMethodPasswordPasskey;
  passkeyUser account;
  base::Result<webauthn::Credential> verified = base::Fail("webauthn: not verified");
  if (c.Stage == kStageSecondFactor) {
    KM_ASSIGN_OR_RETURN(account, loadPasskeyUser(ctx, Store.Org(c.OrgID), c.OrgID, c.UserID));
    // The ceremony already names the user, so an empty handle is passed and only that user's
    // credentials can match.
    verified = webauthn::FinishLogin(webauthnRP(rp), *session, account.Credentials, *response, "", now);
    if (!verified) return base::Fail(InvalidPasskey(kVerificationFailed));
  } else {
    // No user is known yet, so the credential ID is looked up across organisations. Only a missing
    // row counts as an unknown passkey; other database errors are returned as they are.
    auto row = Store.Auth().GetUserPasskeyForAuth(ctx, response->ID);
    if (!row) return base::Fail(row.error().Is(db::kNoRows) ? InvalidPasskey(kUnknownPasskey) : row.error());
    auto loaded = loadPasskeyUser(ctx, Store.Org(row->OrgID), row->OrgID, row->UserID);
    if (!loaded) return base::Fail(InvalidPasskey(kUnknownPasskey));
    account = std::move(*loaded);
    // The response's user handle must name the account the credential
    // belongs to; an account without a handle matches none.
    verified = webauthn::FinishLogin(webauthnRP(rp), *session, account.Credentials, *response,
                                     account.webAuthnID(), now);
    if (!verified) return base::Fail(InvalidPasskey(kVerificationFailed));
    // The organisation and account checks follow the verification, so answers such as wrong_org or
    // account_suspended go only to a caller who has proved to hold the key.
    KM_ASSIGN_OR_RETURN(const sqlcgen::Org org, notFound(Store.Instance().GetOrg(ctx, row->OrgID), "org"));
    if (!c.Slug.empty() && c.Slug != org.Slug) {
      return base::Fail(ErrForbidden("wrong_org", "this passkey belongs to another organization"));
    }
    KM_TRY(loginAllowed(ctx, Store.Instance(), org.ID, account.User));
    KM_TRY(passkeyLoginAllowed(ctx, Store.Org(org.ID), org.ID, now, account.User));
    // The write below and finishLogin both read these two from the ceremony.
    c.OrgID = org.ID;
    c.UserID = account.User.ID;
    method = &kMethodPasskey;
  }

  // The credential as the assertion left it: its counter and flags.
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    // Searches Rows, not Credentials, because the update needs the row's ID. It runs before
    // finishLogin: if the write fails, no session exists and the ceremony stays for another try.
    for (const sqlcgen::UserPasskey& row : account.Rows) {
      if (row.CredentialID != verified->ID) continue;
      return tx.Org(c.OrgID).UpdateUserPasskeyUse(ctx, {.Credential = webauthn::CredentialJSON(*verified),
                                                        .LastUsedAt = tx.NowMillis(),
                                                        .OrgID = c.OrgID,
                                                        .ID = row.ID});
    }
    return base::Ok();
  }));
  return finishLogin(ctx, id, c, *method, client_ip, user_agent);
}

Result<std::string> Service::LoginEnrollPasskeyBegin(const base::Context& ctx) {
  KM_ASSIGN_OR_RETURN(auto pending, enrollCeremony(ctx));
  auto& [id, c] = pending;
  // c refers into pending, so the session data set on it is what putCeremony stores.
  KM_ASSIGN_OR_RETURN(webauthn::Begun begun, beginPasskeyRegistration(ctx, c.OrgID, c.UserID));
  c.WebAuthn = webauthn::SessionJSON(begun.Session);
  KM_TRY(putCeremony(ctx, id, c));
  return std::move(begun.Options);
}

Result<LoginStep> Service::LoginEnrollPasskeyFinish(const base::Context& ctx, std::string_view name,
                                                    std::string_view body, std::string_view client_ip,
                                                    std::string_view user_agent) {
  KM_ASSIGN_OR_RETURN(const auto pending, enrollCeremony(ctx));
  const auto& [id, c] = pending;
  // Without a begun registration c.WebAuthn is empty and this call answers no_ceremony. The
  // passkey must be stored before finishLogin, which then records the sign-in under the enrol
  // method.
  KM_TRY(finishPasskeyRegistration(ctx, c.OrgID, c.UserID, name, c.WebAuthn, body,
                                   {"user", c.UserID, "", std::string(client_ip), ""}));
  return finishLogin(ctx, id, c, kMethodPasskeyEnroll, client_ip, user_agent);
}

}  // namespace kestramar::core
