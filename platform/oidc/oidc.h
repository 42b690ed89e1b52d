#pragma once
// OpenID Connect relying-party building blocks: discovery, the
// authorization URL, the token request (code and refresh grants), ID-token
// verification and the user-information request. The HTTP client is the
// caller's: every request goes through the client it is given, so the
// caller decides where connections may go.
//
// Requests block the calling thread: run them on a worker.

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::jose {
class KeySet;
}

namespace kestramar::oidc {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Fields headers;
  std::string body;
};

struct Response {
  int status = 0;
  Fields headers;
  std::string body;
  // The first value of a header field by case-insensitive name; empty when absent.
  std::string Header(std::string_view name) const;
};

// What the layer sends its requests through. Do may run on many threads at once.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual base::Result<Response> Do(const base::Context& ctx, const Request& request) const = 0;
  // Whether requests to `host` (a name or an address, without port or
  // brackets) can be sent at all, judged without resolving names; a client
  // without such a rule admits every host.
  virtual base::Status CheckHost(std::string_view /*host*/) const { return base::Ok(); }
};

// The payload of a failed answer of the token or user-information
// endpoint: the HTTP status with the OAuth 2.0 error body (RFC 6749 §5.2),
// whose members are empty when the body held none.
struct OAuthError {
  int Status = 0;
  std::string Code;         // "error"
  std::string Description;  // "error_description"
};
// The OAuthError `f` carries or wraps, or null.
const OAuthError* AsOAuthError(const base::Failure& f);

// The provider metadata this layer uses (OpenID Connect Discovery 1.0).
struct Discovery {
  std::string Issuer;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string UserinfoEndpoint;  // may be empty
  std::string JWKSURI;
  std::vector<std::string> IDTokenAlgs;       // "id_token_signing_alg_values_supported"
  std::vector<std::string> TokenAuthMethods;  // "token_endpoint_auth_methods_supported"
};

// Fetches issuer + "/.well-known/openid-configuration"; its "issuer" must
// equal `issuer` exactly.
base::Result<Discovery> Discover(const base::Context& ctx, const HTTPClient& client, std::string_view issuer);

struct Settings {
  std::string Issuer;
  std::string ClientID;
  std::string ClientSecret;  // empty for a public client
  std::string RedirectURI;
  std::vector<std::string> Scopes;
  // How far in the future an ID token's "iat" may lie.
  std::chrono::seconds IssuedAtLeeway{60};
  // The shortest time between two fetches of the key set caused by a
  // token naming an unknown key.
  std::chrono::seconds KeyRefetchInterval{60};
};

struct Tokens {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  std::string IDToken;  // the raw compact token; empty when none came
  boost::json::object Raw;
};

struct IDToken {
  std::string Subject;
  boost::json::object Claims;
};

class RelyingParty {
 public:
  // Runs discovery through `client` and builds the relying party. `clock`
  // (null: the system clock) judges token times and key refetches.
  static base::Result<std::shared_ptr<const RelyingParty>> New(const base::Context& ctx, Settings settings,
                                                               std::shared_ptr<const HTTPClient> client,
                                                               std::shared_ptr<const base::Clock> clock = nullptr);
  ~RelyingParty();

  const Discovery& discovery() const { return discovery_; }
  const Settings& settings() const { return settings_; }
  const HTTPClient& client() const { return *client_; }
  // The algorithms the verifier accepts: those the provider announces
  // (RS256 when it announces none) that this layer implements.
  const std::vector<std::string>& Algorithms() const { return algs_; }

  // The authorization URL: response_type, client_id, redirect_uri, scope
  // and state, then `extra` in order.
  std::string AuthURL(std::string_view state, const Fields& extra) const;

  // The authorization-code grant with `extra` form fields (code_verifier).
  base::Result<Tokens> ExchangeCode(const base::Context& ctx, std::string_view code, const Fields& extra) const;
  // The refresh grant.
  base::Result<Tokens> Refresh(const base::Context& ctx, std::string_view refresh_token) const;

  // Verifies an ID token: signature with an algorithm both announced and
  // implemented, iss, aud holding the client id (azp equal to it when
  // there are several audiences or when present), exp, iat at most the
  // leeway ahead, the nonce equal to `nonce` (absent reads as empty), and
  // at_hash against `access_token` when both are present.
  base::Result<IDToken> Verify(const base::Context& ctx, std::string_view raw, std::string_view nonce,
                               std::string_view access_token = {}) const;

  // The user-information claims for `access_token`; their "sub" must equal
  // `subject` when that is not empty.
  base::Result<boost::json::object> UserInfo(const base::Context& ctx, std::string_view access_token,
                                             std::string_view subject) const;

 private:
  RelyingParty(Settings settings, Discovery discovery, std::shared_ptr<const HTTPClient> client,
               std::shared_ptr<const base::Clock> clock);
  base::Result<Tokens> TokenRequest(const base::Context& ctx, Fields form) const;
  // The key set, fetched on first use; again when `stale` and the last
  // fetch is at least KeyRefetchInterval ago (then `refetched` is set).
  base::Result<std::shared_ptr<const jose::KeySet>> Keys(const base::Context& ctx, bool stale,
                                                         bool* refetched) const;

  Settings settings_;
  Discovery discovery_;
  std::shared_ptr<const HTTPClient> client_;
  std::shared_ptr<const base::Clock> clock_;
  std::vector<std::string> algs_;
  bool basic_auth_ = true;

  mutable std::mutex fetch_mu_;  // one key-set fetch at a time
  mutable std::mutex mu_;        // guards the two below
  mutable std::shared_ptr<const jose::KeySet> keys_;
  mutable base::TimePoint fetched_at_{};
};

// Form encoding (application/x-www-form-urlencoded) of name-value pairs.
std::string FormEncode(const Fields& fields);
// `uri` with `fields` form-encoded and appended to its query.
std::string AppendQuery(std::string_view uri, const Fields& fields);

}  // namespace kestramar::oidc
