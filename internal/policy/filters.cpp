// Packet filters, peers and translations of one node, from its flows.

#include <algorithm>
#include <map>
#include <unordered_map>

#include "internal/policy/compiler.h"

namespace kestramar::policy {
namespace {

using controlproto::FilterRule;
using controlproto::Netmap;
using controlproto::PortRange;
using controlproto::Translation;

// A candidate for carrying a destination prefix towards the node.
struct Cand {
  std::size_t peer;  // position in the peer table
  Route route;
};

// Gives the candidate map the order of ComparePrefix, so two routes compete for one entry exactly
// when that function returns 0 for their prefixes.
struct PrefixLessOp {
  bool operator()(const Prefix& a, const Prefix& b) const { return ComparePrefix(a, b) < 0; }
};

// Orders by network address, prefix length, host name, then first and last port. It returns 0 only
// when all of these agree, which lets mergeRules use it both for sorting and for dropping
// duplicates.
int CompareDst(const PortRange& a, const PortRange& b) {
  if (auto c = a.net.addr() <=> b.net.addr(); c != 0) return c < 0 ? -1 : 1;
  // An invalid net, as in a destination given by host name, counts as -1 bits, so it stays
  // distinct from a valid /0.
  int ab = a.net.IsValid() ? a.net.bits() : -1;
  int bb = b.net.IsValid() ? b.net.bits() : -1;
  if (ab != bb) return ab < bb ? -1 : 1;
  if (int c = a.host.compare(b.host); c != 0) return c < 0 ? -1 : 1;
  if (a.first != b.first) return a.first < b.first ? -1 : 1;
  if (a.last != b.last) return a.last < b.last ? -1 : 1;
  return 0;
}

// Part of the grouping key in mergeRules; a rule with no protocols counts as 0. The rules built in
// compileAccess carry exactly one.
std::int64_t ProtoOf(const FilterRule& r) { return r.protos.empty() ? 0 : r.protos.front(); }

// Sorts stably, skipping the work for input already in order (the common
// case for destination lists built from sorted tables).
template <class V, class Less>
void SortStable(std::vector<V>& v, Less less) {
  if (!std::is_sorted(v.begin(), v.end(), less)) std::stable_sort(v.begin(), v.end(), less);
}

}  // namespace

int ComparePrefix(const Prefix& a, const Prefix& b) {
  if (a.IsValid() != b.IsValid()) return a.IsValid() ? 1 : -1;
  if (!a.IsValid()) return 0;
  // Host prefixes, the common case, are their own network address.
  if (a.IsSingleIP() && b.IsSingleIP()) {
    auto c = a.addr() <=> b.addr();
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (auto c = a.Masked().addr() <=> b.Masked().addr(); c != 0) return c < 0 ? -1 : 1;
  if (a.bits() != b.bits()) return a.bits() < b.bits() ? -1 : 1;
  if (auto c = a.addr() <=> b.addr(); c != 0) return c < 0 ? -1 : 1;
  return 0;
}

int ComparePrefixList(const std::vector<Prefix>& a, const std::vector<Prefix>& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (int c = ComparePrefix(a[i], b[i]); c != 0) return c;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

// Uses the full length of the address family, /32 for IPv4 and /128 for IPv6, and returns an
// invalid Prefix if none can be made.
Prefix Full(const Addr& a) {
  auto p = Prefix::Make(a, a.BitLen());
  return p ? *p : Prefix();
}

// The length is 32 whatever the family, so the loops that collect translation sources test Is4
// before they call this.
Prefix Host32(const Addr& a) {
  auto p = Prefix::Make(a, 32);
  return p ? *p : Prefix();
}

// Sorting first by sources and then by protocol puts rules that can be joined next to each other,
// so a single pass that looks only at the last output rule is enough.
std::vector<FilterRule> mergeRules(std::vector<FilterRule> rules) {
  SortStable(rules, [](const FilterRule& a, const FilterRule& b) {
    if (int c = ComparePrefixList(a.srcs, b.srcs); c != 0) return c < 0;
    return ProtoOf(a) < ProtoOf(b);
  });
  std::vector<FilterRule> out;
  for (FilterRule& r : rules) {
    if (!out.empty() && ProtoOf(out.back()) == ProtoOf(r) && out.back().srcs == r.srcs) {
      auto& dsts = out.back().dsts;
      dsts.insert(dsts.end(), r.dsts.begin(), r.dsts.end());
    } else {
      out.push_back(std::move(r));
    }
  }
  // Destinations are sorted only after joining, since std::unique removes equal neighbours only.
  // Overlapping ranges stay apart: ports 80-80 and 0-65535 on one address remain two entries.
  for (FilterRule& r : out) {
    SortStable(r.dsts, [](const PortRange& a, const PortRange& b) { return CompareDst(a, b) < 0; });
    r.dsts.erase(std::unique(r.dsts.begin(), r.dsts.end(),
                             [](const PortRange& a, const PortRange& b) { return CompareDst(a, b) == 0; }),
                 r.dsts.end());
  }
  return out;
}

// Collects peers, route candidates, rules and translations in one pass over the node's flows, then
// settles the routes, fills nm.peers, merges the rules and last builds the jump service. A device
// that is not in the snapshot leaves nm untouched.
void compileAccess(const OrgState& o, Netmap& nm, const Device& d, const Access& acc) {
  auto self_idx = o.DeviceIndex(d.ID);
  if (!self_idx) return;
  const bool wg = !d.WireGuard.empty();

  // Peer table: one record per device at the other end of a flow. The
  // record of a device of this snapshot is the shared one; a peer that
  // carries routes gets a copy of its own with them.
  struct Peer {
    const End* end;
    std::shared_ptr<const controlproto::Node> node;
    std::vector<Prefix> routes;
  };
  const std::span<const std::uint32_t> flows = acc.FlowsOf(0, *self_idx);
  std::vector<Peer> peers;
  peers.reserve(flows.size());
  // Peer positions by slot and device index.
  std::unordered_map<std::uint64_t, std::size_t> peer_at;
  peer_at.reserve(flows.size());
  std::map<Prefix, std::vector<Cand>, PrefixLessOp> cands;
  std::vector<FilterRule> rules;
  std::vector<Translation> translations;

  for (std::uint32_t fi : flows) {
    const Flow& f = acc.flows[fi];
    // Whether the resource is reached by name, and its address, once per flow.
    const bool by_name = f.app && named(orgOf(o, f.dst), f.app);
    const std::optional<Addr> named_addr = by_name ? namedAddr(o, f) : std::nullopt;
    // This has to come before the peer table is touched: a named resource that has no address yet
    // must not even add its peer.
    if (by_name && !named_addr) continue;
    const bool is_src = f.src.is(*self_idx);
    const End& peer = is_src ? f.dst : f.src;
    // Slot in the high half, index in the low half: slot 1, index 5 gives 0x100000005. Widening
    // before the shift matters, as shifting a 32-bit value by 32 is undefined.
    const std::uint64_t key = std::uint64_t{peer.slot} << 32 | peer.idx;
    // peers.size() is the position a new peer is about to take; for a known key the stored
    // position is kept and no second record is made.
    auto [it, fresh] = peer_at.try_emplace(key, peers.size());
    if (fresh) {
      peers.push_back(Peer{&peer,
                           peer.local() ? o.sharedNode(peer.idx)
                                        : std::make_shared<const controlproto::Node>(foreignNode(o, peer, d)),
                           {}});
    }
    const std::size_t peer_pos = it->second;
    // The peer is already recorded at this point, so such a flow still makes it visible, but adds
    // no route, rule or translation here.
    if (!f.app || f.app->Kind == AppKind::kInternet) continue;
    const App& app = *f.app;

    if (is_src) {
      // Routes towards the destination.
      if (app.GatewayDevice.empty()) continue;
      auto add_host = [&](const Addr& a) {
        Route r;
        r.CIDR = Host32(a);
        cands[r.CIDR].push_back(Cand{peer_pos, r});
      };
      // These resources are reached at their virtual address alone, so one host route is enough
      // and the gateway's own routes are not consulted.
      if (f.share || f.virtual_.IsValid()) {
        add_host(f.virtual_);
        continue;
      }
      if (by_name) {
        add_host(*named_addr);
        continue;
      }
      if (!peer.local()) continue;
      // Empty when the host is a name. No route can then be ruled out by address, and each
      // approved one becomes a candidate below.
      std::optional<Addr> host = parseHostAddr(f.host);
      for (const Route& r : o.RoutesOf(peer.idx)) {
        if (!r.Approved) continue;
        if (app.Kind == AppKind::kSubnet) {
          if (!covers(r.CIDR, app.CIDR)) continue;
          Route rt;
          rt.CIDR = app.CIDR;
          rt.Priority = r.Priority;
          if (r.Virtual.IsValid()) {
            Addr va = translate(app.CIDR.addr(), r.CIDR, r.Virtual);
            if (auto p = Prefix::Make(va, app.CIDR.bits())) rt.Virtual = *p;
          }
          if (wg) {
            if (!rt.Virtual.IsValid()) continue;
            // The virtual prefix becomes the route itself and Virtual stays unset, so the real
            // subnet is not announced and nothing is added twice later.
            Route v;
            v.CIDR = rt.Virtual;
            v.Priority = r.Priority;
            rt = v;
          }
          cands[rt.CIDR].push_back(Cand{peer_pos, rt});
        } else if (!host || r.CIDR.Contains(*host)) {
          cands[r.CIDR].push_back(Cand{peer_pos, r});
        }
      }
      continue;
    }

    // Rules and a translation for traffic that arrives at this node.
    std::span<const Addr> srcs = sourceAddrs(o, f.src);
    std::vector<AppPort> ports = f.ports;
    if (!f.sidecar.empty()) ports.push_back(AppPort{"", 6, 443, 443, ""});
    std::optional<Addr> host = parseHostAddr(f.host);
    std::vector<PortRange> tcp, udp;
    for (const AppPort& p : ports) {
      // 6 is TCP and 17 is UDP; ports of another protocol, such as 47, produce no rule.
      std::vector<PortRange>* list = p.Proto == 6 ? &tcp : p.Proto == 17 ? &udp : nullptr;
      if (!list) continue;
      auto push_net = [&](const Prefix& net) {
        PortRange pr;
        pr.net = net;
        pr.first = p.First;
        pr.last = p.Last;
        list->push_back(std::move(pr));
      };
      // The first matching form wins. A resource on this device admits each of its addresses, IPv6
      // included, while a host name is the last resort and leaves net unset.
      if (!app.HostDevice.empty()) {
        for (const Addr& a : d.Addrs) push_net(Full(a));
      } else if (app.Kind == AppKind::kSubnet) {
        push_net(app.CIDR);
      } else if (host) {
        push_net(Full(*host));
      } else if (named_addr) {
        push_net(Host32(*named_addr));
      } else if (!by_name) {
        PortRange pr;
        pr.host = f.host;
        pr.first = p.First;
        pr.last = p.Last;
        list->push_back(std::move(pr));
      }
    }
    std::vector<Prefix> src_prefixes;
    src_prefixes.reserve(srcs.size());
    for (const Addr& a : srcs) src_prefixes.push_back(Full(a));
    for (auto [proto, list] : {std::pair{6, &tcp}, std::pair{17, &udp}}) {
      if (list->empty()) continue;
      FilterRule r;
      r.srcs = src_prefixes;
      r.dsts = std::move(*list);
      r.protos = {proto};
      rules.push_back(std::move(r));
    }
    std::optional<Addr> va = named_addr;
    if (!va && f.virtual_.IsValid()) va = f.virtual_;
    if (va) {
      Translation t;
      for (const Addr& a : srcs)
        if (a.Is4()) t.srcs.push_back(Host32(a));
      t.virtual_ = Host32(*va);
      t.host = f.host;
      t.container = app.Container;
      t.network = app.Network;
      // A literal address goes into real and clears the host name, so a translation never carries
      // both.
      if (host) {
        t.real = Host32(*host);
        t.host.clear();
      }
      translations.push_back(std::move(t));
    }
  }

  // Local sites: the node's own use of resources it serves.
  if (auto it = acc.local.find(*self_idx); it != acc.local.end()) {
    std::vector<Prefix> own;
    for (const Addr& a : d.Addrs)
      if (a.Is4()) own.push_back(Host32(a));
    std::sort(own.begin(), own.end(), PrefixLess);
    own.erase(std::unique(own.begin(), own.end()), own.end());
    for (const auto& [ai, use] : it->second) {
      const App* app = &o.apps().At(ai).second;
      std::optional<Addr> va = localAddr(o, &d, app, acc);
      if (!va) continue;
      std::optional<Translation> t = localSite(o, &d, app, use);
      if (!t) continue;
      t->srcs = own;
      t->virtual_ = Host32(*va);
      t->local = true;
      translations.push_back(std::move(*t));
    }
  }

  // Each prefix goes to the best candidate: lowest priority, online first,
  // then the lower device id, then the one added first.
  for (auto& [prefix, list] : cands) {
    const Cand* best = nullptr;
    for (const Cand& c : list) {
      if (!best) {
        best = &c;
        continue;
      }
      const Device& cd = deviceOf(o, *peers[c.peer].end);
      const Device& bd = deviceOf(o, *peers[best->peer].end);
      // Candidates differing in priority are settled here, before the online state is looked at:
      // an offline gateway with priority 5 beats an online one with 10.
      if (c.route.Priority != best->route.Priority) {
        if (c.route.Priority < best->route.Priority) best = &c;
        continue;
      }
      if (cd.Online != bd.Online) {
        if (cd.Online) best = &c;
        continue;
      }
      if (cd.ID < bd.ID) best = &c;
    }
    auto& routes = peers[best->peer].routes;
    routes.push_back(prefix);
    // The winner takes the virtual prefix along with the real one; losing candidates get neither.
    if (best->route.Virtual.IsValid()) routes.push_back(best->route.Virtual);
  }

  // Peers by organisation, name and id; the records move once, in order.
  std::vector<std::size_t> order(peers.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const controlproto::Node& a = *peers[x].node;
    const controlproto::Node& b = *peers[y].node;
    return std::tie(a.org, a.name, a.id) < std::tie(b.org, b.name, b.id);
  });
  nm.peers.reserve(peers.size());
  // Positions are sorted rather than records because each node is moved out of peers once, at its
  // turn.
  for (std::size_t i : order) {
    Peer& p = peers[i];
    if (p.routes.empty()) {
      nm.peers.push_back(std::move(p.node));
      continue;
    }
    // The shared record is const and may serve other maps, so the won routes are added to a copy,
    // next to those the node already has.
    controlproto::Node own = *p.node;
    auto& routes = own.routes;
    routes.insert(routes.end(), p.routes.begin(), p.routes.end());
    std::stable_sort(routes.begin(), routes.end(), PrefixLess);
    routes.erase(std::unique(routes.begin(), routes.end()), routes.end());
    nm.peers.push_back(std::move(own));
  }

  // Both calls receive nm with its peers in place. Their rules join the others before merging, so
  // equal sources and protocol fold into one rule.
  std::vector<FilterRule> exit_rules = compileExits(o, nm, d, acc);
  std::vector<FilterRule> ssh_rules = compileSSH(o, nm, d, acc);
  rules.insert(rules.end(), std::make_move_iterator(exit_rules.begin()),
               std::make_move_iterator(exit_rules.end()));
  rules.insert(rules.end(), std::make_move_iterator(ssh_rules.begin()),
               std::make_move_iterator(ssh_rules.end()));
  nm.filter.rules = mergeRules(std::move(rules));

  if (!JumpActive(d)) return;
  std::vector<controlproto::JumpRoute> jroutes;
  for (const Route& r : o.RoutesOf(*self_idx)) {
    if (!r.Approved) continue;
    controlproto::JumpRoute jr;
    jr.cidr = r.CIDR;
    jr.virtual_ = r.Virtual;
    jr.masquerade = r.Masquerade;
    jroutes.push_back(jr);
  }
  // Several flows to one resource yield identical translations; sorting by virtual address and
  // sources brings them together for std::unique.
  std::stable_sort(translations.begin(), translations.end(),
                   [](const Translation& a, const Translation& b) {
                     if (a.virtual_.addr() != b.virtual_.addr()) return a.virtual_.addr() < b.virtual_.addr();
                     return ComparePrefixList(a.srcs, b.srcs) < 0;
                   });
  translations.erase(std::unique(translations.begin(), translations.end()), translations.end());
  // With neither routes nor translations the service stays unset instead of being sent empty.
  if (jroutes.empty() && translations.empty()) return;
  std::stable_sort(jroutes.begin(), jroutes.end(),
                   [](const auto& a, const auto& b) { return ComparePrefix(a.cidr, b.cidr) < 0; });
  controlproto::JumpService js;
  js.routes = std::move(jroutes);
  js.translations = std::move(translations);
  nm.services.jump = std::move(js);
}

}  // namespace kestramar::policy
