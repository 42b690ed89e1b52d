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
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The admission of one request (Admission, provider.h), decided once:
// joined to the request's first worker call, or on a worker call of its
// own before an answer that needed none.
class Gate {
 public:
  explicit Gate(Admission admit) : admit_(std::move(admit)) {}

  // On the worker: whether the request is admitted, asking at most once.
  bool Admit(http::ResponseWriter& w, http::Request& r) {
    if (!decided_) {
      decided_ = true;
      admitted_ = !admit_ || admit_(w, r);
    }
    return admitted_;
  }
  // Before an answer written without worker work: admits the request (on
  // the worker when still undecided); false once refused or stopping.
  http::Task<bool> Pass(http::ResponseWriter& w, http::Request& r) {
    if (decided_ || !admit_) co_return Admit(w, r);
    bool admitted = false;
    if (!co_await OnWorker(w, r, [&] { admitted = Admit(w, r); })) co_return false;
    co_return admitted;
  }

 private:
  Admission admit_;
  bool decided_ = false;
  bool admitted_ = false;
};

// OnWorker for an admitted request: the admission first, in the same
// worker call, then `fn`; false when refused (the refusal is written).
template <class F>
http::Task<bool> OnWorker(http::ResponseWriter& w, http::Request& r, Gate& gate, F fn) {
  bool admitted = false;
  if (!co_await OnWorker(w, r, [&] {
        admitted = gate.Admit(w, r);
        if (admitted) fn();
      })) {
    co_return false;
  }
  co_return admitted;
}

// Whether the request's method is among `methods`; otherwise the 405
// answer, once the request is admitted.
http::Task<bool> AllowMethods(http::ResponseWriter& w, http::Request& r, Gate& gate,
                              std::span<const std::string_view> methods);
inline constexpr std::string_view kGetHead[] = {"GET", "HEAD"};
inline constexpr std::string_view kGetPost[] = {"GET", "POST"};
inline constexpr std::string_view kPost[] = {"POST"};

// RequestForm once the request is admitted, except for a given body that
// parses, which needs no admission yet.
http::Task<std::optional<Fields>> RequestForm(http::ResponseWriter& w, http::Request& r,
                                              std::optional<std::string> body, Gate& gate);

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

// The client authentication of AuthenticatedClient in two halves, for an
// endpoint that joins it to its own worker call: Authenticate runs on the
// worker (the storage's client read and secret check), Accepted answers
// after it, writing the refusal when there is one.
struct ClientCheck {
  ClientCredentials creds;
  base::Result<std::unique_ptr<Client>> client = base::Fail("not run");
  base::Status authorized = base::Ok();

  void Authenticate(Storage& storage, const base::Context& ctx);
  // Credentials that no storage read can make good (malformed, no id):
  // refused without a worker call.
  bool Hopeless() const { return creds.Malformed || creds.ID.empty(); }
  // Whether the client read is authenticated by the credentials.
  bool Passed() const;
  // The answer to credentials that did not pass: "invalid_client" (401),
  // or 500 when the client could not be read.
  void Refuse(http::ResponseWriter& w) const;
  // The client once authenticated; null once the refusal is written.
  std::unique_ptr<Client> Accepted(http::ResponseWriter& w);
};

// A claim's value as JSON.
boost::json::value ClaimJSON(const ClaimValue& v);

// The words of a space-separated parameter.
std::vector<std::string> SplitSpaces(std::string_view s);

}  // namespace kestramar::oidc::detail
