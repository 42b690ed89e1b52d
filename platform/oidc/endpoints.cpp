// The endpoints that take tokens back: userinfo (OpenID Connect Core
// §5.3, Bearer per RFC 6750), introspection (RFC 7662), revocation
// (RFC 7009) and end session (RP-Initiated Logout 1.0).

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "platform/base/encoding.h"
#include "platform/jose/jose.h"
#include "platform/oidc/access_token.h"
#include "platform/oidc/endpoint_util.h"
#include "platform/oidc/provider.h"

namespace kestramar::oidc {
namespace json = boost::json;
using namespace detail;
namespace {

// Names already in `o` win, so a claim cannot replace what the caller put there before, such as
// "sub" in Userinfo or "active" in Introspect.
void addClaims(json::object& o, const UserInfo& info) {
  for (const UserInfo::Claim& c : info.Claims()) {
    if (!o.contains(c.Name)) o.emplace(c.Name, ClaimJSON(c.Value));
  }
}

// The bearer token of the Authorization header, else of a POST form.
std::string bearerOf(const http::Request& r, const Fields& form) {
  // The scheme matches in any case. A bare "Bearer " with nothing after it, or another scheme,
  // falls through to the form, which Userinfo leaves empty whenever the header is present; the
  // empty text then does not open as a token.
  const std::string_view auth = r.Header().Get("Authorization");
  if (auth.size() > 7 && base::ToLower(auth.substr(0, 7)) == "bearer ") {
    return std::string(base::TrimSpace(auth.substr(7)));
  }
  return r.Method() == "POST" ? FieldValue(form, "access_token").value_or("") : "";
}

void invalidToken(http::ResponseWriter& w, const ProtocolError& e) {
  w.Header().Set("WWW-Authenticate", "Bearer error=\"invalid_token\"");
  WriteProtocolError(w, 401, e);
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The first audience of an ID token's claims.
std::string audienceOf(const json::object& claims) {
  // A list gives its first entry, so ["a","b"] yields "a"; a missing or differently typed value
  // yields "". In EndSession an empty audience mismatches a client_id that was sent, and without
  // one leaves no client to act on.
  const json::value* aud = claims.if_contains("aud");
  if (!aud) return "";
  if (aud->is_string()) return std::string(aud->get_string());
  if (aud->is_array() && !aud->get_array().empty() && aud->get_array()[0].is_string()) {
    return std::string(aud->get_array()[0].get_string());
  }
  return "";
}

// A claim that is not a string counts as missing, so callers have a single empty case to handle.
std::string textOf(const json::object& claims, std::string_view name) {
  const json::value* v = claims.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

}  // namespace

// Goes from the cheapest step to the dearest: the token is opened without storage, then a kept
// answer is looked for, and a miss reads the claims on the worker. `kept` may be null, which turns
// the keeping of answers off.
http::Task<void> Provider::Userinfo(http::ResponseWriter& w, http::Request& r, std::optional<std::string> body,
                                    Gate& gate, KeptBodies* kept) const {
  if (!co_await AllowMethods(w, r, gate, kGetPost)) co_return;
  Fields form;
  // With an Authorization header present the POST body is not parsed here, so a token in the form
  // counts only when that header is absent.
  if (r.Method() == "POST" && r.Header().Get("Authorization").empty()) {
    std::optional<Fields> f = co_await RequestForm(w, r, std::move(body), gate);
    if (!f) co_return;
    form = std::move(*f);
  }
  // The token is opened here (no storage); its reads and the admission
  // make one worker call.
  const std::optional<AccessTokenContent> token = OpenAccessToken(config_.CryptoKey, bearerOf(r, form));
  if (!token) {
    // No worker call has been needed so far, so the admission is settled here before the 401.
    // False means that an answer has already been given.
    if (!co_await gate.Pass(w, r)) co_return;
    co_return invalidToken(w, {"invalid_token", "the access token is not valid"});
  }
  // Path, token id and subject together pick the kept answer, as in "/userinfo\nt1\nalice", so one
  // subject's claims are not found for another.
  const std::string key = "/" + config_.Paths.Userinfo + "\n" + token->TokenID + "\n" + token->Subject;
  if (kept) {
    if (auto found = kept->Find(key)) co_return WriteNoStoreJSON(w, *found);
  }
  // Both live in the coroutine's frame, which stays in place while it is suspended, so the worker
  // can fill them by reference.
  UserInfo info;
  base::Status filled = base::Ok();
  if (!co_await OnWorker(w, r, gate, [&] {
        filled = storage_->SetUserinfoFromToken(r.Context(), info, token->TokenID, token->Subject,
                                                std::string(r.Header().Get("Origin")));
      })) {
    co_return;
  }
  // A protocol error from the storage is told to the client as a 401; another failure becomes a
  // 500 with an empty description, keeping its cause out of the answer.
  if (!filled) {
    if (const ProtocolError* e = AsProtocolError(filled.error())) co_return invalidToken(w, *e);
    co_return WriteOAuthError(w, 500, "server_error", "");
  }
  json::object o;
  // Placed before the claims so that a claim named "sub" cannot displace it. The token's own
  // subject stands in when the storage set none.
  o.emplace("sub", info.Subject().empty() ? token->Subject : info.Subject());
  addClaims(o, info);
  std::string answer = json::serialize(o);
  WriteNoStoreJSON(w, answer);
  // Comes after the write because it moves the answer away. Without an expiry nothing is kept, as
  // nothing would say when the answer stops holding.
  if (kept && info.ValidUntil()) kept->Keep(key, std::move(answer), info.ValidUntil());
}

// The calling client is authenticated before the token is looked at, so a caller without valid
// credentials learns nothing about it.
http::Task<void> Provider::Introspect(http::ResponseWriter& w, http::Request& r,
                                      std::optional<std::string> body) const {
  if (!AllowMethods(w, r, {"POST"})) co_return;
  std::optional<Fields> form = co_await RequestForm(w, r, std::move(body));
  if (!form) co_return;
  std::unique_ptr<Client> client = co_await AuthenticatedClient(w, r, *storage_, *form);
  if (!client) co_return;
  Introspection answer;
  base::Status filled = base::Ok();
  // Only access tokens are ever active here; anything else is inactive.
  if (auto token = OpenAccessToken(config_.CryptoKey, FieldValue(*form, "token").value_or(""))) {
    if (!co_await OnWorker(w, r, [&] {
          filled = storage_->SetIntrospectionFromToken(r.Context(), answer, token->TokenID, token->Subject,
                                                       client->GetID());
        })) {
      co_return;
    }
  }
  if (!filled) {
    if (const ProtocolError* e = AsProtocolError(filled.error())) co_return WriteProtocolError(w, 400, *e);
    co_return WriteOAuthError(w, 500, "server_error", "");
  }
  json::object o;
  o.emplace("active", answer.Active);
  if (answer.Active) {
    // The user's claims go in first, and the assignments below overwrite on a clash: a claim named
    // "scope" gives way to the token's scopes.
    addClaims(o, answer.User);
    o["scope"] = joined(answer.Scopes);
    o["client_id"] = answer.ClientID;
    o["sub"] = answer.Subject;
    if (answer.Exp) o["exp"] = *answer.Exp;
    if (answer.Iat) o["iat"] = *answer.Iat;
    o["token_type"] = answer.TokenType;
    o["iss"] = answer.Issuer;
    o["aud"] = answer.ClientID;
  }
  WriteNoStoreJSON(w, json::serialize(o));
}

http::Task<void> Provider::Revoke(http::ResponseWriter& w, http::Request& r, std::optional<std::string> body) const {
  if (!AllowMethods(w, r, {"POST"})) co_return;
  std::optional<Fields> form = co_await RequestForm(w, r, std::move(body));
  if (!form) co_return;
  std::unique_ptr<Client> client = co_await AuthenticatedClient(w, r, *storage_, *form);
  if (!client) co_return;
  const std::optional<std::string> token = FieldValue(*form, "token");
  if (!token) co_return WriteOAuthError(w, 400, "invalid_request", "token is required");
  base::Status revoked = base::Ok();
  if (!co_await OnWorker(w, r, [&] {
        const base::Context& ctx = r.Context();
        // Tries the token as an access token, then as a refresh token of this client. Text that is
        // neither goes to the storage as it stands with an empty subject, so the storage decides
        // what to do with it.
        if (auto access = OpenAccessToken(config_.CryptoKey, *token)) {
          revoked = storage_->RevokeToken(ctx, access->TokenID, access->Subject, client->GetID());
        } else if (auto refresh = storage_->GetRefreshTokenInfo(ctx, client->GetID(), *token)) {
          revoked = storage_->RevokeToken(ctx, refresh->TokenID, refresh->UserID, client->GetID());
        } else {
          revoked = storage_->RevokeToken(ctx, *token, "", client->GetID());
        }
      })) {
    co_return;
  }
  if (!revoked) {
    const ProtocolError e = ProtocolErrorOf(revoked.error());
    // The status follows the code: 401 for "invalid_client", 500 for "server_error" and 400 for
    // the rest.
    co_return WriteProtocolError(w, e.Code == "invalid_client" ? 401 : e.Code == "server_error" ? 500 : 400, e);
  }
  // Whatever was found (RFC 7009 §2.2).
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
}

// Signs the user out and picks where to send the browser. The checks and storage calls share one
// worker call, which writes no answer itself but leaves its outcome in `refusal`, `server_error`
// and `registered` for the code after it.
http::Task<void> Provider::EndSession(http::ResponseWriter& w, http::Request& r,
                                      std::optional<std::string> body) const {
  if (!AllowMethods(w, r, {"GET", "POST"})) co_return;
  std::optional<Fields> form = co_await RequestForm(w, r, std::move(body));
  if (!form) co_return;
  auto value = [&](std::string_view name) { return FieldValue(*form, name).value_or(""); };
  const std::string hint = value("id_token_hint"), post_logout = value("post_logout_redirect_uri"),
                    state = value("state");
  std::string client_id = value("client_id");
  std::optional<ProtocolError> refusal;
  bool server_error = false;
  std::vector<std::string> registered;
  if (!co_await OnWorker(w, r, [&] {
        const base::Context& ctx = r.Context();
        std::string user;
        if (!hint.empty()) {
          // Our own key set verifies the hint; its expiry does not matter
          // here (the user may sign out long after the token expired).
          auto keys = storage_->KeySet(ctx);
          if (!keys) {
            server_error = true;
            return;
          }
          // The keys are joined unquoted, so each must already be JSON text: two keys k0 and k1
          // become {"keys":[k0,k1]}.
          std::string set = "{\"keys\":[";
          for (std::size_t i = 0; i < keys->size(); ++i) set += (i ? "," : "") + (*keys)[i];
          set += "]}";
          auto parsed = jose::KeySet::Parse(set);
          const std::vector<std::string> algs = storage_->SignatureAlgorithms(ctx);
          // A key set that does not parse is turned into a failed result, so it ends in the same
          // refusal as a bad signature.
          auto verified = parsed ? jose::Verify(hint, *parsed, algs) : base::Result<jose::Token>(base::Fail("keys"));
          // A good signature alone is not enough; the token must also name this provider as its
          // issuer.
          if (!verified || textOf(verified->claims, "iss") != issuer_(ctx)) {
            refusal = ProtocolError{"invalid_request", "the id_token_hint is not valid"};
            return;
          }
          const std::string aud = audienceOf(verified->claims);
          if (!client_id.empty() && client_id != aud) {
            refusal = ProtocolError{"invalid_request", "the client_id does not match the id_token_hint"};
            return;
          }
          // From here on the client is the one the hint was issued to, even when the request named
          // none.
          client_id = aud;
          user = textOf(verified->claims, "sub");
        }
        // With neither a hint nor a client_id there is nothing to look up, and the request still
        // gets the default redirect or the plain page.
        if (client_id.empty()) return;
        auto client = storage_->GetClientByClientID(ctx, client_id);
        // A client that cannot be read leaves the list empty, so the requested URI is not
        // followed, but the session is still ended below.
        if (client) registered = (*client)->PostLogoutRedirectURIs();
        // The user comes from a verified hint alone, so a request with just a client_id may be
        // redirected but ends no session.
        if (user.empty()) return;
        if (auto st = storage_->TerminateSession(ctx, user, client_id); !st) {
          if (const ProtocolError* e = AsProtocolError(st.error())) refusal = *e;
          else server_error = true;
        }
      })) {
    co_return;
  }
  if (server_error) co_return http::WriteError(w, 500, "server_error");
  if (refusal) co_return WriteBadRequestPage(w, *refusal);
  // Back to the client only at a URI it registered; else the plain answer.
  if (!post_logout.empty() && std::find(registered.begin(), registered.end(), post_logout) != registered.end()) {
    Fields q;
    if (!state.empty()) q.emplace_back("state", state);
    co_return Redirect(w, q.empty() ? post_logout : AppendQuery(post_logout, q), 302);
  }
  // Reached when no URI was asked for or the one given is not registered; `state` is not passed
  // along here.
  if (!config_.DefaultLogoutRedirectURI.empty()) co_return Redirect(w, config_.DefaultLogoutRedirectURI, 302);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write("You are signed out.\n");
}

}  // namespace kestramar::oidc
