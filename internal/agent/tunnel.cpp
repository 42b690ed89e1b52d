// Reaching things outside the mesh's own paths: relay nodes on the control
// server's host name get the addresses bootstrap resolution found for it,
// and the identity-provider tunnel's port follows the server URL.

#include <boost/url/parse.hpp>

#include <charconv>

#include "internal/agent/agent.h"
#include "internal/controlclient/client.h"
#include "platform/http/byte_stream.h"
#include "platform/http/splice.h"

namespace kestramar::agent {

namespace {

constexpr std::chrono::seconds kTunnelOpenLimit{15};

// Only ASCII letters are folded, whatever the locale: "CTL.Example.com" equals "ctl.example.com",
// and names of different lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Works on a copy, so the received regions stay as they came. They are returned unchanged when the
// server URL does not parse, has no host, or has no addresses stored for that host.
std::vector<controlproto::RelayRegion> Agent::pinRelays(const std::vector<controlproto::RelayRegion>& regions,
                                                        const std::string& server) {
  auto url = boost::urls::parse_uri(server);
  if (!url) return regions;
  // IPv6 literals without their brackets.
  const std::string host(url->host_address());
  if (host.empty()) return regions;
  std::vector<netip::Addr> addrs;
  {
    // The addresses are copied out so that hostMu is not held during the loops below.
    std::lock_guard lock(hostMu);
    auto it = hostAddrs.find(host);
    if (it == hostAddrs.end() || it->second.empty()) return regions;
    addrs = it->second;
  }
  std::vector<controlproto::RelayRegion> out = regions;
  for (auto& region : out) {
    for (auto& node : region.nodes) {
      if (!EqualFold(node.hostName, host)) continue;
      for (const netip::Addr& a : addrs) {
        if (a.Is4() && node.ipv4.empty()) node.ipv4 = a.ToString();
        if (a.Is6() && !a.Is4In6() && node.ipv6.empty()) node.ipv6 = a.ToString();
      }
    }
  }
  return out;
}

std::uint16_t Agent::tunnelPortLocked() {
  auto url = boost::urls::parse_uri(st.Server);
  if (url && url->has_port()) {
    const std::string_view text = url->port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && value <= 65535) {
      return static_cast<std::uint16_t>(value);
    }
  }
  return 443;
}

base::Task<base::Result<http::ByteStreamPtr>> Agent::tunnelDial(base::Context ctx) {
  std::shared_ptr<controlclient::Client> c = controlClient();
  if (!c) co_return base::Fail("not connected");
  co_return co_await c->Tunnel(std::move(ctx));
}

// Takes over `conn`: each path either closes it or hands it to the splice.
base::Task<void> Agent::serveTunnel(http::ByteStreamPtr conn, netip::AddrPort, netip::AddrPort dst) {
  bool allowed = false;
  {
    std::lock_guard lock(mu);
    allowed = !st.SharedNode && (!cfg.Pipe || cfg.WireGuardKind == "phone") && dst.port() == tunnelPortLocked();
  }
  if (!allowed) {
    conn->Close();
    co_return;
  }
  // The limit covers the opening only; the splice lasts as long as its ends.
  auto tunnel = co_await tunnelDial(base::Context::Background().WithTimeout(kTunnelOpenLimit, *clock_));
  if (!tunnel) {
    conn->Close();
    co_return;
  }
  co_await http::Splice(std::move(conn), std::move(*tunnel));
}

}  // namespace kestramar::agent
