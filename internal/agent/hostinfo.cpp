// The host information a node sends in its register and map requests and
// in its reports.

#include "internal/agent/hostinfo.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <optional>
#include <sstream>

#include "internal/agent/agent.h"
#include "platform/unicode/utf8.h"

#ifndef KM_VERSION
#error "KM_VERSION must name the release"
#endif

namespace kestramar::agent {

namespace {

// Builds the Hostinfo that a node reports about itself. hostinfoLocked gathers it from the agent's
// state and config, takes the feature list from capabilities and falls back to osVersion when the
// config gives no version. osVersion finds one line of the release file and hands its value to
// unquoteValue, which drops the quotes only when the whole text inside them parses. Text that does
// not parse is passed on as it stands, and an unreadable file or hostname becomes an empty string.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The body of a quoted literal with its escapes resolved; none when an
// escape is malformed or an unescaped `quote` stands inside.
std::optional<std::string> Unescape(std::string_view in, char quote) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == quote || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last byte has nothing to escape, so the body of "abc\" is malformed and
    // not read past its end.
    if (++i == in.size()) return std::nullopt;
    const char e = in[i];
    switch (e) {
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\': out += '\\'; continue;
      case '\'':
      case '"':
        if (e != quote) return std::nullopt;
        out += e;
        continue;
      default: break;
    }
    if (e >= '0' && e <= '7') {
      // Octal escapes take exactly three digits: \101 gives (1*8+0)*8+1 = 65, 'A', while \400
      // gives 256, which no byte holds, and is refused below.
      if (i + 2 >= in.size()) return std::nullopt;
      int v = 0;
      for (std::size_t k = i; k < i + 3; ++k) {
        if (in[k] < '0' || in[k] > '7') return std::nullopt;
        v = v * 8 + (in[k] - '0');
      }
      if (v > 255) return std::nullopt;
      out += static_cast<char>(v);
      i += 2;
      continue;
    }
    const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    // The last digit stands at i + digits, which must still be inside `in`. Eight hex digits, the
    // longest form, just fit the 32 bits of v.
    if (digits == 0 || i + digits >= in.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = i + 1; k <= i + digits; ++k) {
      const int d = HexDigit(in[k]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(v);
    } else if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
      return std::nullopt;  // no character
    } else {
      unicode::AppendUTF8(out, v);
    }
  }
  return out;
}

// Whether `s` is exactly one UTF-8 encoded character (or one byte).
bool OneCharacter(std::string_view s) {
  if (s.size() == 1) return true;
  if (s.empty()) return false;
  const auto lead = static_cast<unsigned char>(s[0]);
  // A lead byte below 0xC0 gives 0, which matches no size left here, so 'two' (three bytes, lead
  // 0x74) is refused.
  const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (len != s.size()) return false;
  for (std::size_t i = 1; i < len; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return false;
  return true;
}

std::string OSHostname() {
  // The zeroed last byte is kept out of gethostname's reach, so the name is terminated even if it
  // was cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

std::string unquoteValue(std::string_view value) {
  // Without this check a lone quote would be both front and back, and size() - 2 would wrap
  // around.
  if (value.size() >= 2) {
    const char q = value.front();
    const std::string_view inner = value.substr(1, value.size() - 2);
    if (q == '"' && value.back() == '"') {
      if (auto out = Unescape(inner, '"')) return *out;
    } else if (q == '`' && value.back() == '`') {
      if (inner.find('`') == std::string_view::npos) return std::string(inner);
    } else if (q == '\'' && value.back() == '\'') {
      if (auto out = Unescape(inner, '\''); out && OneCharacter(*out)) return *out;
    }
  }
  return std::string(value);
}

std::string osVersion(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string line;
  constexpr std::string_view kKey = "PRETTY_NAME=";
  while (std::getline(in, line)) {
    if (line.starts_with(kKey)) return unquoteValue(std::string_view(line).substr(kKey.size()));
  }
  return "";
}

std::vector<std::string> Agent::capabilities() {
  // The tests run from the strongest override down: an explicit list wins even when empty, then a
  // shared node, then a pipe.
  if (cfg.Capabilities) return *cfg.Capabilities;
  if (st.SharedNode) return {"relay"};
  if (cfg.Pipe) {
    if (cfg.WireGuardKind == "phone") return {"tun", "idp_tunnel"};
    return {"tun"};
  }
  std::vector<std::string> caps = {cfg.Netstack ? "netstack" : "tun", "jump", "jump_names", "idp_tunnel"};
  if (!cfg.Docker.empty()) caps.emplace_back("docker");
  // With both Netstack and VPN set and no Docker, the list is netstack, jump, jump_names,
  // idp_tunnel, entry, relay, exit, ssh.
  if (!cfg.Netstack && !cfg.VPN) caps.emplace_back("local_sites");
  for (const char* c : {"entry", "relay", "exit", "ssh"}) caps.emplace_back(c);
  if (!cfg.VPN) caps.emplace_back("wireguard");
  return caps;
}

controlproto::Hostinfo Agent::hostinfoLocked() {
  controlproto::Hostinfo h;
  // A name in the state beats the config's, and the system is asked only when both are empty.
  h.hostname = !st.Hostname.empty() ? st.Hostname : !cfg.Hostname.empty() ? cfg.Hostname : OSHostname();
  h.os = "linux";
  h.osVersion = !cfg.OSVersion.empty() ? cfg.OSVersion : osVersion(osReleasePath_);
  h.agentVersion = KM_VERSION;
  h.capabilities = capabilities();
  if (st.Prefs.AdvertiseRoutes) h.routes = *st.Prefs.AdvertiseRoutes;
  h.posture = posture;
  h.collisions = collisionsLocked();
  if (cfg.Pipe) {
    // Replaces both values set above. An empty cfg.OSVersion stays empty here, so the release of
    // the local machine is not reported for a pipe.
    h.os = "wireguard";
    h.osVersion = cfg.OSVersion;
  }
  h.relayCert = relayCertLocked();
  return h;
}

}  // namespace kestramar::agent
