#pragma once
// The mesh engine: one node's WireGuard device over the packet wrapper and
// the traversal socket, with the DNS answerer at the service addresses, the
// router and the OS DNS configurator of its packet device.
//
// Peers are never pushed: the WireGuard device asks the peer configuration
// lookup when a handshake or a packet names a key, and keeps no peer the
// lookup does not know. Resync asks again about one peer; the lookups are
// the owner's and are read from the device's and wrapper's tasks.
//
// Reconfig takes the three settings the owner derives from its network map
// (WireGuard, router, DNS) and applies those that changed; when none did it
// fails with kNoChanges, which callers treat as success.
//
// Shape: Create builds and starts everything but the wrapper's reading
// (the owner installs its hooks first, then calls wrapper().Start()); Close
// ends it all, once, from a thread outside the runtime's loops.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/result.h"
#include "platform/mesh/dns_config.h"
#include "platform/mesh/filter.h"
#include "platform/mesh/log.h"
#include "platform/mesh/masquerade.h"
#include "platform/mesh/metrics.h"
#include "platform/mesh/netmon.h"
#include "platform/mesh/node_record.h"
#include "platform/mesh/os_dns.h"
#include "platform/mesh/router.h"
#include "platform/mesh/traversal_socket.h"
#include "platform/netip/netip.h"
#include "platform/netip/prefix_table.h"
#include "platform/packet/device.h"

namespace kestramar::http {
class Runtime;
}

namespace kestramar::mesh {

class Wrapper;
class DnsManager;
class HostDialer;

// Reconfig found nothing to change.
inline const base::FailureKind kNoChanges{"no changes"};

struct EngineConfig {
  std::uint16_t listen_port = 0;
  std::string relay_client = "kestramar";  // the relay client's application name
  Key disco_private{};                     // forced: the engine never makes one
  // None: no device (nothing is read, writes are dropped); with it the
  // router and the OS DNS configurator of that device (none: no-op ones).
  std::unique_ptr<packet::PacketDevice> device;
  std::unique_ptr<Router> router;
  std::shared_ptr<OsDns> os_dns;
  NetMon* netmon = nullptr;         // must outlive the engine
  HostDialer* dialer = nullptr;     // the mesh's own sockets; may be null
  http::Runtime* runtime = nullptr;  // required: its shared loop runs everything
  const base::Clock* clock = nullptr;  // the system clock when null
  LogFunc log;
  bool debug = false;  // the traversal socket's debug lines
};

// What the WireGuard device is told about the node itself.
struct WireGuardConfig {
  Key private_key{};
  std::vector<netip::Prefix> addresses;
  friend bool operator==(const WireGuardConfig&, const WireGuardConfig&) = default;
};

struct PeerFor {
  NodeRecord node;
  bool is_self = false;
};

// The owner's peer lookups; each may run on any of the engine's threads.
struct PeerLookups {
  // A copy of the peer's allowed prefixes, or none for an unknown key.
  std::function<std::optional<std::vector<netip::Prefix>>(const Key& node_key)> peer_config;
  std::function<std::optional<Key>(const netip::Addr& addr)> peer_by_ip;
  std::function<std::optional<PeerFor>(const netip::Addr& addr)> peer_for_ip;
};

enum class EnginePing { kTSMP, kDisco };

struct EnginePingResult {
  std::string endpoint;  // "ip:port", empty when relayed
  int relay_region = 0;
  std::chrono::nanoseconds latency{0};
};
using EnginePingCallback = std::function<void(base::Result<EnginePingResult>)>;

struct EnginePeerStatus {
  Key node_key{};
  PeerPathStatus path;
  base::TimePoint last_handshake{};
  std::uint64_t rx_bytes = 0, tx_bytes = 0;
};
struct EngineStatus {
  std::vector<EnginePeerStatus> peers;  // every peer the device holds, by key order
  std::vector<netip::AddrPort> endpoints;
  int home_region = 0;
};

class Engine {
 public:
  static base::Result<std::unique_ptr<Engine>> Create(EngineConfig config);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The parts, for the owner's hooks and settings.
  Wrapper& wrapper();
  TraversalSocket& traversal();
  DnsManager& dns();
  Metrics& metrics();

  void SetLookups(PeerLookups lookups);
  void SetFilter(std::shared_ptr<Filter> filter);
  // Own IPv4 and IPv6 (invalid: none of that family) and the table of
  // masquerade records.
  void SetMasquerade(netip::Addr own4, netip::Addr own6, netip::PrefixTable<MasqRecord> table);
  std::optional<std::vector<netip::Prefix>> PeerConfig(const Key& node_key) const;
  std::optional<Key> PeerByIP(const netip::Addr& addr) const;
  std::optional<PeerFor> PeerForIP(const netip::Addr& addr) const;
  void SetSelf(NodeRecord self);
  NodeRecord Self() const;

  // Asks the peer lookup again about `node_key` (gone: the peer goes).
  base::Status Resync(const Key& node_key);
  base::Status ForceHandshake(const Key& node_key);
  base::Status Reconfig(const WireGuardConfig& wg, const RouterConfig& router, const DnsConfig& dns);

  // "TSMP" (in-tunnel) or "disco" (discovery, `size` bytes of padding).
  void Ping(const netip::Addr& addr, EnginePing type, std::size_t size, EnginePingCallback done);
  EngineStatus Status() const;
  // Told when a peer's path or the node's own endpoints change.
  void SetStatusCallback(std::function<void()> fn);

  void Close();

  struct Impl;

 private:
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestramar::mesh
