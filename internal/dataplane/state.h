#pragma once
// The compiled network map that the packet path reads: built whole by an
// apply, published through an atomic pointer, never changed afterwards.
//
// The parts that large maps repeat from one apply to the next are held by
// shared pointer, so that an apply which changes a few peers (or none)
// shares the unchanged peers, tables and record lists with the state
// before it instead of building and freeing them again.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "internal/controlproto/proto.h"
#include "platform/base/flat_hash_map.h"
#include "platform/base/clock.h"
#include "platform/mesh/masquerade.h"
#include "platform/mesh/node_record.h"
#include "platform/netip/netip.h"
#include "platform/netip/prefix_table.h"

namespace kestramar::dataplane {

// The numeric id of a node's mesh record: from a counter (2, 3, 4, ...),
// stable while the node stays; forgotten once the node has been absent
// from every map for an hour. Shared by the engine's table and the peers
// of the node: an entry a peer still holds is in use.
struct peerID {
  std::int64_t id = 0;
  // The last apply whose map listed the node, once it is gone.
  base::TimePoint lastSeen{};
};

struct peer {
  std::shared_ptr<const controlproto::Node> dev;  // the peer as the map names it
  // The mesh engine's record of it; its allowed prefixes are the peer's
  // addresses, routes, then exit routes.
  mesh::NodeRecord node;
  // The node's id entry, so that an apply reaches it without looking the
  // node's id text up again.
  std::shared_ptr<peerID> seen;
};

// A node key whose peer differs between two states: the old peer (null
// when the key is new) and the new one (null when it is gone).
struct peerChange {
  mesh::Key key{};
  const peer* was = nullptr;
  const peer* now = nullptr;
};

// A gateway's jump service: its routes and translations, and the route
// networks the host kernel takes unchanged (outside userspace-only mode).
struct jump {
  std::vector<controlproto::JumpRoute> routes;
  std::vector<controlproto::Translation> trans;
  std::vector<netip::Prefix> kernel;
  friend bool operator==(const jump&, const jump&) = default;
};

struct AddrHash {
  std::size_t operator()(const netip::Addr& a) const noexcept { return a.Hash(); }
};

// Node key -> the position in the map's peer list of the last peer with it.
using keyIndex = base::FlatHashMap<mesh::Key, std::uint32_t, mesh::KeyHash>;
using addrMap = base::FlatHashMap<netip::Addr, mesh::Key, AddrHash>;

struct state {
  std::shared_ptr<const controlproto::Netmap> nm;  // none in the empty state
  mesh::NodeRecord self;
  std::vector<netip::Prefix> addrs;  // own addresses as host prefixes
  // Every allowed prefix of every peer -> its key (longest match).
  std::shared_ptr<const netip::PrefixTable<mesh::Key>> byIP = std::make_shared<netip::PrefixTable<mesh::Key>>();
  // Every allowed host prefix (/32, /128) -> the key byIP gives for it:
  // the exact answer for a peer's own address without the trie walk.
  std::shared_ptr<const addrMap> byHost = std::make_shared<addrMap>();
  // The peers in the map's order (a repeated key listed each time).
  std::vector<std::shared_ptr<const peer>> peerList;
  std::shared_ptr<const keyIndex> index = std::make_shared<keyIndex>();
  std::optional<struct jump> jump;
  // Allowed prefix -> masquerade record; none when no peer masquerades.
  std::shared_ptr<const netip::PrefixTable<mesh::MasqRecord>> masq;
  std::optional<controlproto::ExitService> exit;
  std::vector<netip::Prefix> blackhole;
  bool hostDirect = false;
  // The engine's exit-route settings this state was built from (they
  // change what a peer's allowed prefixes are).
  std::uint64_t exitGen = 0;
  // Numbers the peers' addresses, routes, allowed prefixes and
  // masquerade entries in map order: two states with the same number have
  // equal tables and give equal filters and routes. 0: the tables were not
  // built from the peer list (the empty state, or one made by hand).
  std::uint64_t prefixGen = 0;

  // The peer of a node key (the last the map lists with it), or null.
  const peer* Peer(const mesh::Key& k) const {
    auto it = index->find(k);
    return it == index->end() ? nullptr : peerList[it->second].get();
  }
  // The peers by key, each key once.
  std::size_t PeerCount() const { return index->size(); }
  template <class F>
  void ForEachPeer(F&& f) const {
    for (const auto& [k, i] : *index) f(k, *peerList[i]);
  }
  // The peers in map order, each position naming the peer its key has (a
  // repeated key: the last listed, each time).
  template <class F>
  void ForEachListed(F&& f) const {
    const bool repeated = index->size() != peerList.size();
    for (const auto& p : peerList) {
      if (!repeated) {
        f(*p);
      } else if (const peer* known = Peer(p->node.node_key)) {
        f(*known);
      }
    }
  }
  // The key of the last peer listed with this address, or none.
  std::optional<mesh::Key> PeerWithAddress(const netip::Addr& a) const {
    for (auto it = peerList.rbegin(); it != peerList.rend(); ++it) {
      const auto& addrs = (*it)->dev->addresses;
      if (std::find(addrs.begin(), addrs.end(), a) != addrs.end()) return (*it)->node.node_key;
    }
    return std::nullopt;
  }
  // Takes `list` as the peers in map order, with their index.
  void SetPeers(std::vector<std::shared_ptr<const peer>> list) {
    auto idx = std::make_shared<keyIndex>();
    for (std::uint32_t i = 0; i < list.size(); ++i) (*idx)[list[i]->node.node_key] = i;
    peerList = std::move(list);
    index = std::move(idx);
  }

  // The peer holding exactly this address as a host prefix, else the
  // longest allowed prefix holding it.
  std::optional<mesh::Key> PeerKeyFor(const netip::Addr& a) const {
    if (auto it = byHost->find(a); it != byHost->end()) return it->second;
    auto m = byIP->Lookup(a);
    if (!m) return std::nullopt;
    return *m->value;
  }
};

}  // namespace kestramar::dataplane
