#include "internal/core/login_oidc.h"

#include <openssl/crypto.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "internal/audit/audit.h"
#include "internal/core/browser.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/db/sqlcgen/oidc.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace json = boost::json;
namespace {

void PutString(json::object& o, std::string_view key, const std::string& value, bool omit_empty) {
  if (!omit_empty || !value.empty()) o.emplace(key, value);
}
void PutList(json::object& o, std::string_view key, const std::vector<std::string>& values, bool omit_empty) {
  if (omit_empty && values.empty()) return;
  json::array a;
  for (const std::string& v : values) a.emplace_back(v);
  o.emplace(key, std::move(a));
}
// Each reader leaves `out` as it is for an absent member and answers false
// for a member of another type than written.
bool ReadString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}
bool ReadList(const json::object& o, std::string_view key, std::vector<std::string>& out) {
  const json::value* v = o.if_contains(key);
  if (!v) return true;
  if (!v->is_array()) return false;
  for (const json::value& item : v->get_array()) {
    if (!item.is_string()) return false;
    out.emplace_back(item.get_string());
  }
  return true;
}
bool ReadAge(const json::object& o, std::string_view key, std::optional<std::uint64_t>& out) {
  const json::value* v = o.if_contains(key);
  if (!v) return true;
  if (v->is_uint64()) out = v->get_uint64();
  else if (v->is_int64() && v->get_int64() >= 0) out = static_cast<std::uint64_t>(v->get_int64());
  else return false;
  return true;
}

}  // namespace

std::string oidcRequestJSON(const OIDCRequest& r) {
  json::object o;
  PutString(o, "clientId", r.ClientID, false);
  PutString(o, "redirectUri", r.RedirectURI, false);
  PutString(o, "state", r.State, false);
  PutString(o, "nonce", r.Nonce, false);
  PutString(o, "responseType", r.ResponseType, false);
  PutString(o, "responseMode", r.ResponseMode, true);
  PutList(o, "scopes", r.Scopes, false);
  PutString(o, "codeChallenge", r.CodeChallenge, false);
  PutString(o, "codeChallengeMethod", r.CodeChallengeMethod, false);
  PutList(o, "prompt", r.Prompt, true);
  if (r.MaxAge) o.emplace("maxAge", *r.MaxAge);
  PutList(o, "acrValues", r.ACRValues, true);
  PutString(o, "loginHint", r.LoginHint, true);
  PutString(o, "browser", r.Browser, false);
  return json::serialize(o);
}

OIDCRequest decodeOIDCRequest(std::string_view text) {
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  const json::object& o = v.get_object();
  OIDCRequest r;
  const bool read = ReadString(o, "clientId", r.ClientID) && ReadString(o, "redirectUri", r.RedirectURI) &&
                    ReadString(o, "state", r.State) && ReadString(o, "nonce", r.Nonce) &&
                    ReadString(o, "responseType", r.ResponseType) &&
                    ReadString(o, "responseMode", r.ResponseMode) && ReadList(o, "scopes", r.Scopes) &&
                    ReadString(o, "codeChallenge", r.CodeChallenge) &&
                    ReadString(o, "codeChallengeMethod", r.CodeChallengeMethod) && ReadList(o, "prompt", r.Prompt) &&
                    ReadAge(o, "maxAge", r.MaxAge) && ReadList(o, "acrValues", r.ACRValues) &&
                    ReadString(o, "loginHint", r.LoginHint) && ReadString(o, "browser", r.Browser);
  if (!read) return {};
  return r;
}

bool OIDCAuthRequest::FromBrowser(const base::Context& ctx) const {
  const std::string_view binding = browserBinding(ctx);
  if (binding.empty()) return false;
  const std::string hash = browserHash(binding);
  return hash.size() == Browser.size() && CRYPTO_memcmp(hash.data(), Browser.data(), hash.size()) == 0;
}

OIDCAuthRequest oidcAuthRequestOf(const sqlcgen::OidcAuthRequest& row) {
  OIDCAuthRequest r;
  static_cast<OIDCRequest&>(r) = decodeOIDCRequest(row.Request);
  r.ID = row.ID;
  r.OrgID = row.OrgID;
  r.ClientRowID = row.ClientID;
  r.UserID = row.UserID.value_or("");
  r.DeviceID = row.DeviceID.value_or("");
  r.Kind = row.Kind.value_or("");
  r.ACR = row.Acr;
  r.SessionID = row.SessionID.value_or("");
  r.AMR = JSONStrings(row.Amr);
  if (row.AuthTime) r.AuthTime = FromMs(*row.AuthTime);
  r.Created = FromMs(row.CreatedAt);
  return r;
}

base::Result<bool> completeOIDCSignIn(const base::Context& ctx, store::Tx& tx, OIDCSignIn& provider,
                                      std::string_view org_id, std::string_view request_id,
                                      std::string_view client_row_id, const OIDCLogin& login,
                                      const audit::Actor& actor) {
  KM_ASSIGN_OR_RETURN(const bool allowed, provider.oidcUserAllowed(ctx, tx.Org(org_id), org_id, client_row_id,
                                                                   login.UserID, login.AuthTime, tx.Now));
  if (allowed) {
    KM_TRY(provider.completeOIDCAuthRequestTx(ctx, tx, org_id, request_id, login, actor));
    return true;
  }
  KM_TRY(audit::Org(ctx, tx, org_id, actor, "oidc.login.denied", "oidc_client", client_row_id,
                    {{"reason", "not_allowed"}}));
  return false;
}

Result<OIDCAuthRequest> Service::GetOIDCAuthRequest(const base::Context& ctx, std::string_view org_id,
                                                    std::string_view request_id) {
  KM_ASSIGN_OR_RETURN(const sqlcgen::OidcAuthRequest row,
                      notFound(Store.Org(org_id).GetOIDCAuthRequest(ctx, request_id), "authorization request"));
  // Still valid in the millisecond of its expiry.
  if (row.ExpiresAt < ms(Store.Now())) return base::Fail(ErrNotFound("authorization request"));
  return oidcAuthRequestOf(row);
}

void Service::SetOIDCSignIn(std::shared_ptr<OIDCSignIn> provider) {
  oidcSignIn_.store(std::move(provider), std::memory_order_release);
}

Result<std::shared_ptr<OIDCSignIn>> Service::oidcSignIn() const {
  std::shared_ptr<OIDCSignIn> provider = oidcSignIn_.load(std::memory_order_acquire);
  if (!provider) return base::Fail("sign-in: the OIDC provider is not installed");
  return provider;
}

}  // namespace kestramar::core
