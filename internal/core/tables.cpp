#include "internal/core/tables.h"

#include <algorithm>
#include <utility>

namespace kestramar::core {
namespace {

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool LowerOrDigit(char c) { return Lower(c) || Digit(c); }
bool HexDigit(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <class Pred>
bool All(std::string_view s, Pred p) {
  return std::all_of(s.begin(), s.end(), p);
}

// [a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?
bool DNSLabel(std::string_view l) {
  if (l.empty() || l.size() > 63) return false;
  if (!LowerOrDigit(l.front()) || !LowerOrDigit(l.back())) return false;
  return All(l, [](char c) { return LowerOrDigit(c) || c == '-'; });
}

}  // namespace

bool MatchesSlug(std::string_view s) {
  if (s.size() < 2 || s.size() > 40 || !LowerOrDigit(s.front())) return false;
  return All(s, [](char c) { return LowerOrDigit(c) || c == '-'; });
}

bool MatchesColor(std::string_view s) {
  return s.size() == 7 && s.front() == '#' && All(s.substr(1), HexDigit);
}

bool MatchesDNSName(std::string_view s) {
  for (;;) {
    const auto dot = s.find('.');
    if (!DNSLabel(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

bool MatchesPublicDomain(std::string_view s) {
  const auto dot = s.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view top = s.substr(dot + 1);
  if (top.size() < 2 || top.size() > 63 || !All(top, Lower)) return false;
  return MatchesDNSName(s.substr(0, dot));
}

bool MatchesContainerName(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  if (!(LowerOrDigit(s.front()) || Upper(s.front()))) return false;
  return All(s, [](char c) { return LowerOrDigit(c) || Upper(c) || c == '_' || c == '.' || c == '-'; });
}

bool MatchesSSHUser(std::string_view s) {
  if (!s.empty() && s.back() == '$') s.remove_suffix(1);
  if (s.empty() || s.size() > 32) return false;
  if (!(Lower(s.front()) || s.front() == '_')) return false;
  return All(s, [](char c) { return LowerOrDigit(c) || c == '_' || c == '.' || c == '-'; });
}

bool MatchesHandlerScheme(std::string_view s) {
  if (s.empty() || s.size() > 32 || !Lower(s.front())) return false;
  return All(s, [](char c) { return LowerOrDigit(c) || c == '+' || c == '.' || c == '-'; });
}

bool RefusedHandlerScheme(std::string_view scheme) {
  return std::find(kRefusedHandlerSchemes.begin(), kRefusedHandlerSchemes.end(), scheme) !=
         kRefusedHandlerSchemes.end();
}

bool MatchesIconName(std::string_view s) {
  return !s.empty() && s.size() <= 64 && All(s, [](char c) { return LowerOrDigit(c) || c == '_'; });
}

bool MatchesIconSlug(std::string_view s) {
  return !s.empty() && s.size() <= 64 && All(s, [](char c) { return LowerOrDigit(c) || c == '-'; });
}

bool AcceptedIconType(std::string_view media_type) {
  return std::find(kIconImageTypes.begin(), kIconImageTypes.end(), media_type) != kIconImageTypes.end();
}

std::string ReplaceStackNameChars(std::string_view s, std::string_view with) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  for (char c : s) {
    if (LowerOrDigit(c) || c == '-') {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += with;
      in_run = true;
    }
  }
  return out;
}

int AccessStateRank(std::string_view state) {
  if (state == "granted") return 4;
  if (state == "blocked") return 3;
  if (state == "pending") return 2;
  if (state == "scheduled") return 1;
  return 0;
}

namespace {
constexpr std::pair<std::string_view, std::uint16_t> kWellKnownPorts[] = {
    {"ftp", 21}, {"ssh", 22}, {"sftp", 22}, {"telnet", 23}, {"smb", 445}, {"rdp", 3389}, {"vnc", 5900},
};
}  // namespace

std::optional<std::uint16_t> WellKnownPort(std::string_view scheme) {
  for (const auto& [s, port] : kWellKnownPorts)
    if (s == scheme) return port;
  return std::nullopt;
}

std::optional<std::string_view> SchemeOfPort(std::uint16_t port) {
  // The first scheme of a port is its own: 22 is "ssh", not "sftp".
  for (const auto& [s, p] : kWellKnownPorts)
    if (p == port) return s;
  return std::nullopt;
}

}  // namespace kestramar::core
