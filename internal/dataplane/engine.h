#pragma once
// The data-plane engine as the node agent sees it: what it is started with
// and what the agent asks of it. The engine itself lives behind Start;
// callers hold it through this interface only, so this header stays free
// of the packet path's types.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/controlproto/proto.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/http/stream_ptr.h"
#include "platform/netip/netip.h"
#include "platform/packet/datagram_conn.h"

namespace kestramar::http {
class Runtime;
}

namespace kestramar::dataplane {

class Pipe;

// What a host-provided VPN service is asked to set up. Every list is
// present (an empty list, never absent); vpn_json.h has its JSON form.
struct VPNConfig {
  std::vector<netip::Prefix> Addresses;  // the node's own addresses
  std::vector<netip::Prefix> Routes;     // what the interface must capture
  std::vector<netip::Addr> DNS;          // resolvers while the interface is up
  std::vector<std::string> SearchDomains;
  int MTU = 1280;
  friend bool operator==(const VPNConfig&, const VPNConfig&) = default;
};

// One network interface of the host, as a VPN service reports it.
struct HostInterface {
  std::string Name;
  int Index = 0;
  int MTU = 0;
  bool Up = false;
  bool Loopback = false;
  bool Multicast = false;
  std::vector<netip::Prefix> Addrs;  // each address with its prefix length
  friend bool operator==(const HostInterface&, const HostInterface&) = default;
};

// A host-provided VPN service (mobile host mode). Its host side is not part
// of this system.
class VPNHost {
 public:
  virtual ~VPNHost() = default;
  // Builds or rebuilds the interface and returns the descriptor of its TUN
  // device, which the engine then owns; a negative number: no interface.
  virtual base::Result<int> Establish(const VPNConfig& config) = 0;
  virtual base::Result<std::vector<HostInterface>> Interfaces() = 0;
  virtual std::vector<netip::Addr> Nameservers() = 0;
  // Excludes the socket from the VPN.
  virtual base::Status Protect(int fd) = 0;
};

// Line-at-a-time log function: gets one finished line.
using LogFunc = std::function<void(std::string_view line)>;

// Called on a task of the engine with each TCP connection to the
// identity-provider service address, its source and its destination.
using Interceptor = std::function<base::Task<void>(http::ByteStreamPtr conn, netip::AddrPort src, netip::AddrPort dst)>;

struct Options {
  bool Netstack = false;
  std::string TUNName;
  std::uint16_t ListenPort = 0;
  LogFunc Logf;  // none stays none
  bool Verbose = false;
  std::function<void(const std::vector<netip::AddrPort>& endpoints, int homeRelay)> OnLive;
  std::function<void()> OnNetChange;
  std::function<base::Task<base::Result<netip::Addr>>(base::Context ctx, netip::Addr mapped)> ExitResolve;
  bool Hosted = false;
  std::function<base::Task<base::Result<std::vector<netip::Addr>>>(base::Context ctx, std::string name)> JumpResolve;
  std::function<base::Task<base::Result<netip::Addr>>(base::Context ctx, std::string host, std::string network)>
      ContainerResolve;
  // How forwarded traffic leaves this node; none: the engine dials itself.
  packet::ConnDialFunc Forward;
  std::shared_ptr<VPNHost> VPN;
  Interceptor Tunnel;
  std::shared_ptr<dataplane::Pipe> Pipe;
  // The loops the engine runs on; none: a small runtime of its own.
  http::Runtime* Runtime = nullptr;
  // The system clock when null; must outlive the engine.
  const base::Clock* Clock = nullptr;
  // Connections to the node's own addresses are refused instead of being
  // proxied to the host's loopback (an engine inside the server process,
  // whose loopback listeners are the server's own).
  bool NoLoopbackProxy = false;
};

struct PeerStatus {
  std::string ID;
  std::string Name;
  std::vector<netip::Addr> Addresses;
  bool Online = false;
  std::string CurAddr;  // the direct address in use; empty when none
  std::string Relay;    // the relay in use
  base::TimePoint LastHandshake{};
  std::int64_t RxBytes = 0;
  std::int64_t TxBytes = 0;
  friend bool operator==(const PeerStatus&, const PeerStatus&) = default;
};

// The peers' status as an engine hands it over: either a list made for
// the caller alone (`own`), or, from an engine that keeps its peers' status
// as an immutable list until it changes, that list (`shared`), so that a
// caller may keep what it made of it for as long as it gets the same list.
struct PeerStatusList {
  std::shared_ptr<const std::vector<PeerStatus>> shared;
  std::vector<PeerStatus> own;

  const std::vector<PeerStatus>& list() const { return shared ? *shared : own; }
};

struct PingResult {
  std::string Peer;
  netip::Addr IP;
  std::string Endpoint;  // empty when relayed
  int Relay = 0;         // the relay region when relayed
  std::chrono::nanoseconds Latency{0};
};

struct DNSSettings {
  netip::AddrPort Resolver;  // the stub; zero for none
  std::vector<std::string> SearchDomains;
  bool All = false;
  std::vector<std::string> Routes;
  friend bool operator==(const DNSSettings&, const DNSSettings&) = default;
};

struct LiveState {
  std::vector<netip::AddrPort> endpoints;
  int homeRelay = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // Replaces peers, routes, filter, relay map and services; "engine closed"
  // after Close.
  virtual base::Status Apply(const controlproto::Netmap& nm) = 0;
  virtual void Close() = 0;
  virtual LiveState Live() const = 0;
  // One per peer of the current map, ordered by name.
  virtual std::vector<PeerStatus> Status() const = 0;
  // The same; by default a list made for the caller.
  virtual PeerStatusList StatusList() const { return PeerStatusList{nullptr, Status()}; }
  // Empty in netstack mode.
  virtual std::string TUNName() const = 0;
  virtual std::vector<netip::Prefix> LocalNets() const = 0;
  // Asks for a new look at the network, without waiting.
  virtual void NetworkChanged() = 0;
  virtual bool Routed(netip::Addr addr) const = 0;
  virtual base::Task<base::Result<PingResult>> Ping(base::Context ctx, netip::Addr addr) = 0;
  virtual base::Task<base::Result<packet::Conn>> Dial(base::Context ctx, std::string network,
                                                      netip::AddrPort dst) = 0;
  virtual base::Task<base::Result<packet::Conn>> DialNamed(base::Context ctx, netip::AddrPort dst) = 0;
  // Reaches the network outside the mesh and its exit routes.
  virtual base::Task<base::Result<packet::Conn>> SystemDial(base::Context ctx, std::string network,
                                                            std::string address) = 0;
  using InterceptHandler =
      std::function<base::Task<void>(http::ByteStreamPtr conn, netip::AddrPort src, netip::AddrPort dst)>;
  virtual void SetIntercept(std::vector<netip::AddrPort> pairs, InterceptHandler handler) = 0;
  virtual base::Status SetExitRoutes(std::map<std::string, std::vector<netip::Prefix>> routes,
                                     std::vector<netip::Prefix> blackholes, bool hostDirect) = 0;
  virtual base::Status SetDNS(const DNSSettings& settings) = 0;
  // The host's own nameservers (none in netstack and pipe mode).
  virtual std::vector<netip::Addr> BaseNameservers() const = 0;
};

// Starts an engine for the private node key text ("node key: %w" when it
// does not parse).
base::Result<std::shared_ptr<Engine>> Start(std::string_view nodeKey, Options options);

}  // namespace kestramar::dataplane
