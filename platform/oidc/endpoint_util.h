#pragma once
// What the provider's endpoints share: the JSON and error answers, the
// method check, running storage work on the request's worker, the form of
// a request, and the authentication of the calling client (RFC 6749
// §2.3.1: HTTP Basic with form-encoded id and secret, the form's
// client_id and client_secret, or the id alone for a client without a
// secret).

#include <boost/json/value.hpp>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/oidc/provider.h"

namespace kestramar::oidc::detail {

// The OAuth error body of the token-side endpoints (RFC 6749 §5.2), not
// to be cached.
void WriteOAuthError(http::ResponseWriter& w, int status, std::string_view code, std::string_view description);
void WriteProtocolError(http::ResponseWriter& w, int status, const ProtocolError& e);
void WriteJSON(http::ResponseWriter& w, std::string_view body);
// As WriteJSON, with Cache-Control "no-store" and Pragma "no-cache".
void WriteNoStoreJSON(http::ResponseWriter& w, std::string_view body);
void Redirect(http::ResponseWriter& w, std::string_view to, int status);
// A request that cannot be sent back to its client (RFC 6749 §4.1.2.1).
void WriteBadRequestPage(http::ResponseWriter& w, const ProtocolError& e);
bool AllowMethods(http::ResponseWriter& w, const http::Request& r, std::initializer_list<std::string_view> methods);

// Runs `fn` on the request's worker; a stopping pool answers 503.
template <class F>
http::Task<bool> OnWorker(http::ResponseWriter& w, http::Request& r, F fn) {
  auto ran = co_await r.RunBlocking(std::move(fn));
  if (!ran) {
    if (!w.HeaderWritten()) http::WriteError(w, 503, "server shutting down");
    co_return false;
  }
  co_return true;
}

// The form of a POST body (read when `body` is empty) or of a GET's query;
// a malformed one is answered "invalid_request" and gives nothing.
http::Task<std::optional<Fields>> RequestForm(http::ResponseWriter& w, http::Request& r,
                                              std::optional<std::string> body);

// The client id and secret a request presents, and how.
struct ClientCredentials {
  std::string ID;
  std::string Secret;
  bool Basic = false;
  // A malformed Authorization header or credentials given twice.
  bool Malformed = false;
};
ClientCredentials CredentialsOf(const http::Request& r, const Fields& form);

// The authenticated client of a token-side request, or null once the
// refusal ("invalid_client", 401, with WWW-Authenticate for Basic) is
// written.
http::Task<std::unique_ptr<Client>> AuthenticatedClient(http::ResponseWriter& w, http::Request& r, Storage& storage,
                                                        const Fields& form);

// A claim's value as JSON.
boost::json::value ClaimJSON(const ClaimValue& v);

// The words of a space-separated parameter.
std::vector<std::string> SplitSpaces(std::string_view s);

}  // namespace kestramar::oidc::detail
