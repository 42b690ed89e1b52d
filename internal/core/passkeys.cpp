// Passkey registration and the rules of whose passkeys count: the account
// helpers shared with the superadmins' factors, loadPasskeyUser,
// passkeysAllowed, passkeyLoginAllowed and ensureWebAuthnID.
#include "internal/core/passkeys.h"

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/scim.h"
#include "internal/secrets/ids.h"
#include "internal/secrets/random.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"

namespace kestramar::core {
namespace {

// The size of a new user handle.
constexpr std::size_t kUserHandleSize = 64;
constexpr std::string_view kActive = "active";

base::Failure PasskeysNotAllowed() {
  return ErrForbidden("passkey_not_allowed", "passkeys are not enabled for this account's identity provider");
}

}  // namespace

// " Laptop " gives "Laptop", and a blank name gives "Passkey". The length is not limited here;
// finishPasskeyRegistration cuts the name when it stores it.
std::string passkeyName(std::string_view given) {
  const std::string_view trimmed = base::TrimSpace(given);
  return trimmed.empty() ? std::string("Passkey") : std::string(trimmed);
}

webauthn::RelyingParty webauthnRP(const relyingParty& rp) {
  // Only the first configured origin is passed on. The emptiness test is needed because front() on
  // an empty list is undefined.
  return {rp.ID, rp.DisplayName, rp.Origins.empty() ? std::string() : rp.Origins.front()};
}

std::vector<webauthn::CredentialDescriptor> credentialDescriptors(const webauthnAccount& account) {
  std::vector<webauthn::CredentialDescriptor> out;
  for (const webauthn::Credential& c : account.webAuthnCredentials()) out.push_back({c.ID, c.Transports});
  return out;
}

// The account must already have its user handle, since webAuthnID() goes into the options;
// beginPasskeyRegistration calls ensureWebAuthnID first for that reason.
Result<webauthn::Begun> beginAccountRegistration(const relyingParty& rp, const webauthnAccount& account,
                                                 std::string_view resident_key,
                                                 std::string_view user_verification, base::TimePoint now) {
  webauthn::RegistrationOptions opts;
  // Lists the passkeys the account already has, so that an authenticator holding one of them does
  // not register a second time.
  opts.Exclude = credentialDescriptors(account);
  opts.ResidentKey = std::string(resident_key);
  opts.UserVerification = std::string(user_verification);
  return webauthn::BeginRegistration(
      webauthnRP(rp), {account.webAuthnID(), account.webAuthnName(), account.webAuthnDisplayName()}, opts, now);
}

// A body that does not parse and a response that fails verification are the caller's errors and
// become 400 invalid_passkey. A session that cannot be decoded is returned with its own error
// instead.
Result<webauthn::Credential> finishAccountRegistration(const relyingParty& rp, std::string_view session,
                                                       std::string_view body, base::TimePoint now) {
  auto response = webauthn::ParseCreationResponse(body);
  if (!response) return base::Fail(ErrBadRequest("invalid_passkey", "", "invalid registration response"));
  auto data = webauthn::DecodeSession(session);
  if (!data) return base::Fail(data.error());
  auto cred = webauthn::FinishRegistration(webauthnRP(rp), *data, *response, now);
  if (!cred) return base::Fail(ErrBadRequest("invalid_passkey", "", "passkey verification failed"));
  return std::move(*cred);
}

// The organisation id is left unnamed because `q` is already bound to an organisation. The result
// keeps the stored rows beside the credentials decoded from them.
Result<passkeyUser> Service::loadPasskeyUser(const base::Context& ctx, const store::OrgQ& q, std::string_view,
                                             std::string_view user_id) {
  passkeyUser out;
  KM_ASSIGN_OR_RETURN(out.User, notFound(q.GetUser(ctx, user_id), "user"));
  KM_ASSIGN_OR_RETURN(out.Rows, q.ListUserPasskeys(ctx, user_id));
  out.Credentials = decodedCredentials(out.Rows);
  return out;
}

Result<passkeyPermission> Service::passkeysAllowed(const base::Context& ctx, const store::OrgQ& q, std::string_view,
                                                   const sqlcgen::User& user) {
  // An account without an identity provider has nobody to forbid passkeys, so it is allowed and
  // Idp stays empty. Callers must test user.IdpID before they use Idp.
  if (!user.IdpID) return passkeyPermission{.Allowed = true, .Idp = std::nullopt};
  auto idp = q.GetIdp(ctx, *user.IdpID);
  if (!idp) {
    // A provider row that no longer exists is an answer, not an error; any other failed read is
    // passed on.
    if (idp.error().Is(db::kNoRows)) return passkeyPermission{};
    return base::Fail(idp.error());
  }
  // Both switches must be 1: an enabled provider with Passkeys 0 gives false. The value is
  // computed before the row is moved into the result, which carries the provider even when
  // passkeys are refused.
  const bool allowed = idp->Enabled == 1 && idp->Passkeys == 1;
  return passkeyPermission{.Allowed = allowed, .Idp = std::move(*idp)};
}

// Applies the rules from general to specific: the provider must permit passkeys, the last login
// there must be recent enough, and something must keep the account current, either a refresh token
// or the provider's SCIM endpoint.
Status Service::passkeyLoginAllowed(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                                    base::TimePoint now, const sqlcgen::User& user) {
  KM_ASSIGN_OR_RETURN(const passkeyPermission permission, passkeysAllowed(ctx, q, org_id, user));
  if (!permission.Allowed) return base::Fail(PasskeysNotAllowed());
  // Has to come before permission.Idp is dereferenced below, since it is empty for an account
  // without a provider.
  if (!user.IdpID) return base::Ok();
  const base::Failure again = ErrForbidden("upstream_login_required", "sign in at your identity provider once more");
  // The setting is in seconds and the login times are in milliseconds: 3600 becomes 3600000.
  const std::int64_t max_age_ms = permission.Idp->PasskeyMaxAgeS * 1000;
  // An account with no recorded upstream login is refused. An age exactly at the limit still
  // passes: with 3600 seconds and a login at 1000000, sign-in works up to and including 4600000.
  if (!user.LastUpstreamLoginAt || ms(now) - *user.LastUpstreamLoginAt > max_age_ms) return base::Fail(again);
  if (user.RefreshTokenEnc && !user.RefreshTokenEnc->empty()) return base::Ok();
  // Without a refresh token the provider's SCIM endpoint keeps the account
  // current, if it is this provider's and active.
  auto scim = q.GetScimEndpoint(ctx);
  if (!scim) {
    if (scim.error().Is(db::kNoRows)) return base::Fail(again);
    // A failed read is returned as itself, so that a database error does not look like a demand to
    // sign in again.
    return base::Fail(scim.error());
  }
  if (scim->Status != kActive || scim->IdpID != *user.IdpID) return base::Fail(again);
  return base::Ok();
}

Result<sqlcgen::User> Service::ensureWebAuthnID(const base::Context& ctx, std::string_view org_id,
                                                const sqlcgen::User& user) {
  // A handle that is set is kept, and the account is returned without a write.
  if (user.WebAuthnUserID && !user.WebAuthnUserID->empty()) return user;
  const std::string handle = secrets::RandomBytes(kUserHandleSize);
  // Only a handle that is still NULL is set: of two racing registrations,
  // the second keeps the first one's handle.
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    return tx.Org(org_id).SetUserWebAuthnID(
        ctx, {.WebAuthnUserID = handle, .OrgID = std::string(org_id), .ID = user.ID});
  }));
  // Reads the user again instead of filling in `handle`, because after a lost race the stored
  // handle is the other registration's and the new bytes are dropped.
  return notFound(Store.Org(org_id).GetUser(ctx, user.ID), "user");
}

Result<webauthn::Begun> Service::beginPasskeyRegistration(const base::Context& ctx, std::string_view org_id,
                                                          std::string_view user_id) {
  const store::OrgQ q = Store.Org(org_id);
  KM_ASSIGN_OR_RETURN(passkeyUser account, loadPasskeyUser(ctx, q, org_id, user_id));
  KM_ASSIGN_OR_RETURN(const passkeyPermission permission, passkeysAllowed(ctx, q, org_id, account.User));
  // The refusal comes before ensureWebAuthnID, so an account that may not use passkeys is not
  // given a handle.
  if (!permission.Allowed) return base::Fail(PasskeysNotAllowed());
  KM_ASSIGN_OR_RETURN(const relyingParty rp, webauthn());
  // Replaces the loaded user, because the copy read earlier may still lack the handle that the
  // registration options need.
  KM_ASSIGN_OR_RETURN(account.User, ensureWebAuthnID(ctx, org_id, account.User));
  return beginAccountRegistration(rp, account, webauthn::kRequired, webauthn::kRequired, Store.Now());
}

Result<sqlcgen::UserPasskey> Service::finishPasskeyRegistration(const base::Context& ctx, std::string_view org_id,
                                                                std::string_view user_id, std::string_view name,
                                                                const std::optional<std::string>& session,
                                                                std::string_view body, const audit::Actor& actor) {
  // `session` is the state left by the begin step; without it there is no challenge to check the
  // response against.
  if (!session) return base::Fail(ErrBadRequest("no_ceremony", "", "start the passkey registration first"));
  KM_ASSIGN_OR_RETURN(const relyingParty rp, webauthn());
  KM_ASSIGN_OR_RETURN(const passkeyUser account, loadPasskeyUser(ctx, Store.Org(org_id), org_id, user_id));
  // The response is verified before the transaction opens, so a bad one never starts a write.
  KM_ASSIGN_OR_RETURN(const webauthn::Credential cred, finishAccountRegistration(rp, *session, body, Store.Now()));
  const std::string trimmed = passkeyName(name);
  // The id is chosen up front so that the new row can be picked out of the list read back below.
  const std::string id = secrets::NewID();
  sqlcgen::UserPasskey out;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(org_id);
    // A violated uniqueness rule is reported as passkey_exists.
    KM_TRY(uniqueErr(q.CreateUserPasskey(ctx, {.ID = id,
                                                .OrgID = std::string(org_id),
                                                .UserID = account.User.ID,
                                                .Name = std::string(cutUTF8(trimmed, kPasskeyNameMax)),
                                                .CredentialID = cred.ID,
                                                .Credential = webauthn::CredentialJSON(cred),
                                                .CreatedAt = tx.NowMillis()}),
                     "passkey_exists", "this passkey is already registered"));
    // Reads through the transaction's scope, which already sees the row just inserted, and so
    // returns it as stored, with the name as cut.
    KM_ASSIGN_OR_RETURN(const std::vector<sqlcgen::UserPasskey> rows, q.ListUserPasskeys(ctx, account.User.ID));
    for (const auto& row : rows) {
      if (row.ID == id) out = row;
    }
    // The audit entry is written in the same transaction, and its status becomes the result of the
    // write, so a failure here makes the whole registration report an error.
    return audit::Org(ctx, tx, org_id, actor, "user.passkey.add", "user", account.User.ID, {{"name", trimmed}});
  }));
  return out;
}

}  // namespace kestramar::core
