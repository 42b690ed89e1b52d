#pragma once
// What browser sign-in reads of a request and sets on its answer, shared by
// the REST handlers and the HTTPS front's callback. The two cookies of
// browser sign-in: the browser binding, an opaque random
// value that ties a sign-in to the browser that started it, and the
// organisation web session. Both are host-only, Secure, HttpOnly and
// SameSite Lax, for the whole site and without expiry.

#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestramar::api {

inline constexpr std::string_view kBrowserCookie = "__Host-kestramar_browser";
inline constexpr std::string_view kSessionCookie = "__Host-kestramar_session";
inline constexpr std::string_view kAdminCookie = "__Host-kestramar_admin";

// The value of cookie `name` among the request's Cookie fields; empty when
// absent.
std::string CookieValue(const http::Request& r, std::string_view name);
// The browser binding cookie's value; empty when absent.
std::string BrowserBinding(const http::Request& r);
// Binds the browser: reuses the binding cookie, or sets a new one (32
// random bytes in lower-case base32) on `w` when the request has none.
// Result: the request's context carrying the binding for the domain
// service's sign-in steps.
base::Context Browser(http::ResponseWriter& w, const http::Request& r);
// Clears cookie `name`: an empty value with Max-Age=0 and the same
// attributes.
void ClearCookie(http::ResponseWriter& w, std::string_view name);
// Sets the session cookie to `token`.
void SetSessionCookie(http::ResponseWriter& w, std::string_view token);
// The client address of a request as the sign-in records it: the host
// part of the peer address, or the whole peer address when it has no port.
std::string ClientAddress(const http::Request& r);
// Sets cookie `name` with the attributes above.
void SetCookie(http::ResponseWriter& w, std::string_view name, std::string_view value);

}  // namespace kestramar::api
