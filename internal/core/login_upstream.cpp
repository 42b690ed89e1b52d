// The upstream sign-in round trip: the start with its login state and
// authorization URL, and the completion at the callback.

#include "internal/core/login_upstream.h"

#include <openssl/crypto.h>

#include "internal/audit/audit.h"
#include "internal/core/browser.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/idp_client.h"
#include "internal/core/idps.h"
#include "internal/core/jit_users.h"
#include "internal/core/local_invitations.h"
#include "internal/core/login_oidc.h"
#include "internal/core/reconcile.h"
#include "internal/core/return_to.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/auth.h"
#include "internal/db/sqlcgen/credentials.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/events/events.h"
#include "internal/secrets/random.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

using base::Fail;

// Login states live ten minutes. beginUpstreamRef turns the seconds into milliseconds, so a start
// at 1,000 ms is stored with an expiry of 601,000 ms.
constexpr std::chrono::seconds kLoginStateTTL{600};

// Carries the code as a LoginError payload, which the callback's side gets back through
// AsLoginError. The slug stays empty for refusals made before the organisation is loaded.
base::Failure refused(std::string_view code, std::string_view slug = "") {
  return LoginError{std::string(code), std::string(slug)}.ToFailure();
}

// The sizes must be compared first: CRYPTO_memcmp reads a.size() bytes from both sides and would
// run past a shorter b. Its running time does not depend on where the bytes differ.
bool sameHash(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The start writes the row under this id and the callback looks it up by the same derivation, so a
// changed label would orphan the sign-ins under way.
std::string stateID(std::string_view state) { return labelledHash(kLoginStateLabel, state); }

// Settles the organisation and the provider first and then leaves the rest to beginUpstreamRef,
// with no invitation and no reference. A refusal here therefore leaves no login state behind.
Result<std::string> Service::StartLogin(const base::Context& ctx, std::string_view slug, std::string_view idp_id,
                                        std::string_view email, std::string_view return_to) {
  auto org = Store.Instance().GetOrgBySlug(ctx, slug);
  if (!org) return Fail(ErrNotFound("org"));
  if (org->Status != "active") return Fail(ErrForbidden("org_suspended", "this organization is suspended"));
  KM_ASSIGN_OR_RETURN(std::vector<sqlcgen::Idp> idps, Store.Org(org->ID).ListIdps(ctx));
  // Disabled providers go before the choice is made. Naming one is thus treated like naming an
  // unknown id, and of two providers with one disabled the other counts as the sole one.
  std::erase_if(idps, [](const sqlcgen::Idp& i) { return i.Enabled != 1; });
  // Points into idps, so the vector must not be changed between the choice and the call that
  // receives *picked.
  const sqlcgen::Idp* picked = nullptr;
  for (const auto& i : idps) {
    if (i.ID == idp_id) picked = &i;
  }
  // The sole provider is a default for an empty id only; an id that matches nothing is refused,
  // not replaced.
  if (!picked && idp_id.empty() && idps.size() == 1) picked = &idps.front();
  if (!picked) {
    if (!idps.empty()) return Fail(ErrBadRequest("choose_idp", "idpId", "choose an identity provider"));
    return Fail(ErrBadRequest("no_idp", "", "this organization has no identity provider configured"));
  }
  return beginUpstreamRef(ctx, kPurposeLogin, return_to, "", *org, *picked, "", email, false);
}

// Stores a login state and then builds the authorization URL from the same state, nonce and
// verifier. The callback finds the row through the state and needs the stored verifier and nonce
// for the exchange. Unlike StartLogin it does not look at whether the provider is enabled, which
// lets an invitation start with a disabled one.
Result<std::string> Service::beginUpstreamRef(const base::Context& ctx, std::string_view purpose,
                                              std::string_view return_to, std::string_view invitation_id,
                                              const sqlcgen::Org& org, const sqlcgen::Idp& idp_row,
                                              std::string_view ref_id, std::string_view login_hint,
                                              bool force_login) {
  KM_ASSIGN_OR_RETURN(const idp::Config cfg, idpConfig(idp_row));
  const std::string_view binding = browserBinding(ctx);
  // CompleteLogin refuses an empty binding, so a state without one could not be completed. Checked
  // before a row is written.
  if (binding.empty()) return Fail(ErrBadRequest("no_browser", "", "logins must start in a browser"));
  // The arguments are not character counts: the tests see 52 characters for 32, 64 for 40 and 32
  // for 20. The verifier's 64 lie within the 43 to 128 that PKCE allows.
  const std::string state = secrets::RandomString(32);
  const std::string verifier = secrets::RandomString(40);
  const std::string nonce = secrets::RandomString(20);
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::AuthQ q = tx.Auth();
    const std::int64_t now = tx.NowMillis();
    // There is no other purge here: each start clears the expired rows in the same write that adds
    // its own, so abandoned sign-ins do not pile up.
    KM_TRY(q.DeleteExpiredLoginStates(ctx, now));
    // The return path passes SafeReturnTo before it is stored, which is why the completion can
    // hand the row's value on unchanged.
    return q.CreateLoginState(ctx, {.ID = stateID(state),
                                    .OrgID = org.ID,
                                    .IdpID = idp_row.ID,
                                    .Purpose = std::string(purpose),
                                    .CodeVerifier = verifier,
                                    .Nonce = nonce,
                                    .ReturnTo = SafeReturnTo(return_to),
                                    .InvitationID = nullStr(invitation_id),
                                    .RefID = nullStr(ref_id),
                                    .BrowserHash = browserHash(binding),
                                    .CreatedAt = now,
                                    .ExpiresAt = now + kLoginStateTTL.count() * 1000});
  }));
  // Called after the write has committed, so a slow provider does not hold the transaction open.
  auto url = IdP->AuthURL(ctx, state, nonce, verifier, cfg, login_hint, force_login);
  // The login state stays until it expires.
  if (!url) {
    return Fail(ErrBadRequest("idp_unreachable", "", "the identity provider could not be reached: {}",
                              url.error().message()));
  }
  return std::move(*url);
}

// Works in three stages: a write that takes the state, the checks and the exchange outside a
// transaction, and a second write in completeUpstream. The order of the checks decides which code
// the person sees, and the slug is given only after the browser has been matched.
Result<LoginResult> Service::CompleteLogin(const base::Context& ctx, std::string_view state, std::string_view code,
                                           std::string_view provider_error, std::string_view binding,
                                           std::string_view client_ip, std::string_view user_agent) {
  // Taken in a write of its own that commits whatever follows: a state
  // serves one callback at most, a failed one included.
  sqlcgen::LoginState ls;
  Status taken = Store.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_ASSIGN_OR_RETURN(ls, tx.Auth().TakeLoginState(ctx, stateID(state)));
    return base::Ok();
  });
  // An unknown state, a state already used and a failed write all end in the same code.
  if (!taken) return Fail(refused("login_expired"));
  // Still valid in the millisecond of its expiry.
  if (ls.ExpiresAt < ms(Store.Now())) return Fail(refused("login_expired"));
  // The row is already gone here, so a callback from the wrong browser spends the state too. The
  // organisation goes to the log and not into the refusal.
  if (binding.empty() || !sameHash(browserHash(binding), ls.BrowserHash)) {
    Log.Warn("login callback from another browser", {{"org", ls.OrgID}});
    return Fail(refused("login_browser"));
  }
  auto org = Store.Instance().GetOrg(ctx, ls.OrgID);
  if (!org) return Fail(refused("login_expired"));
  const std::string& slug = org->Slug;
  // Comes before the status check: a denial at the provider is reported as such even when the
  // organisation was suspended meanwhile.
  if (!provider_error.empty()) return Fail(refused("upstream_denied", slug));
  if (org->Status != "active") return Fail(refused("org_suspended", slug));
  auto idp_row = Store.Org(org->ID).GetIdp(ctx, ls.IdpID);
  if (!idp_row) return Fail(refused("idp_missing", slug));
  KM_ASSIGN_OR_RETURN(const idp::Config cfg, idpConfig(*idp_row));
  auto identity = IdP->Exchange(ctx, code, ls.CodeVerifier, ls.Nonce, cfg);
  if (!identity) {
    Log.Warn("upstream code exchange failed", {{"org", slug}, {"idp", idp_row->ID}, {"err", identity.error()}});
    return Fail(refused("upstream_failed", slug));
  }
  // Judged after the exchange, on the row read before it. Invitations are exempt because
  // completeUpstream may enable the provider itself.
  if (idp_row->Enabled != 1 && ls.Purpose != kPurposeInvitation) return Fail(refused("idp_disabled", slug));

  LoginResult result;
  result.OrgSlug = slug;
  result.ReturnTo = ls.ReturnTo;
  // An inactive account is refused and the write discarded; its refusal is
  // then audited on its own.
  std::optional<sqlcgen::User> inactive;
  // A failure returned from completeUpstream undoes the user, the invitation's use and the session
  // together. The inactive user is kept outside the lambda so that it outlives the rollback.
  Status written = Store.Write(ctx, [&](store::Tx& tx) -> Status {
    return completeUpstream(ctx, tx, ls, *org, *idp_row, *identity, client_ip, user_agent, result, inactive);
  });
  if (!written) {
    if (inactive) auditLoginDenied(ctx, org->ID, *inactive, client_ip);
    return Fail(written.error());
  }
  return result;
}

// Runs wholly inside the caller's transaction, and returning a failure is how it undoes its
// earlier steps. It ends either in the hand-over to the OIDC provider or in a new web session.
Status Service::completeUpstream(const base::Context& ctx, store::Tx& tx, const sqlcgen::LoginState& ls,
                                 const sqlcgen::Org& org, const sqlcgen::Idp& idp_row, const idp::Identity& identity,
                                 std::string_view client_ip, std::string_view user_agent, LoginResult& result,
                                 std::optional<sqlcgen::User>& inactive) {
  const store::OrgQ q = tx.Org(org.ID);
  const std::int64_t now = tx.NowMillis();
  std::optional<sqlcgen::Invitation> invitation;
  if (ls.Purpose == kPurposeInvitation) {
    auto inv = q.GetInvitation(ctx, ls.InvitationID.value_or(""));
    if (!inv) {
      // Only a missing row is an expected refusal; other database errors pass through as they are.
      if (!inv.error().Is(db::kNoRows)) return Fail(inv.error());
      return Fail(refused("invitation_invalid", org.Slug));
    }
    if (invitationState(*inv, tx.Now) != "pending") return Fail(refused("invitation_invalid", org.Slug));
    invitation = std::move(*inv);
  }
  KM_ASSIGN_OR_RETURN(LoginUser login,
                      upsertLoginUser(ctx, tx, org.ID, identity, invitation ? &*invitation : nullptr, idp_row));
  const sqlcgen::User& user = login.User;
  // The account is known only after the upsert, so the check follows it, yet precedes the
  // invitation's use. A status of "suspended" gives the code "account_suspended".
  if (user.Status != "active") {
    inactive = user;
    return Fail(refused("account_" + user.Status, org.Slug));
  }
  const audit::Actor actor{"user", user.ID, user.Email, std::string(client_ip), ""};
  if (invitation) {
    KM_ASSIGN_OR_RETURN(const std::int64_t used, q.UseInvitation(ctx, {.UsedAt = now,
                                                                       .UsedByUserID = user.ID,
                                                                       .OrgID = org.ID,
                                                                       .ID = invitation->ID,
                                                                       .Now = now}));
    // No row updated means the invitation could not be used after all; the refusal takes the user
    // changes back with it.
    if (used == 0) return Fail(refused("invitation_invalid", org.Slug));
    // Enables a provider only through the invitation it was set up for; another disabled provider
    // stays disabled.
    if (idp_row.Enabled != 1 && idp_row.BootstrapInvitationID == invitation->ID) {
      KM_TRY(q.ActivateBootstrapIdp(ctx, {.UpdatedAt = now, .OrgID = org.ID, .ID = idp_row.ID}));
      tx.Emit(events::kOrgIdp, org.ID, idp_row.ID);
    }
    KM_TRY(audit::Org(ctx, tx, org.ID, actor, "invitation.accept", "invitation", invitation->ID,
                      {{"role", invitation->OrgRole},
                       {"invited_email", invitation->Email},
                       {"login_email", user.Email}}));
  }
  // Returns before a session is made, so the session token stays empty and no "user.login" entry
  // is written here.
  if (ls.Purpose == kPurposeOIDC) {
    result.OIDCRequestID = ls.RefID.value_or("");
    KM_ASSIGN_OR_RETURN(const std::shared_ptr<OIDCSignIn> provider, oidcSignIn());
    return provider->completeOIDCUpstream(ctx, tx, org.ID, result.OIDCRequestID, result, user, identity.AMR,
                                          identity.AuthTime, client_ip);
  }
  // A time in the future is not believed.
  const base::TimePoint auth_time = identity.AuthTime && *identity.AuthTime <= tx.Now ? *identity.AuthTime : tx.Now;
  KM_ASSIGN_OR_RETURN(result.SessionToken,
                      createUserSession(ctx, tx, org.ID, user.ID, client_ip, user_agent, auth_time, identity.AMR));
  result.UserID = user.ID;
  // Part of the same write: if the entry fails, the session is not kept either.
  return audit::Org(ctx, tx, org.ID, actor, "user.login", "user", user.ID,
                    {{"idp", idp_row.Name},
                     {"amr", audit::Value::List(identity.AMR.begin(), identity.AMR.end())},
                     {"jit_created", login.Created}});
}

// Needs a write of its own because the one that found the account inactive was discarded. Its
// failure is swallowed so that the caller still returns the original refusal.
void Service::auditLoginDenied(const base::Context& ctx, std::string_view org_id, const sqlcgen::User& user,
                               std::string_view client_ip) {
  const audit::Actor actor{"user", user.ID, user.Email, std::string(client_ip), ""};
  base::IgnoreFailure(Store.Write(ctx,
                                  [&](store::Tx& tx) -> Status {
                                    return audit::Org(ctx, tx, org_id, actor, "user.login.denied", "user", user.ID,
                                                      {{"status", user.Status}});
                                  }),
                      "the refusal stands without its trace");
}

// Runs in the caller's transaction, so the changes stand or fall with the rest of that write.
Status Service::ReconcileUser(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                              std::string_view user_id) {
  return reconcileUser(ctx, tx, org_id, user_id);
}

}  // namespace kestramar::core
