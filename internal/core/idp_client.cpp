#include "internal/core/idp_client.h"

#include <openssl/sha.h>

#include <boost/json/value.hpp>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/netguard/netguard.h"
#include "platform/base/encoding.h"
#include "platform/jose/jose.h"
#include "platform/netip/netip.h"
#include "platform/oidc/oidc.h"

namespace kestramar::core::idp {
namespace {

namespace json = boost::json;
using base::Fail;
using base::Result;

// The nonce the ID-token verifier must see.
const base::ContextKey<std::string> nonceKey{};

std::string NonceOf(const base::Context& ctx) {
  const std::string* n = ctx.Value(nonceKey);
  return n ? *n : std::string();
}

class Guarded final : public oidc::HTTPClient {
 public:
  explicit Guarded(std::shared_ptr<const netguard::Client> c) : c_(std::move(c)) {}
  Result<oidc::Response> Do(const base::Context& ctx, const oidc::Request& r) const override {
    netguard::Request req;
    req.method = r.method;
    req.url = r.url;
    req.headers = r.headers;
    req.body = r.body;
    KM_ASSIGN_OR_RETURN(netguard::Response resp, c_->Do(ctx, req));
    return oidc::Response{resp.status, std::move(resp.headers), std::move(resp.body)};
  }
  // An address, or "localhost" (always the loopback), is judged now; other
  // names only once resolved, when a connection is made.
  base::Status CheckHost(std::string_view host) const override {
    base::Result<netip::Addr> addr = netip::Addr::Parse(host);
    const std::string name = base::ToLower(std::string(host));
    if (!addr && (name == "localhost" || name.ends_with(".localhost"))) addr = netip::Addr::Parse("127.0.0.1");
    if (addr && !c_->Admits(*addr)) return Fail(netguard::kNotPublic);
    return base::Ok();
  }

 private:
  std::shared_ptr<const netguard::Client> c_;
};

bool isInvalidGrant(const oidc::OAuthError& e) {
  return e.Code == "invalid_grant" || e.Code == "unauthorized_client" ||
         (e.Code == "invalid_request" && e.Description.starts_with("Errors.User."));
}

bool isSessionLost(const oidc::OAuthError& e) {
  return e.Code == "invalid_request" && e.Description.starts_with("Errors.OIDCSession.");
}

std::string StrClaim(const json::object& c, std::string_view name) {
  auto it = c.find(name);
  return it != c.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

}  // namespace

std::shared_ptr<const oidc::HTTPClient> GuardedHTTP(std::shared_ptr<const netguard::Client> client) {
  return std::make_shared<const Guarded>(std::move(client));
}

std::shared_ptr<const oidc::HTTPClient> DefaultHTTP() {
  return GuardedHTTP(std::make_shared<const netguard::Client>(Manager::kHTTPTimeout));
}

std::string S256(std::string_view verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d), base::Base64::kUrlRaw);
}

Manager::Manager(std::function<std::string()> public_url, std::shared_ptr<const oidc::HTTPClient> http,
                 std::shared_ptr<const base::Clock> clock)
    : public_url_(std::move(public_url)),
      http_(http ? std::move(http) : DefaultHTTP()),
      clock_(clock ? std::move(clock) : std::make_shared<const base::SystemClock>()) {}

Manager::~Manager() = default;

std::string Manager::RedirectURI() const { return public_url_() + std::string(kCallbackPath); }

bool Manager::Cached(std::string_view id) const {
  std::lock_guard lock(mu_);
  return cache_.find(id) != cache_.end();
}

void Manager::Forget(std::string_view idp_id) {
  const std::string refresh = std::string(idp_id) + "#refresh";
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(idp_id); it != cache_.end()) cache_.erase(it);
  if (auto it = cache_.find(refresh); it != cache_.end()) cache_.erase(it);
}

Result<std::shared_ptr<const oidc::RelyingParty>> Manager::party(const base::Context& ctx, const Config& cfg) {
  const std::string callback = RedirectURI();
  std::string key = fmt::format("{}|{}|{}", cfg.ID, cfg.Version, callback);
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(cfg.ID);
    if (it != cache_.end() && it->second.key == key && clock_->Now() - it->second.at < kCacheLife) {
      return it->second.rp;
    }
  }
  // Discovery runs without the lock: two simultaneous misses both run it
  // and the later store wins.
  oidc::Settings s{cfg.Issuer, cfg.ClientID, cfg.ClientSecret, callback, cfg.Scopes};
  const base::Context dctx = ctx.WithTimeout(kDiscoveryTimeout, *clock_);
  auto rp = oidc::RelyingParty::New(dctx, std::move(s), cfg.HTTPClient ? cfg.HTTPClient : http_, clock_);
  if (!rp) return base::Wrap(rp, fmt::format("idp discovery for {}", cfg.Issuer));
  std::lock_guard lock(mu_);
  cache_.insert_or_assign(cfg.ID, cached{std::move(key), *rp, clock_->Now()});
  return *rp;
}

Result<std::string> Manager::AuthURL(const base::Context& ctx, std::string_view state, std::string_view nonce,
                                     std::string_view verifier, const Config& cfg, std::string_view login_hint,
                                     bool force_login) {
  KM_ASSIGN_OR_RETURN(auto rp, party(ctx, cfg));
  oidc::Fields extra = {{"code_challenge", S256(verifier)},
                        {"code_challenge_method", "S256"},
                        {"nonce", std::string(nonce)}};
  if (!login_hint.empty()) extra.emplace_back("login_hint", std::string(login_hint));
  if (force_login) {
    extra.emplace_back("prompt", "login");
    extra.emplace_back("max_age", "0");
  }
  return rp->AuthURL(state, extra);
}

Result<Identity> Manager::Exchange(const base::Context& ctx, std::string_view code, std::string_view verifier,
                                   std::string_view nonce, const Config& cfg) {
  KM_ASSIGN_OR_RETURN(auto rp, party(ctx, cfg));
  const base::Context nctx = ctx.WithValue(nonceKey, std::string(nonce));
  auto tokens = rp->ExchangeCode(nctx, code, {{"code_verifier", std::string(verifier)}});
  if (!tokens) return base::Wrap(tokens, "code exchange");
  if (tokens->IDToken.empty()) return Fail("upstream returned no ID token");
  auto verified = rp->Verify(nctx, tokens->IDToken, NonceOf(nctx), tokens->AccessToken);
  if (!verified) return base::Wrap(verified, "code exchange");
  return identity(ctx, *rp, *tokens, &*verified, cfg);
}

Result<Identity> Manager::Refresh(const base::Context& ctx, std::string_view refresh_token, const Config& cfg) {
  Config rc = cfg;
  rc.ID += "#refresh";
  rc.Scopes.clear();
  KM_ASSIGN_OR_RETURN(auto rp, party(ctx, rc));
  auto tokens = rp->Refresh(ctx, refresh_token);
  if (!tokens) {
    if (const oidc::OAuthError* e = oidc::AsOAuthError(tokens.error())) {
      if (isInvalidGrant(*e)) return Fail(ErrIdentityRevoked);
      if (isSessionLost(*e)) return Fail(ErrSessionLost);
    }
    return base::Wrap(tokens, "refresh");
  }
  std::optional<oidc::IDToken> verified;
  if (!tokens->IDToken.empty()) {
    // A refreshed ID token carries the nonce of the original sign-in, if
    // any; it is read unverified only to tell the verifier what to expect.
    KM_ASSIGN_OR_RETURN(jose::Token unverified, jose::Decode(tokens->IDToken));
    const base::Context nctx = ctx.WithValue(nonceKey, StrClaim(unverified.claims, "nonce"));
    KM_ASSIGN_OR_RETURN(verified, rp->Verify(nctx, tokens->IDToken, NonceOf(nctx), tokens->AccessToken));
  }
  auto id = identity(ctx, *rp, *tokens, verified ? &*verified : nullptr, cfg);
  if (!id) {
    const oidc::OAuthError* e = oidc::AsOAuthError(id.error());
    if (e && (e->Status == 401 || e->Status == 403)) return Fail(ErrIdentityRevoked);
    return id;
  }
  if (id->RefreshToken.empty()) id->RefreshToken = std::string(refresh_token);
  return id;
}

Result<Identity> Manager::identity(const base::Context& ctx, const oidc::RelyingParty& rp, const oidc::Tokens& t,
                                   const oidc::IDToken* id_token, const Config& cfg) {
  Identity out;
  json::object claims;
  out.Subject = id_token ? id_token->Subject : std::string();
  if (!t.AccessToken.empty() && !rp.discovery().UserinfoEndpoint.empty()) {
    auto info = rp.UserInfo(ctx, t.AccessToken, out.Subject);
    if (info) {
      claims = std::move(*info);
      if (out.Subject.empty()) out.Subject = StrClaim(claims, "sub");
    } else if (!id_token) {
      return base::Wrap(info, "userinfo");
    }
  }
  if (id_token) {
    for (const auto& m : id_token->Claims) claims[m.key()] = m.value();
    out.IDTokenPresent = true;
    if (auto it = id_token->Claims.find("amr"); it != id_token->Claims.end() && it->value().is_array()) {
      for (const auto& v : it->value().as_array()) {
        if (v.is_string()) out.AMR.emplace_back(v.as_string());
      }
    }
    if (auto it = id_token->Claims.find("auth_time"); it != id_token->Claims.end() && it->value().is_number()) {
      boost::system::error_code ec;
      const auto secs = it->value().to_number<std::int64_t>(ec);
      if (!ec && secs != 0) out.AuthTime = base::TimePoint(std::chrono::seconds(secs));
    }
  }
  if (out.Subject.empty()) return Fail("upstream identity has no subject");
  out.Issuer = cfg.Issuer;
  out.Email = StrClaim(claims, "email");
  if (auto it = claims.find("email_verified"); it != claims.end()) {
    const auto& v = it->value();
    out.EmailVerified = (v.is_bool() && v.as_bool()) || (v.is_string() && v.as_string() == "true");
  }
  out.Name = StrClaim(claims, "name");
  if (out.Name.empty()) {
    const std::string given = StrClaim(claims, "given_name");
    const std::string family = StrClaim(claims, "family_name");
    out.Name = given.empty() ? family : family.empty() ? given : given + " " + family;
  }
  if (out.Name.empty()) out.Name = StrClaim(claims, "preferred_username");
  auto values = ExtractValues(claims, cfg.Preset, cfg.ClaimPath, cfg.ClaimFormat);
  if (!values) return base::Wrap(values, "roles claim");
  out.Values = std::move(*values);
  out.RefreshToken = t.RefreshToken;
  return out;
}

}  // namespace kestramar::core::idp
