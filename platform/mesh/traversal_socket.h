#pragma once
// The traversal socket: the WireGuard device's bind on a mesh node. It owns
// one UDP socket per family, tells STUN answers, discovery messages and
// WireGuard datagrams apart, finds direct paths to peers through NATs with
// the discovery messages, keeps a relay connection to the home region and
// sends through a relay whenever no direct path is trusted.
//
// WireGuard names peers to it by node key (64 lower-case hex digits, the
// endpoint text of a peer made on demand); the socket picks the path. An
// "ip:port" endpoint is plain UDP. Peers without a discovery key are plain
// WireGuard peers: their datagrams go to their first map endpoint until
// WireGuard authenticates them from another source, as WireGuard roams.
//
// Any thread may call it. Callbacks run without the socket's lock held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/mesh/log.h"
#include "platform/mesh/metrics.h"
#include "platform/mesh/netmon.h"
#include "platform/mesh/node_record.h"
#include "platform/mesh/peer_path.h"
#include "platform/mesh/relay_link.h"
#include "platform/wireguard/bind.h"

namespace kestramar::mesh {

// One HTTPS latency check of a relay node (GET "/relay/latency-check").
using LatencyCheck =
    std::function<base::Task<base::Result<std::chrono::nanoseconds>>(base::Context ctx, RelayMapNode node)>;

struct TraversalOptions {
  Key disco_private{};
  boost::asio::any_io_executor executor;
  const base::Clock* clock = nullptr;
  LogFunc log;
  Metrics* metrics = nullptr;  // a set of its own when null
  NetMon* netmon = nullptr;    // no interface addresses when null
  SocketPrep socket_prep;
  // Relay connections; relay::Client through `dial` when empty.
  RelayConnector relay_connector;
  http::DialFunc dial;
  std::string app = "kestramar";
  // The UDP port the bind listens on when WireGuard asks for any (0: the
  // system picks), so that an engine's port is set without reopening.
  std::uint16_t listen_port = 0;
  // The fallback when no STUN query is answered; none when empty unless
  // `dial` or the default TCP dial makes one (see MakeLatencyCheck).
  LatencyCheck latency_check;
  PathTimings timings;
  std::chrono::nanoseconds tick = std::chrono::milliseconds(250);
  std::chrono::nanoseconds endpoint_refresh = std::chrono::seconds(30);
  std::chrono::nanoseconds home_round = std::chrono::seconds(30);
  std::chrono::nanoseconds stun_wait = std::chrono::seconds(2);
  std::chrono::nanoseconds relay_idle = std::chrono::seconds(60);
  std::chrono::nanoseconds ping_timeout = std::chrono::seconds(5);
  // How long a ping over a trusted direct path waits for that path's
  // answer before it probes the other candidates and the relay as well:
  // this, or twice the last round trip when that is longer.
  std::chrono::nanoseconds ping_direct_wait = std::chrono::milliseconds(50);
  std::size_t max_other_relays = 8;
  // In [0, 1), for the refresh's spread; libsodium's when empty.
  std::function<double()> random_unit;
};

struct NetInfo {
  int preferred_region = 0;
  bool udp_works = false;
  friend bool operator==(const NetInfo&, const NetInfo&) = default;
};

struct PeerPathStatus {
  std::string direct;      // "ip:port" of the direct path, empty when none
  int relay_region = 0;    // the region its datagrams go through, 0 when direct or none
  bool relay_absent = false;  // the relay said the peer is not connected
  std::optional<std::chrono::nanoseconds> latency;
};

struct TraversalStatus {
  std::vector<std::pair<Key, PeerPathStatus>> peers;  // by node key order
  std::vector<netip::AddrPort> endpoints;             // our own
  int home_region = 0;
  bool home_up = false;
};

struct DiscoPingResult {
  std::string endpoint;  // "ip:port", empty when the reply came through a relay
  int relay_region = 0;
  std::chrono::nanoseconds latency{0};
};
using DiscoPingCallback = std::function<void(base::Result<DiscoPingResult>)>;

class TraversalSocket {
 public:
  static base::Result<std::unique_ptr<TraversalSocket>> New(TraversalOptions options);
  ~TraversalSocket();
  TraversalSocket(const TraversalSocket&) = delete;
  TraversalSocket& operator=(const TraversalSocket&) = delete;

  // Starts the timers and the network-change registration.
  base::Status Start(base::Context ctx);
  // Ends everything: the sockets, the relays, pending pings ("closed").
  void Close();

  // The node key (the relay connections prove it).
  base::Status SetPrivateKey(const Key& node_private);
  void SetRelayMap(RelayMap map);
  // While down: no probes, no STUN, no relay dials.
  void SetNetworkUp(bool up);
  // The peers, all of them: those not listed go (a key listed twice: its
  // first record).
  void SetNetworkMap(const NodeRecord& self, std::span<const NodeRecord> peers);
  // The peers by their change since the last map: records new or changed
  // (each key once), and the node keys gone. The rest stay as they are,
  // so a map that moves one peer costs one peer's work.
  void UpdateNetworkMap(const NodeRecord& self, std::span<const NodeRecord* const> changed,
                        std::span<const Key> removed);
  void SetNetInfoCallback(std::function<void(const NetInfo&)> fn);
  void SetEndpointsCallback(std::function<void(const std::vector<netip::AddrPort>&)> fn);
  void SetDebugLogging(bool on);
  // Told when a peer's direct path changes: its "ip:port", or empty when
  // its datagrams go back to the relay.
  void SetPathCallback(std::function<void(const Key& peer, const std::string& direct)> fn);

  // With a trusted direct path: probes that path alone, and only when its
  // Reply has not come within the direct wait every other candidate and
  // the relay too, so that an answered ping costs one probe and the peer's
  // rate limit or a lost datagram costs one wait. Without one: probes
  // every candidate and the relay at once. The first Reply wins. Ends with
  // "unknown peer" or "peer has no discovery key" at once, "ping timed
  // out" after 5 s.
  void DiscoPing(const Key& peer, std::size_t size, DiscoPingCallback done);
  TraversalStatus Status() const;
  const Key& DiscoPublic() const;
  Metrics& metrics();

  // The WireGuard device's bind: reopenable; its Close closes the sockets
  // only.
  wireguard::Bind& bind();

  struct Impl;

 private:
  explicit TraversalSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<wireguard::Bind> bind_;
};

// An HTTPS latency check through `dial` (plain TCP when empty): the time
// from the request to the first byte of the answer.
LatencyCheck MakeLatencyCheck(boost::asio::any_io_executor executor, http::DialFunc dial);

}  // namespace kestramar::mesh
