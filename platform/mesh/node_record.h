#pragma once
// What the traversal socket knows of this node and of each peer: the
// records the engine builds from a network map, and the relay map.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/netip/netip.h"

namespace kestramar::mesh {

// A Curve25519 key: node keys and discovery keys alike.
using Key = std::array<std::uint8_t, 32>;

inline bool IsZero(const Key& k) {
  for (auto b : k)
    if (b != 0) return false;
  return true;
}

struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    std::size_t h;
    static_assert(sizeof h <= sizeof(Key));
    __builtin_memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

struct NodeRecord {
  std::int64_t id = 0;           // numeric, dense: 1 for this node
  std::string stable_id;         // the node's id text
  std::string name;              // ends with "."
  std::int64_t user_id = 1;
  Key node_key{};
  Key disco_key{};               // all zeros: a plain WireGuard peer
  std::vector<netip::Prefix> addresses;
  std::vector<netip::Prefix> allowed;
  std::vector<netip::AddrPort> endpoints;
  int home_relay = 0;            // region id, 0: none
  bool online = true;
  std::optional<base::TimePoint> key_expiry;
  // What the node offers beyond packets, by name (for example the service
  // addresses it hosts, as JSON).
  std::map<std::string, std::vector<std::string>> capabilities;
  friend bool operator==(const NodeRecord&, const NodeRecord&) = default;
};

struct RelayMapNode {
  std::string name;  // "<region id><letter>", e.g. "7a"
  int region_id = 0;
  std::string host_name;
  std::string ipv4;
  std::string ipv6;
  std::uint16_t relay_port = 0;  // 0: 443
  std::uint16_t stun_port = 0;   // 0: 3478
  std::string cert_name;         // "sha256-raw:<hex>" or empty
  friend bool operator==(const RelayMapNode&, const RelayMapNode&) = default;
};

struct RelayRegion {
  int id = 0;
  std::string code;
  std::string name;
  bool no_home = false;  // never measured, never chosen as home
  std::vector<RelayMapNode> nodes;
  friend bool operator==(const RelayRegion&, const RelayRegion&) = default;
};

struct RelayMap {
  std::vector<RelayRegion> regions;
  const RelayRegion* Find(int id) const {
    for (const auto& r : regions)
      if (r.id == id) return &r;
    return nullptr;
  }
  friend bool operator==(const RelayMap&, const RelayMap&) = default;
};

}  // namespace kestramar::mesh
