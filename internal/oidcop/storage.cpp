#include "internal/oidcop/storage.h"

#include <algorithm>

#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/core/live_state.h"
#include "internal/oidcop/provider.h"
#include "platform/jose/signer.h"

namespace kestramar::oidcop {
namespace {

const base::ContextKey<org> orgKey;
const base::ContextKey<std::string> clientKey;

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

oidc::ScopeFilter unchanged() {
  return [](std::vector<std::string> scopes) { return scopes; };
}

}  // namespace

base::Context withOrg(const base::Context& ctx, org o) { return ctx.WithValue(orgKey, std::move(o)); }
const org* orgOf(const base::Context& ctx) { return ctx.Value(orgKey); }
std::string orgIDOf(const base::Context& ctx) {
  const org* o = orgOf(ctx);
  return o ? o->ID : std::string();
}
base::Context withClient(const base::Context& ctx, std::string client_id) {
  return ctx.WithValue(clientKey, std::move(client_id));
}
std::string clientOf(const base::Context& ctx) {
  const std::string* c = ctx.Value(clientKey);
  return c ? *c : std::string();
}

std::optional<oidc::CodeChallenge> authRequest::GetCodeChallenge() const {
  if (r_.CodeChallenge.empty()) return std::nullopt;
  return oidc::CodeChallenge{r_.CodeChallenge, r_.CodeChallengeMethod};
}

oidc::ApplicationType client::GetApplicationType() const {
  return rt.Row.Type == "public" ? oidc::ApplicationType::kNative : oidc::ApplicationType::kWeb;
}
std::string client::AuthMethod() const { return rt.Row.Type == "public" ? "none" : "client_secret_basic"; }
std::string client::LoginURL(std::string_view auth_request_id) const {
  return "/o/" + slug + "/oauth/login?id=" + core::queryEscape(auth_request_id);
}
oidc::ScopeFilter client::RestrictAdditionalIdTokenScopes() const { return unchanged(); }
oidc::ScopeFilter client::RestrictAdditionalAccessTokenScopes() const { return unchanged(); }
bool client::IsScopeAllowed(std::string_view scope) const { return contains(rt.Input.Scopes, scope); }

base::Result<std::unique_ptr<oidc::AuthRequest>> storage::CreateAuthRequest(const base::Context& ctx,
                                                                            const oidc::AuthorizeParams& params,
                                                                            std::string_view /*user_id*/) {
  const std::string org_id = orgIDOf(ctx);
  auto rt = p.svc.OIDCClientByClientID(ctx, org_id, params.ClientID);
  if (!rt) return base::Fail(oidc::ProtocolFailure("invalid_client"));
  if (!params.CodeChallenge.empty()) {
    if (params.CodeChallengeMethod != "S256") {
      return base::Fail(oidc::ProtocolFailure("invalid_request", "PKCE must use S256"));
    }
  } else if (rt->Row.Type == "public") {
    return base::Fail(
        oidc::ProtocolFailure("invalid_request", "PKCE with S256 is required for clients without a secret"));
  }
  if (params.State.empty()) return base::Fail(oidc::ProtocolFailure("invalid_request", "state is required"));
  std::vector<std::string> scopes;
  for (const auto& s : params.Scopes) {
    if (contains(rt->Input.Scopes, s)) scopes.push_back(s);
  }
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
  KM_ASSIGN_OR_RETURN(core::OIDCAuthRequest stored, p.svc.CreateOIDCAuthRequest(ctx, org_id, rt->Row.ID, std::move(r)));
  return std::make_unique<authRequest>(std::move(stored));
}

base::Result<std::unique_ptr<oidc::AuthRequest>> storage::AuthRequestByID(const base::Context& ctx,
                                                                          std::string_view id) {
  KM_ASSIGN_OR_RETURN(core::OIDCAuthRequest r, p.svc.GetOIDCAuthRequest(ctx, orgIDOf(ctx), id));
  if (!r.FromBrowser(ctx)) {
    return base::Fail(oidc::ProtocolFailure("access_denied", "the login was started in another browser"));
  }
  return std::make_unique<authRequest>(std::move(r));
}

base::Status storage::SaveAuthCode(const base::Context& ctx, std::string_view id, std::string_view code) {
  return p.svc.SaveOIDCAuthCode(ctx, orgIDOf(ctx), id, code);
}

base::Result<std::unique_ptr<oidc::Client>> storage::GetClientByClientID(const base::Context& ctx,
                                                                        std::string_view client_id) {
  const org* o = orgOf(ctx);
  auto rt = p.svc.OIDCClientByClientID(ctx, o ? o->ID : "", client_id);
  if (!rt) return base::Fail(oidc::ProtocolFailure("invalid_client", "unknown client"));
  return std::make_unique<client>(std::move(*rt), o->Slug);
}

base::Status storage::AuthorizeClientIDSecret(const base::Context& ctx, std::string_view client_id,
                                              std::string_view secret) {
  if (!p.svc.AuthenticateOIDCClient(ctx, orgIDOf(ctx), client_id, secret)) {
    return base::Fail(oidc::ProtocolFailure("invalid_client", "invalid client credentials"));
  }
  return base::Ok();
}

base::Result<std::string> storage::GetKeyByIDAndClientID(const base::Context&, std::string_view, std::string_view) {
  return base::Fail(jwtProfileRefused());
}

base::Result<std::vector<std::string>> storage::ValidateJWTProfileScopes(const base::Context&, std::string_view,
                                                                         std::vector<std::string>) {
  return base::Fail(jwtProfileRefused());
}

base::Status storage::Health(const base::Context&) { return base::Ok(); }

base::Result<std::shared_ptr<const oidc::SigningKey>> storage::GetSigningKey(const base::Context& ctx) {
  const std::string org_id = orgIDOf(ctx);
  std::string alg = "RS256";
  if (const std::string client_id = clientOf(ctx); !client_id.empty()) {
    if (auto rt = p.svc.OIDCClientByClientID(ctx, org_id, client_id)) alg = rt->Row.SigningAlg;
  }
  KM_ASSIGN_OR_RETURN(auto s, p.svc.activeSigner(ctx, org_id, alg));
  return std::make_shared<const signingKey>(std::move(s));
}

std::vector<std::string> storage::SignatureAlgorithms(const base::Context&) { return {"RS256", "ES256"}; }

base::Result<std::vector<std::string>> storage::KeySet(const base::Context& ctx) {
  return p.svc.JWKS(ctx, orgIDOf(ctx));
}

}  // namespace kestramar::oidcop
