#include "internal/api/gen/email.h"

#include <cstring>

namespace kestramar::apigen {
namespace {

constexpr std::size_t kMaxLocal = 64;
constexpr std::size_t kMaxDomain = 253;
constexpr std::size_t kMaxLabel = 63;

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The characters of an unquoted word in the local part (RFC 5322 atext).
bool IsAtext(char c) { return IsAlnum(c) || (c != '\0' && std::strchr("!#$%&'*+/=?^_`{|}~-", c) != nullptr); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool ValidLocal(std::string_view s) {
  if (s.empty() || s.size() > kMaxLocal || s.front() == '.' || s.back() == '.') return false;
  char prev = '\0';
  for (char c : s) {
    if (c == '.' ? prev == '.' : !IsAtext(c)) return false;
    prev = c;
  }
  return true;
}

bool ValidDomain(std::string_view s) {
  if (s.empty() || s.size() > kMaxDomain) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!IsAlnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool ValidAddress(std::string_view s) {
  const std::size_t at = s.find('@');
  return at != std::string_view::npos && ValidLocal(s.substr(0, at)) && ValidDomain(s.substr(at + 1));
}

// A display name: empty, one quoted string, or words of any text but the
// specials that need quoting; UTF-8 names pass.
bool ValidDisplayName(std::string_view s) {
  if (s.empty()) return true;
  if (s.front() == '"') {
    for (std::size_t i = 1; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '\\') {
        if (++i == s.size()) return false;
      } else if (c == '"') {
        return i + 1 == s.size();
      } else if (static_cast<unsigned char>(c) < 0x20 && !IsBlank(c)) {
        return false;
      }
    }
    return false;  // no closing quote
  }
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && !IsBlank(c)) || u == 0x7f || std::strchr("\"<>@,;:\\()[]", c) != nullptr) return false;
  }
  return true;
}

}  // namespace

base::Result<Email> Email::Parse(std::string_view text) {
  std::string_view s = Trim(text);
  if (!s.empty() && s.back() == '>') {
    const std::size_t open = s.rfind('<');
    if (open == std::string_view::npos || !ValidDisplayName(Trim(s.substr(0, open))))
      return base::Fail(kInvalidEmail);
    s = s.substr(open + 1, s.size() - open - 2);
  }
  if (!ValidAddress(s)) return base::Fail(kInvalidEmail);
  return Email(std::string(s));
}

}  // namespace kestramar::apigen
