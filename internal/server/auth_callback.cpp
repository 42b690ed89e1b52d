#include "internal/server/auth_callback.h"

#include "internal/core/core.h"
#include "internal/core/helpers.h"
#include "internal/core/return_to.h"
#include "internal/core/signin_cookies.h"
#include "internal/server/auth_entry.h"
#include "platform/http/client_address.h"

namespace kestramar::server {

CallbackAnswer callbackAnswer(const base::Result<core::LoginResult>& outcome, const base::Logger& log) {
  if (!outcome) {
    if (const core::LoginError* e = core::AsLoginError(outcome.error())) {
      if (!e->OrgSlug.empty()) return {"/o/" + e->OrgSlug + "/login?" + encodeQuery({{"error", e->Code}}), ""};
      return {"/login-error?" + encodeQuery({{"error", e->Code}}), ""};
    }
    log.Error("login callback failed", {{"err", outcome.error()}});
    return {"/login-error?error=internal", ""};
  }
  const core::LoginResult& r = *outcome;
  if (!r.OIDCRequestID.empty()) {
    std::string to = "/o/" + r.OrgSlug + "/oauth/login?" + encodeQuery({{"id", r.OIDCRequestID}});
    if (r.OIDCDenied) to += "&error=access_denied";
    return {std::move(to), ""};
  }
  std::string to = core::SafeReturnTo(r.ReturnTo);
  if (to.empty() || to == "/") to = "/o/" + r.OrgSlug + "/";
  return {std::move(to), r.SessionToken};
}

http::Handler authCallback(core::Service& svc, base::Logger log) {
  return http::Blocking([&svc, log](http::ResponseWriter& w, http::Request& r) {
    auto outcome = svc.CompleteLogin(r.Context(), r.QueryValue("state").value_or(""),
                                     r.QueryValue("code").value_or(""), r.QueryValue("error").value_or(""),
                                     core::BrowserBinding(r), http::ClientAddress(r), r.Header().Get("User-Agent"));
    const CallbackAnswer answer = callbackAnswer(outcome, log);
    if (!answer.SessionToken.empty()) core::SetSessionCookie(w, answer.SessionToken);
    w.Header().Set("Location", answer.Location);
    w.WriteHeader(303);
  });
}

}  // namespace kestramar::server
