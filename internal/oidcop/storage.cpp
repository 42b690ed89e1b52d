/*
 * Answers the protocol layer's questions about clients, authorization requests, tokens, keys and
 * claims for the organisation in the context, so withOrg has to run before the calls that read
 * data. In a code flow CreateAuthRequest stores the request, SaveAuthCode attaches a code,
 * AuthRequestByCode finds the request again, the token methods issue for it, and
 * SetUserinfoFromRequest fills the claims from what the grant has read. The provider's keptReads
 * is shared by all requests and holds client rows and freshly issued codes. Clients are named by
 * public id in protocol messages and by row id in stored sessions and tokens, hence two lookups.
 */
#include "internal/oidcop/storage.h"

#include <algorithm>

#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/core/live_state.h"
#include "internal/core/oidc_provider.h"
#include "internal/core/oidcflow_codes.h"
#include "internal/oidcop/provider.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"
#include "platform/jose/signer.h"

namespace kestramar::oidcop {
namespace {

const base::ContextKey<org> orgKey;
const base::ContextKey<std::string> clientKey;

// Shows a core signer to the protocol layer. It shares ownership, so the reference from Signer
// stays valid as long as this object lives, even if the organisation's key is rotated meanwhile.
class signingKey final : public oidc::SigningKey {
 public:
  explicit signingKey(std::shared_ptr<const core::signer> s) : s_(std::move(s)) {}
  std::string ID() const override { return s_->KeyID; }
  std::string Algorithm() const override { return s_->Algorithm; }
  const jose::Signer& Signer() const override { return *s_->Key; }

 private:
  std::shared_ptr<const core::signer> s_;
};

base::Failure jwtProfileRefused() { return base::Failure("JWT profile is not supported"); }

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A filter that returns the scopes it is given; both additional-scope restrictions of a client use
// it.
oidc::ScopeFilter unchanged() {
  return [](std::vector<std::string> scopes) { return scopes; };
}

base::Failure invalidGrant() { return oidc::ProtocolFailure("invalid_grant"); }

base::Failure accessDenied(std::string description) {
  return oidc::ProtocolFailure("access_denied", std::move(description));
}

// A client row kept under `key` until the next change of a client, else
// `read` of it.
template <class Read>
base::Result<sqlcgen::OidcClient> keptClient(const Provider& p, std::string key, Read read) {
  // Taken before the read. If a client changes while the row is being read, say from generation 7
  // to 8, the row is kept under 7 and a lookup for 8 does not use it; taken afterwards, an old row
  // could pass for a current one.
  const std::uint64_t generation = p.kept->changes.load();
  if (auto found = p.kept->clients.Find(key, generation, {})) return *found;
  // A failed read returns here and is not kept, so a missing client is looked up again each time.
  KM_ASSIGN_OR_RETURN(sqlcgen::OidcClient row, read());
  p.kept->clients.Keep(std::move(key), generation, {}, row);
  return row;
}

// The client row alone, by public client id or by row id: the claim
// mapping and the signing algorithm are all these paths read of a client,
// so the runtime view's subjects and links are not loaded. 404 "OIDC
// client" when missing.
base::Result<sqlcgen::OidcClient> clientRow(const Provider& p, const base::Context& ctx, std::string_view client_id) {
  const std::string org_id = orgIDOf(ctx);
  // The organisation is part of the key because the kept rows are shared by all organisations. The
  // prefix keeps public ids apart from the row ids that clientRowByID stores under "id".
  return keptClient(p, "client_id\n" + org_id + "\n" + std::string(client_id), [&] {
    return core::notFound(p.svc.Store.Org(org_id).GetOIDCClientByClientID(ctx, client_id), "OIDC client");
  });
}

// The key of a kept code row: the organisation and the code's verifier.
std::string issuedCodeKey(std::string_view org_id, std::string_view code_hash) {
  // The line break separates the two parts; without it "a" with "bc" and "ab" with "c" would give
  // the same key.
  std::string key(org_id);
  key.push_back('\n');
  key.append(code_hash);
  return key;
}

// The tokens of a grant for `request`, which keeps the user's claims the
// grant read for its ID token.
base::Result<oidc::IssuedTokens> issued(base::Result<core::OIDCTokens> t, const sessioned& request) {
  // A failed grant keeps no claims on the request.
  if (!t) return base::Fail(grantErr(t.error()));
  // The claims move to the request, where fillFor finds them for the ID token. UserGroups goes
  // along so that claims read without groups are not taken for complete ones.
  request.keepIssuedUser(std::move(t->User), t->UserGroups);
  return oidc::IssuedTokens{std::move(t->AccessTokenID), std::move(t->RefreshToken), t->AccessTokenExpiry};
}

}  // namespace

// For callers that hold a stored session or access token, whose ClientID is the client's row id
// and not the public one.
base::Result<sqlcgen::OidcClient> clientRowByID(const Provider& p, const base::Context& ctx, std::string_view id) {
  const std::string org_id = orgIDOf(ctx);
  return keptClient(p, "id\n" + org_id + "\n" + std::string(id), [&] {
    return core::notFound(p.svc.Store.Org(org_id).GetOIDCClient(ctx, id), "OIDC client");
  });
}

// Only the core's own invalid-grant error becomes the protocol's; another failure, such as one of
// the database, passes unchanged so that it is not reported as a bad code or token.
base::Failure grantErr(const base::Failure& f) {
  if (f.Is(core::errInvalidGrant)) return invalidGrant();
  return f;
}

std::vector<std::string> refreshRequest::GetAMR() const { return core::JSONStrings(ref.Session.Amr); }
base::TimePoint refreshRequest::GetAuthTime() const { return base::FromUnixMillis(ref.Session.AuthTime); }

base::Context withOrg(const base::Context& ctx, org o) { return ctx.WithValue(orgKey, std::move(o)); }
// Null when withOrg has not run on this context; orgIDOf turns that into an empty id.
const org* orgOf(const base::Context& ctx) { return ctx.Value(orgKey); }
std::string orgIDOf(const base::Context& ctx) {
  const org* o = orgOf(ctx);
  return o ? o->ID : std::string();
}
base::Context withClient(const base::Context& ctx, std::string client_id) {
  return ctx.WithValue(clientKey, std::move(client_id));
}
// Empty when no client was set, which GetSigningKey takes as "use the default algorithm".
std::string clientOf(const base::Context& ctx) {
  const std::string* c = ctx.Value(clientKey);
  return c ? *c : std::string();
}

std::optional<oidc::CodeChallenge> authRequest::GetCodeChallenge() const {
  // An empty challenge means the request was made without PKCE. CreateAuthRequest lets that
  // through only for clients that are not public.
  if (r_.CodeChallenge.empty()) return std::nullopt;
  return oidc::CodeChallenge{r_.CodeChallenge, r_.CodeChallengeMethod};
}

oidc::ApplicationType client::GetApplicationType() const {
  // Whatever is not "public" counts as a web application, in line with AuthMethod, which expects a
  // secret from the same clients.
  return rt.Row.Type == "public" ? oidc::ApplicationType::kNative : oidc::ApplicationType::kWeb;
}
std::string client::AuthMethod() const { return rt.Row.Type == "public" ? "none" : "client_secret_basic"; }
std::string client::LoginURL(std::string_view auth_request_id) const {
  // A path without a host, built with the organisation's slug; the id is escaped because it
  // becomes a query value.
  return "/o/" + slug + "/oauth/login?id=" + core::queryEscape(auth_request_id);
}
oidc::ScopeFilter client::RestrictAdditionalIdTokenScopes() const { return unchanged(); }
oidc::ScopeFilter client::RestrictAdditionalAccessTokenScopes() const { return unchanged(); }
bool client::IsScopeAllowed(std::string_view scope) const { return contains(rt.Input.Scopes, scope); }

// Checks the client, PKCE, the state and the scopes in this order, and the first fault decides the
// error. Nothing is stored until all of them pass.
base::Result<std::unique_ptr<oidc::AuthRequest>> storage::CreateAuthRequest(const base::Context& ctx,
                                                                            const oidc::AuthorizeParams& params,
                                                                            std::string_view /*user_id*/) {
  const std::string org_id = orgIDOf(ctx);
  // The client's own settings decide here: its subjects and resource link
  // are not loaded.
  auto row = clientRow(p, ctx, params.ClientID);
  if (!row) return base::Fail(oidc::ProtocolFailure("invalid_client"));
  const core::OIDCClientInput settings = core::oidcClientInput(*row, {}, {});
  // A challenge must come with exactly "S256", so a missing method is refused as well as "plain".
  // Without a challenge only a public client is refused, since it has no secret to prove itself
  // with when it redeems the code.
  if (!params.CodeChallenge.empty()) {
    if (params.CodeChallengeMethod != "S256") {
      return base::Fail(oidc::ProtocolFailure("invalid_request", "PKCE must use S256"));
    }
  } else if (row->Type == "public") {
    return base::Fail(
        oidc::ProtocolFailure("invalid_request", "PKCE with S256 is required for clients without a secret"));
  }
  if (params.State.empty()) return base::Fail(oidc::ProtocolFailure("invalid_request", "state is required"));
  std::vector<std::string> scopes;
  // Scopes the client does not have are dropped without an error and the rest keep their order:
  // "openid email offline_access" becomes "openid email" for a client without offline_access.
  for (const auto& s : params.Scopes) {
    if (contains(settings.Scopes, s)) scopes.push_back(s);
  }
  // Tested on the filtered list, so openid must be both asked for and allowed to the client.
  if (!contains(scopes, "openid")) {
    return base::Fail(oidc::ProtocolFailure("invalid_scope", "the scope openid is required"));
  }
  core::OIDCRequest r;
  r.ClientID = params.ClientID;
  r.RedirectURI = params.RedirectURI;
  r.State = params.State;
  r.Nonce = params.Nonce;
  r.ResponseType = params.ResponseType;
  r.ResponseMode = params.ResponseMode;
  r.Scopes = std::move(scopes);
  r.CodeChallenge = params.CodeChallenge;
  r.CodeChallengeMethod = params.CodeChallengeMethod;
  r.Prompt = params.Prompt;
  r.MaxAge = params.MaxAge;
  r.ACRValues = params.ACRValues;
  r.LoginHint = params.LoginHint;
  // The request itself carries the public client id, while the row id is passed beside it.
  KM_ASSIGN_OR_RETURN(core::OIDCAuthRequest stored,
                      p.svc.OIDCProvider().CreateOIDCAuthRequest(ctx, org_id, row->ID, std::move(r)));
  return std::make_unique<authRequest>(std::move(stored));
}

base::Result<std::unique_ptr<oidc::AuthRequest>> storage::AuthRequestByID(const base::Context& ctx,
                                                                          std::string_view id) {
  KM_ASSIGN_OR_RETURN(core::OIDCAuthRequest r,
                      p.svc.OIDCProvider().GetOIDCAuthRequest(ctx, orgIDOf(ctx), id));
  // An id alone is not enough: the context must come from the browser that started the request, or
  // whoever learned the id could go on with another person's login.
  if (!r.FromBrowser(ctx)) {
    return base::Fail(oidc::ProtocolFailure("access_denied", "the login was started in another browser"));
  }
  return std::make_unique<authRequest>(std::move(r));
}

// Stores the code first and keeps the returned row only if that succeeded, so that the token
// request, which usually follows at once, can do without reading it again.
base::Status storage::SaveAuthCode(const base::Context& ctx, std::string_view id, std::string_view code) {
  const std::string org_id = orgIDOf(ctx);
  KM_ASSIGN_OR_RETURN(sqlcgen::OidcAuthRequest row,
                      core::saveOIDCAuthCode(ctx, p.svc.OIDCProvider(), org_id, id, code));
  keptReads& kept = *p.kept;
  // A full store is emptied as a whole. This costs only speed, because AuthRequestByCode reads the
  // database for a code it does not find here.
  if (kept.issuedCodes.Size() >= keptReads::kIssuedCodes) {
    kept.issuedCodes.DeleteIf([](std::string_view) { return true; });
  }
  // The key is made before the row is moved into the store, since it needs the row's hash. Only
  // the hash of the code enters the key.
  std::string key = issuedCodeKey(org_id, row.CodeHash.value_or(""));
  kept.issuedCodes.Store(std::move(key), std::move(row));
  return base::Ok();
}

// Needs an organisation in `ctx`, whose slug the client uses to build its login address.
base::Result<std::unique_ptr<oidc::Client>> storage::GetClientByClientID(const base::Context& ctx,
                                                                        std::string_view client_id) {
  const org* o = orgOf(ctx);
  auto row = clientRow(p, ctx, client_id);
  if (!row) return base::Fail(oidc::ProtocolFailure("invalid_client", "unknown client"));
  // The layer reads the client's own settings, never its subjects or
  // resources: they are not loaded.
  core::OIDCClientInput input = core::oidcClientInput(*row, {}, {});
  // The settings were taken from the row above, before the row is moved away here.
  return std::make_unique<client>(core::OIDCClientRuntime{std::move(*row), std::move(input)}, o->Slug);
}

base::Status storage::AuthorizeClientIDSecret(const base::Context& ctx, std::string_view client_id,
                                              std::string_view secret) {
  // The row the layer's GetClientByClientID has just read, kept.
  auto row = clientRow(p, ctx, client_id);
  // An unknown client and a wrong secret give the same answer, so it does not tell which client
  // ids exist.
  if (!row || !core::oidcClientSecretMatches(*row, secret)) {
    return base::Fail(oidc::ProtocolFailure("invalid_client", "invalid client credentials"));
  }
  return base::Ok();
}

base::Result<std::string> storage::GetKeyByIDAndClientID(const base::Context&, std::string_view, std::string_view) {
  // There are no client keys to look up: both methods of the JWT profile refuse with the same
  // failure.
  return base::Fail(jwtProfileRefused());
}

base::Result<std::vector<std::string>> storage::ValidateJWTProfileScopes(const base::Context&, std::string_view,
                                                                         std::vector<std::string>) {
  return base::Fail(jwtProfileRefused());
}

base::Status storage::Health(const base::Context&) { return base::Ok(); }

base::Result<std::shared_ptr<const oidc::SigningKey>> storage::GetSigningKey(const base::Context& ctx) {
  const std::string org_id = orgIDOf(ctx);
  // Holds when the context names no client, and also when the client named there cannot be read.
  std::string alg = "RS256";
  if (const std::string client_id = clientOf(ctx); !client_id.empty()) {
    if (auto row = clientRow(p, ctx, client_id)) alg = row->SigningAlg;
  }
  // Asks for the organisation's active key of that algorithm, so a client whose row says ES256
  // gets its tokens signed with the ES256 key.
  KM_ASSIGN_OR_RETURN(auto s, p.svc.OIDCProvider().activeSigner(ctx, org_id, alg));
  return std::make_shared<const signingKey>(std::move(s));
}

// The same list for every organisation; it has to cover the algorithms GetSigningKey can be asked
// for, the default RS256 among them.
std::vector<std::string> storage::SignatureAlgorithms(const base::Context&) { return {"RS256", "ES256"}; }

base::Result<std::vector<std::string>> storage::KeySet(const base::Context& ctx) {
  return p.svc.OIDCProvider().JWKS(ctx, orgIDOf(ctx));
}

}  // namespace kestramar::oidcop

namespace kestramar::oidcop {

base::Result<std::unique_ptr<oidc::AuthRequest>> storage::AuthRequestByCode(const base::Context& ctx,
                                                                            std::string_view code) {
  const std::string org_id = orgIDOf(ctx);
  // Hashes the code the client sent, because SaveAuthCode filed the row under the hash and not
  // under the code.
  const std::string key = issuedCodeKey(org_id, secrets::HashSecret(code));
  keptReads& kept = *p.kept;
  const auto row = kept.issuedCodes.Load(key);
  // Taken out when it is found, so a later try with the same code goes to the database and sees
  // its current state.
  if (row) kept.issuedCodes.Delete(key);
  // A kept row is still checked against the present time, as the request may have expired since
  // the code was issued.
  auto r = row ? core::redeemableOIDCAuthRequest(*row, p.svc.Store.Now())
               : p.svc.OIDCProvider().OIDCAuthRequestByCode(ctx, org_id, code);
  if (!r) return base::Fail(grantErr(r.error()));
  return std::make_unique<authRequest>(std::move(*r));
}

base::Status storage::DeleteAuthRequest(const base::Context& ctx, std::string_view id) {
  return p.svc.OIDCProvider().DeleteOIDCAuthRequest(ctx, orgIDOf(ctx), id);
}

// Serves the code grant without a refresh token, which is what the final `false` asks for. A
// request of another type, a refresh included, is refused.
base::Result<oidc::IssuedTokens> storage::CreateAccessToken(const base::Context& ctx,
                                                            const oidc::TokenRequest& request) {
  const auto* a = dynamic_cast<const authRequest*>(&request);
  if (!a) return base::Fail(oidc::ProtocolFailure("unsupported_grant_type"));
  return issued(p.svc.OIDCProvider().IssueOIDCTokens(ctx, orgIDOf(ctx), a->sessionID(), a->GetID(), "",
                                                     a->GetScopes(), false),
                *a);
}

base::Result<oidc::IssuedTokens> storage::CreateAccessAndRefreshTokens(const base::Context& ctx,
                                                                       const oidc::TokenRequest& request,
                                                                       std::string_view current_refresh_token) {
  const std::string org_id = orgIDOf(ctx);
  // For a code the request's id is passed and the refresh token left empty; for a refresh it is
  // the other way round. This is how IssueOIDCTokens learns which of the two is being redeemed.
  if (const auto* a = dynamic_cast<const authRequest*>(&request)) {
    return issued(p.svc.OIDCProvider().IssueOIDCTokens(ctx, org_id, a->sessionID(), a->GetID(), "",
                                                       a->GetScopes(), true),
                  *a);
  }
  if (const auto* r = dynamic_cast<const refreshRequest*>(&request)) {
    // Uses the scopes of the refresh request and passes the presented token along, so the core
    // knows which one this grant continues.
    return issued(p.svc.OIDCProvider().IssueOIDCTokens(ctx, org_id, r->sessionID(), "", current_refresh_token,
                                                       r->scopes, true),
                  *r);
  }
  return base::Fail(oidc::ProtocolFailure("unsupported_grant_type"));
}

base::Result<std::unique_ptr<oidc::RefreshTokenRequest>> storage::TokenRequestByRefreshToken(
    const base::Context& ctx, std::string_view refresh_token) {
  const std::string org_id = orgIDOf(ctx);
  auto ref = p.svc.OIDCProvider().OIDCRefreshToken(ctx, org_id, refresh_token);
  if (!ref) return base::Fail(grantErr(ref.error()));
  // The session names its client by row id. A client that can no longer be read ends the grant
  // like a bad token would.
  auto client = clientRowByID(p, ctx, ref->Session.ClientID);
  if (!client) return base::Fail(invalidGrant());
  // Asked at every refresh, so a user who has lost access under the policy cannot prolong the
  // session with an old refresh token. The client gets a fixed text and not the policy's reason.
  if (auto st = p.checkSession(ctx, org_id, ref->Session); !st) {
    return base::Fail(oidc::ProtocolFailure("invalid_grant", "the session has ended"));
  }
  // The public id is passed on, because the protocol layer and clientRow work with that one.
  return std::make_unique<refreshRequest>(std::move(*ref), client->ClientID);
}

// Looks the token up without asking the policy as TokenRequestByRefreshToken does; every failure
// is reported as invalid_refresh_token.
base::Result<oidc::RefreshTokenInfo> storage::GetRefreshTokenInfo(const base::Context& ctx, std::string_view,
                                                                  std::string_view token) {
  auto ref = p.svc.OIDCProvider().OIDCRefreshToken(ctx, orgIDOf(ctx), token);
  if (!ref) return base::Fail(oidc::ProtocolFailure("invalid_refresh_token"));
  return oidc::RefreshTokenInfo{ref->Session.UserID, ref->TokenID};
}

base::Status storage::RevokeToken(const base::Context& ctx, std::string_view token_or_id, std::string_view,
                                  std::string_view client_id) {
  const std::string org_id = orgIDOf(ctx);
  auto row = clientRow(p, ctx, client_id);
  if (!row) return base::Fail(oidc::ProtocolFailure("invalid_client"));
  // The client's row id goes along with the token, so the core can tell whose token is to be
  // revoked. The cause of a failure is not passed on; the caller sees server_error.
  if (auto st = p.svc.OIDCProvider().RevokeOIDCClientToken(ctx, org_id, row->ID, token_or_id); !st) {
    return base::Fail(oidc::ProtocolFailure("server_error"));
  }
  return base::Ok();
}

base::Status storage::TerminateSession(const base::Context& ctx, std::string_view user_id,
                                       std::string_view client_id) {
  const std::string org_id = orgIDOf(ctx);
  auto row = clientRow(p, ctx, client_id);
  // Without a client there is no session to end for it, so this counts as success and a logout can
  // go on.
  if (!row) return base::Ok();
  return p.svc.OIDCProvider().TerminateOIDCSessions(ctx, org_id, user_id, row->ID);
}

base::Status storage::fill(const base::Context& ctx, oidc::UserInfo& info, std::string_view user_id,
                           std::string_view client_id, const std::vector<std::string>& scopes) {
  // For callers that know only the public client id. No request is passed on, so fillFor reads the
  // user anew.
  KM_ASSIGN_OR_RETURN(const sqlcgen::OidcClient row, clientRow(p, ctx, client_id));
  return fillFor(ctx, info, user_id, row, scopes);
}

// Puts into `info` the claims that both the scopes and the client's claim mapping release. With
// `issued`, the claims the grant has already read are used if they suffice, which saves a second
// read and keeps the ID token in line with the grant.
base::Status storage::fillFor(const base::Context& ctx, oidc::UserInfo& info, std::string_view user_id,
                              const sqlcgen::OidcClient& client, const std::vector<std::string>& scopes,
                              const sessioned* issued) {
  const core::OIDCClaimMapping m = core::parseOIDCClaimMapping(client.ClaimMapping);
  // The groups are read only when they are released.
  const bool groups = m.Groups && contains(scopes, "groups");
  std::optional<core::OIDCUserClaims> read;
  // Null when the request has no claims to offer for this need; the user is then read from the
  // store.
  const core::OIDCUserClaims* kept = issued ? issued->issuedUser(groups) : nullptr;
  if (kept == nullptr) {
    // Without groups a plain read of the user is enough. A request for "openid email" takes that
    // way even if the mapping allows groups, because the scope was not asked for.
    KM_ASSIGN_OR_RETURN(read, groups
                                  ? p.svc.OIDCProvider().OIDCUser(ctx, orgIDOf(ctx), user_id)
                                  : core::readOIDCUser(ctx, p.svc.Store.Org(orgIDOf(ctx)), user_id, false));
  }
  // Refers either to the claims held by `issued` or to `read` above; both outlive the use below.
  const core::OIDCUserClaims& user = kept ? *kept : *read;
  // Checked before anything is set, and for kept claims too, so an inactive user's data does not
  // reach `info`.
  if (!user.Active) return base::Fail(accessDenied("the user is not active"));
  info.SetSubject(std::string(user_id));
  // Scopes without a branch here, such as openid, add no claim; the subject is set in any case.
  for (const std::string& scope : scopes) {
    if (scope == "email" && m.Email) {
      info.Set("email", user.Email);
      info.Set("email_verified", true);
    } else if (scope == "profile") {
      if (m.Name) info.Set("name", user.Name);
      // Depends on the email switch and not on the name's, because the value is the address: a
      // client that may not see the email must not get it under this name.
      if (m.Email) info.Set("preferred_username", user.Email);
    } else if (scope == "groups" && m.Groups) {
      // A mapping without its own claim name uses "groups"; with one, the groups appear only under
      // that name.
      info.Set(m.GroupsClaim.empty() ? "groups" : m.GroupsClaim, user.Groups);
    }
  }
  return base::Ok();
}

base::Status storage::SetUserinfoFromRequest(const base::Context& ctx, oidc::UserInfo& info,
                                             const oidc::TokenRequest& request,
                                             const std::vector<std::string>& scopes) {
  // Null for a request without a session. The claims are then read anew and no "sid" is set.
  const auto* s = dynamic_cast<const sessioned*>(&request);
  KM_ASSIGN_OR_RETURN(const sqlcgen::OidcClient row, clientRow(p, ctx, request.GetClientID()));
  KM_TRY(fillFor(ctx, info, request.GetSubject(), row, scopes, s));
  if (s) {
    // Gives the client the session's id, but only if there is one; an empty claim is not written.
    if (std::string sid = s->sessionID(); !sid.empty()) info.Set("sid", std::move(sid));
  }
  return base::Ok();
}

base::Status storage::SetUserinfoFromToken(const base::Context& ctx, oidc::UserInfo& info, std::string_view token_id,
                                           std::string_view subject, std::string_view /*origin*/) {
  const std::string org_id = orgIDOf(ctx);
  auto at = p.svc.OIDCProvider().OIDCAccessToken(ctx, org_id, token_id);
  // The token's stored user must be the subject that was presented. An unknown token and a foreign
  // subject get the same answer.
  if (!at || at->UserID != subject) return base::Fail(accessDenied("invalid token"));
  auto client = clientRowByID(p, ctx, at->ClientID);
  if (!client) return base::Fail(accessDenied("invalid token"));
  // The scopes are those stored with the token, while the user and the client's mapping are read
  // as they are now, so a change of either shows in the next answer.
  KM_TRY(fillFor(ctx, info, subject, *client, core::JSONStrings(at->Scopes)));
  // The claims are valid no longer than the access token they were asked with.
  info.SetValidUntil(base::FromUnixMillis(at->ExpiresAt));
  return base::Ok();
}

base::Status storage::SetIntrospectionFromToken(const base::Context& ctx, oidc::Introspection& answer,
                                                std::string_view token_id, std::string_view subject,
                                                std::string_view client_id) {
  const std::string org_id = orgIDOf(ctx);
  // Any refusal leaves the answer inactive.
  auto at = p.svc.OIDCProvider().OIDCAccessToken(ctx, org_id, token_id);
  if (!at || at->UserID != subject) return base::Ok();
  auto client = clientRowByID(p, ctx, at->ClientID);
  // A token is described only to the client it was issued to. To others it looks inactive, as if
  // it did not exist.
  if (!client || client->ClientID != client_id) return base::Ok();
  const std::vector<std::string> scopes = core::JSONStrings(at->Scopes);
  oidc::UserInfo info;
  // Runs on a separate UserInfo before Active is set, so an inactive user or a failed read returns
  // with the answer untouched.
  KM_TRY(fillFor(ctx, info, subject, *client, scopes));
  answer.Active = true;
  answer.User = std::move(info);
  answer.Scopes = scopes;
  answer.ClientID = client->ClientID;
  answer.Subject = std::string(subject);
  // Stored times are in milliseconds and the answer's in whole seconds, rounded down:
  // 1'700'000'000'999 becomes 1'700'000'000, so the stated expiry is not later than the real one.
  answer.Exp = at->ExpiresAt / 1000;
  answer.Iat = at->CreatedAt / 1000;
  answer.TokenType = "Bearer";
  answer.Issuer = issuerOf(p.svc, ctx);
  return base::Ok();
}

// Sets nothing: this call has no token request, and the claims that depend on one are filled in by
// SetUserinfoFromRequest.
base::Status storage::SetUserinfoFromScopes(const base::Context&, oidc::UserInfo&, std::string_view,
                                            std::string_view, const std::vector<std::string>&) {
  return base::Ok();
}

base::Result<std::vector<oidc::UserInfo::Claim>> storage::GetPrivateClaimsFromScopes(
    const base::Context&, std::string_view, std::string_view, const std::vector<std::string>&) {
  // An empty list and not a failure, so issuing goes on without private claims.
  return std::vector<oidc::UserInfo::Claim>{};
}

}  // namespace kestramar::oidcop
