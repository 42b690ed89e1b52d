#pragma once
// The compiled network map that the packet path reads: built whole by an
// apply, published through an atomic pointer, never changed afterwards.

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
  controlproto::Node dev;   // the peer as the map names it
  mesh::NodeRecord node;    // the mesh engine's record of it
  std::vector<netip::Prefix> allowed;  // addresses, routes, then exit routes
};

// A gateway's jump service: its routes and translations, and the route
// networks the host kernel takes unchanged (outside userspace-only mode).
struct jump {
  std::vector<controlproto::JumpRoute> routes;
  std::vector<controlproto::Translation> trans;
  std::vector<netip::Prefix> kernel;
};

struct AddrHash {
  std::size_t operator()(const netip::Addr& a) const noexcept { return a.Hash(); }
};

struct state {
  std::shared_ptr<const controlproto::Netmap> nm;  // none in the empty state
  mesh::NodeRecord self;
  std::vector<netip::Prefix> addrs;  // own addresses as host prefixes
  std::unordered_map<mesh::Key, peer, mesh::KeyHash> peers;
  netip::PrefixTable<mesh::Key> byIP;
  std::unordered_map<netip::Addr, mesh::Key, AddrHash> byAddr;
  std::vector<mesh::NodeRecord> peerIDs;  // in the map's order
  std::optional<struct jump> jump;
  std::optional<netip::PrefixTable<mesh::MasqRecord>> masq;
  std::optional<controlproto::ExitService> exit;
  std::vector<netip::Prefix> blackhole;
  bool hostDirect = false;
};

}  // namespace kestramar::dataplane
