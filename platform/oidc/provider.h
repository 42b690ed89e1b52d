#pragma once
// OpenID Connect provider building blocks over a storage that the caller
// supplies: the discovery document, the authorization endpoint and its
// callback (authorization code flow with PKCE), the token endpoint (code
// and refresh grants), ID tokens, opaque access tokens, userinfo, token
// introspection and revocation, end session, the key set, and the
// authorization error response. The issuer is asked of the caller for
// every request, so one provider serves many issuers.
//
// Error answers follow RFC 6749 §4.1.2.1: a request whose client or
// redirect URI cannot be trusted gets a 400 page, never a redirect; every
// later error goes back to the registered redirect URI with "error",
// "error_description", "state" and "iss" (RFC 9207).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/oidc/claims.h"
#include "platform/oidc/oidc.h"

namespace kestramar::jose {
class Signer;
}

namespace kestramar::oidc {

// An OAuth 2.0 protocol error: the code ("invalid_request", "access_denied",
// ...) and an optional description. A storage method returns it as the
// payload of a failure; the provider answers any other failure as
// "server_error" without description.
struct ProtocolError {
  std::string Code;
  std::string Description;

  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};
base::Failure ProtocolFailure(std::string code, std::string description = {});
// The protocol error `f` carries or wraps, or null.
const ProtocolError* AsProtocolError(const base::Failure& f);
// The protocol error of `f`, "server_error" for a plain failure.
ProtocolError ProtocolErrorOf(const base::Failure& f);

// The parameters of an authorization request as the endpoint parsed them.
// A challenge without a method has the method "plain" (RFC 7636 §4.3).
struct AuthorizeParams {
  std::string ClientID;
  std::string RedirectURI;
  std::string State;
  std::string Nonce;
  std::string ResponseType;
  std::string ResponseMode;
  std::vector<std::string> Scopes;
  std::string CodeChallenge;
  std::string CodeChallengeMethod;
  std::vector<std::string> Prompt;
  std::optional<std::uint64_t> MaxAge;
  std::vector<std::string> ACRValues;
  std::string LoginHint;

  friend bool operator==(const AuthorizeParams&, const AuthorizeParams&) = default;
};

struct CodeChallenge {
  std::string Challenge;
  std::string Method;
};

// What a grant issues tokens for: an AuthRequest (code grant) or a
// RefreshTokenRequest (refresh grant).
class TokenRequest {
 public:
  virtual ~TokenRequest() = default;
  virtual std::string GetSubject() const = 0;
  virtual std::string GetClientID() const = 0;
  virtual std::vector<std::string> GetAudience() const = 0;
  virtual std::vector<std::string> GetScopes() const = 0;
  virtual std::vector<std::string> GetAMR() const = 0;
  virtual base::TimePoint GetAuthTime() const = 0;
};

// A stored authorization request as the provider reads it.
class AuthRequest : public TokenRequest {
 public:
  virtual std::string GetID() const = 0;
  virtual std::string GetRedirectURI() const = 0;
  virtual std::string GetState() const = 0;
  virtual std::string GetNonce() const = 0;
  virtual std::string GetResponseType() const = 0;
  virtual std::string GetResponseMode() const = 0;
  virtual std::optional<CodeChallenge> GetCodeChallenge() const = 0;
  virtual std::string GetACR() const = 0;
  // A user completed the request.
  virtual bool Done() const = 0;
};

// A refresh token that passed the storage's checks.
class RefreshTokenRequest : public TokenRequest {
 public:
  // Narrows the scopes of the grant (never wider than GetScopes was).
  virtual void SetCurrentScopes(std::vector<std::string> scopes) = 0;
};

// What a token request issued: the access token's id (sealed into the
// bearer token with the subject), its expiry, and the refresh token's text
// (empty when none).
struct IssuedTokens {
  std::string AccessTokenID;
  std::string RefreshToken;
  base::TimePoint Expiry{};
};

// The user and row id of a valid refresh token.
struct RefreshTokenInfo {
  std::string UserID;
  std::string TokenID;
};

enum class ApplicationType { kWeb, kNative };
enum class AccessTokenType { kBearer, kJWT };
using ScopeFilter = std::function<std::vector<std::string>(std::vector<std::string>)>;

// A registered client as the provider reads it.
class Client {
 public:
  virtual ~Client() = default;
  virtual std::string GetID() const = 0;
  virtual std::vector<std::string> RedirectURIs() const = 0;
  virtual std::vector<std::string> PostLogoutRedirectURIs() const = 0;
  virtual ApplicationType GetApplicationType() const = 0;
  // "none", "client_secret_basic" or "client_secret_post".
  virtual std::string AuthMethod() const = 0;
  virtual std::vector<std::string> ResponseTypes() const = 0;
  virtual std::vector<std::string> GrantTypes() const = 0;
  // Where the authorization endpoint sends the browser to sign in for the
  // stored request `auth_request_id`.
  virtual std::string LoginURL(std::string_view auth_request_id) const = 0;
  virtual AccessTokenType GetAccessTokenType() const = 0;
  virtual std::chrono::seconds IDTokenLifetime() const = 0;
  virtual bool DevMode() const = 0;
  virtual ScopeFilter RestrictAdditionalIdTokenScopes() const = 0;
  virtual ScopeFilter RestrictAdditionalAccessTokenScopes() const = 0;
  virtual bool IsScopeAllowed(std::string_view scope) const = 0;
  virtual bool IDTokenUserinfoClaimsAssertion() const = 0;
  virtual std::chrono::seconds ClockSkew() const = 0;
};

// A key that signs the provider's tokens.
class SigningKey {
 public:
  virtual ~SigningKey() = default;
  virtual std::string ID() const = 0;
  virtual std::string Algorithm() const = 0;
  virtual const jose::Signer& Signer() const = 0;
};

// What the provider keeps nothing of itself: clients, requests, codes and
// keys. Every method may block (database work): the provider calls them on
// the request's worker (http::Request::RunBlocking).
class Storage {
 public:
  virtual ~Storage() = default;
  // Authorization requests.
  virtual base::Result<std::unique_ptr<AuthRequest>> CreateAuthRequest(const base::Context& ctx,
                                                                       const AuthorizeParams& params,
                                                                       std::string_view user_id) = 0;
  virtual base::Result<std::unique_ptr<AuthRequest>> AuthRequestByID(const base::Context& ctx,
                                                                     std::string_view id) = 0;
  virtual base::Status SaveAuthCode(const base::Context& ctx, std::string_view id, std::string_view code) = 0;
  // Clients.
  virtual base::Result<std::unique_ptr<Client>> GetClientByClientID(const base::Context& ctx,
                                                                    std::string_view client_id) = 0;
  virtual base::Status AuthorizeClientIDSecret(const base::Context& ctx, std::string_view client_id,
                                               std::string_view secret) = 0;
  // JWT profile grants (RFC 7523), which a storage may refuse.
  virtual base::Result<std::string> GetKeyByIDAndClientID(const base::Context& ctx, std::string_view key_id,
                                                          std::string_view client_id) = 0;
  virtual base::Result<std::vector<std::string>> ValidateJWTProfileScopes(const base::Context& ctx,
                                                                          std::string_view user_id,
                                                                          std::vector<std::string> scopes) = 0;
  virtual base::Status Health(const base::Context& ctx) = 0;
  // Codes and tokens. Refusals are protocol errors ("invalid_grant", ...).
  virtual base::Result<std::unique_ptr<AuthRequest>> AuthRequestByCode(const base::Context& ctx,
                                                                       std::string_view code) = 0;
  virtual base::Status DeleteAuthRequest(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<IssuedTokens> CreateAccessToken(const base::Context& ctx, const TokenRequest& request) = 0;
  // `current_refresh_token` is the presented text for a refresh grant,
  // empty for a code grant.
  virtual base::Result<IssuedTokens> CreateAccessAndRefreshTokens(const base::Context& ctx,
                                                                  const TokenRequest& request,
                                                                  std::string_view current_refresh_token) = 0;
  virtual base::Result<std::unique_ptr<RefreshTokenRequest>> TokenRequestByRefreshToken(
      const base::Context& ctx, std::string_view refresh_token) = 0;
  // Refused with the protocol error "invalid_refresh_token".
  virtual base::Result<RefreshTokenInfo> GetRefreshTokenInfo(const base::Context& ctx, std::string_view client_id,
                                                             std::string_view token) = 0;
  // `token_or_id`: an access token id, a refresh token id or the presented
  // text; `user_id` is empty when the provider does not know it.
  virtual base::Status RevokeToken(const base::Context& ctx, std::string_view token_or_id, std::string_view user_id,
                                   std::string_view client_id) = 0;
  virtual base::Status TerminateSession(const base::Context& ctx, std::string_view user_id,
                                        std::string_view client_id) = 0;
  // Claims.
  virtual base::Status SetUserinfoFromRequest(const base::Context& ctx, UserInfo& info, const TokenRequest& request,
                                              const std::vector<std::string>& scopes) = 0;
  virtual base::Status SetUserinfoFromToken(const base::Context& ctx, UserInfo& info, std::string_view token_id,
                                            std::string_view subject, std::string_view origin) = 0;
  virtual base::Status SetIntrospectionFromToken(const base::Context& ctx, Introspection& answer,
                                                 std::string_view token_id, std::string_view subject,
                                                 std::string_view client_id) = 0;
  virtual base::Status SetUserinfoFromScopes(const base::Context& ctx, UserInfo& info, std::string_view user_id,
                                             std::string_view client_id, const std::vector<std::string>& scopes) = 0;
  virtual base::Result<std::vector<UserInfo::Claim>> GetPrivateClaimsFromScopes(
      const base::Context& ctx, std::string_view user_id, std::string_view client_id,
      const std::vector<std::string>& scopes) = 0;
  // Keys.
  virtual base::Result<std::shared_ptr<const SigningKey>> GetSigningKey(const base::Context& ctx) = 0;
  virtual std::vector<std::string> SignatureAlgorithms(const base::Context& ctx) = 0;
  // The public JWKs (JSON object texts) of the key set.
  virtual base::Result<std::vector<std::string>> KeySet(const base::Context& ctx) = 0;
};

// Endpoint paths relative to the issuer, without a leading "/". The
// discovery document is served at ".well-known/openid-configuration" and
// the authorization callback at the authorization path + "/callback".
struct Endpoints {
  std::string Authorization = "authorize";
  std::string Token = "token";
  std::string Userinfo = "userinfo";
  std::string Revocation = "revoke";
  std::string EndSession = "end_session";
  std::string Keys = "keys";
  std::string Introspection = "introspect";
  std::string DeviceAuthorization = "device_authorization";
};

struct Config {
  std::string CryptoKey;  // 32 bytes
  std::string CryptoKeyID;
  std::string DefaultLogoutRedirectURI;
  bool CodeMethodS256 = true;
  bool AuthMethodPost = true;
  bool AuthMethodPrivateKeyJWT = false;
  bool GrantTypeRefreshToken = true;
  bool RequestObjectSupported = false;
  std::vector<std::string> SupportedUILocales;
  std::vector<std::string> SupportedClaims;
  std::vector<std::string> SupportedScopes;
  bool BackChannelLogoutSupported = false;
  bool BackChannelLogoutSessionSupported = false;
  Endpoints Paths;
  // The time of "iat" and "exp"; the system clock when unset.
  std::function<base::TimePoint()> Now;
};

// The pairs of a form-encoded text (a query or an
// application/x-www-form-urlencoded body), decoded, in order; fails on a
// malformed escape.
base::Result<Fields> ParseForm(std::string_view text);
// The first value of `name` among `fields`; nothing when absent.
std::optional<std::string> FieldValue(const Fields& fields, std::string_view name);

// The issuer of the request whose context is given.
using IssuerFunc = std::function<std::string(const base::Context&)>;

// Whether the provider serves the request at all, decided by its host
// (the tenant a path names, say): run on the request's worker, at most
// once and before any answer, and it may add to the request's context; a
// refusal writes its own answer and returns false. Serve joins it to the
// request's first worker call, so a request whose storage work runs in one
// worker call needs no other.
using Admission = std::function<bool(http::ResponseWriter&, http::Request&)>;

// The answers that the host keeps between requests for as long as what
// they were made of is unchanged: the discovery document, the key set and
// the userinfo answer of an access token. Find runs on the network thread
// before the request is admitted: a body found is the answer, with no
// admission and no storage work. Keep is given each such body the provider
// wrote for an admitted request, with the last time it holds when that is
// bounded (a token's expiry). One per request, so that it may hold what
// the host's staleness check took at the request's start. `key` is the
// endpoint's path relative to the issuer; for userinfo, followed by the
// token's id and subject.
class KeptBodies {
 public:
  virtual ~KeptBodies() = default;
  virtual std::shared_ptr<const std::string> Find(std::string_view key) const = 0;
  virtual void Keep(std::string_view key, std::string body, std::optional<base::TimePoint> until) = 0;
};

namespace detail {
class Gate;
}

class Provider {
 public:
  // Checks the configuration: a 32-byte crypto key, S256 on, endpoint
  // paths that are not empty and distinct.
  static base::Result<std::shared_ptr<const Provider>> New(Config config, std::shared_ptr<Storage> storage,
                                                           IssuerFunc issuer);

  // Serves `path`, the request's path relative to the issuer (starting
  // with "/"). Paths it does not know answer 404. `body` is the request's
  // form body when the caller has read it already. `admit`, when given,
  // decides first whether the request is served at all; `kept`, when
  // given, answers the discovery document, the key set and userinfo
  // before it.
  http::Task<void> Serve(http::ResponseWriter& w, http::Request& r, std::string path,
                         std::optional<std::string> body = std::nullopt, Admission admit = {},
                         KeptBodies* kept = nullptr) const;

  // The authorization error response for a stored request: 302 (or
  // `status`) to its redirect URI with the protocol error of `err`, its
  // state and the issuer.
  void AuthRequestError(http::ResponseWriter& w, const http::Request& r, const AuthRequest& request,
                        const base::Failure& err, int status = 302) const;

  // The discovery document of the request's issuer.
  std::string Discovery(const base::Context& ctx) const;
  // The authorization code: 32 random bytes in unpadded base64url.
  static std::string NewCode();

  const Config& config() const { return config_; }
  std::string Issuer(const base::Context& ctx) const { return issuer_(ctx); }

 private:
  Provider(Config config, std::shared_ptr<Storage> storage, IssuerFunc issuer);
  http::Task<void> Authorize(http::ResponseWriter& w, http::Request& r, std::optional<std::string> body) const;
  http::Task<void> Callback(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> Keys(http::ResponseWriter& w, http::Request& r, detail::Gate& gate, std::string_view path,
                        KeptBodies* kept) const;
  // token_endpoint.cpp
  http::Task<void> Token(http::ResponseWriter& w, http::Request& r, std::optional<std::string> body,
                         detail::Gate& gate) const;
  // The signed ID token of a grant, over the access token it came with.
  base::Result<std::string> IDToken(const base::Context& ctx, const TokenRequest& request, const Client& client,
                                    std::string_view access_token) const;
  // endpoints.cpp
  http::Task<void> Userinfo(http::ResponseWriter& w, http::Request& r, std::optional<std::string> body,
                            detail::Gate& gate, KeptBodies* kept) const;
  http::Task<void> Introspect(http::ResponseWriter& w, http::Request& r, std::optional<std::string> body) const;
  http::Task<void> Revoke(http::ResponseWriter& w, http::Request& r, std::optional<std::string> body) const;
  http::Task<void> EndSession(http::ResponseWriter& w, http::Request& r, std::optional<std::string> body) const;
  base::TimePoint Now() const;

  Config config_;
  std::shared_ptr<Storage> storage_;
  IssuerFunc issuer_;
  // The discovery document made once with stand-ins for the issuer and the
  // signing algorithms: the text between them, in order (discovery.cpp).
  struct DiscoveryText {
    std::string literal;
    enum { kIssuer, kAlgorithms, kEnd } then;
  };
  std::vector<DiscoveryText> discovery_;
};

}  // namespace kestramar::oidc
