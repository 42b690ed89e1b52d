// The organisation's own OpenID Connect provider: its clients, the
// sessions users hold with them, and the rotation of its signing keys. A
// client secret is shown only in the answer that issued it.

#include <string>
#include <utility>

#include "internal/api/convert.h"
#include "internal/api/convert_access.h"
#include "internal/api/responses.h"
#include "internal/api/serve_call.h"
#include "internal/api/server.h"
#include "internal/core/core.h"
#include "internal/core/oidc_provider.h"

namespace kestramar::api {
namespace {

// Clients, sessions and signing keys of the organisation's provider are managed through
// Svc->OIDCProvider(), one call per request. The serve helpers supply the principal and write the
// answer, and the small converters above the handlers turn lists and saved clients into response
// records. Creating and updating a client share SaveOIDCClient and savedJSON, told apart by an
// empty or a given id.
auto clientsJSON(const std::vector<core::OIDCClientView>& list) { return listJSON(list, oidcClientJSON); }
auto sessionsJSON(const std::vector<core::OIDCSessionView>& list) { return listJSON(list, oidcSessionJSON); }
// The saved client with the secret this save issued, if any.
apigen::OidcClientCreated savedJSON(const std::pair<std::string, core::OIDCClientView>& saved) {
  // The pair holds the secret first and the client second. The secret goes through strPtr into an
  // optional field, since an update need not issue one.
  return apigen::OidcClientCreated{.Client = oidcClientJSON(saved.second), .Secret = strPtr(saved.first)};
}

}  // namespace

http::Task<void> API::ListOidcClients(http::ResponseWriter& w, http::Request& r) {
  co_await serveCall(
      *this, w, r, 200,
      [&](const authn::Principal& p) { return Svc->OIDCProvider().ListOIDCClients(r.Context(), p); },
      clientsJSON);
}

http::Task<void> API::CreateOidcClient(http::ResponseWriter& w, http::Request& r) {
  co_await serveBody<apigen::OidcClientInput>(
      *this, w, r, 201,
      [&](const authn::Principal& p, const apigen::OidcClientInput& in) {
        // The empty id asks for a new client. The result is a pair and not just the client,
        // because a secret may be issued by the save.
        return Svc->OIDCProvider().SaveOIDCClient(r.Context(), p, "", fromOIDCClient(in));
      },
      savedJSON);
}

http::Task<void> API::UpdateOidcClient(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveBody<apigen::OidcClientInput>(
      *this, w, r, 200,
      [&](const authn::Principal& p, const apigen::OidcClientInput& in) {
        return Svc->OIDCProvider().SaveOIDCClient(r.Context(), p, id.ToString(), fromOIDCClient(in));
      },
      savedJSON);
}

http::Task<void> API::DeleteOidcClient(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveNoContent(*this, w, r, [&](const authn::Principal& p) {
    return Svc->OIDCProvider().DeleteOIDCClient(r.Context(), p, id.ToString());
  });
}

http::Task<void> API::RotateOidcClientSecret(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  // The service returns the new secret as a plain string, and the lambda wraps it in a record so
  // that the answer is a JSON object.
  co_await serveCall(
      *this, w, r, 200,
      [&](const authn::Principal& p) {
        return Svc->OIDCProvider().RotateOIDCClientSecret(r.Context(), p, id.ToString());
      },
      [](const std::string& secret) { return apigen::OidcClientSecret{.Secret = secret}; });
}

http::Task<void> API::ListOidcSessions(http::ResponseWriter& w, http::Request& r,
                                       apigen::ListOidcSessionsParams params) {
  co_await serveCall(
      *this, w, r, 200,
      [&](const authn::Principal& p) {
        // Without a ClientId parameter an empty string is passed, so leaving the parameter out and
        // sending it empty lead to the same call.
        return Svc->OIDCProvider().ListOIDCSessions(r.Context(), p, params.ClientId.value_or(""));
      },
      sessionsJSON);
}

http::Task<void> API::RevokeOidcSession(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveNoContent(*this, w, r, [&](const authn::Principal& p) {
    return Svc->OIDCProvider().RevokeOIDCSession(r.Context(), p, id.ToString());
  });
}

http::Task<void> API::RotateSigningKey(http::ResponseWriter& w, http::Request& r) {
  // serveNoContent gives its lambda no body, so serveBody is used to decode the algorithm, with
  // 204 as the status. The converter exists only because serveBody asks for one; its 0 is a dummy,
  // as a 204 response carries no body.
  co_await serveBody<apigen::SigningKeyRotation>(
      *this, w, r, 204,
      [&](const authn::Principal& p, const apigen::SigningKeyRotation& in) {
        return Svc->OIDCProvider().RotateSigningKey(r.Context(), p, in.Alg.value());
      },
      [](auto&&) { return 0; });
}

}  // namespace kestramar::api
