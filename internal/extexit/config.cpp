#include "internal/extexit/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "platform/base/encoding.h"

namespace kestramar::extexit {
namespace {

using base::Fail;
using base::Quote;
using base::ToLower;
using base::TrimSpace;

constexpr std::string_view kTooLarge = "the configuration is too large";

// Calls fn(line, number) for every line of text: a line ends at a line feed,
// a carriage return before it is dropped. A final line of the maximum size
// or more without a line end ends the reading unread. fn returns a Status;
// the first failure ends the reading and is returned.
template <class Fn>
base::Status ForEachLine(std::string_view text, Fn&& fn) {
  int number = 0;
  while (!text.empty()) {
    std::string_view line;
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      if (text.size() >= kMaxConfigBytes) break;
      line = text;
      text = {};
    } else {
      line = text.substr(0, lf);
      text.remove_prefix(lf + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    KM_TRY(fn(line, number));
  }
  return base::Ok();
}

std::string_view TrimChars(std::string_view s, std::string_view chars) {
  const std::size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// A decimal integer with an optional sign, in the 64-bit range.
base::Result<std::int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return Fail(fmt::format("invalid integer {}", Quote(text)));
  }
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ptr != digits.data() + digits.size() || ec == std::errc::invalid_argument) {
    return Fail(fmt::format("invalid integer {}", Quote(text)));
  }
  if (ec == std::errc::result_out_of_range) return Fail(fmt::format("integer out of range {}", Quote(text)));
  return v;
}

// An address with any IPv6 zone dropped.
base::Result<netip::Addr> ParseAddrDropZone(std::string_view text) {
  const std::size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    auto a = netip::Addr::Parse(text.substr(0, pct));
    if (!a || !a->Is6()) return Fail("invalid address");
    return a;
  }
  return netip::Addr::Parse(text);
}

bool Contains(const std::vector<std::string_view>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

// The state of one WireGuard reading.
struct WireGuardReader {
  WireGuard wg;
  std::string section;  // "", "interface" or "peer"
  int peers = 0;
  bool have_private = false;
  bool have_public = false;

  base::Status Line(std::string_view raw, int number) {
    std::string_view s = TrimSpace(raw);
    const std::size_t comment = s.find_first_of("#;");
    if (comment != std::string_view::npos) s = TrimSpace(s.substr(0, comment));
    if (s.empty()) return base::Ok();
    if (s.front() == '[') {
      std::string name = ToLower(TrimChars(s, "[] "));
      if (name != "interface" && name != "peer") {
        return Fail(fmt::format("line {}: unknown section {}", number, Quote(name)));
      }
      if (name == "peer") ++peers;
      section = std::move(name);
      return base::Ok();
    }
    const std::size_t eq = s.find('=');
    if (eq == std::string_view::npos) return Fail(fmt::format("line {}: expected key = value", number));
    const std::string k = ToLower(TrimSpace(s.substr(0, eq)));
    const std::string_view value = TrimSpace(s.substr(eq + 1));
    auto st = Key(k, value);
    if (!st) return Fail(fmt::format("line {}: {}", number, st.error().message()));
    return base::Ok();
  }

  base::Status Key(const std::string& k, std::string_view value) {
    const std::string full = section + "." + k;
    if (full == "interface.privatekey") {
      KM_ASSIGN_OR_RETURN(wg.PrivateKey, key(value));
      have_private = true;
    } else if (full == "interface.address") {
      KM_ASSIGN_OR_RETURN(auto list, prefixes(value));
      wg.Addresses.insert(wg.Addresses.end(), list.begin(), list.end());
    } else if (full == "interface.dns") {
      std::string_view rest = value;
      while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = TrimSpace(rest.substr(0, comma));
        if (auto a = ParseAddrDropZone(item)) wg.DNS.push_back(*a);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (full == "interface.mtu") {
      KM_ASSIGN_OR_RETURN(const std::int64_t v, ParseInt(value));
      if (v < 576 || v > 9000) return Fail("MTU out of range");
      wg.MTU = v;
    } else if (full == "interface.listenport") {
      KM_ASSIGN_OR_RETURN(const std::int64_t v, ParseInt(value));
      if (v < 0 || v > 65535) return Fail("ListenPort out of range");
      wg.ListenPort = v;
    } else if (full == "interface.table" || full == "interface.fwmark" || full == "interface.saveconfig") {
      // Accepted and ignored: the gateway decides routing itself.
    } else if (full == "interface.preup" || full == "interface.postup" || full == "interface.predown" ||
               full == "interface.postdown") {
      return Fail("hooks are not allowed");
    } else if (full == "peer.publickey") {
      KM_ASSIGN_OR_RETURN(wg.Peer.PublicKey, key(value));
      have_public = true;
    } else if (full == "peer.presharedkey") {
      KM_ASSIGN_OR_RETURN(wg.Peer.PresharedKey, key(value));
    } else if (full == "peer.endpoint") {
      KM_TRY(splitHostPort(value));
      wg.Peer.Endpoint = std::string(value);
    } else if (full == "peer.allowedips") {
      KM_ASSIGN_OR_RETURN(auto list, prefixes(value));
      wg.Peer.AllowedIPs.insert(wg.Peer.AllowedIPs.end(), list.begin(), list.end());
    } else if (full == "peer.persistentkeepalive") {
      if (value == "off") {
        wg.Peer.Keepalive = 0;
      } else {
        KM_ASSIGN_OR_RETURN(const std::int64_t v, ParseInt(value));
        // The device keeps the interval in 16 bits: a larger value would
        // pass here and fail only when the tunnel starts.
        if (v < 0 || v > 65535) return Fail("PersistentKeepalive out of range");
        wg.Peer.Keepalive = v;
      }
    } else {
      return Fail(fmt::format("unknown key {}", Quote(k)));
    }
    return base::Ok();
  }
};

}  // namespace

const std::vector<std::string_view>& refusedDirectives() {
  // Directives that run programs, load code, write files at a named path,
  // change the process or make it a server. The last five (library loading
  // and file writing) go beyond the first list.
  static const std::vector<std::string_view> table = {
      "script-security", "up", "down", "ipchange", "route-up", "route-pre-down", "tls-verify",
      "auth-user-pass-verify", "client-connect", "client-disconnect", "learn-address", "plugin",
      "management", "management-client", "daemon", "log", "log-append", "writepid", "cd", "chroot",
      "user", "group", "config", "tmp-dir", "dev", "dev-type", "dev-node", "iproute", "route-noexec",
      "ifconfig-noexec", "status", "syslog", "setenv", "echo", "mlock", "server", "mode", "askpass",
      "engine", "providers", "pkcs11-providers", "replay-persist", "genkey"};
  return table;
}

const std::vector<std::string_view>& inlineDirectives() {
  static const std::vector<std::string_view> table = {
      "ca",          "cert",   "key",            "tls-auth", "tls-crypt", "tls-crypt-v2",
      "pkcs12",      "extra-certs", "secret",    "auth-user-pass", "dh",  "crl-verify",
      // Proxy credentials: a file name would make openvpn read any file the
      // uploader names and send its first lines to the proxy.
      "http-proxy-user-pass"};
  return table;
}

base::Result<Key> key(std::string_view text) {
  auto raw = base::Base64Decode(TrimSpace(text), base::Base64::kStd);
  if (!raw || raw->size() != 32) return Fail("invalid key");
  Key k;
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

base::Result<std::vector<netip::Prefix>> prefixes(std::string_view text) {
  std::vector<netip::Prefix> out;
  std::string_view rest = text;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = TrimSpace(rest.substr(0, comma));
    if (!item.empty()) {
      if (item.find('/') != std::string_view::npos) {
        auto p = netip::Prefix::Parse(item);
        if (!p) return Fail(fmt::format("invalid prefix {}", Quote(item)));
        out.push_back(*p);
      } else {
        auto a = ParseAddrDropZone(item);
        if (!a) return Fail(fmt::format("invalid address {}", Quote(item)));
        auto p = netip::Prefix::Make(*a, a->BitLen());
        if (!p) return Fail(fmt::format("invalid address {}", Quote(item)));
        out.push_back(*p);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

base::Result<std::pair<std::string, std::uint16_t>> splitHostPort(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return Fail("endpoint needs host:port");
  auto port = ParseInt(text.substr(colon + 1));
  if (!port || *port < 1 || *port > 65535) return Fail("invalid endpoint port");
  return std::pair<std::string, std::uint16_t>(std::string(TrimChars(text.substr(0, colon), "[]")),
                                               static_cast<std::uint16_t>(*port));
}

base::Result<WireGuard> ParseWireGuardClient(std::string_view text) {
  if (text.size() > kMaxConfigBytes) return Fail(std::string(kTooLarge));
  WireGuardReader r;
  KM_TRY(ForEachLine(text, [&](std::string_view line, int n) { return r.Line(line, n); }));
  if (!r.have_private) return Fail("[Interface] needs a PrivateKey");
  if (r.wg.Addresses.empty()) return Fail("[Interface] needs an Address");
  if (r.peers != 1) return Fail("exactly one [Peer] is needed");
  if (!r.have_public) return Fail("[Peer] needs a PublicKey");
  if (r.wg.Peer.Endpoint.empty()) return Fail("[Peer] needs an Endpoint");
  if (r.wg.MTU == 0) r.wg.MTU = 1420;
  return std::move(r.wg);
}

base::Result<WireGuard> ParseWireGuard(std::string_view text) {
  KM_ASSIGN_OR_RETURN(WireGuard wg, ParseWireGuardClient(text));
  const bool has_default = std::any_of(wg.Peer.AllowedIPs.begin(), wg.Peer.AllowedIPs.end(),
                                       [](const netip::Prefix& p) { return p.bits() == 0; });
  if (!has_default) return Fail("AllowedIPs must contain 0.0.0.0/0 or ::/0");
  return wg;
}

base::Status CheckOpenVPN(std::string_view text) {
  if (text.size() > kMaxConfigBytes) return Fail(std::string(kTooLarge));
  const auto& inline_names = inlineDirectives();
  const auto& refused = refusedDirectives();
  std::string block;  // the open block's name; empty when none is open
  bool in_block = false;
  bool inline_creds = false, creds_required = false, remote = false, client = false;
  KM_TRY(ForEachLine(text, [&](std::string_view raw, int n) -> base::Status {
    const std::string_view s = TrimSpace(raw);
    if (in_block) {
      if (s.size() == block.size() + 3 && s.starts_with("</") && s.back() == '>' &&
          ToLower(s.substr(2, block.size())) == block) {
        in_block = false;
        block.clear();
      }
      return base::Ok();
    }
    if (s.empty() || s.front() == '#' || s.front() == ';') return base::Ok();
    if (s.front() == '<' && s.back() == '>' && !s.starts_with("</")) {
      std::string name = ToLower(TrimChars(s, "<>"));
      if (!Contains(inline_names, name)) return Fail(fmt::format("line {}: block <{}> is not allowed", n, name));
      if (name == "auth-user-pass") inline_creds = true;
      block = std::move(name);
      in_block = true;
      return base::Ok();
    }
    // Fields at runs of white space; only the name and the first three
    // arguments matter.
    std::string_view fields[4];
    int count = 0;
    std::size_t i = 0;
    while (count < 4 && i < s.size()) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      const std::size_t start = i;
      while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      if (i > start) fields[count++] = s.substr(start, i - start);
    }
    std::string_view first = fields[0];
    if (first.size() >= 2 && first.starts_with("--")) first.remove_prefix(2);
    const std::string name = ToLower(first);
    if (Contains(inline_names, name)) {
      if (count >= 2 && fields[1] != "[inline]") return Fail(fmt::format("line {}: {} must be inlined", n, name));
      if (name == "auth-user-pass") creds_required = true;
    }
    if (Contains(refused, name)) return Fail(fmt::format("line {}: {} is not allowed", n, name));
    // A proxy's third argument names a credentials file, read by openvpn
    // and sent to the proxy; only the forms that read no file pass.
    const auto reads_no_file = [](std::string_view f) {
      return f == "auto" || f == "auto-nct" || f == "\"\"" || f == "[inline]";
    };
    if (count >= 4 && ((name == "http-proxy" && !reads_no_file(fields[3])) || name == "socks-proxy")) {
      return Fail(fmt::format("line {}: {} is not allowed", n, name));
    }
    if (name == "remote") {
      if (count < 2) return Fail(fmt::format("line {}: remote needs a host", n));
      remote = true;
    }
    if (name == "client" || name == "tls-client" || name == "pull") client = true;
    return base::Ok();
  }));
  if (in_block) return Fail(fmt::format("block <{}> is not closed", block));
  if (creds_required && !inline_creds) return Fail("auth-user-pass needs an inline <auth-user-pass> block");
  if (!remote) return Fail("the configuration needs a remote");
  if (!client) return Fail("the configuration must be a client configuration (client)");
  return base::Ok();
}

base::Status Check(std::string_view type, std::string_view config) {
  if (type == "wireguard") {
    KM_TRY(ParseWireGuard(config));
    return base::Ok();
  }
  if (type == "openvpn") return CheckOpenVPN(config);
  return Fail(fmt::format("unknown type {}", Quote(type)));
}

}  // namespace kestramar::extexit
