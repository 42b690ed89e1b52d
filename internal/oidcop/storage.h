#pragma once
// The storage of the provider layer over the domain service: every method
// takes the organisation from the request context, where Handler put it,
// and translates the service's answers into the layer's (protocol errors
// where the client is to hear of them). The request and client views the
// layer reads are here too.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/concurrent_map.h"
#include "internal/core/login_oidc.h"
#include "internal/core/oidc_clients.h"
#include "internal/core/oidcflow.h"
#include "internal/db/kept_answers.h"
#include "platform/base/context.h"
#include "platform/oidc/provider.h"

namespace kestramar::core {
class Service;
}

namespace kestramar::oidcop {

class Provider;

// The organisation of a request under the provider.
struct org {
  std::string ID;
  std::string Slug;
};
base::Context withOrg(const base::Context& ctx, org o);
// The context's organisation; null when there is none.
const org* orgOf(const base::Context& ctx);
// The id of the context's organisation; empty when there is none (which
// the store refuses as a broken invariant).
std::string orgIDOf(const base::Context& ctx);
// An answer as written, and the last time it holds when that is bounded.
struct keptBody {
  std::string body;
  std::optional<base::TimePoint> until;
};

// What the provider keeps of its reads (db/kept_answers.h): until the
// next write, the discovery documents, key sets and userinfo answers as
// written, by request path (and token); until the next change of an
// organisation or of a client (`changes`, counted by the change events
// New subscribes to), the active organisations, by slug, and clients, by
// organisation and lookup, so that the writes of sign-ins and grants
// leave them kept.
struct keptReads {
  db::KeptUntilWrite<keptBody> bodies;
  db::KeptUntilWrite<org> orgs;
  db::KeptUntilWrite<sqlcgen::OidcClient> clients;
  // Clients with their subjects and resource link, by organisation and row
  // id. A subject removed with its user, team or role leaves an id that
  // nothing matches any more; a resource goes only after its clients.
  db::KeptUntilWrite<core::OIDCClientRuntime> runtimes;
  // Taken before a read of an organisation or a client, as the database's
  // write generation is for the bodies.
  std::atomic<std::uint64_t> changes{1};
  // The request rows of codes just issued, by organisation and code
  // verifier: taken by the code's first exchange, which then reads
  // nothing; a later one reads. Until its exchange nothing changes a
  // request with a code but its deletion, and redemption's own delete
  // refuses a deleted one. Codes never exchanged stay until the set is
  // full, which drops them all.
  core::ConcurrentMap<sqlcgen::OidcAuthRequest> issuedCodes;
  static constexpr std::size_t kIssuedCodes = 4096;
};

// The client row of the context's organisation by row id, kept (404
// "OIDC client" when missing).
base::Result<sqlcgen::OidcClient> clientRowByID(const Provider& p, const base::Context& ctx, std::string_view id);

// The public client id of a token request.
base::Context withClient(const base::Context& ctx, std::string client_id);
std::string clientOf(const base::Context& ctx);

// A token request that belongs to an OIDC session, and the session user's
// claims as its grant's transaction read them (none before the grant, or
// when the user's row was missing), kept for the grant's ID token.
class sessioned {
 public:
  virtual ~sessioned() = default;
  virtual std::string sessionID() const = 0;

  // Kept by the grant of this request, which the layer hands over const.
  void keepIssuedUser(std::optional<core::OIDCUserClaims> user, bool with_groups) const {
    issuedUser_ = std::move(user);
    issuedGroups_ = with_groups;
  }
  // The kept claims when they hold what is wanted (the groups when
  // `with_groups`), else null.
  const core::OIDCUserClaims* issuedUser(bool with_groups) const {
    return issuedUser_ && (issuedGroups_ || !with_groups) ? &*issuedUser_ : nullptr;
  }

 private:
  mutable std::optional<core::OIDCUserClaims> issuedUser_;
  mutable bool issuedGroups_ = false;
};

// A stored authorization request as the provider layer reads it.
class authRequest final : public oidc::AuthRequest, public sessioned {
 public:
  explicit authRequest(core::OIDCAuthRequest r) : r_(std::move(r)) {}
  std::string GetID() const override { return r_.ID; }
  std::string GetClientID() const override { return r_.ClientID; }
  std::vector<std::string> GetAudience() const override { return {r_.ClientID}; }
  std::string GetRedirectURI() const override { return r_.RedirectURI; }
  std::string GetState() const override { return r_.State; }
  std::string GetNonce() const override { return r_.Nonce; }
  std::string GetResponseType() const override { return r_.ResponseType; }
  std::string GetResponseMode() const override { return r_.ResponseMode; }
  std::vector<std::string> GetScopes() const override { return r_.Scopes; }
  std::optional<oidc::CodeChallenge> GetCodeChallenge() const override;
  std::string GetSubject() const override { return r_.UserID; }
  std::string GetACR() const override { return r_.ACR; }
  std::vector<std::string> GetAMR() const override { return r_.AMR; }
  base::TimePoint GetAuthTime() const override { return r_.AuthTime; }
  bool Done() const override { return r_.Done(); }
  std::string sessionID() const override { return r_.SessionID; }
  bool FromBrowser(const base::Context& ctx) const { return r_.FromBrowser(ctx); }
  const core::OIDCAuthRequest& request() const { return r_; }

 private:
  core::OIDCAuthRequest r_;
};

// The provider layer's view of a refresh grant: the validated token, the
// public client id and the scopes of this grant (at first the token's).
class refreshRequest final : public oidc::RefreshTokenRequest, public sessioned {
 public:
  refreshRequest(core::OIDCRefresh ref, std::string client_id)
      : ref(std::move(ref)), clientID(std::move(client_id)), scopes(this->ref.Scopes) {}
  std::string GetSubject() const override { return ref.Session.UserID; }
  std::string GetClientID() const override { return clientID; }
  std::vector<std::string> GetAudience() const override { return {clientID}; }
  std::vector<std::string> GetScopes() const override { return scopes; }
  void SetCurrentScopes(std::vector<std::string> s) override { scopes = std::move(s); }
  std::vector<std::string> GetAMR() const override;
  base::TimePoint GetAuthTime() const override;
  std::string sessionID() const override { return ref.Session.ID; }

  const core::OIDCRefresh ref;
  const std::string clientID;
  std::vector<std::string> scopes;
};

// The protocol error of a failed grant: the invalid-grant error is
// "invalid_grant" without description; protocol errors pass; anything
// else is returned as it is (the server's failure).
base::Failure grantErr(const base::Failure& f);

// A client as the provider layer reads it.
class client final : public oidc::Client {
 public:
  client(core::OIDCClientRuntime rt, std::string slug) : rt(std::move(rt)), slug(std::move(slug)) {}
  std::string GetID() const override { return rt.Row.ClientID; }
  std::vector<std::string> RedirectURIs() const override { return rt.Input.RedirectURIs; }
  std::vector<std::string> PostLogoutRedirectURIs() const override { return rt.Input.PostLogoutRedirectURIs; }
  oidc::ApplicationType GetApplicationType() const override;
  std::string AuthMethod() const override;
  std::vector<std::string> ResponseTypes() const override { return {"code"}; }
  std::vector<std::string> GrantTypes() const override { return {"authorization_code", "refresh_token"}; }
  std::string LoginURL(std::string_view auth_request_id) const override;
  oidc::AccessTokenType GetAccessTokenType() const override { return oidc::AccessTokenType::kBearer; }
  std::chrono::seconds IDTokenLifetime() const override { return std::chrono::seconds(rt.Row.IDTokenTtlS); }
  bool DevMode() const override { return false; }
  oidc::ScopeFilter RestrictAdditionalIdTokenScopes() const override;
  oidc::ScopeFilter RestrictAdditionalAccessTokenScopes() const override;
  bool IsScopeAllowed(std::string_view scope) const override;
  bool IDTokenUserinfoClaimsAssertion() const override { return true; }
  std::chrono::seconds ClockSkew() const override { return {}; }

  const core::OIDCClientRuntime rt;
  const std::string slug;
};

class storage final : public oidc::Storage {
 public:
  explicit storage(const Provider& p) : p(p) {}

  base::Result<std::unique_ptr<oidc::AuthRequest>> CreateAuthRequest(const base::Context& ctx,
                                                                     const oidc::AuthorizeParams& params,
                                                                     std::string_view user_id) override;
  base::Result<std::unique_ptr<oidc::AuthRequest>> AuthRequestByID(const base::Context& ctx,
                                                                   std::string_view id) override;
  base::Status SaveAuthCode(const base::Context& ctx, std::string_view id, std::string_view code) override;
  base::Result<std::unique_ptr<oidc::Client>> GetClientByClientID(const base::Context& ctx,
                                                                  std::string_view client_id) override;
  base::Status AuthorizeClientIDSecret(const base::Context& ctx, std::string_view client_id,
                                       std::string_view secret) override;
  base::Result<std::string> GetKeyByIDAndClientID(const base::Context& ctx, std::string_view key_id,
                                                  std::string_view client_id) override;
  base::Result<std::vector<std::string>> ValidateJWTProfileScopes(const base::Context& ctx,
                                                                  std::string_view user_id,
                                                                  std::vector<std::string> scopes) override;
  base::Status Health(const base::Context& ctx) override;
  base::Result<std::shared_ptr<const oidc::SigningKey>> GetSigningKey(const base::Context& ctx) override;
  std::vector<std::string> SignatureAlgorithms(const base::Context& ctx) override;
  base::Result<std::vector<std::string>> KeySet(const base::Context& ctx) override;

  base::Result<std::unique_ptr<oidc::AuthRequest>> AuthRequestByCode(const base::Context& ctx,
                                                                     std::string_view code) override;
  base::Status DeleteAuthRequest(const base::Context& ctx, std::string_view id) override;
  base::Result<oidc::IssuedTokens> CreateAccessToken(const base::Context& ctx,
                                                     const oidc::TokenRequest& request) override;
  base::Result<oidc::IssuedTokens> CreateAccessAndRefreshTokens(const base::Context& ctx,
                                                                const oidc::TokenRequest& request,
                                                                std::string_view current_refresh_token) override;
  base::Result<std::unique_ptr<oidc::RefreshTokenRequest>> TokenRequestByRefreshToken(
      const base::Context& ctx, std::string_view refresh_token) override;
  base::Result<oidc::RefreshTokenInfo> GetRefreshTokenInfo(const base::Context& ctx, std::string_view client_id,
                                                           std::string_view token) override;
  base::Status RevokeToken(const base::Context& ctx, std::string_view token_or_id, std::string_view user_id,
                           std::string_view client_id) override;
  base::Status TerminateSession(const base::Context& ctx, std::string_view user_id,
                                std::string_view client_id) override;
  base::Status SetUserinfoFromRequest(const base::Context& ctx, oidc::UserInfo& info,
                                      const oidc::TokenRequest& request,
                                      const std::vector<std::string>& scopes) override;
  base::Status SetUserinfoFromToken(const base::Context& ctx, oidc::UserInfo& info, std::string_view token_id,
                                    std::string_view subject, std::string_view origin) override;
  base::Status SetIntrospectionFromToken(const base::Context& ctx, oidc::Introspection& answer,
                                         std::string_view token_id, std::string_view subject,
                                         std::string_view client_id) override;
  base::Status SetUserinfoFromScopes(const base::Context& ctx, oidc::UserInfo& info, std::string_view user_id,
                                     std::string_view client_id, const std::vector<std::string>& scopes) override;
  base::Result<std::vector<oidc::UserInfo::Claim>> GetPrivateClaimsFromScopes(
      const base::Context& ctx, std::string_view user_id, std::string_view client_id,
      const std::vector<std::string>& scopes) override;

  // The user claims of `scopes` that the client's mapping releases, with
  // the subject; "access_denied" for a user who is not active.
  base::Status fill(const base::Context& ctx, oidc::UserInfo& info, std::string_view user_id,
                    std::string_view client_id, const std::vector<std::string>& scopes);
  // fill with the client's row already read, and with the user's claims
  // kept by the grant of `issued` when it kept what is needed.
  base::Status fillFor(const base::Context& ctx, oidc::UserInfo& info, std::string_view user_id,
                       const sqlcgen::OidcClient& client, const std::vector<std::string>& scopes,
                       const sessioned* issued = nullptr);

  const Provider& p;
};

}  // namespace kestramar::oidcop
