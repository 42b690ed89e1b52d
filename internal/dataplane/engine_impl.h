#pragma once
// The engine behind dataplane::Start: the packet side of one mesh node over
// the narrow mesh interface. Records the packet path reads (state, the
// intercept table) are published whole by atomic pointer swap; writers hold
// `mu`. Methods whose names end in Locked run with `mu` held.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "internal/dataplane/engine.h"
#include "internal/dataplane/filter_build.h"
#include "internal/dataplane/flows.h"
#include "internal/dataplane/splice.h"
#include "internal/dataplane/mesh.h"
#include "internal/dataplane/osdns.h"
#include "internal/dataplane/state.h"
#include "internal/ipam/ipam.h"
#include "platform/base/event_count.h"
#include "platform/base/task_group.h"
#include "platform/base/timer.h"
#include "platform/base/wakeup.h"
#include "platform/mesh/host_dialer.h"
#include "platform/mesh/netmon.h"
#include "platform/packet/tun_fd.h"

namespace kestramar::dataplane {

class pipeTUN;
class vpnTUN;

// The relay client application name the mesh engine announces.
inline constexpr std::string_view kRelayClientName = "kestramar";
inline constexpr std::string_view kIdPService = "svc:kestramar-idp";
inline constexpr std::string_view kLocalService = "svc:kestramar-local";
using ipam::kIdPServiceV4;
using ipam::kIdPServiceV6;

// How Start builds the pieces it does not own: the mesh (NewMesh unless a
// test gives its own) and the paths of the files it reads and writes.
struct StartHooks {
  MeshFactory newMesh;
  std::string resolvConf = "/etc/resolv.conf";
  std::string procSys = "/proc/sys";
  // Builds the device on a descriptor a VPN host hands over.
  std::function<base::Result<packet::FdTun>(const boost::asio::any_io_executor& ex, int fd)> tunFromFD =
      packet::tunFromFD;
  // The system resolver of the filter's and the jump service's host names
  // (none: dns::LookupIP over "/etc/hosts" and `resolvConf`), and the
  // bounds of proxied flows.
  hostLookup lookup;
  flowBounds bounds;
};
base::Result<std::shared_ptr<Engine>> StartWith(std::string_view nodeKey, Options options, StartHooks hooks);

// Writes "1" to the IPv4 and IPv6 forwarding switches under `procSys`.
base::Status enableForwarding(bool v4, bool v6, const std::string& procSys = "/proc/sys");

class engine final : public Engine, public std::enable_shared_from_this<engine> {
 public:
  engine(Options opts, StartHooks hooks);
  ~engine() override;

  // The rest of Start once the key parsed (steps 4 to 19).
  base::Status start(const controlproto::KeyBytes& priv);

  // Engine.
  base::Status Apply(const controlproto::Netmap& nm) override;
  void Close() override;
  LiveState Live() const override;
  std::vector<PeerStatus> Status() const override;
  PeerStatusList StatusList() const override;
  std::string TUNName() const override { return tunName; }
  std::vector<netip::Prefix> LocalNets() const override { return localNets(); }
  void NetworkChanged() override;
  bool Routed(netip::Addr addr) const override;
  base::Task<base::Result<PingResult>> Ping(base::Context ctx, netip::Addr addr) override;
  base::Task<base::Result<packet::Conn>> Dial(base::Context ctx, std::string network, netip::AddrPort dst) override;
  base::Task<base::Result<packet::Conn>> DialNamed(base::Context ctx, netip::AddrPort dst) override;
  base::Task<base::Result<packet::Conn>> SystemDial(base::Context ctx, std::string network,
                                                    std::string address) override;
  void SetIntercept(std::vector<netip::AddrPort> pairs, InterceptHandler handler) override;
  base::Status SetExitRoutes(std::map<std::string, std::vector<netip::Prefix>> routes,
                             std::vector<netip::Prefix> blackholes, bool hostDirect) override;
  base::Status SetDNS(const DNSSettings& settings) override;
  std::vector<netip::Addr> BaseNameservers() const override;

  std::string String() const { return "engine(" + tunName + ")"; }
  DNSSettings dnsSettings() const;

  // Lookups the mesh engine reads without the lock.
  std::optional<std::vector<netip::Prefix>> peerConfig(const mesh::Key& k) const;
  std::optional<mesh::Key> peerByIP(const netip::Addr& a) const;
  std::optional<mesh::PeerFor> peerForIP(const netip::Addr& a) const;

  std::shared_ptr<const state> current() const { return st_.load(); }

  // The traversal socket's reports of the node's endpoints and of its
  // network; each calls OnLive when it changed what Live gives.
  void onStatus(const base::Result<std::vector<netip::AddrPort>>& endpoints);
  void onNetInfo(const mesh::NetInfo& ni);
  Mesh* meshForTests() const { return eng.get(); }

 private:
  struct intercepts {
    std::vector<netip::AddrPort> pairs;
    InterceptHandler handler;
  };
  struct resync {
    base::Timer timer;
    int fired = 0;
    std::uint64_t gen = 0;
  };

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    const fmt::string_view fs = f;
    const std::string_view text(fs.data(), fs.size());
    if (!opts.Logf || down.load()) return;
    if (text.starts_with("[v") && !opts.Verbose) return;
    opts.Logf(fmt::format(f, std::forward<Args>(args)...));
  }

 public:
  // A finished line through the same rule.
  void logLine(std::string_view line) const;

 private:

  base::Status kernelTUN(MeshSetup& setup);
  void onNetChange();
  mesh::HookVerdict handOff(std::span<const std::uint8_t> p, const mesh::PacketInfo& info) const;

  // Applying maps.
  // The state of `nm`, sharing with `old` every peer and table the map
  // leaves unchanged; `old` itself when nothing changed. `changes` gets
  // the keys whose peer differs from the one in `old`.
  std::shared_ptr<const state> buildState(const controlproto::Netmap& nm, const std::shared_ptr<const state>& old,
                                          std::vector<peerChange>& changes);
  // The peers of `nm` into `s`, reusing those of `old` that are unchanged.
  void buildPeers(const controlproto::Netmap& nm, const state& old, state& s, std::vector<peerChange>& changes);
  // The id entry of a node seen in this map, counted from 2 when new.
  const std::shared_ptr<peerID>& seenID(const std::string& id);
  // Drops the id entries of nodes absent from every map for an hour.
  void forgetIDs(base::TimePoint now);
  base::Status applyLocked(const controlproto::Netmap& nm);
  base::Status reapplyLocked();
  base::Status reconfigLocked(const std::shared_ptr<const state>& s);
  mesh::DnsConfig dnsConfigLocked() const;
  void scheduleResyncLocked(const mesh::Key& k);
  void fireResync(const mesh::Key& k, std::uint64_t gen);
  std::vector<netip::Prefix> localNets() const;

 public:
  // Fixed at start.
  Options opts;
  StartHooks hooks;
  std::string tunName = "netstack";
  controlproto::KeyBytes nodePriv{};
  mesh::Key nodePub{};
  mesh::Key discoPub{};
  std::unique_ptr<http::Runtime> ownRuntime;
  http::Runtime* runtime = nullptr;
  const base::Clock* clock = nullptr;
  std::unique_ptr<mesh::NetMon> netMon;
  std::unique_ptr<mesh::HostDialer> dialer;
  std::unique_ptr<Mesh> eng;
  std::shared_ptr<osDNS> osDNS_;
  std::unique_ptr<base::TaskGroup> group;
  std::unique_ptr<base::Wakeup> resolve;
  mesh::ChangeRegistration unmon;

 private:
  std::atomic<std::shared_ptr<const state>> st_;
  std::atomic<std::shared_ptr<const intercepts>> icpt_;

  mutable std::mutex mu;
  // Node id text -> its entry.
  base::FlatHashMap<std::string, std::shared_ptr<peerID>> ids;
  std::int64_t nextID = 2;
  // When the last apply ran, and the oldest `lastSeen` of an entry no peer
  // held at the last sweep (no entry is due to go before an hour after it).
  base::TimePoint lastApply{}, idsOldest{};
  std::optional<mesh::RelayMap> relayMap;
  std::optional<mesh::WireGuardConfig> lastCfg;
  std::optional<mesh::RouterConfig> lastRt;
  std::optional<mesh::DnsConfig> lastDNS;
  std::unordered_map<mesh::Key, resync, mesh::KeyHash> resyncs;
  std::uint64_t resyncGen = 0;
  bool closed = false;
  std::map<std::string, std::vector<netip::Prefix>> exitRoutes;
  std::vector<netip::Prefix> blackhole;
  bool hostDirect = false;
  DNSSettings dnsSet;
  // Bumped by every change of the exit-route settings above.
  std::uint64_t exitGen = 0;
  // Numbers the peer prefix sets of applied states: a state whose peers'
  // addresses, routes and allowed prefixes equal its predecessor's keeps
  // its number.
  std::uint64_t prefixGen = 0;
  // What the installed filter, masquerade table and router routes were
  // made from, so that an apply that changes none of it makes none again.
  struct filterInputs {
    std::uint64_t prefixGen = 0;
    std::shared_ptr<const controlproto::Netmap> map;  // its filter rules
    std::vector<netip::Prefix> addrs;
    std::optional<struct jump> jump;
    std::optional<controlproto::ExitService> exit;
    std::shared_ptr<const hostMap> hosts;
    friend bool operator==(const filterInputs& a, const filterInputs& b) {
      return a.prefixGen == b.prefixGen && (a.map == b.map || a.map->filter == b.map->filter) &&
             a.addrs == b.addrs && a.jump == b.jump && a.exit == b.exit && a.hosts == b.hosts;
    }
  };
  struct masqInputs {
    std::shared_ptr<const netip::PrefixTable<mesh::MasqRecord>> table;
    netip::Addr own4, own6;
    friend bool operator==(const masqInputs&, const masqInputs&) = default;
  };
  struct routeInputs {
    std::uint64_t prefixGen = 0;
    std::vector<netip::Prefix> addrs, blackhole, local;
    std::vector<controlproto::Translation> trans;
    bool service = false, dns = false;
    friend bool operator==(const routeInputs&, const routeInputs&) = default;
  };
  struct madeFrom {
    std::optional<filterInputs> filter;
    // Whether that filter's rules name hosts (the resolver's to look up).
    bool namedHosts = false;
    std::optional<masqInputs> masq;
    std::optional<routeInputs> routes;  // of lastRt
    // The states the filter's and the routes' inputs were last read from:
    // an apply that keeps the state (an equal map) compares nothing of
    // them again, and copies none of its jump records.
    std::weak_ptr<const state> filterFrom, routesFrom;
    // The record of this node and the jump service (its service
    // addresses) the stack was last given.
    struct stackInputs {
      mesh::NodeRecord self;
      std::optional<struct jump> jump;
      friend bool operator==(const stackInputs&, const stackInputs&) = default;
    };
    std::optional<stackInputs> stack;
  } made;

  mutable std::mutex liveMu;
  std::vector<netip::AddrPort> liveEps;
  int liveHome = 0;

  // The last peer list StatusList handed out, kept while it stays the same.
  mutable std::mutex statusMu;
  mutable std::shared_ptr<const std::vector<PeerStatus>> lastStatus;

  std::atomic<bool> down{false};

  // The in-process pipe path: its device (the mesh owns a handle of it) and
  // the dial of the node's own connections through its self stack.
 public:
  std::shared_ptr<pipeTUN> pipe;
  base::Task<base::Result<packet::Conn>> pipeDial(base::Context ctx, std::string network, netip::AddrPort dst);

  // The VPN host path: its device, the name of the host's current
  // interface (empty until the first), and the host's interfaces as the
  // network monitor reads them.
  std::shared_ptr<vpnTUN> vpn;
  void setTUNName(const std::string& name);
  std::string vpnTUNName() const;
  base::Result<mesh::InterfaceList> vpnInterfaces() const;
  DNSSettings dnsSettingsLocked() const { return dnsSet; }

 private:
  mutable std::mutex vpnNameMu;
  std::string vpnName;
  // Connection handling (flows.cpp) and the filter's host names
  // (resolve_loop.cpp).
 public:
  ustack::TcpForward tcpHandler(const ustack::TcpFlowId& id);
  ustack::UdpForward udpHandler(const ustack::UdpFlowId& id);
  // What the classifiers decide, before a handler is made of it.
  flowPlan planTCP(const netip::AddrPort& src, const netip::AddrPort& dst) const;
  flowPlan planUDP(const netip::AddrPort& src, const netip::AddrPort& dst) const;
  base::Task<std::optional<netip::AddrPort>> exitTarget(netip::AddrPort dst);
  base::Task<base::Result<netip::AddrPort>> resolveJump(base::Context ctx, const struct jump& j, std::uint16_t port,
                                                        const controlproto::Translation& t);
  // The handlers of plans, over any connection.
  tcpRunner tcpRun(flowPlan plan, flowSlot slot);
  udpRunner udpRun(flowPlan plan, netip::AddrPort dst, flowSlot slot);
  std::shared_ptr<const hostMap> hosts() const { return hosts_.load(); }
  const flowLimits& limits() const { return *limits_; }
  // Rounds of the name resolver finished, for tests to wait on.
  base::EventCount resolveRounds;

 private:
  ustack::TcpForward::Handler tcpFlow(flowPlan plan, flowSlot slot);
  ustack::UdpForward::Handler udpFlow(flowPlan plan, netip::AddrPort dst, flowSlot slot);
  // A place for a new proxied flow, or none (logged) beyond the bounds.
  std::optional<flowSlot> takeSlot(const netip::AddrPort& src, const netip::AddrPort& dst, bool hostSocket);
  // Proxies to `dst` with a host dial.
  base::Task<void> proxyTCP(http::ByteStreamPtr conn, netip::AddrPort dst);
  base::Task<void> proxyUDP(packet::DatagramConnPtr conn, netip::AddrPort dst);
  base::Task<void> forwardTCP(http::ByteStreamPtr conn, netip::AddrPort dst);
  base::Task<void> forwardUDP(packet::DatagramConnPtr conn, netip::AddrPort dst);
  streamDial hostTCP(netip::AddrPort dst);
  datagramDial hostUDP(netip::AddrPort dst);
  base::Task<base::Result<std::vector<netip::Addr>>> lookupHost(base::Context ctx, std::string name);
  // A named translation's target for a flow to `dst` (the state as the
  // flow found it); a failure is logged.
  base::Task<base::Result<netip::AddrPort>> namedTarget(base::Context ctx, std::shared_ptr<const state> s,
                                                        controlproto::Translation t, netip::AddrPort dst);
  void installFlowHandlers();
  void noteUnmapped(const netip::Prefix& virt, const netip::AddrPort& dst);
  base::Task<void> resolveLoop();

  base::Context flowLife_ = base::Context::Background().WithCancel();
  std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>();
  std::shared_ptr<flowLimits> limits_;
  std::atomic<std::shared_ptr<const hostMap>> hosts_{std::make_shared<const hostMap>()};
  mesh::LogLimiter boundLog_{60'000'000'000};
  std::mutex unmappedMu_;
  std::map<netip::Prefix, base::TimePoint> unmappedLogged_;
};

}  // namespace kestramar::dataplane
