#include "internal/controlproto/delta.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kestramar::controlproto {
namespace {

bool SameOrg(const OrgInfo& a, const OrgInfo& b) { return a.id == b.id && a.slug == b.slug && a.name == b.name; }

template <class T>
void SetIfChanged(const T& prev, const T& next, std::optional<T>& out) {
  if (!(prev == next)) out = next;
}

}  // namespace

std::optional<MapResponse> Diff(const Netmap* prev, const Netmap& next) {
  MapResponse m;
  if (prev == nullptr || !SameOrg(prev->org, next.org)) {
    m.full = next;
    return m;
  }
  SetIfChanged(prev->self, next.self, m.self);
  SetIfChanged(prev->status, next.status, m.status);
  SetIfChanged(prev->relays, next.relays, m.relays);
  SetIfChanged(prev->filter, next.filter, m.filter);
  SetIfChanged(prev->services, next.services, m.services);
  SetIfChanged(prev->dns, next.dns, m.dns);
  SetIfChanged(prev->exits, next.exits, m.exits);
  SetIfChanged(prev->ca, next.ca, m.ca);
  // A changed list travels whole; an empty one travels as a present empty
  // list, which tells the receiver that it became empty.
  SetIfChanged(prev->resources, next.resources, m.resources);

  // Peers usually keep their places: walk both lists side by side while the
  // ids agree, and look the rest up by id. A record both maps share is
  // unchanged without a comparison.
  std::size_t same = 0;
  for (; same < prev->peers.size() && same < next.peers.size(); ++same) {
    if (prev->peers.shared(same) == next.peers.shared(same)) continue;
    const Node& before = prev->peers[same];
    const Node& after = next.peers[same];
    if (before.id != after.id) break;
    if (!(before == after)) m.peersUpsert.push_back(after);
  }
  std::unordered_map<std::string_view, const Node*> old;
  old.reserve(prev->peers.size() - same);
  for (std::size_t i = same; i < prev->peers.size(); ++i) old.emplace(prev->peers[i].id, &prev->peers[i]);
  for (std::size_t i = same; i < next.peers.size(); ++i) {
    const Node& p = next.peers[i];
    auto it = old.find(p.id);
    if (it == old.end()) {
      m.peersUpsert.push_back(p);
      continue;
    }
    if (it->second != &p && !(*it->second == p)) m.peersUpsert.push_back(p);
    old.erase(it);
  }
  for (const auto& [id, node] : old) m.peersRemove.emplace_back(id);
  std::sort(m.peersRemove.begin(), m.peersRemove.end());

  if (!m.IsDelta()) return std::nullopt;
  return m;
}

std::optional<Netmap> Apply(const Netmap* prev, const MapResponse& msg) {
  if (msg.full) return *msg.full;
  if (prev == nullptr) return std::nullopt;
  Netmap n;
  // Sections are copied from the message or the previous map; the peer list
  // is built below, sharing the previous map's records it keeps.
  n.org = prev->org;
  n.self = msg.self ? *msg.self : prev->self;
  n.status = msg.status ? *msg.status : prev->status;
  n.relays = msg.relays ? *msg.relays : prev->relays;
  n.filter = msg.filter ? *msg.filter : prev->filter;
  n.services = msg.services ? *msg.services : prev->services;
  n.dns = msg.dns ? *msg.dns : prev->dns;
  n.exits = msg.exits ? *msg.exits : prev->exits;
  n.ca = msg.ca ? *msg.ca : prev->ca;
  n.resources = msg.resources ? *msg.resources : prev->resources;

  if (msg.peersUpsert.empty() && msg.peersRemove.empty()) {
    n.peers = prev->peers;
    return n;
  }
  // A later upsert with the same id wins.
  std::unordered_map<std::string_view, const Node*> upserts;
  upserts.reserve(msg.peersUpsert.size());
  for (const auto& p : msg.peersUpsert) upserts.insert_or_assign(p.id, &p);
  const std::unordered_set<std::string_view> removed(msg.peersRemove.begin(), msg.peersRemove.end());

  n.peers.reserve(prev->peers.size() + msg.peersUpsert.size());
  for (auto p = prev->peers.begin(); p != prev->peers.end(); ++p) {
    if (removed.contains(p->id)) continue;
    auto it = upserts.find(p->id);
    if (it != upserts.end()) {
      n.peers.push_back(*it->second);
      upserts.erase(it);
    } else {
      n.peers.push_back(p.shared());
    }
  }
  for (const auto& p : msg.peersUpsert) {
    auto it = upserts.find(p.id);
    if (it != upserts.end()) {
      n.peers.push_back(*it->second);
      upserts.erase(it);
    }
  }
  return n;
}

}  // namespace kestramar::controlproto
