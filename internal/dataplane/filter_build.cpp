// Building the packet filter from a network map.

#include "internal/dataplane/filter_build.h"

#include <algorithm>
#include <optional>

#include "internal/dataplane/jump.h"
#include "platform/base/flat_hash_map.h"
#include "platform/netip/ip_set.h"

namespace kestramar::dataplane {

namespace {

constexpr std::uint8_t kDefaultProtos[] = {6, 17, 1, 58};

netip::IPSet Build(netip::IPSetBuilder& b) {
  auto set = b.Build();
  return set ? std::move(*set) : netip::IPSet{};
}

// The prefixes of `srcs`, each cut to `within`, in order.
std::vector<netip::Prefix> Intersect(const std::vector<netip::Prefix>& srcs, const netip::IPSet& within) {
  std::vector<netip::Prefix> out;
  out.reserve(srcs.size());
  for (const auto& p : srcs)
    if (p.IsValid()) within.AppendPrefixesWithin(p.Masked(), out);
  return out;
}

// What a rule admits to: its protocols and destinations with their ports.
bool SameTargets(const controlproto::FilterRule& a, const controlproto::FilterRule& b) {
  return a.protos == b.protos && a.dsts == b.dsts;
}

std::uint64_t TargetsHash(const controlproto::FilterRule& r) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  auto mix = [&h](std::uint64_t v) {
    h = (h ^ v) * 0x100000001B3ull;
    h ^= h >> 29;
  };
  for (auto p : r.protos) mix(static_cast<std::uint64_t>(p));
  mix(0x100);
  for (const auto& d : r.dsts) {
    mix(d.net.IsValid() ? d.net.addr().Hash() : 0);
    mix(static_cast<std::uint64_t>(d.net.bits() + 1) << 32 | std::uint64_t{d.first} << 16 | d.last);
    if (!d.host.empty()) mix(std::hash<std::string>{}(d.host));
  }
  return h;
}

netip::IPSet SetOf(const std::vector<netip::Prefix>& ps) {
  netip::IPSetBuilder b;
  for (const auto& p : ps)
    if (p.IsValid()) b.AddPrefix(p.Masked());
  return Build(b);
}

}  // namespace

mesh::FilterSpec buildFilter(const controlproto::Netmap& nm, const state& s, const hostMap& hosts) {
  mesh::FilterSpec spec;
  const struct jump* j = s.jump ? &*s.jump : nullptr;

  netip::IPSetBuilder local;
  for (const auto& a : s.addrs) local.AddPrefix(a);
  if (j) {
    for (const auto& r : j->routes) {
      if (r.cidr.IsValid()) local.AddPrefix(r.cidr.Masked());
      if (r.virtual_.IsValid()) local.AddPrefix(r.virtual_.Masked());
    }
    for (const auto& t : j->trans)
      if (t.virtual_.IsValid()) local.AddPrefix(t.virtual_.Masked());
  }
  if (s.exit) {
    local.AddPrefix(netip::Prefix::Parse("0.0.0.0/0").value());
    local.AddPrefix(netip::Prefix::Parse("::/0").value());
  }
  spec.local = Build(local);

  // The sources a rule may name: what some peer's allowed prefixes hold.
  // A single address is looked up in the state's address tables when they
  // hold the peers (no key listed twice, the tables built from the list);
  // anything else is cut from the set of every allowed prefix, made the
  // first time it is needed. A map lists rules by device address, so the
  // set is rarely made at all.
  const bool tables = s.prefixGen != 0 && s.index->size() == s.peerList.size();
  std::optional<netip::IPSet> visibleSet;
  auto visibleCut = [&](const std::vector<netip::Prefix>& srcs) {
    std::vector<netip::Prefix> out;
    out.reserve(srcs.size());
    for (const auto& p : srcs) {
      if (!p.IsValid()) continue;
      if (tables && p.IsSingleIP()) {
        if (s.byHost->contains(p.addr()) || s.byIP->Lookup(p.addr())) out.push_back(p);
        continue;
      }
      if (!visibleSet) {
        netip::IPSetBuilder b;
        s.ForEachPeer([&b](const mesh::Key&, const peer& pr) {
          for (const auto& a : pr.node.allowed)
            if (a.IsValid()) b.AddPrefix(a.Masked());
        });
        visibleSet = Build(b);
      }
      visibleSet->AppendPrefixesWithin(p.Masked(), out);
    }
    return out;
  };

  // Rules that differ only in their sources admit as one rule with their
  // sources together (a map lists a rule per source device), so each kind
  // is compiled once: its match, and its translations' matches.
  struct kind {
    const controlproto::FilterRule* rule;  // the first of the kind
    std::uint32_t next;                    // the next kind of the same hash, or kNone
    std::vector<netip::Prefix> srcs;       // every rule's, when more than one has the kind
  };
  constexpr std::uint32_t kNone = ~std::uint32_t{0};
  std::vector<kind> kinds;
  base::FlatHashMap<std::uint64_t, std::uint32_t> byHash;  // -> the newest kind of that hash
  for (const auto& rule : nm.filter.rules) {
    const auto at = byHash.try_emplace(TargetsHash(rule), kNone).first;
    std::uint32_t k = at->second;
    while (k != kNone && !SameTargets(*kinds[k].rule, rule)) k = kinds[k].next;
    if (k == kNone) {
      kinds.push_back(kind{&rule, at->second, {}});
      at->second = static_cast<std::uint32_t>(kinds.size() - 1);
      continue;
    }
    kind& same = kinds[k];
    if (same.srcs.empty()) same.srcs = same.rule->srcs;
    same.srcs.insert(same.srcs.end(), rule.srcs.begin(), rule.srcs.end());
  }

  spec.matches.reserve(kinds.size());
  for (const kind& kd : kinds) {
    const controlproto::FilterRule& rule = *kd.rule;
    mesh::FilterMatch m;
    m.srcs = visibleCut(kd.srcs.empty() ? rule.srcs : kd.srcs);
    if (m.srcs.empty()) continue;
    if (rule.protos.empty()) {
      m.protos.assign(std::begin(kDefaultProtos), std::end(kDefaultProtos));
    } else {
      for (auto p : rule.protos)
        if (p >= 0 && p <= 255) m.protos.push_back(static_cast<std::uint8_t>(p));
    }
    std::vector<mesh::FilterMatch> extra;
    std::optional<netip::IPSet> ruleSrcs;  // made when a translation needs it
    m.dsts.reserve(rule.dsts.size());
    for (const auto& d : rule.dsts) {
      auto target = [&](const netip::Prefix& t) {
        m.dsts.push_back({t, d.first, d.last});
        for (const auto& v : virtualDsts(j, t)) {
          if (!v.srcs) {
            m.dsts.push_back({v.prefix, d.first, d.last});
            continue;
          }
          // A translation admits only its own sources (none without any).
          mesh::FilterMatch own;
          own.protos = m.protos;
          if (!ruleSrcs) ruleSrcs = SetOf(m.srcs);
          own.srcs = Intersect(*v.srcs, *ruleSrcs);
          if (own.srcs.empty()) continue;
          own.dsts.push_back({v.prefix, d.first, d.last});
          extra.push_back(std::move(own));
        }
      };
      if (d.host.empty()) {
        if (d.net.IsValid()) target(d.net.Masked());
      } else if (auto it = hosts.find(d.host); it != hosts.end()) {
        for (const auto& a : it->second)
          if (auto p = netip::Prefix::Make(a, a.BitLen())) target(*p);
      }
    }
    for (auto& e : extra) spec.matches.push_back(std::move(e));
    if (!m.dsts.empty()) spec.matches.push_back(std::move(m));
  }
  return spec;
}

std::vector<std::string> filterHosts(const controlproto::Netmap& nm) {
  std::vector<std::string> names;
  for (const auto& r : nm.filter.rules)
    for (const auto& d : r.dsts)
      if (!d.host.empty()) names.push_back(d.host);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace kestramar::dataplane
