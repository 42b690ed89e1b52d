/*
 * Joins the packet wrapper, traversal socket, DNS answerer, WireGuard device and host router into
 * one engine. DNS queries that the wrapper picks out go to the answerer, whose replies are
 * injected back into the packet device, while the WireGuard device runs over the wrapper and the
 * socket's bind and asks for peers on demand. Create builds and starts the parts in dependency
 * order, Reconfig applies only the settings that changed, and Close shuts everything down once.
 * One mutex guards the settings, the status callback and the closed flag; the peer lookups are
 * swapped atomically, so packet paths need no lock.
 */
#include "platform/mesh/engine.h"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/base/encoding.h"
#include "platform/base/task_group.h"
#include "platform/http/runtime.h"
#include "platform/mesh/dns_manager.h"
#include "platform/mesh/host_dialer.h"
#include "platform/mesh/wrapper.h"
#include "platform/wireguard/device.h"

namespace kestramar::mesh {

namespace {

// Lets the WireGuard device count handshakes straight into the engine's metrics. It holds a
// reference, so the metrics must outlive it.
class HandshakeCounter final : public wireguard::Counter {
 public:
  explicit HandshakeCounter(mesh::Counter& c) : c_(c) {}
  void Add(std::uint64_t n) override { Bump(c_, n); }

 private:
  mesh::Counter& c_;
};

// Two hex digits per byte, the form WireGuard's private_key setting takes.
std::string KeyHex(const Key& k) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

}  // namespace

// Owns all the parts and also serves as the device's peer source. Members are destroyed in reverse
// order, so the device goes before the wrapper and the socket it refers to.
struct Engine::Impl final : wireguard::PeerSource {
  const base::Clock& clock;
  LogFunc log;
  // Must stay above the two counters, whose initializers bind to its fields.
  Metrics metrics;
  HandshakeCounter initiated{metrics.handshakes_initiator};
  HandshakeCounter responded{metrics.handshakes_responder};
  boost::asio::any_io_executor ex;
  std::unique_ptr<base::TaskGroup> group;
  std::unique_ptr<Router> router;
  std::shared_ptr<OsDns> os_dns;
  std::unique_ptr<Wrapper> wrapper;
  std::unique_ptr<TraversalSocket> traversal;
  std::unique_ptr<DnsManager> dns;
  std::unique_ptr<wireguard::Device> device;

  mutable std::mutex mu;  // self, status callback and the last settings
  // Read by the device for packets a shorter prefix takes: a pointer swap,
  // so a lookup copies no functions.
  std::atomic<std::shared_ptr<const PeerLookups>> lookups{std::make_shared<const PeerLookups>()};
  NodeRecord self;
  std::function<void()> status_fn;
  // This and the next two stay empty until their step first succeeds, so the first Reconfig sees
  // each as changed.
  std::optional<WireGuardConfig> last_wg;
  std::optional<RouterConfig> last_router;
  std::optional<DnsConfig> last_dns;
  bool closed = false;

  Impl(const base::Clock& c, LogFunc l) : clock(c), log(std::move(l)) {}

  // The acquire pairs with the release store in SetLookups. The returned pointer keeps the old
  // functions alive for a caller still using them when a new set is swapped in.
  std::shared_ptr<const PeerLookups> Lookups() const { return lookups.load(std::memory_order_acquire); }

  // The WireGuard device's on-demand peers.
  std::optional<wireguard::SourcedPeer> Config(const wireguard::Key& peer) override {
    // One snapshot serves both the check and the call, so a swap between them cannot leave an
    // empty function to call. No lookup and an unknown key both give nullopt.
    const auto l = Lookups();
    if (!l->peer_config) return std::nullopt;
    auto allowed = l->peer_config(peer.bytes());
    if (!allowed) return std::nullopt;
    wireguard::SourcedPeer s;
    s.allowed = std::move(*allowed);
    return s;
  }
  std::optional<wireguard::Key> KeyFor(const netip::Addr& address) override {
    const auto l = Lookups();
    if (!l->peer_by_ip) return std::nullopt;
    auto k = l->peer_by_ip(address);
    if (!k) return std::nullopt;
    return wireguard::Key(*k);
  }

  void Notify() {
    std::function<void()> fn;
    {
      // The callback is copied under the lock and called outside it: a callback that calls Self or
      // SetStatusCallback takes the same mutex, which is not recursive.
      std::lock_guard lock(mu);
      fn = status_fn;
    }
    if (fn) fn();
  }

  void Log(const std::string& line) const {
    if (log) log(line);
  }
};

base::Result<std::unique_ptr<Engine>> Engine::Create(EngineConfig config) {
  if (!config.runtime) return base::Fail("mesh engine: no runtime");
  // Static because the parts keep a reference to the clock; a local one would be gone when Create
  // returns. A clock from the caller must likewise outlive the engine.
  static const base::SystemClock system_clock;
  const base::Clock& clock = config.clock ? *config.clock : system_clock;
  auto impl = std::make_unique<Impl>(clock, config.log);
  // Refers to the heap object, so it stays valid when the pointer moves into the Engine, and the
  // callbacks below can capture it.
  Impl& s = *impl;
  s.ex = config.runtime->io().get_executor();
  s.group = std::make_unique<base::TaskGroup>(s.ex, base::Logger());
  // Without a router or host DNS in the config, do-nothing ones take their place, so later calls
  // need no null checks.
  s.router = config.router ? std::move(config.router) : std::make_unique<NoopRouter>();
  s.os_dns = config.os_dns ? config.os_dns : std::make_shared<NoopOsDns>();

  s.wrapper = std::make_unique<Wrapper>(s.ex, std::move(config.device), clock, config.log, &s.metrics);

  TraversalOptions t;
  t.disco_private = config.disco_private;
  t.executor = s.ex;
  t.clock = &clock;
  t.log = config.log;
  t.metrics = &s.metrics;
  t.netmon = config.netmon;
  t.app = config.relay_client;
  t.listen_port = config.listen_port;
  if (config.dialer) {
    t.socket_prep = config.dialer->PrepareFunc();
    t.dial = config.dialer->AsHttpDial();
  }
  auto sock = TraversalSocket::New(std::move(t));
  if (!sock) return base::Fail(sock.error());
  s.traversal = std::move(*sock);
  s.traversal->SetDebugLogging(config.debug);
  s.traversal->SetPathCallback([&s](const Key&, const std::string&) { s.Notify(); });
  s.traversal->SetEndpointsCallback([&s](const std::vector<netip::AddrPort>&) { s.Notify(); });

  // The callbacks hold plain pointers to the wrapper and the answerer. Both belong to Impl, so
  // neither callback keeps the other's owner alive.
  Wrapper* w = s.wrapper.get();
  s.dns = std::make_unique<DnsManager>(
      s.ex, clock, s.os_dns, [w](std::span<const std::span<std::uint8_t>> packets) {
        IgnoreFailure(w->InjectToDevice(packets), "an answer the device refused is lost like a datagram");
      },
      DnsManager::ExchangeFunc{}, config.log);
  DnsManager* d = s.dns.get();
  // Queries from the tunnel are held, and the second callback sends those gathered, so that
  // several can leave in one batch.
  s.wrapper->SetDnsHandler([d](std::span<const std::uint8_t> p, const PacketInfo& info) { d->HandlePacket(p, info, true); },
                           [d] { d->SendHeld(); });

  // The socket and the answerer run before the device exists, so that the
  // device's loops are the last made (and the first closed).
  if (auto st = s.traversal->Start(s.group->context()); !st) return base::Fail(st.error());
  if (auto st = s.dns->Start(s.group->context()); !st) return base::Fail(st.error());

  wireguard::DeviceOptions dopts;
  dopts.clock = &clock;
  dopts.handshake_completed_initiator = &s.initiated;
  dopts.handshake_completed_responder = &s.responded;
  LogFunc log = config.log;
  wireguard::DeviceLogger dlog;
  // Without a log function the device's handlers stay unset; otherwise each handler owns its copy.
  if (log) {
    dlog.verbose = [log](std::string_view l) { log("[v2] wg: " + std::string(l)); };
    dlog.error = [log](std::string_view l) { log("wg: " + std::string(l)); };
  }
  s.device = std::make_unique<wireguard::Device>(s.ex, *s.wrapper, s.traversal->bind(), dlog, dopts);
  // The device now calls Config and KeyFor to find peers, so no peer list is pushed to it.
  s.device->SetPeerSource(&s);

  std::unique_ptr<Engine> e(new Engine(std::move(impl)));
  // Once the device exists, a failure closes the whole engine before it is returned.
  auto fail = [&e](base::Failure f) -> base::Result<std::unique_ptr<Engine>> {
    e->Close();
    return base::Fail(std::move(f));
  };
  if (auto st = s.router->Up(); !st) return fail(st.error());
  return e;
}

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Close returns early when it has already run, so an explicit Close before destruction does no
// harm.
Engine::~Engine() { Close(); }

Wrapper& Engine::wrapper() { return *impl_->wrapper; }
TraversalSocket& Engine::traversal() { return *impl_->traversal; }
DnsManager& Engine::dns() { return *impl_->dns; }
Metrics& Engine::metrics() { return impl_->metrics; }

// Replaces the whole set at once; a lookup already running finishes with the old one.
void Engine::SetLookups(PeerLookups lookups) {
  impl_->lookups.store(std::make_shared<const PeerLookups>(std::move(lookups)), std::memory_order_release);
}
void Engine::SetFilter(std::shared_ptr<Filter> filter) { impl_->wrapper->SetFilter(std::move(filter)); }
void Engine::SetMasquerade(netip::Addr own4, netip::Addr own6, netip::PrefixTable<MasqRecord> table) {
  impl_->wrapper->SetMasquerade(own4, own6, std::move(table));
}
std::optional<std::vector<netip::Prefix>> Engine::PeerConfig(const Key& k) const {
  const auto l = impl_->Lookups();
  return l->peer_config ? l->peer_config(k) : std::nullopt;
}
std::optional<Key> Engine::PeerByIP(const netip::Addr& a) const {
  const auto l = impl_->Lookups();
  return l->peer_by_ip ? l->peer_by_ip(a) : std::nullopt;
}
std::optional<PeerFor> Engine::PeerForIP(const netip::Addr& a) const {
  const auto l = impl_->Lookups();
  return l->peer_for_ip ? l->peer_for_ip(a) : std::nullopt;
}
void Engine::SetSelf(NodeRecord self) {
  std::lock_guard lock(impl_->mu);
  impl_->self = std::move(self);
}
NodeRecord Engine::Self() const {
  std::lock_guard lock(impl_->mu);
  return impl_->self;
}

base::Status Engine::Resync(const Key& k) { return impl_->device->Resync(wireguard::Key(k)); }
base::Status Engine::ForceHandshake(const Key& k) { return impl_->device->ForceHandshake(wireguard::Key(k)); }

// Applies WireGuard, router and DNS settings in that order, holding the lock throughout so that
// two calls cannot interleave. If a step fails, the earlier ones stay applied and recorded, and a
// repeated call starts again at the one that failed.
base::Status Engine::Reconfig(const WireGuardConfig& wg, const RouterConfig& router, const DnsConfig& dns) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.closed) return base::Fail("mesh engine closed");
  // Identical settings are reported as the failure kNoChanges, so callers have to tell it from a
  // real error.
  if (s.last_wg == wg && s.last_router == router && s.last_dns == dns) return base::Fail(base::Failure::Of(kNoChanges));
  if (s.last_wg != wg) {
    // The private key only: peers come from the lookups.
    if (auto st = s.device->IpcSet("private_key=" + KeyHex(wg.private_key) + "\n"); !st)
      return base::Wrap(st, "wireguard");
    // The socket gets the key only on the first call or when it differs; a change of addresses
    // alone leaves it as it is.
    if (!s.last_wg || s.last_wg->private_key != wg.private_key) {
      if (auto st = s.traversal->SetPrivateKey(wg.private_key); !st) return st;
    }
    if (auto st = s.device->Up(); !st) return base::Wrap(st, "wireguard up");
    // Recorded only once every step above has succeeded, so a failed one is tried again by the
    // next call.
    s.last_wg = wg;
  }
  if (s.last_router != router) {
    if (auto st = s.router->Set(router); !st) return base::Wrap(st, "router");
    s.last_router = router;
  }
  if (s.last_dns != dns) {
    bool v4 = false, v6 = false;
    for (const auto& p : wg.addresses) (p.addr().Is4() ? v4 : v6) = true;
    if (auto st = s.dns->Set(dns, v4, v6); !st) return base::Wrap(st, "dns");
    s.last_dns = dns;
  }
  return base::Ok();
}

// A TSMP ping goes through the wrapper by address and ignores size. Other types go through the
// traversal socket, which needs the peer's node key and so a lookup first.
void Engine::Ping(const netip::Addr& addr, EnginePing type, std::size_t size, EnginePingCallback done) {
  Impl& s = *impl_;
  if (type == EnginePing::kTSMP) {
    s.wrapper->Ping(addr, [done = std::move(done)](base::Result<std::chrono::nanoseconds> rtt) {
      if (!rtt) return done(base::Fail(rtt.error()));
      EnginePingResult r;
      r.latency = *rtt;
      done(r);
    });
    return;
  }
  auto peer = PeerForIP(addr);
  // An unknown address or the node's own fails here, with done called before Ping returns.
  if (!peer || peer->is_self) return done(base::Fail("no peer for " + addr.ToString()));
  s.traversal->DiscoPing(peer->node.node_key, size, [done = std::move(done)](base::Result<DiscoPingResult> r) {
    if (!r) return done(base::Fail(r.error()));
    done(EnginePingResult{r->endpoint, r->relay_region, r->latency});
  });
}

// Merges two snapshots taken one after the other: the device decides which peers are listed, and
// the socket adds the path. A peer known only to the socket is left out, and one without a path
// keeps the default.
EngineStatus Engine::Status() const {
  Impl& s = *impl_;
  EngineStatus out;
  const TraversalStatus t = s.traversal->Status();
  out.endpoints = t.endpoints;
  out.home_region = t.home_region;
  for (const auto& ps : s.device->Peers()) {
    EnginePeerStatus p;
    p.node_key = ps.public_key.bytes();
    p.last_handshake = ps.last_handshake;
    p.rx_bytes = ps.rx_bytes;
    p.tx_bytes = ps.tx_bytes;
    for (const auto& [k, path] : t.peers)
      if (k == p.node_key) p.path = path;
    out.peers.push_back(std::move(p));
  }
  // Sorting by key gives the list the same order on each call, whatever order the device returns.
  std::sort(out.peers.begin(), out.peers.end(),
            [](const EnginePeerStatus& a, const EnginePeerStatus& b) { return a.node_key < b.node_key; });
  return out;
}

void Engine::SetStatusCallback(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->status_fn = std::move(fn);
}

// Marks the engine closed under the lock, then releases it before closing the parts: a path or
// endpoint callback may be waiting in Notify for the same mutex.
void Engine::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    s.closed = true;
    s.status_fn = nullptr;
    // From here on lookups find no peers, so the device cannot bring up new ones while it closes.
    s.lookups.store(std::make_shared<const PeerLookups>(), std::memory_order_release);
  }
  // The device closes the bind and the wrapper, which closes the packet
  // device; then the socket, the answerer and the host's settings.
  s.traversal->Close();
  // The traversal socket has been closed by now, ahead of the device that sends through its bind.
  s.device->Close();
  s.dns->Close();
  // Closed after the socket and the answerer, which were started with this group's context.
  s.group->Close();
  s.router->Close();
  s.os_dns->Close();
}

}  // namespace kestramar::mesh
