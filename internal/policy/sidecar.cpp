// Sidecar sites of a node and the part of the access computation that
// decides which domains a sidecar serves on a rule and which ports it takes
// over from raw access.

#include "internal/policy/sidecar.h"

#include <algorithm>

#include "internal/policy/compiler.h"
#include "internal/policy/dns.h"
#include "internal/policy/entry.h"

namespace kestramar::policy {
namespace {

using controlproto::SidecarDomain;
using controlproto::SidecarSite;

// Protocol 6 is TCP. The whole range counts, so 400-500 holds the port just as 443-443 does.
bool Holds443(const AppPort& p) { return p.Proto == 6 && p.First <= 443 && 443 <= p.Last; }

template <class V>
bool Contains(const std::vector<V>& v, const V& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Returns a reference to a shared empty list for an unknown address, so a lookup neither copies
// nor inserts.
const std::vector<Addr>& Listed(const std::map<Addr, std::vector<Addr>>& m, const Addr& a) {
  static const std::vector<Addr> kNone;
  auto it = m.find(a);
  return it == m.end() ? kNone : it->second;
}

// The site table of one compilation: sites by address, and the addresses in
// the order their sites were made.
struct Sites {
  std::map<Addr, SidecarSite> by_addr;
  std::vector<Addr> order;

  // Finds the site at addr or makes it. Backend and raw settings come from the call that creates
  // the site; later calls for that address get it as it stands. The reference stays valid while
  // more sites are added, because map nodes do not move.
  SidecarSite& At(const Addr& addr, const Addr& backend, const App& app, const SidecarSources& src) {
    auto it = by_addr.find(addr);
    if (it != by_addr.end()) return it->second;
    SidecarSite s;
    s.addr = addr;
    s.backend = backend;
    s.rawPort = rawPort(app);
    // sidecarSources files raw sources under the real address, so a site at a virtual address must
    // look them up by its backend. A site without a backend uses its own address.
    s.rawSrcs = prefixes(Listed(src.raw, backend.IsValid() ? backend : addr));
    order.push_back(addr);
    return by_addr.emplace(addr, std::move(s)).first->second;
  }
};

}  // namespace

bool served(const Domain& d) { return !d.External || d.Verified; }

bool rawPort(const App& a) { return std::any_of(a.Ports.begin(), a.Ports.end(), Holds443); }

std::vector<Addr> ownV4(const Device& d) {
  std::vector<Addr> out;
  for (const Addr& a : d.Addrs)
    if (a.Is4()) out.push_back(a);
  return out;
}

// Drops invalid addresses and duplicates and fixes the order, so the result does not depend on how
// the sources were gathered.
std::vector<Prefix> prefixes(const std::vector<Addr>& addrs) {
  std::vector<Prefix> out;
  out.reserve(addrs.size());
  for (const Addr& a : addrs)
    if (a.IsValid()) out.push_back(Full(a));
  std::sort(out.begin(), out.end(), [](const Prefix& a, const Prefix& b) {
    // When the families differ, IPv4 sorts before IPv6.
    if (a.Is6() != b.Is6()) return b.Is6();
    if (a.bits() != b.bits()) return a.bits() < b.bits();
    return a.addr() < b.addr();
  });
  // std::unique removes only neighbouring duplicates, so it relies on the sort above.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Returns the IDs of the domains that the sidecar serves on this flow, then the IDs of the ports
// it takes from raw access. A flow that lists no domains can yield the first, but its second list
// stays empty.
std::pair<std::vector<std::string>, std::vector<std::string>> sidecarReach(const OrgState& o,
                                                                           const Flow& f) {
  std::pair<std::vector<std::string>, std::vector<std::string>> none;
  if (!f.app || f.entry) return none;
  const App& app = *f.app;
  // A resource behind a gateway needs an assigned or literal address to place a site at;
  // compileSidecar skips such a resource for the same reason.
  if (!app.GatewayDevice.empty() && !named(o, &app) && !parseHostAddr(app.Host)) return none;
  const bool listed = !f.domains.empty();
  std::vector<std::string> ids, taken;
  for (const auto& [id, dom] : o.domains()) {
    if (dom.AppID != app.ID) continue;
    if (listed && !Contains(f.domains, id)) continue;
    std::optional<AppPort> web = sidecarPort(o, dom);
    if (!web || std::none_of(f.ports.begin(), f.ports.end(),
                             [&](const AppPort& p) { return p.ID == web->ID; })) {
      continue;
    }
    // Done before the served() test, so a listed external domain that is not verified still takes
    // its port although its ID is not returned.
    if (listed && !Contains(taken, web->ID)) taken.push_back(web->ID);
    if (served(dom)) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  // A listed domain without a web port still needs raw access: to the whole
  // resource when it names no port, else to its own port.
  for (const std::string& id : f.domains) {
    // Must follow the loop above, since it gives ports back. If one listed domain took port p1 and
    // another without a web port has PortID p1, p1 leaves the list and raw access keeps it; with
    // an empty PortID the whole list is dropped.
    const Domain* dom = o.domains().Find(id);
    if (!dom || dom->AppID != app.ID || sidecarPort(o, *dom)) continue;
    if (dom->PortID.empty()) return {std::move(ids), {}};
    std::erase(taken, dom->PortID);
  }
  std::sort(taken.begin(), taken.end());
  return {std::move(ids), std::move(taken)};
}

// Collects the source addresses admitted to this device, per domain ID and, for raw access, per
// destination address. Lists may hold duplicates, which prefixes() removes later.
SidecarSources sidecarSources(const OrgState& o, const Device& d, const Access& acc) {
  SidecarSources out;
  auto self = o.DeviceIndex(d.ID);
  if (!self) return out;
  for (std::uint32_t fi : acc.FlowsOf(0, *self)) {
    const Flow& f = acc.flows[fi];
    if (!f.app || !f.dst.is(*self)) continue;
    std::span<const Addr> srcs = sourceAddrs(o, f.src);
    auto append = [&](std::vector<Addr>& list) { list.insert(list.end(), srcs.begin(), srcs.end()); };
    for (const std::string& id : f.sidecar) append(out.domains[id]);
    // An entry flow admits its sources to its listed domains and adds no raw sources.
    if (f.entry) {
      for (const std::string& id : f.domains) append(out.domains[id]);
      continue;
    }
    if (std::none_of(f.ports.begin(), f.ports.end(), Holds443)) continue;
    const App& app = *f.app;
    // Filed under each address of the device, because compileSidecar makes one site per address
    // for the resources it hosts.
    if (app.HostDevice == d.ID) {
      for (const Addr& a : d.Addrs) append(out.raw[a]);
      continue;
    }
    // The assigned address takes precedence over the host. These keys must match the addresses
    // that Sites::At looks up, or a site would lose its raw sources.
    const Addr* named_addr = named(o, &app) ? o.app_addrs().Find(app.ID) : nullptr;
    if (named_addr) {
      append(out.raw[*named_addr]);
    } else if (std::optional<Addr> host = parseHostAddr(f.host)) {
      append(out.raw[*host]);
    }
  }
  return out;
}

// Builds sites for hosted and gateway resources first, then local ones, which replace a site at
// the same address. The netmap is written at the end, and left alone when there are no sites.
void compileSidecar(const OrgState& o, controlproto::Netmap& nm, const Device& d, const Access& acc,
                    TimePoint now) {
  auto self = o.DeviceIndex(d.ID);
  if (!self) return;
  const SidecarSources src = sidecarSources(o, d, acc);
  const std::vector<const Domain*> domains = sortedDomains(o);
  auto record = [](const Domain& dom, const AppPort& web, std::vector<Prefix> srcs) {
    SidecarDomain sd;
    sd.id = dom.ID;
    sd.fqdn = dom.FQDN;
    sd.port = web.First;
    sd.tls = web.Mode == "https";
    sd.injectHeaders = dom.InjectHeaders;
    sd.cert = dom.Cert;
    sd.srcs = std::move(srcs);
    return sd;
  };

  // Only a forwarding node can be a target of an application behind a
  // gateway; the targets of each application are found once.
  const bool forwards = JumpActive(d);
  std::map<const App*, bool> is_target;
  Sites sites;
  for (const Domain* dom : domains) {
    // Only the host of the domain's application or a forwarding node in
    // front of it serves the domain; the port is looked up for those.
    const App* found = o.FindApp(dom->AppID);
    if (!found || (found->HostDevice != d.ID && (found->GatewayDevice.empty() || !forwards))) continue;
    std::optional<AppPort> web = sidecarPort(o, *dom);
    if (!web || !served(*dom)) continue;
    const App& app = *found;
    // A domain to which no flow admits a source is still recorded, with an empty source list.
    auto srcs_of = src.domains.find(dom->ID);
    SidecarDomain sd = record(*dom, *web, srcs_of == src.domains.end() ? std::vector<Prefix>{}
                                                                       : prefixes(srcs_of->second));
    if (app.HostDevice == d.ID) {
      for (const Addr& a : d.Addrs) sites.At(a, Addr(), app, src).domains.push_back(sd);
      continue;
    }
    if (app.GatewayDevice.empty() || !forwards) continue;
    const Addr* assigned = named(o, &app) ? o.app_addrs().Find(app.ID) : nullptr;
    const bool by_name = assigned != nullptr;
    Addr target;
    if (by_name) {
      target = *assigned;
    } else if (std::optional<Addr> host = parseHostAddr(app.Host)) {
      target = *host;
    } else {
      continue;
    }
    // The placeholder false is overwritten on first sight of the application, so its further
    // domains reuse the answer without calling targets() again.
    auto [known, fresh] = is_target.try_emplace(&app, false);
    if (fresh) known->second = Contains(targets(o, app, now), *self);
    if (!known->second) continue;
    SidecarSite& site = sites.At(target, target, app, src);
    // Set here because Sites::At does not know how the address was found.
    site.named = by_name;
    site.domains.push_back(sd);
    if (by_name) continue;
    // The same application under each virtual prefix of the node's routes;
    // such a site forwards to the real address.
    for (const Route& r : o.RoutesOf(*self)) {
      if (!r.Approved || !r.Virtual.IsValid() || !r.CIDR.Contains(target)) continue;
      Addr v = translateAddr(target, r.CIDR, r.Virtual);
      if (v.IsValid()) sites.At(v, target, app, src).domains.push_back(sd);
    }
  }

  // Local sites: applications that the node serves to itself. Only its own
  // IPv4 addresses may use them.
  if (auto it = acc.local.find(*self); it != acc.local.end()) {
    const std::vector<Prefix> own = prefixes(ownV4(d));
    for (const auto& [ai, use] : it->second) {
      const App& app = o.apps().At(ai).second;
      std::optional<Addr> addr = localAddr(o, &d, &app, acc);
      if (!addr) continue;
      std::optional<controlproto::Translation> t = localSite(o, &d, &app, use);
      if (!t) continue;
      SidecarSite site;
      site.addr = *addr;
      site.backend = t->real.IsValid() ? t->real.addr() : Addr();
      site.named = !t->host.empty();
      // A named site is its own backend, as with the named gateway sites above.
      if (site.named) site.backend = *addr;
      site.rawPort = rawPort(app);
      if (site.rawPort) site.rawSrcs = own;
      for (const Domain* dom : domains) {
        if (dom->AppID != app.ID || !served(*dom) || !Contains(use.sidecar, dom->ID)) continue;
        if (std::optional<AppPort> web = sidecarPort(o, *dom)) site.domains.push_back(record(*dom, *web, own));
      }
      // Skipping an empty site here also keeps it from replacing one already made at that address.
      if (site.domains.empty() && site.rawSrcs.empty()) continue;
      // Must run before the insertion below. Listing an address twice would move its site out
      // twice at the end, leaving the second copy without its contents.
      if (!sites.by_addr.contains(*addr)) sites.order.push_back(*addr);
      sites.by_addr.insert_or_assign(*addr, std::move(site));
    }
  }

  if (sites.order.empty()) return;
  controlproto::SidecarService svc;
  std::vector<Addr> addrs = sites.order;
  // Sorted by address, so the order of the output does not depend on the order in which sites were
  // made.
  std::sort(addrs.begin(), addrs.end(), AddrLess);
  svc.sites.reserve(addrs.size());
  for (const Addr& a : addrs) svc.sites.push_back(std::move(sites.by_addr.at(a)));
  nm.services.sidecar = std::move(svc);
}

}  // namespace kestramar::policy
