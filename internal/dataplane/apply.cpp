// Applying a network map: the compiled state, the peers the mesh engine
// re-reads, the relay map, and the WireGuard, router and DNS settings.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <set>

#include "internal/dataplane/apply.h"
#include "internal/dataplane/engine_impl.h"
#include "platform/http/runtime.h"
#include "platform/mesh/service_addresses.h"
#include "platform/netip/bits.h"
#include "platform/netip/sort_runs.h"

namespace kestramar::dataplane {

namespace {

constexpr auto kForgetAfter = std::chrono::hours(1);
constexpr auto kFirstResync = std::chrono::seconds(1);
constexpr auto kNextResync = std::chrono::seconds(5);
constexpr int kResyncs = 3;

netip::Prefix HostPrefix(const netip::Addr& a) { return netip::Prefix::Make(a, a.BitLen()).value(); }

// Invalid first, IPv4 before IPv6, shorter before longer, then by address
// (within a family, the order of the address's value).
[[gnu::always_inline]] inline bool PrefixLess(const netip::Prefix& a, const netip::Prefix& b) {
  if (a.IsValid() != b.IsValid()) return !a.IsValid();
  if (a.Is4() != b.Is4()) return a.Is4();
  if (a.bits() != b.bits()) return a.bits() < b.bits();
  return netip::bits::Value(a.addr()) < netip::bits::Value(b.addr());
}

// The place of a prefix's group in PrefixLess's order: invalid, then
// IPv4 by length, then IPv6 by length; within a group only the address
// orders.
std::size_t GroupOf(const netip::Prefix& p) {
  if (!p.IsValid()) return 0;
  return p.Is4() ? 1 + static_cast<std::size_t>(p.bits()) : 34 + static_cast<std::size_t>(p.bits());
}
constexpr std::size_t kGroups = 34 + 129;

void SortUnique(std::vector<netip::Prefix>& v) {
  // A lambda, not the function's address, so that the sort inlines it.
  auto less = [](const netip::Prefix& a, const netip::Prefix& b) { return PrefixLess(a, b); };
  if (v.size() < 64) {
    std::sort(v.begin(), v.end(), less);
  } else {
    // A long list (every peer's allowed prefixes) comes in peer order:
    // an address of each family after another, each family's ascending in
    // a few stretches. Dealt into its groups (family and length) in order,
    // each group is a few ascending runs to merge.
    std::array<std::size_t, kGroups + 1> start{};
    for (const auto& p : v) ++start[GroupOf(p) + 1];
    for (std::size_t g = 1; g <= kGroups; ++g) start[g] += start[g - 1];
    std::vector<netip::Prefix> dealt(v.size());
    std::array<std::size_t, kGroups> next;
    std::copy(start.begin(), start.end() - 1, next.begin());
    for (const auto& p : v) dealt[next[GroupOf(p)]++] = p;
    for (std::size_t g = 0; g < kGroups; ++g) {
      const auto first = dealt.begin() + static_cast<std::ptrdiff_t>(start[g]);
      const auto last = dealt.begin() + static_cast<std::ptrdiff_t>(start[g + 1]);
      // Within a group of valid prefixes only the address orders.
      if (g == 0)
        netip::SortRuns(first, last, less);
      else
        netip::SortRuns(first, last, [](const netip::Prefix& a, const netip::Prefix& b) {
          return netip::bits::Value(a.addr()) < netip::bits::Value(b.addr());
        });
    }
    v = std::move(dealt);
  }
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
  std::size_t n = 0;
  s.ForEachListed([&n](const peer& p) { n += p.node.allowed.size(); });
  out.reserve(n);
  s.ForEachListed([&](const peer& p) {
    for (const auto& pre : p.node.allowed) {
      const bool ownRoute = std::find(p.dev->routes.begin(), p.dev->routes.end(), pre) != p.dev->routes.end();
      bool local = false;
      for (const auto& n : localNets) local = local || Overlaps(pre, n);
      if (pre.bits() > 0 && ownRoute && local) continue;
      out.push_back(pre);
    }
  });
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

namespace {

std::shared_ptr<const peer> MakePeer(std::shared_ptr<const controlproto::Node> dev,
                                     const std::vector<netip::Prefix>* exits, const std::shared_ptr<peerID>& seen) {
  auto p = std::make_shared<peer>();
  p->seen = seen;
  const controlproto::Node& n = *dev;
  mesh::NodeRecord& rec = p->node;
  rec.allowed.reserve(n.addresses.size() + n.routes.size() + (exits ? exits->size() : 0));
  for (const auto& a : n.addresses) rec.allowed.push_back(HostPrefix(a));
  rec.allowed.insert(rec.allowed.end(), n.routes.begin(), n.routes.end());
  if (exits) rec.allowed.insert(rec.allowed.end(), exits->begin(), exits->end());

  rec.id = seen->id;
  rec.stable_id = n.id;
  rec.name = n.name + ".";
  rec.user_id = 1;
  rec.node_key = n.nodeKey.bytes();
  rec.disco_key = n.discoKey.bytes();
  rec.addresses.assign(rec.allowed.begin(), rec.allowed.begin() + static_cast<std::ptrdiff_t>(n.addresses.size()));
  rec.endpoints = n.endpoints;
  rec.home_relay = static_cast<int>(n.homeRelay);
  rec.online = n.online;
  rec.key_expiry = n.keyExpiry;
  p->dev = std::move(dev);
  return p;
}

// Whether `was` is what MakePeer would build of (dev, exits, id).
bool SamePeer(const peer& was, const controlproto::Node& dev, const std::vector<netip::Prefix>* exits,
              std::int64_t id) {
  if (was.node.id != id || !(was.dev.get() == &dev || *was.dev == dev)) return false;
  const std::size_t own = dev.addresses.size() + dev.routes.size();
  const std::size_t extra = exits ? exits->size() : 0;
  if (was.node.allowed.size() != own + extra) return false;
  return extra == 0 || std::equal(exits->begin(), exits->end(), was.node.allowed.begin() + static_cast<std::ptrdiff_t>(own));
}

// Whether two peers give the same tables: key, addresses, routes,
// allowed prefixes and masquerade entries.
bool SamePrefixes(const peer& a, const peer& b) {
  return &a == &b || (a.node.node_key == b.node.node_key && a.node.allowed == b.node.allowed &&
                      a.dev->addresses == b.dev->addresses && a.dev->routes == b.dev->routes &&
                      a.dev->selfMasq == b.dev->selfMasq);
}

}  // namespace

// The reference is good until the next new id.
const std::shared_ptr<peerID>& engine::seenID(const std::string& id) {
  auto [it, fresh] = ids.try_emplace(id);
  if (fresh) it->second = std::make_shared<peerID>(peerID{nextID++, {}});
  return it->second;
}

// Ids of nodes absent from every map for an hour go, so that a gateway
// that sees short-lived nodes come and go does not grow without end. An
// entry a peer holds (of this state or of one still being read) stays.
void engine::forgetIDs(base::TimePoint now) {
  if (ids.empty() || now - idsOldest <= kForgetAfter) return;
  idsOldest = now;
  ids.EraseIf([&](const auto& kv) {
    const peerID& e = *kv.second;
    if (kv.second.use_count() > 1) return false;
    if (now - e.lastSeen > kForgetAfter) return true;
    idsOldest = std::min(idsOldest, e.lastSeen);
    return false;
  });
}

std::shared_ptr<const state> engine::buildState(const controlproto::Netmap& nm,
                                                const std::shared_ptr<const state>& old,
                                                std::vector<peerChange>& changes) {
  const auto now = clock->Now();
  // The same map under the same exit settings compiles to the same state.
  if (old->nm && old->exitGen == exitGen && *old->nm == nm) {
    forgetIDs(now);
    lastApply = now;
    return old;
  }

  auto s = std::make_shared<state>();
  s->nm = std::make_shared<const controlproto::Netmap>(nm);
  s->exitGen = exitGen;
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
  const bool active = nm.status.state == "active";
  if (active && !opts.Pipe) {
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
  // A map that is not active keeps the node's own addresses but no peers.
  controlproto::Netmap none;
  buildPeers(active ? nm : none, *old, *s, changes);
  forgetIDs(now);
  lastApply = now;
  return s;
}

void engine::buildPeers(const controlproto::Netmap& nm, const state& old, state& s,
                        std::vector<peerChange>& changes) {
  bool sameKeys = true, samePrefixes = true;
  std::vector<std::uint32_t> differ;  // the places whose peer is not the old one
  // Under the old state's exit settings a peer of the old state is what
  // the same node record at the same place compiles to.
  const bool sameExits = old.exitGen == exitGen;
  s.peerList.reserve(nm.peers.size());
  if (ids.bucket_count() < nm.peers.size()) ids.reserve(nm.peers.size());
  for (std::size_t n = 0; n < nm.peers.size(); ++n) {
    const auto& dev = nm.peers.shared(n);
    const std::size_t at = s.peerList.size();
    const peer* was = at < old.peerList.size() ? old.peerList[at].get() : nullptr;
    if (sameExits && was && was->dev == dev) {
      s.peerList.push_back(old.peerList[at]);
      continue;
    }
    if (dev->nodeKey.IsZero() || dev->id.empty()) continue;
    const std::vector<netip::Prefix>* exits = nullptr;
    if (!exitRoutes.empty())
      if (auto it = exitRoutes.find(dev->id); it != exitRoutes.end()) exits = &it->second;
    const mesh::Key key = dev->nodeKey.bytes();

    // The node's old peer: at the same place first (a map rarely reorders
    // its peers), then the old peer of the key. A node that keeps its id
    // text keeps its id entry.
    const std::shared_ptr<const peer>* prior = nullptr;
    if (was && was->node.node_key == key) {
      prior = &old.peerList[at];
    } else if (auto it = old.index->find(key); it != old.index->end()) {
      prior = &old.peerList[it->second];
    }
    std::shared_ptr<const peer> p;
    if (prior && (*prior)->seen && ((*prior)->dev == dev || (*prior)->dev->id == dev->id)) {
      const auto& seen = (*prior)->seen;
      p = SamePeer(**prior, *dev, exits, seen->id) ? *prior : MakePeer(dev, exits, seen);
    } else {
      p = MakePeer(dev, exits, seenID(dev->id));
    }
    if (was != p.get()) {
      sameKeys = sameKeys && was && was->node.node_key == key;
      samePrefixes = samePrefixes && was && SamePrefixes(*was, *p);
      differ.push_back(static_cast<std::uint32_t>(at));
    }
    s.peerList.push_back(std::move(p));
  }
  if (s.peerList.size() != old.peerList.size()) sameKeys = samePrefixes = false;

  // The nodes of the old peers that are not carried over were last listed
  // by the last apply (an entry a peer still holds is in use whatever its
  // time says).
  auto leaving = [this](const peer& p) {
    if (p.seen) p.seen->lastSeen = lastApply;
  };
  if (sameKeys) {
    // The same keys at the same places: the keys whose peer changed are
    // those of the places that differ (each once: the place the index
    // names).
    s.index = old.index;
    for (const std::uint32_t i : differ) {
      leaving(*old.peerList[i]);
      const mesh::Key& k = s.peerList[i]->node.node_key;
      if (s.index->at(k) == i) changes.push_back({k, old.peerList[i].get(), s.peerList[i].get()});
    }
  } else {
    for (const auto& p : old.peerList) leaving(*p);
    auto idx = std::make_shared<keyIndex>();
    idx->reserve(s.peerList.size());
    for (std::uint32_t i = 0; i < s.peerList.size(); ++i) (*idx)[s.peerList[i]->node.node_key] = i;
    s.index = std::move(idx);
    if (old.index->empty()) changes.reserve(s.index->size());
    for (const auto& [k, i] : *old.index) {
      const peer* op = old.peerList[i].get();
      const peer* np = s.Peer(k);
      if (np != op) changes.push_back({k, op, np});
    }
    for (const auto& [k, i] : *s.index)
      if (!old.index->contains(k)) changes.push_back({k, nullptr, s.peerList[i].get()});
  }

  if (samePrefixes) {
    s.byIP = old.byIP;
    s.byHost = old.byHost;
    s.masq = old.masq;
    s.prefixGen = old.prefixGen;
    return;
  }
  auto byIP = std::make_shared<netip::PrefixTable<mesh::Key>>();
  auto byHost = std::make_shared<addrMap>();
  std::shared_ptr<netip::PrefixTable<mesh::MasqRecord>> masq;
  // The tables grow once: a peer has a host prefix of each family, most
  // often, and some subnets.
  std::size_t v4 = 0, v6 = 0, hosts = 0;
  for (const auto& p : s.peerList) {
    for (const auto& pre : p->node.allowed) {
      if (!pre.IsValid()) continue;
      ++(pre.Is4() ? v4 : v6);
      hosts += pre.bits() == pre.addr().BitLen();
    }
  }
  byIP->Reserve(v4, v6);
  byHost->reserve(hosts);
  for (const auto& p : s.peerList) {
    const mesh::Key& key = p->node.node_key;
    for (const auto& pre : p->node.allowed) {
      byIP->Insert(pre, key);
      if (pre.IsValid() && pre.bits() == pre.addr().BitLen()) (*byHost)[pre.addr()] = key;
    }
    if (!p->dev->selfMasq.empty()) {
      mesh::MasqRecord m;
      m.node_key = key;
      for (const auto& a : p->dev->selfMasq) (a.Is4() ? m.v4 : m.v6) = a;
      if (!masq) masq = std::make_shared<netip::PrefixTable<mesh::MasqRecord>>();
      for (const auto& pre : p->node.allowed) masq->Insert(pre, m);
    }
  }
  byIP->Optimize();
  s.byIP = std::move(byIP);
  s.byHost = std::move(byHost);
  s.masq = std::move(masq);
  s.prefixGen = ++prefixGen;
}

base::Status engine::Apply(const controlproto::Netmap& nm) {
  std::lock_guard lock(mu);
  if (closed) return base::Fail("engine closed");
  return applyLocked(nm);
}

base::Status engine::applyLocked(const controlproto::Netmap& nm) {
  const auto old = current();
  std::vector<peerChange> changes;
  const auto s = buildState(nm, old, changes);
  const bool same = s == old;

  mesh::RelayMap rm = dataplane::relayMap(nm.relays.regions);
  if (!relayMap || *relayMap != rm) {
    eng->SetRelayMap(rm);
    relayMap = std::move(rm);
  }

  if (!same) st_.store(s);

  // The filter, unless what it is made of is what the running one was.
  const auto held = hosts();
  if (!made.filter || made.filter->hosts != held || made.filterFrom.lock() != s) {
    filterInputs f{s->prefixGen, s->nm, s->addrs, s->jump, s->exit, held};
    if (made.filter != f) {
      eng->InstallFilter(buildFilter(nm, *s, *f.hosts));
      made.filter = std::move(f);
      made.namedHosts = !filterHosts(nm).empty();
    }
    made.filterFrom = s;
  }

  masqInputs mq{s->masq};
  for (const auto& a : nm.self.addresses) (a.Is4() ? mq.own4 : mq.own6) = a;
  if (made.masq != mq) {
    eng->SetMasquerade(mq.own4, mq.own6, s->masq ? *s->masq : netip::PrefixTable<mesh::MasqRecord>{});
    made.masq = std::move(mq);
  }

  if (s->jump && !s->jump->kernel.empty()) {
    bool v4 = false, v6 = false;
    for (const auto& k : s->jump->kernel) (k.Is4() ? v4 : v6) = true;
    if (auto st = enableForwarding(v4, v6, hooks.procSys); !st)
      logf("enable IP forwarding: {}", st.error().message());
  }

  if (s->jump && made.namedHosts) resolve->Notify();

  // Only the records the traversal socket does not hold yet are handed
  // over, and the keys it should drop.
  std::vector<const mesh::NodeRecord*> changed;
  std::vector<mesh::Key> removed;
  for (const auto& c : changes) {
    if (!c.now)
      removed.push_back(c.key);
    else if (!c.was || c.was->node != c.now->node)
      changed.push_back(&c.now->node);
  }
  if (!changed.empty() || !removed.empty() || s->self != old->self) {
    eng->UpdateNetworkMap(s->self, changed, removed);
    eng->SetSelf(s->self);
  }

  // A peer gone or with other allowed prefixes is read again now and a
  // few times after, so that a handshake racing this apply cannot keep the
  // old settings.
  for (const auto& c : changes) {
    if (!c.was || (c.now && c.now->node.allowed == c.was->node.allowed)) continue;
    IgnoreFailure(eng->Resync(c.key), "a peer the device never held");
    scheduleResyncLocked(c.key);
  }
  for (const auto& c : changes)
    if (c.was && c.now && c.was->dev->discoKey != c.now->dev->discoKey)
      IgnoreFailure(eng->ForceHandshake(c.key), "a peer the device never held");

  KM_TRY(reconfigLocked(s));

  // The stack holds this node's record and the service addresses only.
  if (made.stack && made.stack->self == s->self && made.stack->jump == s->jump) return base::Ok();
  mesh::NodeRecord stackSelf = s->self;
  if (!opts.Netstack) {
    eng->SetServiceAddrs(serviceAddrs(*s));
    stackSelf.capabilities["service-host"] = {serviceHostJSON(*s)};
  }
  KM_TRY(eng->SetStackNetworkMap(std::move(stackSelf), nodePub));
  made.stack = madeFrom::stackInputs{s->self, s->jump};
  return base::Ok();
}

base::Status engine::reapplyLocked() {
  const auto s = current();
  if (!s->nm) return base::Ok();
  return applyLocked(*s->nm);
}

base::Status engine::reconfigLocked(const std::shared_ptr<const state>& held) {
  const state& s = *held;
  mesh::WireGuardConfig wg{nodePriv, s.addrs};
  mesh::DnsConfig dns = dnsConfigLocked();
  const bool dnsInUse = !dns.default_resolvers.empty() || !dns.routes.empty();
  // The router's routes of the last settings still stand when every input
  // of routerConfig is what they were made from: those of the state are
  // when the state is the one they were read from.
  std::vector<netip::Prefix> local = localNets();
  const bool sameState = made.routes && made.routesFrom.lock() == held;
  routeInputs in;
  if (!sameState) {
    in = routeInputs{s.prefixGen, s.addrs, s.blackhole, std::move(local), {}, !opts.Netstack, dnsInUse};
    if (s.jump) in.trans = s.jump->trans;
  }
  const bool routesKnown =
      lastRt && (sameState ? made.routes->local == local && made.routes->service == !opts.Netstack &&
                                 made.routes->dns == dnsInUse
                           : made.routes == in);
  if (routesKnown && lastCfg == wg && lastDNS == dns) return base::Ok();
  if (sameState) {
    // Read in full after all: what the routes are made from changed.
    in = *made.routes;
    in.local = std::move(local);
    in.service = !opts.Netstack;
    in.dns = dnsInUse;
  }
  mesh::RouterConfig rt = routesKnown ? *lastRt : routerConfig(s, in.local, in.service, in.dns);
  if (lastCfg != wg || lastRt != rt || lastDNS != dns) {
    if (auto st = eng->Reconfig(wg, rt, dns); !st && !st.error().Is(mesh::kNoChanges)) return st;
    lastCfg = std::move(wg);
    lastRt = std::move(rt);
    lastDNS = std::move(dns);
  }
  made.routes = std::move(in);
  made.routesFrom = held;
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
  const peer* p = s->Peer(k);
  if (!p) return std::nullopt;
  return p->node.allowed;
}

std::optional<mesh::Key> engine::peerByIP(const netip::Addr& a) const { return current()->PeerKeyFor(a); }

std::optional<mesh::PeerFor> engine::peerForIP(const netip::Addr& a) const {
  const auto s = current();
  for (const auto& p : s->addrs)
    if (p.addr() == a) return mesh::PeerFor{s->self, true};
  auto k = s->PeerKeyFor(a);
  if (!k) return std::nullopt;
  const peer* p = s->Peer(*k);
  if (!p) return std::nullopt;
  return mesh::PeerFor{p->node, false};
}

bool engine::Routed(netip::Addr addr) const { return current()->PeerKeyFor(addr).has_value(); }

}  // namespace kestramar::dataplane
