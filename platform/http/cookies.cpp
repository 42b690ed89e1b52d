#include "platform/http/cookies.h"

#include <fmt/format.h>

namespace kestramar::http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string CookieValue(const Request& r, std::string_view name) {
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

void SetCookie(ResponseWriter& w, std::string_view name, std::string_view value) {
  w.Header().Add("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; Secure; SameSite=Lax", name, value));
}

void ClearCookie(ResponseWriter& w, std::string_view name) {
  w.Header().Add("Set-Cookie", fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax", name));
}

}  // namespace kestramar::http
