#include "internal/policy/live.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "internal/policy/compiler.h"

namespace kestramar::policy {
namespace {

using controlproto::Netmap;
using controlproto::Node;

struct Patched {
  End end;
  bool online_changed = false;
};

// Appends the devices whose records differ between the two snapshots;
// false when the snapshots do not share their tables or a difference is
// more than live state.
bool ScanPatches(const OrgState& before, const OrgState& after, std::uint16_t slot, std::vector<Patched>& out) {
  if (&before.tables() != &after.tables() || before.DeviceCount() != after.DeviceCount()) return false;
  for (DevIdx i = 0; i < after.DeviceCount(); ++i) {
    const Device& was = before.DeviceAt(i);
    const Device& is = after.DeviceAt(i);
    if (&was == &is) continue;
    if (!SameAccessInputs(was, is)) return false;
    out.push_back(Patched{End{i, slot}, was.Online != is.Online});
  }
  return true;
}

// The live patches from `before` to `after`, partners included; none when
// `after` is not `before` with live state patched.
std::optional<std::vector<Patched>> LivePatches(const OrgState& before, const OrgState& after) {
  std::vector<Patched> out;
  if (!ScanPatches(before, after, 0, out)) return std::nullopt;
  const auto& was = before.partners();
  const auto& is = after.partners();
  if (before.has_partners() != after.has_partners() || was.size() != is.size()) return std::nullopt;
  for (std::size_t k = 0; k < is.size(); ++k) {
    if (was[k].first != is[k].first || !was[k].second != !is[k].second) return std::nullopt;
    if (is[k].second && !ScanPatches(*was[k].second, *is[k].second, static_cast<std::uint16_t>(k + 1), out)) {
      return std::nullopt;
    }
  }
  return out;
}

// The peer list's order (compileAccess): organisation, name, id.
bool PeerLess(const Node& a, const Node& b) { return std::tie(a.org, a.name, a.id) < std::tie(b.org, b.name, b.id); }

// Replaces the peer record at `at`, keeping the routes that the map's flows
// gave it; an unchanged record stays shared with the previous map. Returns
// whether the record changed.
bool RefreshAt(controlproto::sharedList<Node>& peers, std::size_t at, Node fresh) {
  fresh.routes = peers[at].routes;
  if (fresh == peers[at]) return false;
  peers.set(at, std::move(fresh));
  return true;
}

// RefreshAt for the peer record of the same device, if the map has one.
bool Refresh(controlproto::sharedList<Node>& peers, Node fresh) {
  auto it = std::lower_bound(peers.begin(), peers.end(), fresh, PeerLess);
  if (it == peers.end() || it->id != fresh.id || it->org != fresh.org || it->name != fresh.name) return false;
  return RefreshAt(peers, static_cast<std::size_t>(it - peers.begin()), std::move(fresh));
}

// Whether the sections compileMap compiled again differ from the previous
// map's; the others were copied from it.
bool SectionsDiffer(const Netmap& a, const Netmap& b) {
  return !(a.org == b.org && a.self == b.self && a.status == b.status && a.relays == b.relays &&
           a.services.relay == b.services.relay && a.services.entry == b.services.entry);
}

}  // namespace

Compiled CompileLive(const OrgState& before, const OrgState& after, TimePoint now,
                     const std::vector<std::string>& device_ids, const std::shared_ptr<const Access>& basis,
                     const PreviousMap& previous) {
  std::optional<std::vector<Patched>> patched = LivePatches(before, after);
  if (!patched || !basis || device_ids.empty()) {
    return Compile(after, now, &device_ids);
  }
  std::shared_ptr<Access> acc = after.accessAt(now);
  if (acc != basis) return Compile(after, now, &device_ids);

  // Maps whose route choice may read a patched device's online state: the
  // sources of its flows towards a resource behind a gateway.
  std::set<DevIdx> whole;
  for (const Patched& p : *patched) {
    if (!p.online_changed) continue;
    for (std::uint32_t fi : acc->FlowsOf(p.end.slot, p.end.idx)) {
      const Flow& f = acc->flows[fi];
      if (f.dst == p.end && f.src.local() && f.app && f.app->Kind != AppKind::kInternet &&
          !f.app->GatewayDevice.empty()) {
        whole.insert(f.src.idx);
      }
    }
  }
  // The node records of the patched devices of this snapshot are the same
  // in every map; a partner's depend on the map's device.
  std::vector<std::optional<Node>> local_nodes;
  local_nodes.reserve(patched->size());
  for (const Patched& p : *patched) {
    local_nodes.push_back(p.end.local() ? std::optional<Node>(after.node(p.end.idx)) : std::nullopt);
  }
  // Many patched devices (a batch of a mass reconnect's online changes):
  // each map walks its peers once and looks each up among them by id.
  const bool walk = patched->size() > kLivePatchLimit;
  std::unordered_multimap<std::string_view, std::size_t> patched_by_id;
  if (walk) {
    patched_by_id.reserve(patched->size());
    for (std::size_t k = 0; k < patched->size(); ++k) {
      const End& e = (*patched)[k].end;
      patched_by_id.emplace(orgOf(after, e).DeviceAt(e.idx).ID, k);
    }
  }
  auto fresh_node = [&](std::size_t k, const Device& self) {
    return local_nodes[k] ? *local_nodes[k] : foreignNode(after, (*patched)[k].end, self);
  };

  Compiled out;
  const controlproto::RelayMap relays = after.Relays(now);
  std::optional<TimePoint> next = acc->next;
  for (const std::string& id : device_ids) {
    std::optional<DevIdx> i = after.DeviceIndex(id);
    if (!i) continue;
    const Netmap* prev = previous(id);
    if (prev && prev->status.state != DeviceStateText(DeviceState::kActive)) prev = nullptr;
    // A map in `whole` compiles its flow sections again; the others that
    // no live state reads still come from its previous map.
    const bool reuse_flows = !whole.contains(*i);
    Netmap nm = compileMap(after, *i, now, relays, *acc, next, prev, reuse_flows);
    if (prev && reuse_flows && nm.status.state == DeviceStateText(DeviceState::kActive)) {
      const Device& self = after.DeviceAt(*i);
      bool changed = SectionsDiffer(nm, *prev);
      if (walk) {
        for (std::size_t j = 0; j < nm.peers.size(); ++j) {
          auto [from, to] = patched_by_id.equal_range(nm.peers[j].id);
          for (auto m = from; m != to; ++m) {
            Node fresh = fresh_node(m->second, self);
            if (fresh.org == nm.peers[j].org && fresh.name == nm.peers[j].name)
              changed |= RefreshAt(nm.peers, j, std::move(fresh));
          }
        }
      } else {
        for (std::size_t k = 0; k < patched->size(); ++k) changed |= Refresh(nm.peers, fresh_node(k, self));
      }
      ++out.updated;
      out.changed.insert_or_assign(id, changed);
    }
    out.maps.insert_or_assign(id, std::move(nm));
  }
  out.next = next;
  out.access = std::move(acc);
  return out;
}

}  // namespace kestramar::policy
