#include "internal/core/login_oidc.h"

#include <openssl/crypto.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "internal/audit/audit.h"
#include "internal/core/browser.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/json_members.h"
#include "internal/core/oidc_provider.h"
#include "internal/core/oidcflow.h"
#include "internal/db/sqlcgen/oidc.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace json = boost::json;

std::string oidcRequestJSON(const OIDCRequest& r) {
  json::object o;
  putString(o, "clientId", r.ClientID, false);
  putString(o, "redirectUri", r.RedirectURI, false);
  putString(o, "state", r.State, false);
  putString(o, "nonce", r.Nonce, false);
  putString(o, "responseType", r.ResponseType, false);
  putString(o, "responseMode", r.ResponseMode, true);
  putStrings(o, "scopes", r.Scopes, false);
  putString(o, "codeChallenge", r.CodeChallenge, false);
  putString(o, "codeChallengeMethod", r.CodeChallengeMethod, false);
  putStrings(o, "prompt", r.Prompt, true);
  if (r.MaxAge) o.emplace("maxAge", *r.MaxAge);
  putStrings(o, "acrValues", r.ACRValues, true);
  putString(o, "loginHint", r.LoginHint, true);
  putString(o, "browser", r.Browser, false);
  return json::serialize(o);
}

OIDCRequest decodeOIDCRequest(std::string_view text) {
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  const json::object& o = v.get_object();
  OIDCRequest r;
  const bool read = readString(o, "clientId", r.ClientID) && readString(o, "redirectUri", r.RedirectURI) &&
                    readString(o, "state", r.State) && readString(o, "nonce", r.Nonce) &&
                    readString(o, "responseType", r.ResponseType) &&
                    readString(o, "responseMode", r.ResponseMode) && readStrings(o, "scopes", r.Scopes) &&
                    readString(o, "codeChallenge", r.CodeChallenge) &&
                    readString(o, "codeChallengeMethod", r.CodeChallengeMethod) && readStrings(o, "prompt", r.Prompt) &&
                    readUint(o, "maxAge", r.MaxAge) && readStrings(o, "acrValues", r.ACRValues) &&
                    readString(o, "loginHint", r.LoginHint) && readString(o, "browser", r.Browser);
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

void Service::SetOIDCSignIn(std::shared_ptr<OIDCSignIn> provider) {
  oidcSignIn_.store(std::move(provider), std::memory_order_release);
}

Result<std::shared_ptr<OIDCSignIn>> Service::oidcSignIn() {
  std::shared_ptr<OIDCSignIn> provider = oidcSignIn_.load(std::memory_order_acquire);
  if (!provider) return serviceOIDCSignIn(OIDCProvider());
  return provider;
}

}  // namespace kestramar::core
