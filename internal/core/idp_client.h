#pragma once
// The client side towards upstream OpenID Connect identity providers: one
// Manager per process. It discovers each provider once per hour and
// version of its settings, builds authorization URLs with PKCE, exchanges
// codes, refreshes stored upstream sessions and turns the provider's
// claims into one Identity with the organisation's role and group values.
//
// Requests block the calling thread: callers run them on the worker pool.

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::oidc {
class HTTPClient;
class RelyingParty;
struct Tokens;
struct IDToken;
}  // namespace kestramar::oidc

namespace kestramar::netguard {
class Client;
}

namespace kestramar::core::idp {

// The two failures of Refresh that callers act on.
inline const base::FailureKind ErrIdentityRevoked{"upstream identity revoked"};
inline const base::FailureKind ErrSessionLost{"upstream session lost"};

// What the client needs of one identity provider.
struct Config {
  std::string ID;
  std::string Preset;
  std::string Issuer;
  std::string ClientID;
  std::string ClientSecret;  // clear text; empty when none
  std::vector<std::string> Scopes;
  std::string ClaimPath;
  std::string ClaimFormat;
  std::int64_t Version = 0;  // the row's updated_at, Unix ms
  // Reaches the provider through the mesh; null uses the manager's client.
  std::shared_ptr<const oidc::HTTPClient> HTTPClient;
};

// The result of a sign-in or a refresh.
struct Identity {
  std::string Issuer;  // the configured issuer, not the token's
  std::string Subject;
  std::string Email;
  bool EmailVerified = false;
  std::string Name;
  std::vector<std::string> Values;  // sorted, without duplicates
  std::vector<std::string> AMR;
  std::optional<base::TimePoint> AuthTime;
  std::string RefreshToken;
  bool IDTokenPresent = false;
};

class Manager {
 public:
  static constexpr std::chrono::seconds kHTTPTimeout{15};
  static constexpr std::chrono::seconds kDiscoveryTimeout{15};
  static constexpr std::chrono::seconds kCacheLife{3600};
  static constexpr std::string_view kCallbackPath = "/auth/callback";

  // `public_url` is asked at every use of the redirect URI; `http` is the
  // default client of providers reached directly; `clock` (null: the
  // system clock) ages the cache and judges token times.
  Manager(std::function<std::string()> public_url, std::shared_ptr<const oidc::HTTPClient> http,
          std::shared_ptr<const base::Clock> clock = nullptr);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The public URL + "/auth/callback", as the public URL is now.
  std::string RedirectURI() const;
  const std::shared_ptr<const oidc::HTTPClient>& HTTPClient() const { return http_; }

  // The provider's authorization URL, or the failure of discovery.
  base::Result<std::string> AuthURL(const base::Context& ctx, std::string_view state, std::string_view nonce,
                                    std::string_view verifier, const Config& cfg, std::string_view login_hint,
                                    bool force_login);
  // The identity of a completed authorization-code sign-in.
  base::Result<Identity> Exchange(const base::Context& ctx, std::string_view code, std::string_view verifier,
                                  std::string_view nonce, const Config& cfg);
  // The renewed identity; ErrIdentityRevoked, ErrSessionLost, or another
  // (transient) failure.
  base::Result<Identity> Refresh(const base::Context& ctx, std::string_view refresh_token, const Config& cfg);
  // Drops both cached relying parties of the provider.
  void Forget(std::string_view idp_id);
  // Whether a relying party is cached under `id` (a provider id, or one
  // followed by "#refresh").
  bool Cached(std::string_view id) const;

 private:
  struct cached {
    std::string key;
    std::shared_ptr<const oidc::RelyingParty> rp;
    base::TimePoint at;
  };
  base::Result<std::shared_ptr<const oidc::RelyingParty>> party(const base::Context& ctx, const Config& cfg);
  base::Result<Identity> identity(const base::Context& ctx, const oidc::RelyingParty& rp, const oidc::Tokens& t,
                                  const oidc::IDToken* id_token, const Config& cfg);

  std::function<std::string()> public_url_;
  std::shared_ptr<const oidc::HTTPClient> http_;
  std::shared_ptr<const base::Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, cached, std::less<>> cache_;  // guarded by mu_
};

// An HTTP client for the relying party over a guarded client, whose every
// connection must go to a public address.
std::shared_ptr<const oidc::HTTPClient> GuardedHTTP(std::shared_ptr<const netguard::Client> client);
// The default client of the manager: guarded, 15 s per request.
std::shared_ptr<const oidc::HTTPClient> DefaultHTTP();

// The PKCE code challenge: unpadded base64url of SHA-256 of the verifier.
std::string S256(std::string_view verifier);

// The keys of a claim path ("realm_access.roles", "[\"a.b\"].roles").
base::Result<std::vector<std::string>> ParsePath(std::string_view path);
// The values of one claim by format ("string_array" or empty,
// "comma_separated", "object_keys").
base::Result<std::vector<std::string>> valuesOf(const boost::json::value& claim, std::string_view format);
// The role and group values of a claim set: those under the claim path,
// plus for the preset "zitadel" the project-role claims; sorted, unique.
base::Result<std::vector<std::string>> ExtractValues(const boost::json::object& claims, std::string_view preset,
                                                     std::string_view path, std::string_view format);

}  // namespace kestramar::core::idp

namespace kestramar::core {
using IdPClient = idp::Manager;
}
