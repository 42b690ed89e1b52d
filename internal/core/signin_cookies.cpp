#include "internal/core/signin_cookies.h"

#include "internal/core/browser.h"
#include "internal/secrets/random.h"
#include "platform/http/cookies.h"

namespace kestramar::core {

std::string BrowserBinding(const http::Request& r) { return http::CookieValue(r, kBrowserCookie); }

base::Context Browser(http::ResponseWriter& w, const http::Request& r) {
  std::string binding = BrowserBinding(r);
  if (binding.empty()) {
    binding = secrets::RandomString(32);
    http::SetCookie(w, kBrowserCookie, binding);
  }
  return WithBrowser(r.Context(), std::move(binding));
}

void SetSessionCookie(http::ResponseWriter& w, std::string_view token) { http::SetCookie(w, kSessionCookie, token); }

}  // namespace kestramar::core
