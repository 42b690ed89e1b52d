#pragma once
// The cookies the REST handlers read and set, under the names they use:
// the parser and writers of platform/http and the sign-in cookies of the
// domain service.

#include "internal/core/signin_cookies.h"
#include "platform/http/client_address.h"
#include "platform/http/cookies.h"

namespace kestramar::api {

using core::Browser;
using core::BrowserBinding;
using core::kAdminCookie;
using core::kBrowserCookie;
using core::kSessionCookie;
using core::SetSessionCookie;
using http::ClearCookie;
using http::ClientAddress;
using http::CookieValue;
using http::SetCookie;

}  // namespace kestramar::api
