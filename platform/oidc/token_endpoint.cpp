// The token endpoint (RFC 6749 §3.2): the code grant with the request
// bound to the authenticating client, its redirect URI and the PKCE check
// (RFC 7636 §4.6), and the refresh grant (§6), which never widens the
// scopes; and the ID token of each grant (OpenID Connect Core §2, §3.1.3).

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "platform/base/encoding.h"
#include "platform/jose/signer.h"
#include "platform/oidc/access_token.h"
#include "platform/oidc/endpoint_util.h"
#include "platform/oidc/provider.h"

namespace kestramar::oidc {
namespace json = boost::json;
using namespace detail;
namespace {

// The result is the 32 raw digest bytes, not hex. It is built with an explicit length because the
// bytes may include zeros.
std::string sha256(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// Without padding, 32 bytes become 43 characters and 16 bytes become 22.
std::string b64url(std::string_view bytes) { return base::Base64Encode(bytes, base::Base64::kUrlRaw); }

// Whether the verifier matches the stored S256 challenge, compared in
// constant time.
bool pkceMatches(const CodeChallenge& c, std::string_view verifier) {
  if (c.Method != "S256" || verifier.size() < 43 || verifier.size() > 128) return false;
  const std::string computed = b64url(sha256(verifier));
  // The sizes must be equal before the comparison, which reads computed.size() bytes from both
  // sides. A stored challenge of any length but 43 therefore never matches.
  return computed.size() == c.Challenge.size() &&
         CRYPTO_memcmp(computed.data(), c.Challenge.data(), computed.size()) == 0;
}

json::array strings(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::int64_t unixSeconds(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

namespace detail {
// A value that is neither a string nor a bool is taken as a list of strings; std::get throws if
// the variant holds something else.
json::value ClaimJSON(const ClaimValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return json::value(*s);
  if (const auto* b = std::get_if<bool>(&v)) return json::value(*b);
  return strings(std::get<std::vector<std::string>>(v));
}
}  // namespace detail

// Collects the user's claims, the private claims and the signing key from the storage, builds the
// claim set and signs its JSON. The first storage failure is returned as it is. The access token
// must be in its final, sealed form, because its hash goes into the token.
base::Result<std::string> Provider::IDToken(const base::Context& ctx, const TokenRequest& request,
                                            const Client& client, std::string_view access_token) const {
  UserInfo info;
  KM_TRY(storage_->SetUserinfoFromRequest(ctx, info, request, request.GetScopes()));
  KM_ASSIGN_OR_RETURN(const auto private_claims, storage_->GetPrivateClaimsFromScopes(
                                                     ctx, request.GetSubject(), client.GetID(), request.GetScopes()));
  KM_ASSIGN_OR_RETURN(const std::shared_ptr<const SigningKey> key, storage_->GetSigningKey(ctx));
  // The clock is read once, so exp and iat differ by exactly the client's lifetime.
  const std::int64_t now = unixSeconds(Now());
  json::object o;
  o.emplace("iss", issuer_(ctx));
  o.emplace("sub", request.GetSubject());
  const std::vector<std::string> aud = request.GetAudience();
  // A single audience is written as a plain string; none or several are written as an array.
  if (aud.size() == 1) o.emplace("aud", aud.front());
  else o.emplace("aud", strings(aud));
  o.emplace("exp", now + client.IDTokenLifetime().count());
  o.emplace("iat", now);
  o.emplace("auth_time", unixSeconds(request.GetAuthTime()));
  if (const std::vector<std::string> amr = request.GetAMR(); !amr.empty()) o.emplace("amr", strings(amr));
  // Only an authorization request carries a nonce and an ACR.
  if (const auto* ar = dynamic_cast<const AuthRequest*>(&request)) {
    if (!ar->GetACR().empty()) o.emplace("acr", ar->GetACR());
    if (!ar->GetNonce().empty()) o.emplace("nonce", ar->GetNonce());
  }
  o.emplace("azp", client.GetID());
  const std::string digest = sha256(access_token);
  // at_hash is the left half of the digest: the first 16 of 32 bytes, 22 characters once encoded.
  o.emplace("at_hash", b64url(std::string_view(digest).substr(0, digest.size() / 2)));
  for (const auto* claims : {&info.Claims(), &private_claims}) {
    for (const UserInfo::Claim& c : *claims) {
      // The first writer of a name wins. Storage claims cannot replace a member set above, and a
      // userinfo claim comes before a private claim of the same name.
      if (!o.contains(c.Name)) o.emplace(c.Name, ClaimJSON(c.Value));
    }
  }
  return key->Signer().Sign(key->ID(), "JWT", json::serialize(o));
}

// Validates the form, does the storage and signing work in one worker call, then writes the
// response. The worker function writes no response itself: it leaves its outcome in the locals
// declared before it, which the coroutine reads only after the await.
http::Task<void> Provider::Token(http::ResponseWriter& w, http::Request& r, std::optional<std::string> body,
                                 Gate& gate) const {
  if (!co_await AllowMethods(w, r, gate, kPost)) co_return;
  std::optional<Fields> form = co_await RequestForm(w, r, std::move(body), gate);
  if (!form) co_return;
  auto value = [&](std::string_view name) { return FieldValue(*form, name).value_or(""); };
  const std::string grant = value("grant_type");
  // With refresh tokens switched off in the configuration, that grant is answered as
  // unsupported_grant_type, whatever the client is registered for.
  const bool known_grant =
      grant == "authorization_code" || (grant == "refresh_token" && config_.GrantTypeRefreshToken);
  // The client check, the grant and the ID token run in one worker call;
  // a refusal that needs no storage waits only for the admission.
  ClientCheck check{CredentialsOf(r, *form)};
  if (grant.empty() || !known_grant || check.Hopeless()) {
    if (!co_await gate.Pass(w, r)) co_return;
    if (grant.empty()) co_return WriteOAuthError(w, 400, "invalid_request", "grant_type is required");
    if (!known_grant) co_return WriteOAuthError(w, 400, "unsupported_grant_type", "");
    co_return check.Refuse(w);
  }
  std::unique_ptr<Client> client;
  bool refresh_allowed = false;

  // Every refusal below is a protocol error of the storage or of the
  // checks; anything else is the server's.
  std::optional<ProtocolError> refusal;
  bool server_error = false;
  IssuedTokens issued;
  std::string access_token, id_token;
  std::vector<std::string> scopes;
  auto fail = [&](const base::Failure& f) {
    if (const ProtocolError* e = AsProtocolError(f)) refusal = *e;
    else server_error = true;
  };
  bool refused_client = false, unauthorized = false;
  const bool ran = co_await OnWorker(w, r, gate, [&] {
    const base::Context& ctx = r.Context();
    check.Authenticate(*storage_, ctx);
    if (!check.Passed()) {
      refused_client = true;
      return;
    }
    client = std::move(*check.client);
    if (!contains(client->GrantTypes(), grant)) {
      unauthorized = true;
      return;
    }
    // A code grant yields a refresh token only when both the provider's configuration and the
    // client's own grant types allow it.
    refresh_allowed = config_.GrantTypeRefreshToken && contains(client->GrantTypes(), "refresh_token");
    std::unique_ptr<TokenRequest> request;
    if (grant == "authorization_code") {
      auto ar = storage_->AuthRequestByCode(ctx, value("code"));
      if (!ar) return fail(ar.error());
      const AuthRequest& a = **ar;
      // Both comparisons come before any token is created. The redirect URI has to equal the
      // stored one exactly, and a missing parameter counts as an empty string.
      if (a.GetClientID() != client->GetID() || a.GetRedirectURI() != value("redirect_uri")) {
        refusal = ProtocolError{"invalid_grant", ""};
        return;
      }
      const std::optional<CodeChallenge> challenge = a.GetCodeChallenge();
      const std::string verifier = value("code_verifier");
      // With a stored challenge the verifier must match, and a missing one fails as too short.
      // Without a challenge, sending a verifier is itself refused.
      if (challenge ? !pkceMatches(*challenge, verifier) : !verifier.empty()) {
        refusal = ProtocolError{"invalid_grant", "the code_verifier does not match"};
        return;
      }
      // The empty last argument says that no refresh token was presented; the refresh grant below
      // passes the presented one there.
      auto t = refresh_allowed ? storage_->CreateAccessAndRefreshTokens(ctx, a, "")
                               : storage_->CreateAccessToken(ctx, a);
      if (!t) return fail(t.error());
      issued = std::move(*t);
      // Only ownership moves here. The object is still an AuthRequest, which IDToken finds again
      // by dynamic_cast to add the nonce and the ACR.
      request = std::move(*ar);
    } else {
      const std::string presented = value("refresh_token");
      auto rr = storage_->TokenRequestByRefreshToken(ctx, presented);
      if (!rr) return fail(rr.error());
      // A token of another client is refused before anything is redeemed.
      if ((*rr)->GetClientID() != client->GetID()) {
        refusal = ProtocolError{"invalid_grant", ""};
        return;
      }
      // Without a scope parameter the request keeps its granted scopes. Otherwise each name must
      // have been granted: with "openid email" granted, asking for "openid phone" fails on
      // "phone". The narrowed list is set before the tokens are created, so that the storage
      // receives the request with it.
      if (auto asked = FieldValue(*form, "scope")) {
        std::vector<std::string> narrowed = SplitSpaces(*asked);
        const std::vector<std::string> granted = (*rr)->GetScopes();
        for (const auto& s : narrowed) {
          if (!contains(granted, s)) {
            refusal = ProtocolError{"invalid_scope", "the scope " + s + " was not granted"};
            return;
          }
        }
        (*rr)->SetCurrentScopes(std::move(narrowed));
      }
      auto t = storage_->CreateAccessAndRefreshTokens(ctx, **rr, presented);
      if (!t) return fail(t.error());
      issued = std::move(*t);
      request = std::move(*rr);
    }
    scopes = request->GetScopes();
    // Sealed before the ID token is made, since at_hash covers this exact string.
    access_token = SealAccessToken(config_.CryptoKey, {issued.AccessTokenID, request->GetSubject()});
    // Without the openid scope id_token stays empty, and the response leaves the member out.
    if (contains(scopes, "openid")) {
      auto signed_token = IDToken(ctx, *request, *client, access_token);
      if (!signed_token) return fail(signed_token.error());
      id_token = std::move(*signed_token);
    }
  });
  if (!ran) co_return;
  if (refused_client) co_return check.Refuse(w);
  if (unauthorized) co_return WriteOAuthError(w, 400, "unauthorized_client", "");
  if (server_error) co_return WriteOAuthError(w, 500, "server_error", "");
  // Only invalid_client is answered with 401; the other protocol errors get 400.
  if (refusal) {
    // A refused user (access_denied) is as final for the grant as a
    // refused code.
    co_return WriteProtocolError(w, refusal->Code == "invalid_client" ? 401 : 400, *refusal);
  }
  json::object o;
  o.emplace("access_token", access_token);
  o.emplace("token_type", "Bearer");
  // A token that has already expired is reported as 0 seconds: an expiry of 1000 read at 1005
  // gives -5, which is raised to 0.
  o.emplace("expires_in", std::max<std::int64_t>(0, unixSeconds(issued.Expiry) - unixSeconds(Now())));
  if (!issued.RefreshToken.empty()) o.emplace("refresh_token", issued.RefreshToken);
  if (!id_token.empty()) o.emplace("id_token", id_token);
  std::string scope;
  for (const auto& s : scopes) scope += (scope.empty() ? "" : " ") + s;
  o.emplace("scope", scope);
  WriteNoStoreJSON(w, json::serialize(o));
}

}  // namespace kestramar::oidc
