#pragma once
// Reading a cookie of a request and setting or clearing one on its answer.
// Cookies set here are host-only, Secure, HttpOnly and SameSite Lax, for
// the whole site and without expiry.

#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestramar::http {

// The value of cookie `name` among the request's Cookie fields (the first
// pair of that name; surrounding blanks and one pair of double quotes
// removed); empty when absent.
std::string CookieValue(const Request& r, std::string_view name);
// Sets cookie `name` to `value` with the attributes above.
void SetCookie(ResponseWriter& w, std::string_view name, std::string_view value);
// Clears cookie `name`: an empty value with Max-Age=0 and the same
// attributes.
void ClearCookie(ResponseWriter& w, std::string_view name);

}  // namespace kestramar::http
