#include "platform/oidc/oidc.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cctype>

#include <fmt/format.h>

#include "platform/base/encoding.h"
#include "platform/jose/jose.h"

namespace kestramar::oidc {
namespace {

using base::Fail;
using base::Result;
namespace json = boost::json;

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

Result<json::object> ParseObject(std::string_view body, std::string_view what) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return Fail(fmt::format("{}: the answer is not a JSON object", what));
  return std::move(v.as_object());
}

std::string Str(const json::object& o, std::string_view name) {
  auto it = o.find(name);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

std::vector<std::string> Strs(const json::object& o, std::string_view name) {
  std::vector<std::string> out;
  auto it = o.find(name);
  if (it == o.end() || !it->value().is_array()) return out;
  for (const auto& v : it->value().as_array()) {
    if (v.is_string()) out.emplace_back(v.as_string());
  }
  return out;
}

// A numeric date (seconds), integer or not; nullopt when absent or not a number.
std::optional<double> NumericDate(const json::object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end()) return std::nullopt;
  const auto& v = it->value();
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_uint64()) return static_cast<double>(v.as_uint64());
  if (v.is_double()) return v.as_double();
  return std::nullopt;
}

// The failure for a non-2xx answer, with the OAuth error body when one came.
base::Failure EndpointFailure(std::string_view what, const Response& r) {
  OAuthError e;
  e.Status = r.status;
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (!ec && v.is_object()) {
    e.Code = Str(v.as_object(), "error");
    e.Description = Str(v.as_object(), "error_description");
  }
  std::string text = fmt::format("{}: {} answered {}", what, "the provider", r.status);
  if (!e.Code.empty()) text += fmt::format(": {}", e.Code);
  if (!e.Description.empty()) text += fmt::format(" ({})", e.Description);
  return base::Failure::WithPayload(std::move(text), e);
}

// at_hash (OpenID Connect Core §3.1.3.6): the left half of the hash of the
// access token, with the hash of the signing algorithm.
std::string AtHash(std::string_view alg, std::string_view access_token) {
  const EVP_MD* md = alg.ends_with("384") ? EVP_sha384() : alg.ends_with("512") || alg == "EdDSA" ? EVP_sha512()
                                                                                                   : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(access_token.data(), access_token.size(), out, &len, md, nullptr);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(out), len / 2), base::Base64::kUrlRaw);
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::ToLower(k) == base::ToLower(name)) return v;
  }
  return {};
}

const OAuthError* AsOAuthError(const base::Failure& f) { return f.As<OAuthError>(); }

std::string FormEncode(const Fields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += Escape(k) + "=" + Escape(v);
  }
  return out;
}

std::string AppendQuery(std::string_view uri, const Fields& fields) {
  std::string out(uri);
  if (fields.empty()) return out;
  const std::size_t q = out.find('?');
  if (q == std::string::npos) out += '?';
  else if (q + 1 != out.size() && out.back() != '&') out += '&';
  return out + FormEncode(fields);
}

Result<Discovery> Discover(const base::Context& ctx, const HTTPClient& client, std::string_view issuer) {
  std::string url(issuer);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/.well-known/openid-configuration";
  Request req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  KM_ASSIGN_OR_RETURN(Response r, client.Do(ctx, req));
  if (r.status != 200) return Fail(fmt::format("discovery: {} answered {}", url, r.status));
  KM_ASSIGN_OR_RETURN(json::object o, ParseObject(r.body, "discovery"));
  Discovery d;
  d.Issuer = Str(o, "issuer");
  if (d.Issuer != issuer) {
    return Fail(fmt::format("discovery: issuer {} of the document is not the configured issuer {}",
                            base::Quote(d.Issuer), base::Quote(issuer)));
  }
  d.AuthorizationEndpoint = Str(o, "authorization_endpoint");
  d.TokenEndpoint = Str(o, "token_endpoint");
  d.UserinfoEndpoint = Str(o, "userinfo_endpoint");
  d.JWKSURI = Str(o, "jwks_uri");
  d.IDTokenAlgs = Strs(o, "id_token_signing_alg_values_supported");
  d.TokenAuthMethods = Strs(o, "token_endpoint_auth_methods_supported");
  if (d.AuthorizationEndpoint.empty() || d.TokenEndpoint.empty() || d.JWKSURI.empty()) {
    return Fail("discovery: the document lacks the authorization, token or key-set endpoint");
  }
  return d;
}

RelyingParty::RelyingParty(Settings settings, Discovery discovery, std::shared_ptr<const HTTPClient> client,
                           std::shared_ptr<const base::Clock> clock)
    : settings_(std::move(settings)),
      discovery_(std::move(discovery)),
      client_(std::move(client)),
      clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()) {
  const std::vector<std::string> announced =
      discovery_.IDTokenAlgs.empty() ? std::vector<std::string>{"RS256"} : discovery_.IDTokenAlgs;
  for (const auto& a : announced) {
    if (jose::Supported(a)) algs_.push_back(a);
  }
  // client_secret_basic is the default (RFC 8414 §2); form fields only when
  // the provider announces them and not Basic.
  const auto& m = discovery_.TokenAuthMethods;
  basic_auth_ = m.empty() || std::find(m.begin(), m.end(), "client_secret_basic") != m.end() ||
                std::find(m.begin(), m.end(), "client_secret_post") == m.end();
}

RelyingParty::~RelyingParty() = default;

Result<std::shared_ptr<const RelyingParty>> RelyingParty::New(const base::Context& ctx, Settings settings,
                                                              std::shared_ptr<const HTTPClient> client,
                                                              std::shared_ptr<const base::Clock> clock) {
  if (!client) return Fail("oidc: no HTTP client");
  KM_ASSIGN_OR_RETURN(Discovery d, Discover(ctx, *client, settings.Issuer));
  return std::shared_ptr<const RelyingParty>(
      new RelyingParty(std::move(settings), std::move(d), std::move(client), std::move(clock)));
}

std::string RelyingParty::AuthURL(std::string_view state, const Fields& extra) const {
  Fields q = {{"client_id", settings_.ClientID},
              {"redirect_uri", settings_.RedirectURI},
              {"response_type", "code"},
              {"scope", settings_.Scopes.empty() ? std::string("openid") : Join(settings_.Scopes, " ")},
              {"state", std::string(state)}};
  q.insert(q.end(), extra.begin(), extra.end());
  return AppendQuery(discovery_.AuthorizationEndpoint, q);
}

Result<Tokens> RelyingParty::TokenRequest(const base::Context& ctx, Fields form) const {
  Request req;
  req.method = "POST";
  req.url = discovery_.TokenEndpoint;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  if (settings_.ClientSecret.empty()) {
    form.emplace_back("client_id", settings_.ClientID);
  } else if (basic_auth_) {
    // RFC 6749 §2.3.1: both parts form-encoded before Basic encoding.
    const std::string pair = Escape(settings_.ClientID) + ":" + Escape(settings_.ClientSecret);
    req.headers.emplace_back("Authorization", "Basic " + base::Base64Encode(pair));
  } else {
    form.emplace_back("client_id", settings_.ClientID);
    form.emplace_back("client_secret", settings_.ClientSecret);
  }
  req.body = FormEncode(form);
  KM_ASSIGN_OR_RETURN(Response r, client_->Do(ctx, req));
  if (r.status < 200 || r.status > 299) return Fail(EndpointFailure("token endpoint", r));
  KM_ASSIGN_OR_RETURN(json::object o, ParseObject(r.body, "token endpoint"));
  Tokens t;
  t.AccessToken = Str(o, "access_token");
  t.TokenType = Str(o, "token_type");
  t.RefreshToken = Str(o, "refresh_token");
  t.IDToken = Str(o, "id_token");
  t.Raw = std::move(o);
  if (t.AccessToken.empty()) return Fail("token endpoint: the answer has no access_token");
  return t;
}

Result<Tokens> RelyingParty::ExchangeCode(const base::Context& ctx, std::string_view code,
                                          const Fields& extra) const {
  Fields form = {{"grant_type", "authorization_code"},
                 {"code", std::string(code)},
                 {"redirect_uri", settings_.RedirectURI}};
  form.insert(form.end(), extra.begin(), extra.end());
  return TokenRequest(ctx, std::move(form));
}

Result<Tokens> RelyingParty::Refresh(const base::Context& ctx, std::string_view refresh_token) const {
  Fields form = {{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)}};
  if (!settings_.Scopes.empty()) form.emplace_back("scope", Join(settings_.Scopes, " "));
  return TokenRequest(ctx, std::move(form));
}

Result<std::shared_ptr<const jose::KeySet>> RelyingParty::Keys(const base::Context& ctx, bool stale,
                                                               bool* refetched) const {
  std::lock_guard fetch(fetch_mu_);
  {
    std::lock_guard lock(mu_);
    if (keys_ && (!stale || clock_->Now() - fetched_at_ < settings_.KeyRefetchInterval)) return keys_;
  }
  Request req;
  req.url = discovery_.JWKSURI;
  req.headers = {{"Accept", "application/json"}};
  const base::TimePoint at = clock_->Now();
  auto r = client_->Do(ctx, req);
  {
    // A failed fetch counts too, so a broken key set is not asked for on
    // every token.
    std::lock_guard lock(mu_);
    if (keys_) fetched_at_ = at;
  }
  if (!r) return base::Wrap(r, "key set");
  if (r->status != 200) return Fail(fmt::format("key set: {} answered {}", req.url, r->status));
  KM_ASSIGN_OR_RETURN(jose::KeySet set, jose::KeySet::Parse(r->body));
  auto shared = std::make_shared<const jose::KeySet>(std::move(set));
  std::lock_guard lock(mu_);
  keys_ = shared;
  fetched_at_ = at;
  if (refetched) *refetched = true;
  return shared;
}

Result<IDToken> RelyingParty::Verify(const base::Context& ctx, std::string_view raw, std::string_view nonce,
                                     std::string_view access_token) const {
  bool refetched = false;
  KM_ASSIGN_OR_RETURN(auto keys, Keys(ctx, false, &refetched));
  auto tok = jose::Verify(raw, *keys, algs_);
  if (!tok && tok.error().Is(jose::kUnknownKey) && !refetched) {
    // The provider may have rotated its keys since the set was fetched.
    KM_ASSIGN_OR_RETURN(keys, Keys(ctx, true, nullptr));
    tok = jose::Verify(raw, *keys, algs_);
  }
  if (!tok) return base::Wrap(tok, "id token");
  const json::object& c = tok->claims;

  if (Str(c, "iss") != settings_.Issuer) {
    return Fail(fmt::format("id token: issuer {} is not {}", base::Quote(Str(c, "iss")), base::Quote(settings_.Issuer)));
  }
  std::vector<std::string> aud;
  if (auto it = c.find("aud"); it != c.end() && it->value().is_string()) {
    aud.emplace_back(it->value().as_string());
  } else {
    aud = Strs(c, "aud");
  }
  if (std::find(aud.begin(), aud.end(), settings_.ClientID) == aud.end()) {
    return Fail(fmt::format("id token: audience does not hold the client id {}", base::Quote(settings_.ClientID)));
  }
  const bool has_azp = c.contains("azp");
  if ((aud.size() > 1 || has_azp) && Str(c, "azp") != settings_.ClientID) {
    return Fail("id token: several audiences and azp is not the client id");
  }
  const double now = std::chrono::duration<double>(clock_->Now().time_since_epoch()).count();
  auto exp = NumericDate(c, "exp");
  if (!exp) return Fail("id token: no exp");
  if (now >= *exp) return Fail("id token: expired");
  auto iat = NumericDate(c, "iat");
  if (!iat) return Fail("id token: no iat");
  if (*iat > now + static_cast<double>(settings_.IssuedAtLeeway.count())) {
    return Fail("id token: issued in the future");
  }
  if (Str(c, "nonce") != nonce) return Fail("id token: nonce does not match");
  if (const std::string at_hash = Str(c, "at_hash"); !at_hash.empty() && !access_token.empty()) {
    if (AtHash(tok->alg, access_token) != at_hash) return Fail("id token: at_hash does not match the access token");
  }
  IDToken out;
  out.Subject = Str(c, "sub");
  if (out.Subject.empty()) return Fail("id token: no sub");
  out.Claims = std::move(tok->claims);
  return out;
}

Result<json::object> RelyingParty::UserInfo(const base::Context& ctx, std::string_view access_token,
                                            std::string_view subject) const {
  if (discovery_.UserinfoEndpoint.empty()) return Fail("userinfo: the provider has no user-information endpoint");
  Request req;
  req.url = discovery_.UserinfoEndpoint;
  req.headers = {{"Authorization", "Bearer " + std::string(access_token)}, {"Accept", "application/json"}};
  KM_ASSIGN_OR_RETURN(Response r, client_->Do(ctx, req));
  if (r.status < 200 || r.status > 299) return Fail(EndpointFailure("userinfo endpoint", r));
  KM_ASSIGN_OR_RETURN(json::object o, ParseObject(r.body, "userinfo endpoint"));
  if (!subject.empty() && Str(o, "sub") != subject) {
    return Fail(fmt::format("userinfo: subject {} is not the ID token's {}", base::Quote(Str(o, "sub")),
                            base::Quote(subject)));
  }
  return o;
}

}  // namespace kestramar::oidc
