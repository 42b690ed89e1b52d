#pragma once
// The callback of upstream sign-in, "/auth/callback": completes the sign-in
// the browser started and sends it on with a 303 to where the outcome
// belongs (a sign-in page with the refusal's code, the organisation's OIDC
// provider, or the signed-in console with the session cookie set).

#include <string>

#include "internal/core/login_upstream.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"

namespace kestramar::core {
class Service;
}

namespace kestramar::server {

// Where the browser goes after `outcome`, and the session token to set
// (empty: none). A failure that is not a LoginError is logged at error
// level as "login callback failed".
struct CallbackAnswer {
  std::string Location;
  std::string SessionToken;
  friend bool operator==(const CallbackAnswer&, const CallbackAnswer&) = default;
};
CallbackAnswer callbackAnswer(const base::Result<core::LoginResult>& outcome, const base::Logger& log);

// The route's handler; it runs on the worker pool (the completion reads and
// writes the database and calls the provider).
http::Handler authCallback(core::Service& svc, base::Logger log);

}  // namespace kestramar::server
