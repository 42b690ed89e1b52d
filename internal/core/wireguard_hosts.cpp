// The gateways that host an organisation's WireGuard devices, their room,
// the endpoint a client is given, the LAN rules of home routers and the
// parameters a client configuration is rendered from.

#include <algorithm>

#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/wireguard.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/db/sqlcgen/wireguard.h"
#include "internal/db/sqlcgen/wireguard_lookup.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"
#include "platform/unicode/unicode.h"

namespace kestramar::core {
namespace {

// The address family of the endpoint rule: IPv4-mapped addresses are IPv6.
bool isV6(const netip::Addr& a) { return a.Is6(); }

// An IPv6 address is put in brackets so that its own colons cannot be confused with the one before
// the port: 2001:db8::1 and 51820 give [2001:db8::1]:51820.
std::string addrEndpoint(const netip::Addr& a, std::int64_t port) {
  if (isV6(a)) return "[" + a.ToString() + "]:" + std::to_string(port);
  return a.ToString() + ":" + std::to_string(port);
}

// Points into the given vector, so the result is valid only while that vector lives and is not
// changed. Null means there is no address of the family.
const netip::Addr* firstOf(const std::vector<netip::Addr>& addrs, bool v6) {
  for (const auto& a : addrs) {
    if (isV6(a) == v6) return &a;
  }
  return nullptr;
}

bool phonePlatform(std::string_view platform) { return platform == "iphone" || platform == "ipad"; }

}  // namespace

// Builds the host view of an instance gateway for one organisation. A gateway that may not host is
// still described in full, with Hosting false, so callers that list or choose hosts must test that
// flag.
wgHost sharedWGHost(const std::set<std::string, std::less<>>& served, std::string_view org_id,
                    const sqlcgen::SharedGateway& g) {
  wgHost h;
  h.SharedID = g.ID;
  h.Name = g.Name;
  h.Builtin = g.Builtin == 1;
  h.Host = g.Hostname;
  h.Port = g.WireGuardPort;
  // Zero in the row means no limit of its own, and the default applies.
  h.Max = g.WireGuardMaxDevices == 0 ? kWireGuardMaxDevices : g.WireGuardMaxDevices;
  // The role must be on, the gateway not disabled, and the organisation either covered by AllOrgs
  // or named in served.
  h.Hosting = g.WireGuardEnabled == 1 && g.Status != "disabled" && (g.AllOrgs == 1 || served.contains(org_id));
  std::vector<std::string> entries = JSONStrings(g.PublicAddresses);
  // The host name goes last, so configured public addresses win when the first of a family is
  // picked. It adds an address only if it is an IP literal; a DNS name fails to parse and is
  // skipped, and duplicates are dropped.
  entries.push_back(g.Hostname);
  for (const auto& e : entries) {
    auto a = netip::Addr::Parse(e);
    if (!a) continue;
    if (std::find(h.Addrs.begin(), h.Addrs.end(), *a) == h.Addrs.end()) h.Addrs.push_back(*a);
  }
  return h;
}

// The same view for an organisation's own device. Without a flag it keeps the default port and
// limit and Hosting stays false.
wgHost deviceWGHost(const sqlcgen::DeviceFlag* flag, const sqlcgen::Device& device) {
  wgHost h;
  h.DeviceID = device.ID;
  h.Name = device.Name;
  h.Port = kWireGuardPort;
  h.Max = kWireGuardMaxDevices;
  if (flag == nullptr) return h;
  const WireGuardFlagConfig c = wireGuardFlag(*flag);
  if (c.Port != 0) h.Port = c.Port;
  if (c.MaxDevices != 0) h.Max = c.MaxDevices;
  h.Host = c.Endpoint;
  // An endpoint is required here, since clients could not find the gateway without one; blocked
  // devices and kinds that are not stationary do not host.
  h.Hosting = !c.Endpoint.empty() && device.Blocked == 0 && stationaryKind(device.Kind);
  if (auto a = netip::Addr::Parse(c.Endpoint)) h.Addrs.push_back(*a);
  return h;
}

// Collects the hosts an organisation can use now: instance gateways first, then its own flagged
// devices. Entries that do not host are filtered out, so chooseWireGuardHost can pick from the
// result without testing again.
Result<std::vector<wgHost>> Service::wireGuardHosts(const base::Context& ctx, const store::OrgQ& q,
                                                    std::string_view org_id) {
  KM_ASSIGN_OR_RETURN(auto gateways, Store.Instance().ListSharedGatewaysOfOrg(ctx, org_id));
  std::vector<wgHost> out;
  // The gateways were queried for this organisation, so it counts as served and no lookup per
  // gateway is needed.
  const std::set<std::string, std::less<>> served = {std::string(org_id)};
  for (const auto& g : gateways) {
    wgHost h = sharedWGHost(served, org_id, g);
    if (h.Hosting) out.push_back(std::move(h));
  }
  KM_ASSIGN_OR_RETURN(auto flags, q.ListDeviceFlags(ctx));
  for (const auto& f : flags) {
    if (f.Flag != "wireguard") continue;
    auto device = q.GetDevice(ctx, f.DeviceID);
    // A device that cannot be loaded is passed over, so one stale flag does not empty the whole
    // list.
    if (!device) continue;
    wgHost h = deviceWGHost(&f, deviceOf(std::move(*device)).Device);
    if (h.Hosting) out.push_back(std::move(h));
  }
  return out;
}

// Finds the host a record already points to. Unlike wireGuardHosts it returns a host that has
// stopped hosting as well, so the caller decides what Hosting false means for an existing device.
Result<wgHost> Service::wireGuardHost(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                                      const sqlcgen::WireguardDevice& record) {
  if (record.SharedGatewayID) {
    auto inst = Store.Instance();
    KM_ASSIGN_OR_RETURN(auto g, inst.GetSharedGateway(ctx, *record.SharedGatewayID));
    std::set<std::string, std::less<>> served;
    // The organisation list is needed only when the gateway does not serve everyone; sharedWGHost
    // ignores served otherwise.
    if (g.AllOrgs != 1) {
      KM_ASSIGN_OR_RETURN(auto orgs, inst.ListOrgsOfSharedGateway(ctx, g.ID));
      for (auto& o : orgs) served.insert(std::move(o.ID));
    }
    return sharedWGHost(served, org_id, g);
  }
  const std::string gateway = record.GatewayDeviceID.value_or("");
  KM_ASSIGN_OR_RETURN(auto row, q.GetDevice(ctx, gateway));
  const sqlcgen::Device device = deviceOf(std::move(row)).Device;
  auto flag = q.GetDeviceFlag(ctx, {.OrgID = "", .DeviceID = gateway, .Flag = "wireguard"});
  return deviceWGHost(flag ? &*flag : nullptr, device);
}

// An explicit id must match a current host. Without one, a builtin gateway wins even if others
// exist, then a sole host; with several and no builtin the caller is told to choose.
Result<wgHost> Service::chooseWireGuardHost(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                                            std::string_view gateway_id) {
  KM_ASSIGN_OR_RETURN(auto hosts, wireGuardHosts(ctx, q, org_id));
  if (!gateway_id.empty()) {
    for (auto& h : hosts) {
      if (h.ID() == gateway_id) return std::move(h);
    }
    return base::Fail(ErrBadRequest("invalid_wireguard_gateway", "gatewayId",
                                    "this gateway does not host WireGuard devices"));
  }
  for (auto& h : hosts) {
    if (h.Builtin) return std::move(h);
  }
  if (hosts.size() == 1) return std::move(hosts.front());
  if (hosts.empty()) {
    return base::Fail(ErrConflict("no_wireguard_gateway", "no gateway hosts WireGuard devices for this organization"));
  }
  return base::Fail(
      ErrBadRequest("wireguard_gateway_required", "gatewayId", "choose the gateway that hosts the device"));
}

// A shared gateway is counted through the lookup without naming an organisation, because its limit
// covers the devices of all of them. An organisation's own gateway is counted within the
// organisation.
Result<std::int64_t> wireGuardHosted(const base::Context& ctx, const store::AuthQ& lookup, const store::OrgQ& q,
                                     const wgHost& host) {
  if (!host.SharedID.empty()) return lookup.CountWireGuardDevicesOfSharedGateway(ctx, host.SharedID);
  return q.CountWireGuardDevicesOfGateway(ctx, host.DeviceID);
}

// Counts through the caller's transaction, so devices it has already added are included. With a
// limit of 50, a count of 49 leaves room and 50 is refused.
Status wireGuardRoom(const base::Context& ctx, store::Tx& tx, std::string_view org_id, const wgHost& host) {
  KM_ASSIGN_OR_RETURN(const std::int64_t n, wireGuardHosted(ctx, tx.Auth(), tx.Org(org_id), host));
  if (n < host.Max) return base::Ok();
  return base::Fail(ErrConflict("wireguard_gateway_full",
                                "the gateway already hosts its maximum of {} WireGuard devices", host.Max));
}

Result<bool> wireGuardEnabled(const base::Context& ctx, const store::OrgQ& q) {
  KM_ASSIGN_OR_RETURN(auto s, q.GetOrgSettings(ctx));
  return s.WireguardDevices == 1;
}

// Refuses when the organisation has WireGuard devices turned off. Full gateways stay in the list,
// marked as such, and the mark uses the same limit as wireGuardRoom.
Result<std::vector<WireGuardGateway>> Service::ListWireGuardGateways(const base::Context& ctx,
                                                                     const authn::Principal& p) {
  const auto q = Store.Org(p.OrgID);
  KM_ASSIGN_OR_RETURN(const bool enabled, wireGuardEnabled(ctx, q));
  if (!enabled) return base::Fail(ErrWireGuardDisabled().ToFailure());
  KM_ASSIGN_OR_RETURN(auto hosts, wireGuardHosts(ctx, q, p.OrgID));
  const auto lookup = Store.Auth();
  std::vector<WireGuardGateway> out;
  out.reserve(hosts.size());
  for (const auto& h : hosts) {
    KM_ASSIGN_OR_RETURN(const std::int64_t n, wireGuardHosted(ctx, lookup, q, h));
    out.push_back({.ID = h.ID(), .Name = h.Name, .Instance = !h.SharedID.empty(), .Builtin = h.Builtin,
                   .Full = n >= h.Max});
  }
  // Builtin gateways first, then by name; entries with equal names keep the order from
  // wireGuardHosts.
  std::stable_sort(out.begin(), out.end(), [](const WireGuardGateway& a, const WireGuardGateway& b) {
    if (a.Builtin != b.Builtin) return a.Builtin;
    return a.Name < b.Name;
  });
  return out;
}

// Tries a literal address first and the host name second. With strict set, a missing address or
// endpoint is an error; otherwise it falls through to the host name and finally to an empty
// string.
Result<std::string> wgEndpoint(std::string_view platform, std::string_view family, bool strict, const wgHost& host) {
  const std::int64_t port = host.Port == 0 ? kWireGuardPort : host.Port;
  if (family == "ipv4" || family == "ipv6") {
    // With a family requested and strict off, a gateway lacking that family still gets its host
    // name below, whatever that resolves to.
    if (const auto* a = firstOf(host.Addrs, family == "ipv6")) return addrEndpoint(*a, port);
    if (strict) {
      return base::Fail(
          ErrBadRequest("no_endpoint_address", "endpointFamily", "the gateway has no {} address", family));
    }
  } else if (platform == "fritzbox") {
    // A FRITZ!Box prefers IPv4; other platforms are given the host name.
    const auto* a = firstOf(host.Addrs, false);
    if (a == nullptr) a = firstOf(host.Addrs, true);
    if (a != nullptr) return addrEndpoint(*a, port);
  }
  if (!host.Host.empty()) {
    // A colon can only mean an IPv6 literal here, since the port is kept apart from the host.
    if (host.Host.find(':') != std::string::npos) return "[" + host.Host + "]:" + std::to_string(port);
    return host.Host + ":" + std::to_string(port);
  }
  if (strict) return base::Fail(ErrConflict("gateway_no_endpoint", "the gateway has no public endpoint"));
  return std::string();
}

// Gathers what a client configuration needs from the record, device, host and organisation
// settings. The strict flag only affects the endpoint, which is worked out before anything is
// filled in.
Result<wgConfParams> Service::wgParams(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                                       const sqlcgen::WireguardDevice& record, const sqlcgen::Device& device,
                                       const wgHost& host, bool strict) {
  KM_ASSIGN_OR_RETURN(auto settings, q.GetOrgSettings(ctx));
  KM_ASSIGN_OR_RETURN(auto zones, q.ListDNSZones(ctx));
  KM_ASSIGN_OR_RETURN(auto org, Store.Instance().GetOrg(ctx, org_id));
  KM_ASSIGN_OR_RETURN(std::string endpoint, wgEndpoint(record.Platform, record.EndpointFamily, strict, host));

  wgConfParams p;
  p.Platform = record.Platform;
  p.ClientPublicKey = record.ClientPublicKey;
  p.ListenerPublicKey = record.ListenerPublicKey;
  // A device address that is empty or does not parse is left out, so a device with one family gets
  // one address.
  for (const std::string* text : {&device.IPv4, &device.IPv6}) {
    if (auto a = netip::Addr::Parse(*text)) p.Addresses.push_back(*a);
  }
  if (record.LANAddress) {
    if (auto lan = netip::Prefix::Parse(*record.LANAddress)) p.LANAddress = *lan;
  }
  p.AllowedIPs = wgAllowedIPs(record.Kind, {settings.IPv4Range, settings.IPv6Range, settings.VirtualPoolV4});
  std::vector<std::string> names;
  names.reserve(zones.size());
  for (const auto& z : zones) names.push_back(base::ToLower(z.Zone));
  p.DNS = wgDNS(names);
  p.Endpoint = std::move(endpoint);
  if (phonePlatform(record.Platform) && settings.InstallRootCA == 1) {
    auto ca = q.GetOrgCA(ctx);
    // An organisation without a CA row is normal and leaves CAPEM empty; other database errors
    // stop the rendering.
    if (ca) p.CAPEM = ca->CertPEM;
    else if (!ca.error().Is(db::kNoRows)) return base::Fail(ca.error());
  }
  p.DeviceID = device.ID;
  p.DeviceName = device.Name;
  p.OrgName = org.BrandingName.empty() ? org.Name : org.BrandingName;
  return p;
}

// Accepts a private IPv4 prefix that is clear of the organisation's ranges. Host bits are kept in
// the result, because checkLAN needs them to tell a box's own address from a network.
Result<netip::Prefix> validLANPrefix(std::string_view field, std::string_view text, const OrgSettings& settings) {
  static const netip::Prefix kPrivate[] = {*netip::Prefix::Parse("10.0.0.0/8"),
                                           *netip::Prefix::Parse("172.16.0.0/12"),
                                           *netip::Prefix::Parse("192.168.0.0/16")};
  auto p = netip::Prefix::Parse(unicode::TrimSpace(text));
  const bool ok = p && p->addr().Is4() && p->bits() >= 8 && p->bits() <= 30 &&
                  std::any_of(std::begin(kPrivate), std::end(kPrivate),
                              [&](const netip::Prefix& r) { return r.Contains(p->addr()) && p->bits() >= r.bits(); });
  if (!ok) {
    return base::Fail(ErrBadRequest("invalid_lan", field, "{} is not a private IPv4 network with prefix /8 to /30",
                                    base::Quote(text)));
  }
  for (const std::string* range : {&settings.IPv4Range, &settings.VirtualPoolV4, &settings.MappingPoolV4}) {
    auto r = netip::Prefix::Parse(*range);
    // A range that is unset or does not parse cannot overlap and is skipped.
    if (r && r->Overlaps(*p)) {
      return base::Fail(
          ErrBadRequest("lan_overlaps_org", field, "the LAN overlaps the organization's range {}", *range));
    }
  }
  return *p;
}

// Which field is allowed depends on the platform: fritzbox gives its own address with a prefix,
// router gives a network, and others may give neither. Both forms end in one network, against
// which the allowed sources are checked.
Result<checkedLAN> checkLAN(std::string_view platform, std::string_view lan_address, std::string_view lan,
                            const std::vector<std::string>& allowed_sources, const OrgSettings& settings) {
  checkedLAN out;
  std::optional<netip::Prefix> network;
  if (platform == "fritzbox") {
    if (!lan.empty()) {
      return base::Fail(ErrBadRequest("invalid_lan", "lan", "a FRITZ!Box takes its LAN address"));
    }
    KM_ASSIGN_OR_RETURN(const netip::Prefix addr, validLANPrefix("lanAddress", lan_address, settings));
    if (addr.addr() == addr.Masked().addr()) {
      return base::Fail(ErrBadRequest("invalid_lan_address", "lanAddress",
                                      "give the FRITZ!Box's own address, e.g. 192.168.178.1/24"));
    }
    out.LANAddress = addr.ToString();
    network = addr.Masked();
  } else {
    if (!lan_address.empty()) {
      return base::Fail(
          ErrBadRequest("invalid_lan_address", "lanAddress", "only a FRITZ!Box takes a LAN address"));
    }
    if (!lan.empty()) {
      if (platform != "router") return base::Fail(ErrBadRequest("invalid_lan", "lan", "only routers carry a LAN"));
      KM_ASSIGN_OR_RETURN(const netip::Prefix p, validLANPrefix("lan", lan, settings));
      if (p != p.Masked()) {
        return base::Fail(ErrBadRequest("invalid_lan", "lan", "{} is not a network address", base::Quote(lan)));
      }
      network = p;
    }
  }
  if (network) out.LAN = network->ToString();

  std::set<std::string> seen;
  for (const auto& entry : allowed_sources) {
    auto a = netip::Addr::Parse(unicode::TrimSpace(entry));
    if (!a) {
      return base::Fail(
          ErrBadRequest("invalid_allowed_source", "allowedSources", "{} is not an address", base::Quote(entry)));
    }
    if (!network) {
      return base::Fail(ErrBadRequest("allowed_sources_need_lan", "allowedSources",
                                      "allowed sources need a router with a LAN"));
    }
    if (!network->Contains(*a)) {
      return base::Fail(ErrBadRequest("invalid_allowed_source", "allowedSources", "{} is outside the LAN {}",
                                      a->ToString(), network->ToString()));
    }
    seen.insert(a->ToString());
  }
  out.AllowedSources.assign(seen.begin(), seen.end());
  return out;
}

}  // namespace kestramar::core
