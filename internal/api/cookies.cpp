#include "internal/api/cookies.h"

#include <fmt/format.h>

#include "internal/core/browser.h"
#include "internal/secrets/random.h"

namespace kestramar::api {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string CookieValue(const http::Request& r, std::string_view name) {
  for (std::string_view field : r.Header().Values("Cookie")) {
    while (!field.empty()) {
      const std::size_t end = field.find(';');
      const std::string_view pair = Trim(field.substr(0, end));
      field = end == std::string_view::npos ? std::string_view() : field.substr(end + 1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || Trim(pair.substr(0, eq)) != name) continue;
      std::string_view value = Trim(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return "";
}

std::string ClientAddress(const http::Request& r) {
  std::string_view addr = r.RemoteAddr();
  if (addr.starts_with('[')) {
    const std::size_t close = addr.find(']');
    return std::string(close == std::string_view::npos ? addr : addr.substr(1, close - 1));
  }
  // One colon: "host:port"; none, or several (a bare IPv6 address): no port.
  const std::size_t colon = addr.find(':');
  if (colon != std::string_view::npos && addr.find(':', colon + 1) == std::string_view::npos) {
    return std::string(addr.substr(0, colon));
  }
  return std::string(addr);
}

std::string BrowserBinding(const http::Request& r) { return CookieValue(r, kBrowserCookie); }

base::Context Browser(http::ResponseWriter& w, const http::Request& r) {
  std::string binding = BrowserBinding(r);
  if (binding.empty()) {
    binding = secrets::RandomString(32);
    SetCookie(w, kBrowserCookie, binding);
  }
  return core::WithBrowser(r.Context(), std::move(binding));
}

void SetCookie(http::ResponseWriter& w, std::string_view name, std::string_view value) {
  w.Header().Add("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; Secure; SameSite=Lax", name, value));
}

void ClearCookie(http::ResponseWriter& w, std::string_view name) {
  w.Header().Add("Set-Cookie", fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax", name));
}

void SetSessionCookie(http::ResponseWriter& w, std::string_view token) { SetCookie(w, kSessionCookie, token); }

}  // namespace kestramar::api
