// Applying a network map: the compiled state, the peers the mesh engine
// re-reads, the relay map, and the WireGuard, router and DNS settings.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <set>

#include "internal/dataplane/apply.h"
#include "internal/dataplane/engine_impl.h"
#include "platform/http/runtime.h"
#include "platform/mesh/service_addresses.h"

namespace kestramar::dataplane {

namespace {

constexpr auto kForgetAfter = std::chrono::hours(1);
constexpr auto kFirstResync = std::chrono::seconds(1);
constexpr auto kNextResync = std::chrono::seconds(5);
constexpr int kResyncs = 3;

netip::Prefix HostPrefix(const netip::Addr& a) { return netip::Prefix::Make(a, a.BitLen()).value(); }

// Invalid first, IPv4 before IPv6, shorter before longer, then by address.
bool PrefixLess(const netip::Prefix& a, const netip::Prefix& b) {
  if (a.IsValid() != b.IsValid()) return !a.IsValid();
  if (a.Is4() != b.Is4()) return a.Is4();
  if (a.bits() != b.bits()) return a.bits() < b.bits();
  return a.addr() < b.addr();
}

void SortUnique(std::vector<netip::Prefix>& v) {
  std::sort(v.begin(), v.end(), PrefixLess);
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

bool Overlaps(const netip::Prefix& a, const netip::Prefix& b) {
  if (a.Is4() != b.Is4()) return false;
  const int bits = std::min(a.bits(), b.bits());
  return netip::Prefix::Make(a.addr(), bits).value().Masked() == netip::Prefix::Make(b.addr(), bits).value().Masked();
}

}  // namespace

std::vector<netip::Prefix> peerRoutes(const state& s, const std::vector<netip::Prefix>& localNets) {
  std::vector<netip::Prefix> out;
  for (const auto& rec : s.peerIDs) {
    auto it = s.peers.find(rec.node_key);
    if (it == s.peers.end()) continue;
    const peer& p = it->second;
    for (const auto& pre : p.allowed) {
      const bool ownRoute = std::find(p.dev.routes.begin(), p.dev.routes.end(), pre) != p.dev.routes.end();
      bool local = false;
      for (const auto& n : localNets) local = local || Overlaps(pre, n);
      if (pre.bits() > 0 && ownRoute && local) continue;
      out.push_back(pre);
    }
  }
  return out;
}

mesh::RouterConfig routerConfig(const state& s, const std::vector<netip::Prefix>& localNets, bool serviceRoutes,
                                bool dnsRoutes) {
  mesh::RouterConfig rc;
  rc.local_addrs = s.addrs;
  if (serviceRoutes) {
    rc.routes.push_back(HostPrefix(ipam::kIdPServiceV4));
    rc.routes.push_back(HostPrefix(ipam::kIdPServiceV6));
    if (s.jump)
      for (const auto& t : s.jump->trans)
        if (t.local) rc.routes.push_back(t.virtual_);
  }
  for (auto& p : peerRoutes(s, localNets)) rc.routes.push_back(p);
  for (const auto& b : s.blackhole) rc.routes.push_back(b);
  if (dnsRoutes) {
    rc.routes.push_back(HostPrefix(ipam::kDnsServiceV4));
    rc.routes.push_back(HostPrefix(ipam::kDnsServiceV6));
  }
  SortUnique(rc.routes);
  rc.local_routes = localNets;
  SortUnique(rc.local_routes);
  return rc;
}

mesh::RelayMap relayMap(const std::vector<controlproto::RelayRegion>& regions) {
  mesh::RelayMap m;
  for (const auto& r : regions) {
    if (r.nodes.empty()) continue;
    mesh::RelayRegion out;
    out.id = static_cast<int>(r.id);
    out.code = r.code;
    out.name = r.name;
    out.no_home = r.noHome;
    for (std::size_t i = 0; i < r.nodes.size(); ++i) {
      const auto& n = r.nodes[i];
      mesh::RelayMapNode node;
      node.name = fmt::format("{}{}", r.id, static_cast<char>('a' + i));
      node.region_id = out.id;
      node.host_name = n.hostName;
      node.ipv4 = n.ipv4;
      node.ipv6 = n.ipv6;
      node.relay_port = static_cast<std::uint16_t>(n.relayPort);
      node.stun_port = static_cast<std::uint16_t>(n.stunPort);
      if (!n.certSha256.empty()) node.cert_name = "sha256-raw:" + n.certSha256;
      out.nodes.push_back(std::move(node));
    }
    m.regions.push_back(std::move(out));
  }
  return m;
}

std::map<netip::Addr, std::string> serviceAddrs(const state& s) {
  std::map<netip::Addr, std::string> m;
  m[ipam::kIdPServiceV4] = std::string(kIdPService);
  m[ipam::kIdPServiceV6] = std::string(kIdPService);
  if (s.jump)
    for (const auto& t : s.jump->trans)
      if (t.local && t.virtual_.IsValid()) m[t.virtual_.addr()] = std::string(kLocalService);
  return m;
}

std::string serviceHostJSON(const state& s) {
  std::map<std::string, std::vector<netip::Addr>> by;
  for (const auto& [a, svc] : serviceAddrs(s)) by[svc].push_back(a);
  std::string out = "{";
  bool first = true;
  for (auto& [svc, addrs] : by) {
    std::sort(addrs.begin(), addrs.end());
    out += fmt::format("{}\"{}\":[", first ? "" : ",", svc);
    for (std::size_t i = 0; i < addrs.size(); ++i) out += fmt::format("{}\"{}\"", i ? "," : "", addrs[i].ToString());
    out += "]";
    first = false;
  }
  return out + "}";
}

std::shared_ptr<state> engine::buildState(const controlproto::Netmap& nm) {
  auto s = std::make_shared<state>();
  s->nm = std::make_shared<const controlproto::Netmap>(nm);
  s->blackhole = blackhole;
  s->hostDirect = hostDirect;
  for (const auto& a : nm.self.addresses) s->addrs.push_back(HostPrefix(a));
  s->self.id = 1;
  s->self.stable_id = "self";
  s->self.name = nm.self.name + ".";
  s->self.user_id = 1;
  s->self.node_key = nodePub;
  s->self.disco_key = discoPub;
  s->self.addresses = s->addrs;
  s->self.allowed = s->addrs;
  s->self.home_relay = static_cast<int>(nm.self.homeRelay);
  if (nm.status.state != "active") return s;

  if (!opts.Pipe) {
    if (nm.services.jump) {
      struct jump j;
      j.routes = nm.services.jump->routes;
      j.trans = nm.services.jump->translations;
      if (!opts.Netstack)
        for (const auto& r : j.routes)
          if (!r.masquerade) j.kernel.push_back(r.cidr);
      s->jump = std::move(j);
    }
    s->exit = nm.services.exit;
  }

  const auto now = clock->Now();
  for (const auto& n : nm.peers) {
    if (n.nodeKey.IsZero() || n.id.empty()) continue;
    peer p;
    p.dev = n;
    for (const auto& a : n.addresses) p.allowed.push_back(HostPrefix(a));
    for (const auto& r : n.routes) p.allowed.push_back(r);
    if (auto it = exitRoutes.find(n.id); it != exitRoutes.end())
      for (const auto& r : it->second) p.allowed.push_back(r);

    auto [idIt, fresh] = ids.try_emplace(n.id);
    if (fresh) idIt->second.id = nextID++;
    idIt->second.lastSeen = now;

    mesh::NodeRecord& rec = p.node;
    rec.id = idIt->second.id;
    rec.stable_id = n.id;
    rec.name = n.name + ".";
    rec.user_id = 1;
    rec.node_key = n.nodeKey.bytes();
    rec.disco_key = n.discoKey.bytes();
    for (const auto& a : n.addresses) rec.addresses.push_back(HostPrefix(a));
    rec.allowed = p.allowed;
    for (const auto& ep : n.endpoints) rec.endpoints.push_back(ep.ToString());
    rec.home_relay = static_cast<int>(n.homeRelay);
    rec.online = n.online;
    rec.key_expiry = n.keyExpiry;

    const mesh::Key key = rec.node_key;
    for (const auto& pre : p.allowed) s->byIP.Insert(pre, key);
    for (const auto& a : n.addresses) s->byAddr[a] = key;
    if (!n.selfMasq.empty()) {
      mesh::MasqRecord m;
      m.node_key = key;
      for (const auto& a : n.selfMasq) (a.Is4() ? m.v4 : m.v6) = a;
      if (!s->masq) s->masq.emplace();
      for (const auto& pre : p.allowed) s->masq->Insert(pre, m);
    }
    s->peerIDs.push_back(rec);
    s->peers[key] = std::move(p);
  }
  s->byIP.Optimize();
  // Ids of nodes absent from every map for an hour go, so that a gateway
  // that sees short-lived nodes come and go does not grow without end.
  std::erase_if(ids, [now](const auto& kv) { return now - kv.second.lastSeen > kForgetAfter; });
  return s;
}

base::Status engine::Apply(const controlproto::Netmap& nm) {
  std::lock_guard lock(mu);
  if (closed) return base::Fail("engine closed");
  return applyLocked(nm);
}

base::Status engine::applyLocked(const controlproto::Netmap& nm) {
  auto s = buildState(nm);

  mesh::RelayMap rm = dataplane::relayMap(nm.relays.regions);
  if (!relayMap || *relayMap != rm) {
    eng->SetRelayMap(rm);
    relayMap = std::move(rm);
  }

  const auto old = current();
  st_.store(s);

  eng->InstallFilter(buildFilter(nm, *s, *hosts()));

  netip::Addr own4, own6;
  for (const auto& a : nm.self.addresses) (a.Is4() ? own4 : own6) = a;
  eng->SetMasquerade(own4, own6, s->masq ? *s->masq : netip::PrefixTable<mesh::MasqRecord>{});

  if (s->jump && !s->jump->kernel.empty()) {
    bool v4 = false, v6 = false;
    for (const auto& k : s->jump->kernel) (k.Is4() ? v4 : v6) = true;
    if (auto st = enableForwarding(v4, v6, hooks.procSys); !st)
      logf("enable IP forwarding: {}", st.error().message());
  }

  if (s->jump) {
    bool named = false;
    for (const auto& r : nm.filter.rules)
      for (const auto& d : r.dsts) named = named || !d.host.empty();
    if (named) resolve->Notify();
  }

  eng->SetNetworkMap(s->self, s->peerIDs);
  eng->SetSelf(s->self);

  for (const auto& [k, op] : old->peers) {
    auto it = s->peers.find(k);
    if (it != s->peers.end() && it->second.allowed == op.allowed) continue;
    // Gone or changed: read again now and a few times after, so that a
    // handshake racing this apply cannot keep the old settings.
    IgnoreFailure(eng->Resync(k), "a peer the device never held");
    scheduleResyncLocked(k);
  }
  for (const auto& [k, np] : s->peers) {
    auto it = old->peers.find(k);
    if (it == old->peers.end()) continue;
    if (it->second.dev.discoKey != np.dev.discoKey)
      IgnoreFailure(eng->ForceHandshake(k), "a peer the device never held");
  }

  KM_TRY(reconfigLocked(*s));

  mesh::NodeRecord stackSelf = s->self;
  if (!opts.Netstack) {
    eng->SetServiceAddrs(serviceAddrs(*s));
    stackSelf.capabilities["service-host"] = {serviceHostJSON(*s)};
  }
  return eng->SetStackNetworkMap(std::move(stackSelf), nodePub, s->peerIDs);
}

base::Status engine::reapplyLocked() {
  const auto s = current();
  if (!s->nm) return base::Ok();
  return applyLocked(*s->nm);
}

base::Status engine::reconfigLocked(const state& s) {
  mesh::WireGuardConfig wg{nodePriv, s.addrs};
  mesh::DnsConfig dns = dnsConfigLocked();
  const bool dnsInUse = !dns.default_resolvers.empty() || !dns.routes.empty();
  mesh::RouterConfig rt = routerConfig(s, localNets(), !opts.Netstack, dnsInUse);
  if (lastCfg == wg && lastRt == rt && lastDNS == dns) return base::Ok();
  if (auto st = eng->Reconfig(wg, rt, dns); !st && !st.error().Is(mesh::kNoChanges)) return st;
  lastCfg = std::move(wg);
  lastRt = std::move(rt);
  lastDNS = std::move(dns);
  return base::Ok();
}

void engine::scheduleResyncLocked(const mesh::Key& k) {
  resync& r = resyncs[k];
  r.timer.Cancel();  // its callback only posts, so this never waits on `mu`
  r.fired = 0;
  r.gen = ++resyncGen;
  std::weak_ptr<engine> weak = weak_from_this();
  auto ex = runtime->io().get_executor();
  const std::uint64_t gen = r.gen;
  r.timer = clock->After(kFirstResync, [weak, ex, k, gen] {
    boost::asio::post(ex, [weak, k, gen] {
      if (auto e = weak.lock()) e->fireResync(k, gen);
    });
  });
}

void engine::fireResync(const mesh::Key& k, std::uint64_t gen) {
  std::lock_guard lock(mu);
  if (closed) return;
  auto it = resyncs.find(k);
  if (it == resyncs.end() || it->second.gen != gen) return;
  IgnoreFailure(eng->Resync(k), "a peer the device never held");
  if (++it->second.fired >= kResyncs) {
    resyncs.erase(it);
    return;
  }
  std::weak_ptr<engine> weak = weak_from_this();
  auto ex = runtime->io().get_executor();
  it->second.timer = clock->After(kNextResync, [weak, ex, k, gen] {
    boost::asio::post(ex, [weak, k, gen] {
      if (auto e = weak.lock()) e->fireResync(k, gen);
    });
  });
}

std::vector<netip::Prefix> engine::localNets() const {
  if (opts.Netstack || opts.Pipe || !netMon) return {};
  auto list = netMon->Interfaces();
  if (!list) return {};
  std::vector<netip::Prefix> out;
  for (const auto& iface : *list) {
    if (iface.name == tunName) continue;
    for (const auto& p : iface.prefixes) {
      const auto& a = p.addr();
      if (a.IsLoopback() || a.IsLinkLocalUnicast()) continue;
      if (p.bits() == 0 || p.bits() == a.BitLen()) continue;
      out.push_back(p.Masked());
    }
  }
  return out;
}

std::optional<std::vector<netip::Prefix>> engine::peerConfig(const mesh::Key& k) const {
  const auto s = current();
  auto it = s->peers.find(k);
  if (it == s->peers.end()) return std::nullopt;
  return it->second.allowed;
}

std::optional<mesh::Key> engine::peerByIP(const netip::Addr& a) const {
  const auto s = current();
  auto m = s->byIP.Lookup(a);
  if (!m) return std::nullopt;
  return *m->value;
}

std::optional<mesh::PeerFor> engine::peerForIP(const netip::Addr& a) const {
  const auto s = current();
  for (const auto& p : s->addrs)
    if (p.addr() == a) return mesh::PeerFor{s->self, true};
  auto m = s->byIP.Lookup(a);
  if (!m) return std::nullopt;
  auto it = s->peers.find(*m->value);
  if (it == s->peers.end()) return std::nullopt;
  return mesh::PeerFor{it->second.node, false};
}

bool engine::Routed(netip::Addr addr) const { return current()->byIP.Lookup(addr).has_value(); }

}  // namespace kestramar::dataplane
