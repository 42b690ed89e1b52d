// What an organisation uses of the instance's gateways and of its own:
// entry targets, OIDC signing keys, external exits and the instance
// gateways that serve it.

#include <utility>

// The records first: the writers and readers of responses.h find only the
// record functions declared before it.
#include "internal/api/convert.h"
#include "internal/api/convert_instance.h"
#include "internal/api/serve_call.h"
#include "internal/core/certificates.h"
#include "internal/core/core.h"
#include "internal/core/oidc_provider.h"

namespace kestramar::api {

// These handlers resolve the caller themselves through callerOrAnswer and then pass a lambda
// without parameters to the serve helper, which runs the call and converts the result. A null
// principal means the request has already been answered, so each handler returns without writing
// anything. Creating and updating an external exit both run through saveExternalExit, which
// differs only by the id and the success status it is given.
http::Task<void> API::ListEntryTargets(http::ResponseWriter& w, http::Request& r) {
  const authn::Principal* p = callerOrAnswer(w, r, Caller::kAny);
  if (p == nullptr) co_return;
  co_await serveList(
      *this, w, r, [&] { return Certs->ListEntryTargets(r.Context(), *p); }, entryTargetJSON);
}

http::Task<void> API::ListSigningKeys(http::ResponseWriter& w, http::Request& r) {
  const authn::Principal* p = callerOrAnswer(w, r, Caller::kAny);
  if (p == nullptr) co_return;
  co_await serveList(
      *this, w, r, [&] { return Svc->OIDCProvider().ListSigningKeys(r.Context(), *p); }, signingKeyJSON);
}

http::Task<void> API::ListExternalExits(http::ResponseWriter& w, http::Request& r) {
  const authn::Principal* p = callerOrAnswer(w, r, Caller::kAny);
  if (p == nullptr) co_return;
  co_await serveList(
      *this, w, r, [&] { return Svc->ListExternalExits(r.Context(), *p); }, externalExitJSON);
}

http::Task<void> API::saveExternalExit(http::ResponseWriter& w, http::Request& r, std::string id,
                                       int status) {
  const authn::Principal* p = callerOrAnswer(w, r, Caller::kAny);
  if (p == nullptr) co_return;
  apigen::ExternalExitInput in;
  // The caller is resolved before the body is decoded, so a request without a valid principal gets
  // that answer whatever its body holds. On a decoding failure the response is already written and
  // nothing is saved.
  if (!co_await decodeOrFail(*this, w, r, in)) co_return;
  // The lambda moves in into the conversion, so it may run only once: a second run would save a
  // moved-from record.
  co_await serveCall(
      *this, w, r, status,
      [&] { return Svc->SaveExternalExit(r.Context(), *p, id, fromExternalExit(std::move(in))); },
      externalExitJSON);
}

http::Task<void> API::CreateExternalExit(http::ResponseWriter& w, http::Request& r) {
  // The empty id stands for a new exit, with 201 as the status. UpdateExternalExit passes the path
  // id as text and 200 instead.
  co_await saveExternalExit(w, r, "", 201);
}

http::Task<void> API::UpdateExternalExit(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await saveExternalExit(w, r, id.ToString(), 200);
}

http::Task<void> API::DeleteExternalExit(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal* p = callerOrAnswer(w, r, Caller::kAny);
  if (p == nullptr) co_return;
  co_await serveNoContent(*this, w, r,
                          [&] { return Svc->DeleteExternalExit(r.Context(), *p, id.ToString()); });
}

http::Task<void> API::ListInstanceGateways(http::ResponseWriter& w, http::Request& r) {
  const authn::Principal* p = callerOrAnswer(w, r, Caller::kAny);
  if (p == nullptr) co_return;
  co_await serveList(
      *this, w, r, [&] { return Svc->ListInstanceGateways(r.Context(), *p); }, instanceGatewayJSON);
}

}  // namespace kestramar::api
