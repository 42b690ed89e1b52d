#pragma once
// The cookies of browser sign-in, shared by the REST handlers, the HTTPS
// front's callback and the organisation's own OpenID provider: the browser
// binding, an opaque random value that ties a sign-in to the browser that
// started it, the organisation web session and the instance console
// session.

#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestramar::core {

inline constexpr std::string_view kBrowserCookie = "__Host-kestramar_browser";
inline constexpr std::string_view kSessionCookie = "__Host-kestramar_session";
inline constexpr std::string_view kAdminCookie = "__Host-kestramar_admin";

// The browser binding cookie's value; empty when absent.
std::string BrowserBinding(const http::Request& r);
// Binds the browser: reuses the binding cookie, or sets a new one (32
// random bytes in lower-case base32) on `w` when the request has none.
// Result: the request's context carrying the binding for the domain
// service's sign-in steps.
base::Context Browser(http::ResponseWriter& w, const http::Request& r);
// Sets the session cookie to `token`.
void SetSessionCookie(http::ResponseWriter& w, std::string_view token);

}  // namespace kestramar::core
