#pragma once
// The organisation's own OpenID provider as the domain keeps it: the
// signing keys, their key set and the assertions signed with them; the
// provider's clients and their subjects; the sessions it opened and their
// back-channel logout tokens; authorization requests and the sign-ins that
// complete them; codes, tokens, revocation and the claims of a user.
//
//   core::OIDCProvider& op = svc.OIDCProvider();
//   auto keys = op.JWKS(ctx, org_id);
//
// Failures are domain errors (errors.h); every refusal of the token
// endpoint's grants is errInvalidGrant.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/authn/authn.h"
#include "internal/core/concurrent_map.h"
#include "internal/core/errors.h"
#include "internal/core/signing.h"
#include "internal/core/signing_keys.h"
#include "internal/db/sqlcgen/records_fwd.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"

namespace kestramar::audit {
struct Actor;
}
namespace kestramar::policy {
struct OIDCClient;
class OrgState;
}  // namespace kestramar::policy
namespace kestramar::store {
class Store;
class Tx;
class OrgQ;
}  // namespace kestramar::store

namespace kestramar::core {

class Service;
struct OIDCClientInput;
struct OIDCClientView;
struct OIDCClientRuntime;
struct OIDCSessionView;
struct SubjectView;
struct OIDCAuthRequest;
struct OIDCRequest;
struct OIDCLogin;
struct OIDCRefresh;
struct OIDCTokens;
struct OIDCUserClaims;
struct LoginResult;

namespace testing {
class DomainTest;
}

class OIDCProvider {
 public:
  // `svc` answers what the provider reads of the other areas: the public
  // URL, users, access rules and the sign-in hand-offs.
  OIDCProvider(Service& svc, store::Store& store, base::Logger log);
  OIDCProvider(const OIDCProvider&) = delete;
  OIDCProvider& operator=(const OIDCProvider&) = delete;

  // ---- Signing keys, key set and assertions (signing.h, signing_keys.h).

  // The organisation's keys that are not retired, oldest first, after
  // making sure it has an active "RS256" key.
  base::Result<std::vector<SigningKeyView>> ListSigningKeys(const base::Context& ctx,
                                                            const authn::Principal& p);

  // The organisation's issuer: the public URL, "/o/" and the slug.
  std::string Issuer(std::string_view slug);
  // The organisation's active key of `alg` ("RS256" or "ES256"), opened:
  // from the cache, else read, else made in a write of its own.
  base::Result<std::shared_ptr<const signer>> activeSigner(const base::Context& ctx, std::string_view org_id,
                                                           std::string_view alg);
  // The public JWKs (JSON object texts) of the organisation's keys that are
  // not retired, oldest first, after making sure both active keys exist.
  base::Result<std::vector<std::string>> JWKS(const base::Context& ctx, std::string_view org_id);
  // The key id and the signer of activeSigner.
  base::Result<std::pair<std::string, std::shared_ptr<const signer>>> OrgSigner(const base::Context& ctx,
                                                                                std::string_view org_id,
                                                                                std::string_view alg);
  // An RS256 assertion of `claims` for `audience`, valid for 10 minutes.
  base::Result<SignedAssertion> SignAssertion(const base::Context& ctx, std::string_view org_id,
                                              std::string_view slug, std::string_view audience,
                                              const AssertionClaims& claims);
  // Replaces the active key of `alg` of the principal's organisation; the
  // old key verifies for two more days. 400 invalid_signing_alg.
  base::Status RotateSigningKey(const base::Context& ctx, const authn::Principal& p, std::string_view alg);
  // One pass of the scheduled rotation over every organisation: active
  // keys older than 30 days are replaced, replaced keys older than 2 days
  // retired. Failures are logged.
  void RotateSigningKeys(const base::Context& ctx);
  // For tests: runs in activeSigner between the read of the generation and
  // the read of the key. Set before the service is used.
  void SetSignerLoadHookForTest(std::function<void()> hook) { signer_load_hook_ = std::move(hook); }

  // ---- OIDC clients (oidc_clients.h).

  // ---- OIDC clients (oidc_clients.h).

  base::Result<std::vector<OIDCClientView>> ListOIDCClients(const base::Context& ctx,
                                                            const authn::Principal& p);
  base::Result<OIDCClientView> getOIDCClientView(const base::Context& ctx, const authn::Principal& p,
                                                 std::string_view id);
  // Creates (empty id) or updates a client. The secret text is not empty
  // when a secret was made; it comes back also when the read-back fails.
  base::Result<std::pair<std::string, OIDCClientView>> SaveOIDCClient(const base::Context& ctx,
                                                                      const authn::Principal& p,
                                                                      std::string_view id,
                                                                      OIDCClientInput in);
  // A new secret of a confidential client; 400 public_client.
  base::Result<std::string> RotateOIDCClientSecret(const base::Context& ctx, const authn::Principal& p,
                                                   std::string_view id);
  base::Status DeleteOIDCClient(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // The runtime view by public client id or row id; 404 "OIDC client".
  base::Result<OIDCClientRuntime> OIDCClientByClientID(const base::Context& ctx, std::string_view org_id,
                                                       std::string_view client_id);
  base::Result<OIDCClientRuntime> OIDCClientByID(const base::Context& ctx, std::string_view org_id,
                                                 std::string_view id);
  base::Result<OIDCClientRuntime> oidcClientRuntime(const base::Context& ctx, const store::OrgQ& q,
                                                    std::string_view org_id, const sqlcgen::OidcClient& row);
  base::Result<policy::OIDCClient> oidcClientPolicy(const base::Context& ctx, const store::OrgQ& q,
                                                    std::string_view org_id, std::string_view id);
  // The token endpoint's client check: 401 invalid_client on any mismatch.
  base::Status AuthenticateOIDCClient(const base::Context& ctx, std::string_view org_id,
                                      std::string_view client_id, std::string_view secret);
  // The instance's 32-byte key of the OIDC framework, made on first use.
  base::Result<std::string> OIDCCryptoKey(const base::Context& ctx);
  SubjectView subjectViewOf(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                            std::string_view type, std::string_view id);

  // ---- OIDC sessions and back-channel logout (oidc_sessions.h).

  // ---- OIDC sessions and back-channel logout (oidc_sessions.h).

  // The active, unexpired sessions of the organisation, newest first, of
  // one client when `client_id` is not empty.
  base::Result<std::vector<OIDCSessionView>> ListOIDCSessions(const base::Context& ctx,
                                                              const authn::Principal& p,
                                                              std::string_view client_id);
  // 404 "OIDC session" when missing or already revoked.
  base::Status RevokeOIDCSession(const base::Context& ctx, const authn::Principal& p,
                                 std::string_view session_id);
  // Revokes every active session that the snapshot no longer allows, with
  // its reason, in one write; sessions of unreadable clients are skipped.
  base::Status RevokeInvalidOIDCSessions(const base::Context& ctx, const policy::OrgState& snapshot);
  // The back-channel logout token of a session.
  base::Result<std::string> LogoutToken(const base::Context& ctx, std::string_view org_id,
                                        std::string_view slug, const sqlcgen::OidcClient& client,
                                        const sqlcgen::OidcSession& session);

  // ---- OIDC provider: authorization requests and sign-in completion
  // (oidcflow.h, records in login_oidc.h).

  // A stored authorization request of the organisation's provider; 404
  // "authorization request" when missing or past its expiry.
  base::Result<OIDCAuthRequest> GetOIDCAuthRequest(const base::Context& ctx, std::string_view org_id,
                                                   std::string_view request_id);
  // Stores a request of the client (its row id) bound to the browser of
  // `ctx` for ten minutes, after deleting the organisation's expired ones;
  // 400 no_browser without a binding.
  base::Result<OIDCAuthRequest> CreateOIDCAuthRequest(const base::Context& ctx, std::string_view org_id,
                                                      std::string_view client_row_id, OIDCRequest request);
  // completeOIDCAuthRequestTx in a write of its own.
  base::Status CompleteOIDCAuthRequest(const base::Context& ctx, std::string_view org_id,
                                       std::string_view request_id, const OIDCLogin& login,
                                       const audit::Actor& actor);
  // Inside the caller's write: the new OIDC session, then the request's
  // completion only if it has no user yet (else 409 login_done, which
  // rolls the session back); audits "oidc.login". 404 "authorization
  // request" when missing or expired, 404 "OIDC client".
  base::Status completeOIDCAuthRequestTx(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                         std::string_view request_id, const OIDCLogin& login,
                                         const audit::Actor& actor);
  // The return of an upstream sign-in for the request (see OIDCSignIn).
  base::Status completeOIDCUpstream(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                    std::string_view request_id, LoginResult& result,
                                    const sqlcgen::User& user, const std::vector<std::string>& amr,
                                    std::optional<base::TimePoint> auth_time, std::string_view client_ip);
  // Whether the user may use the client when signing in interactively: by
  // the linked app's access rules in force, else by the client's subjects.
  base::Result<bool> oidcUserAllowed(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                                     std::string_view client_row_id, std::string_view user_id,
                                     base::TimePoint auth_time, base::TimePoint now);
  // The upstream identity provider's authorization URL for the request:
  // 404 "org" unless active; 400 no_idp or choose_idp unless exactly one
  // enabled provider (the given one when `idp_id` is set) remains.
  base::Result<std::string> BeginOIDCUpstream(const base::Context& ctx, std::string_view org_id,
                                              std::string_view request_id, std::string_view idp_id,
                                              std::string_view login_hint, bool fresh);
  // Stores the verifier of `code` on a completed request without one; 404
  // "authorization request" otherwise.
  base::Status SaveOIDCAuthCode(const base::Context& ctx, std::string_view org_id,
                                std::string_view request_id, std::string_view code);

  // ---- OIDC provider: codes, tokens, revocation, end session and claims
  // (oidcflow.h). Every refusal is errInvalidGrant.

  // The completed, unexpired request whose code verifier matches `code`.
  base::Result<OIDCAuthRequest> OIDCAuthRequestByCode(const base::Context& ctx, std::string_view org_id,
                                                      std::string_view code);
  // Deletes the request; a missing row is no error.
  base::Status DeleteOIDCAuthRequest(const base::Context& ctx, std::string_view org_id,
                                     std::string_view request_id);
  // One grant in one write: the live session and its client, the code's
  // request deleted once (code grant, `request_id`) or the current refresh
  // token marked used once (refresh grant, `refresh_text`), the session
  // renewed, a new access token and, when wanted, a new refresh token;
  // audits "oidc.token.issue". A refused refresh grant then runs
  // refreshReused.
  base::Result<OIDCTokens> IssueOIDCTokens(const base::Context& ctx, std::string_view org_id,
                                           std::string_view session_id, std::string_view request_id,
                                           std::string_view refresh_text,
                                           const std::vector<std::string>& scopes, bool want_refresh);
  // Revokes the session ("refresh_reuse", system actor) of a used refresh
  // token presented again with its right secret; anything else is ignored.
  void refreshReused(const base::Context& ctx, std::string_view org_id, std::string_view refresh_text);
  // A presented refresh token that may be redeemed; a used one runs
  // refreshReused first.
  base::Result<OIDCRefresh> OIDCRefreshToken(const base::Context& ctx, std::string_view org_id,
                                             std::string_view text);
  // An access token that is neither expired nor revoked, nor of a revoked
  // or missing session.
  base::Result<sqlcgen::OidcAccessToken> OIDCAccessToken(const base::Context& ctx, std::string_view org_id,
                                                         std::string_view id);
  // 404 "OIDC session" when absent.
  base::Result<sqlcgen::OidcSession> OIDCSession(const base::Context& ctx, std::string_view org_id,
                                                 std::string_view session_id);
  // A client's revocation of an access token id, a refresh token id or a
  // refresh token text; tokens of other clients, and nothing found, end
  // quietly.
  base::Status RevokeOIDCClientToken(const base::Context& ctx, std::string_view org_id,
                                     std::string_view client_row_id, std::string_view token);
  // Revokes the user's active sessions at the client ("logout").
  base::Status TerminateOIDCSessions(const base::Context& ctx, std::string_view org_id,
                                     std::string_view user_id, std::string_view client_row_id);
  // What the provider knows of the user; 404 "user" when missing.
  base::Result<OIDCUserClaims> OIDCUser(const base::Context& ctx, std::string_view org_id,
                                        std::string_view user_id);

  // Drops the organisation's cached signers and key set; run on
  // "org.signing_keys" and "org.deleted".
  void dropSigners(std::string_view org_id);

 private:
  friend class testing::DomainTest;
  friend base::Result<sqlcgen::OidcAuthRequest> saveOIDCAuthCode(const base::Context& ctx, OIDCProvider& op,
                                                                 std::string_view org_id,
                                                                 std::string_view request_id,
                                                                 std::string_view code);

  // The key creation inside a write (with material made before it), and
  // the rotation transaction.
  base::Result<sqlcgen::SigningKey> createSigningKey(const base::Context& ctx, store::Tx& tx,
                                                     std::string_view org_id, std::string_view alg,
                                                     const signingKeyMaterial* made = nullptr);
  base::Status rotateSigningKey(const base::Context& ctx, std::string_view org_id, std::string_view alg,
                                const audit::Actor& actor);

  Service& svc_;
  store::Store& store_;
  const base::Logger log_;
  // Under OrgKey(org, algorithm); dropped by "org.signing_keys" and "org.deleted".
  ConcurrentMap<signer> signers_;
  // The key set of JWKS by organisation id, dropped with the signers.
  ConcurrentMap<std::vector<std::string>> keySets_;
  // The generations that guard the signer cache.
  signerGenerations signerGens_;
  std::function<void()> signer_load_hook_;
};

}  // namespace kestramar::core
