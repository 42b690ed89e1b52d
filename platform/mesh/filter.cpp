#include "platform/mesh/filter.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include "platform/base/flat_hash_map.h"

namespace kestramar::mesh {
namespace {

constexpr std::uint8_t kNoSlot = 0xFF;

// The tracked flow an arriving TCP or UDP packet, or ICMP echo, belongs to.
FlowKey ArrivingKey(const PacketInfo& p) {
  if (p.icmp) return FlowKey{p.proto, p.dst, p.src, p.icmp_id, 0};
  return FlowKey{p.proto, p.dst, p.src, p.dst_port, p.src_port};
}

bool Tracked(std::uint8_t proto) { return proto == 6 || proto == 17; }

}  // namespace

std::shared_ptr<Filter> Filter::Make(FilterSpec spec, const Filter* running, const base::Clock& clock, LogFunc log,
                                     Metrics* metrics) {
  auto track = running != nullptr ? running->track_ : std::make_shared<ConnTrack>(clock, ConnTrack::kDefaultCapacity, metrics, log);
  std::shared_ptr<Filter> f(new Filter(std::move(spec), std::move(track), clock, std::move(log)));
  if (running != nullptr) {
    const Filter& nf = *f;
    f->track_->CutUnless([&nf](const FlowKey& k) {
      return nf.spec_.local.Contains(k.local) &&
             nf.Admits(k.proto, k.remote, k.local, k.local_port, /*all_ports=*/false);
    });
  }
  return f;
}

std::shared_ptr<Filter> Filter::DropAll(const base::Clock& clock) { return Make(FilterSpec{}, nullptr, clock); }

Filter::Filter(FilterSpec spec, std::shared_ptr<ConnTrack> track, const base::Clock& clock, LogFunc log)
    : spec_(std::move(spec)), track_(std::move(track)), clock_(clock), log_(std::move(log)) {
  Compile();
}

namespace {

// What a match admits to: its protocols, then its destinations with their
// ports. Matches equal in these differ only in their sources.
bool SameTargets(const FilterMatch& a, const FilterMatch& b) {
  return a.protos == b.protos &&
         std::equal(a.dsts.begin(), a.dsts.end(), b.dsts.begin(), b.dsts.end(), [](const PortRange& x, const PortRange& y) {
           return x.net == y.net && x.first == y.first && x.last == y.last;
         });
}

std::uint64_t TargetsHash(const FilterMatch& m) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  auto mix = [&h](std::uint64_t v) {
    h = (h ^ v) * 0x100000001B3ull;
    h ^= h >> 29;
  };
  for (std::uint8_t p : m.protos) mix(p);
  mix(0x100);
  for (const auto& d : m.dsts) {
    mix(d.net.addr().Hash());
    mix(static_cast<std::uint64_t>(d.net.bits()) << 32 | std::uint64_t{d.first} << 16 | d.last);
  }
  return h;
}

bool ValidSources(const FilterMatch& m) {
  return std::all_of(m.srcs.begin(), m.srcs.end(), [](const netip::Prefix& p) { return p.IsValid(); });
}

}  // namespace

// Matches that admit the same protocols to the same destinations and
// ports are one match to the packet path, whose sources are the union of
// theirs: a map that lists one rule per source device gives a handful of
// source sets instead of one per device, and a packet walks a handful of
// candidates.
void Filter::Compile() {
  slot_of_proto_.fill(kNoSlot);
  std::size_t slots = 0;
  for (const auto& m : spec_.matches) {
    for (std::uint8_t proto : m.protos) {
      if (slot_of_proto_[proto] == kNoSlot) slot_of_proto_[proto] = static_cast<std::uint8_t>(slots++);
    }
  }
  // The groups in the order of their first match; an invalid source
  // prefix leaves its match admitting nothing (out of every group).
  struct Group {
    std::uint32_t first;  // a match of the group, whose targets it has
    std::uint32_t next;   // the next group of the same hash, or kNone
    netip::IPSetBuilder srcs;
  };
  constexpr std::uint32_t kNone = ~std::uint32_t{0};
  std::vector<Group> groups;
  base::FlatHashMap<std::uint64_t, std::uint32_t> by_hash;  // -> the newest group of that hash
  for (std::uint32_t i = 0; i < spec_.matches.size(); ++i) {
    const FilterMatch& m = spec_.matches[i];
    if (!ValidSources(m)) continue;
    const auto at = by_hash.try_emplace(TargetsHash(m), kNone).first;
    std::uint32_t g = at->second;
    while (g != kNone && !SameTargets(spec_.matches[groups[g].first], m)) g = groups[g].next;
    if (g == kNone) {
      g = static_cast<std::uint32_t>(groups.size());
      groups.push_back(Group{i, at->second, {}});
      at->second = g;
    }
    groups[g].srcs.AddPrefixes(m.srcs);
  }
  sources_.clear();
  sources_.reserve(groups.size());
  std::vector<netip::Prefix> prefixes;
  for (auto& g : groups) {
    auto set = std::move(g.srcs).Build();
    sources_.push_back(set.has_value() ? std::move(*set) : netip::IPSet{});
    for (const auto& d : spec_.matches[g.first].dsts) {
      if (d.net.IsValid()) prefixes.push_back(d.net.Masked());
    }
  }
  std::sort(prefixes.begin(), prefixes.end());
  prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
  // Each prefix's node holds every destination that contains it, so the
  // longest match of an address names every destination holding it.
  nodes_.assign(prefixes.size(), Node(slots));
  for (std::size_t n = 0; n < prefixes.size(); ++n) {
    const netip::Prefix& p = prefixes[n];
    by_dst_.Insert(p, static_cast<std::uint32_t>(n));
    for (std::uint32_t g = 0; g < groups.size(); ++g) {
      const auto& m = spec_.matches[groups[g].first];
      for (const auto& d : m.dsts) {
        if (!d.net.IsValid() || d.net.Is4() != p.Is4() || d.net.bits() > p.bits() || !d.net.Contains(p.addr())) continue;
        for (std::uint8_t proto : m.protos) nodes_[n][slot_of_proto_[proto]].push_back({g, d.first, d.last});
      }
    }
  }
  by_dst_.Optimize();
}

bool Filter::Admits(std::uint8_t proto, const netip::Addr& src, const netip::Addr& dst, std::uint16_t port,
                    bool all_ports) const {
  const std::uint8_t slot = slot_of_proto_[proto];
  if (slot == kNoSlot) return false;
  const auto hit = by_dst_.Lookup(dst);
  if (!hit) return false;
  const bool ported = HasPorts(proto);
  for (const Candidate& c : nodes_[*hit->value][slot]) {
    if (ported) {
      if (all_ports ? (c.first != 0 || c.last != 65535) : (port < c.first || port > c.last)) continue;
    }
    if (sources_[c.match].Contains(src)) return true;
  }
  return false;
}

Filter::Verdict Filter::Inbound(const PacketInfo& p) {
  if (!spec_.local.Contains(p.dst)) return Drop(p);
  if (!p.later_fragment) {
    if (Tracked(p.proto) && track_->Inbound(ArrivingKey(p), p.tcp_flags)) return Verdict::kAccept;
    if (p.echo_reply && track_->InboundFrom(ArrivingKey(p), Opener::kLocal, 0)) return Verdict::kAccept;
    if (p.echo_request && track_->InboundFrom(ArrivingKey(p), Opener::kPeer, 0)) return Verdict::kAccept;
  }
  if (p.unported_fragment) {
    if (!Admits(p.proto, p.src, p.dst, 0, /*all_ports=*/true)) return Drop(p);
    if (!p.later_fragment && (Tracked(p.proto) || p.echo_request)) track_->Admit(ArrivingKey(p), p.tcp_flags);
    return Verdict::kAccept;
  }
  if (Admits(p.proto, p.src, p.dst, p.dst_port, /*all_ports=*/false)) {
    if (Tracked(p.proto) || p.echo_request) track_->Admit(ArrivingKey(p), p.tcp_flags);
    return Verdict::kAccept;
  }
  if (p.icmp_error && p.quoted) {
    // The quoted packet is one this node sent: its source is the local side.
    const Quoted& q = *p.quoted;
    if (Tracked(q.proto) || q.echo_request) {
      const FlowKey k{q.proto, q.src, q.dst, q.src_port, q.echo_request ? std::uint16_t{0} : q.dst_port};
      if (track_->Live(k)) return Verdict::kAccept;
    }
  }
  return Drop(p);
}

void Filter::Outbound(const PacketInfo& p) {
  if (p.later_fragment) return;
  if (Tracked(p.proto)) {
    track_->Outbound(FlowKey{p.proto, p.src, p.dst, p.src_port, p.dst_port}, p.tcp_flags, true);
  } else if (p.echo_request || p.echo_reply) {
    // A request opens an echo flow; a reply only refreshes the peer's.
    track_->Outbound(FlowKey{p.proto, p.src, p.dst, p.icmp_id, 0}, 0, p.echo_request);
  }
}

Filter::Verdict Filter::Drop(const PacketInfo& p) {
  if (log_ && (spec_.logged.Contains(p.src) || spec_.logged.Contains(p.dst))) {
    if (drop_log_.Allow(std::chrono::nanoseconds(clock_.Now().time_since_epoch()).count())) {
      if (HasPorts(p.proto) && !p.later_fragment) {
        log_(fmt::format("[v1] filter: drop proto {} {} -> {}", p.proto,
                         netip::AddrPort(p.src, p.src_port).ToString(), netip::AddrPort(p.dst, p.dst_port).ToString()));
      } else {
        log_(fmt::format("[v1] filter: drop proto {} {} -> {}", p.proto, p.src.ToString(), p.dst.ToString()));
      }
    }
  }
  return Verdict::kDrop;
}

}  // namespace kestramar::mesh
