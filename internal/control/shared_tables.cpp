#include "internal/control/shared_tables.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/db/sqlcgen/gateways.h"
#include "platform/netip/netip.h"

namespace kestramar::control {

void literalIPs(const std::string& host, std::string& ipv4, std::string& ipv6) {
  std::string_view h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto a = netip::Addr::Parse(h);
  if (!a) return;
  if (a->Is4() && ipv4.empty()) ipv4 = std::string(h);
  if (a->Is6() && ipv6.empty()) ipv6 = std::string(h);
}

namespace {
std::optional<controlproto::RelayRegion> regionOf(const sqlcgen::SharedGateway& g) {
  if (g.Status != "active" || g.RelayEnabled != 1 || g.RelayCert.empty() || g.PublicKey.empty()) return std::nullopt;
  controlproto::RelayNode n;
  n.name = g.Name;
  n.hostName = g.Hostname;
  n.relayPort = g.RelayPort;
  n.stunPort = g.STUNPort;
  n.certSha256 = g.RelayCert == "webpki" ? "" : g.RelayCert;
  boost::system::error_code ec;
  boost::json::value addrs = boost::json::parse(g.PublicAddresses, ec);
  if (!ec && addrs.is_array()) {
    for (const auto& v : addrs.as_array()) {
      if (!v.is_string()) continue;
      std::string text(v.as_string());
      auto a = netip::Addr::Parse(text);
      if (!a) continue;
      if (a->Is4() && n.ipv4.empty()) n.ipv4 = text;
      if (a->Is6() && n.ipv6.empty()) n.ipv6 = text;
    }
  }
  literalIPs(g.Hostname, n.ipv4, n.ipv6);
  controlproto::RelayRegion r;
  r.id = g.RegionID;
  r.code = g.RegionCode;
  r.name = g.Name;
  r.nodes.push_back(std::move(n));
  return r;
}
}  // namespace

gatewayTable buildGateways(const std::vector<sqlcgen::SharedGateway>& rows,
                           const std::vector<sqlcgen::SharedGatewayOrg>& assigned) {
  gatewayTable out;
  for (const auto& g : rows) {
    sharedGateway s;
    s.active = g.Status == "active";
    s.relay = g.RelayEnabled == 1;
    s.entry = g.EntryEnabled == 1;
    s.exit = g.ExitEnabled == 1;
    s.all = g.AllOrgs == 1;
    s.builtin = g.Builtin == 1;
    s.region = regionOf(g);
    out.emplace(g.ID, std::move(s));
  }
  for (const auto& a : assigned) {
    if (auto it = out.find(a.GatewayID); it != out.end()) it->second.orgs.insert(a.OrgID);
  }
  return out;
}

std::vector<controlproto::RelayRegion> regionsFor(const gatewayTable& gateways, const std::string& org_id) {
  std::vector<controlproto::RelayRegion> out;
  for (const auto& [id, g] : gateways) {
    if (!g.region) continue;
    if (!org_id.empty() && !(g.active && (g.all || g.orgs.contains(org_id)))) continue;
    out.push_back(*g.region);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

}  // namespace kestramar::control
