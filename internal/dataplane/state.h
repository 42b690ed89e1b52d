#pragma once
// The compiled network map that the packet path reads: built whole by an
// apply, published through an atomic pointer, never changed afterwards.
//
// The parts that large maps repeat from one apply to the next are held by
// shared pointer, so that an apply which changes a few peers (or none)
// shares the unchanged peers, tables and record lists with the state
// before it instead of building and freeing them again.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "internal/controlproto/proto.h"
#include "platform/mesh/masquerade.h"
#include "platform/mesh/node_record.h"
#include "platform/netip/netip.h"
#include "platform/netip/prefix_table.h"

namespace kestramar::dataplane {

struct peer {
  std::shared_ptr<const controlproto::Node> dev;  // the peer as the map names it
  mesh::NodeRecord node;                          // the mesh engine's record of it
  std::vector<netip::Prefix> allowed;             // addresses, routes, then exit routes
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
using keyIndex = std::unordered_map<mesh::Key, std::uint32_t, mesh::KeyHash>;
using addrMap = std::unordered_map<netip::Addr, mesh::Key, AddrHash>;

struct state {
  std::shared_ptr<const controlproto::Netmap> nm;  // none in the empty state
  mesh::NodeRecord self;
  std::vector<netip::Prefix> addrs;  // own addresses as host prefixes
  // Every allowed prefix of every peer -> its key (longest match).
  std::shared_ptr<const netip::PrefixTable<mesh::Key>> byIP = std::make_shared<netip::PrefixTable<mesh::Key>>();
  // Every address of every peer -> its key.
  std::shared_ptr<const addrMap> byAddr = std::make_shared<addrMap>();
  // Every allowed host prefix (/32, /128) -> the key byIP gives for it:
  // the exact answer for a peer's own address without the trie walk.
  std::shared_ptr<const addrMap> byHost = std::make_shared<addrMap>();
  // The peers in the map's order (a repeated key listed each time), and
  // their mesh records in that order.
  std::vector<std::shared_ptr<const peer>> peerList;
  std::shared_ptr<const keyIndex> index = std::make_shared<keyIndex>();
  std::shared_ptr<const std::vector<mesh::NodeRecord>> peerIDs = std::make_shared<std::vector<mesh::NodeRecord>>();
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
  // equal tables and give equal filters and routes.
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
  // Takes `list` as the peers in map order, with their index and records.
  void SetPeers(std::vector<std::shared_ptr<const peer>> list) {
    auto idx = std::make_shared<keyIndex>();
    auto recs = std::make_shared<std::vector<mesh::NodeRecord>>();
    for (std::uint32_t i = 0; i < list.size(); ++i) {
      (*idx)[list[i]->node.node_key] = i;
      recs->push_back(list[i]->node);
    }
    peerList = std::move(list);
    index = std::move(idx);
    peerIDs = std::move(recs);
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
