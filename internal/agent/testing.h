#pragma once
// Tests only: reaching into an agent (the package-only configuration
// fields, the seams, the recorded calls) and a fake data-plane engine.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/entry.h"
#include "internal/agent/wghost.h"
#include "platform/base/event_count.h"

namespace kestramar::agent::testing {

// Records every start and what each engine was asked; the test sets what
// the engines answer.
class FakeEngine {
 public:
  FakeEngine();
  ~FakeEngine();

  // What the engines answer (set by the test).
  void SetStartFailure(std::optional<std::string> failure);
  void SetBaseNameservers(std::vector<netip::Addr> ns);
  void SetSystemDial(packet::ConnDialFunc dial);
  void SetLive(dataplane::LiveState live);
  void SetStatus(std::vector<dataplane::PeerStatus> status);
  void SetApplyFailure(std::optional<std::string> failure);
  void SetLocalNets(std::vector<netip::Prefix> nets);
  // Answers every Ping; none: "fake engine: no ping".
  using PingFunc = std::function<base::Task<base::Result<dataplane::PingResult>>(base::Context, netip::Addr)>;
  void SetPing(PingFunc ping);
  void SetExitRoutesFailure(std::optional<std::string> failure);
  // Answers every Dial; none: "fake engine: no dial".
  using DialFunc =
      std::function<base::Task<base::Result<packet::Conn>>(base::Context, std::string network, netip::AddrPort)>;
  void SetDial(DialFunc dial);

  // What happened.
  int Starts() const;
  int Running() const;  // started and not closed
  int Applied() const;
  // The map of the last successful Apply.
  std::optional<controlproto::Netmap> LastMap() const;
  int NetworkChecks() const;
  std::vector<dataplane::Options> Options() const;
  std::vector<std::string> NodeKeys() const;
  // Every DNS setting given to the engines, in order.
  std::vector<dataplane::DNSSettings> DNS() const;
  // Every address pinged, in order.
  std::vector<netip::Addr> Pings() const;
  // Every Dial's network and destination, in order.
  std::vector<std::pair<std::string, netip::AddrPort>> Dials() const;
  // What SetExitRoutes was given, every call in order.
  struct ExitRoutes {
    std::map<std::string, std::vector<netip::Prefix>> routes;
    std::vector<netip::Prefix> blackhole;
    bool hostDirect = false;
    friend bool operator==(const ExitRoutes&, const ExitRoutes&) = default;
  };
  std::vector<ExitRoutes> ExitRouteCalls() const;

  // The starter the agent uses in place of the real engine; closes are
  // also recorded as "engine" among the agent's recorded calls.
  EngineStarter Starter(std::shared_ptr<testHooks> hooks);

  // The pairs of the last SetIntercept of any engine, and whether it gave
  // a handler.
  std::vector<netip::AddrPort> InterceptPairs() const;
  bool InterceptHandled() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Relays started through the agent's seam: what each was started with and
// admitted; its handler answers 200 "fake relay <path>".
class FakeRelay {
 public:
  FakeRelay();
  ~FakeRelay();
  void SetStartFailure(std::optional<std::string> failure);
  std::vector<relayOptions> Starts() const;
  int Running() const;
  // Every admitted set, in order, over all relays.
  std::vector<std::vector<controlproto::NodeKey>> Allowed() const;
  // Until `n` sets were admitted, or `n` relays run, for at most 30 s of
  // real time.
  bool WaitAllowed(std::size_t n) const;
  bool WaitRunning(int n) const;
  RelayStarter Starter();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Tunnels started through the agent's seam: what each was started with;
// each Close is recorded, and waits while the test holds closes.
class FakeTunnel {
 public:
  FakeTunnel();
  ~FakeTunnel();
  void SetStartFailure(std::optional<std::string> failure);
  // While held, every Close waits until Release.
  void HoldCloses();
  void Release();
  // Closes that have begun (held or not) and that have returned.
  int ClosesBegun() const;
  // Until `n` closes have begun, for at most 30 s of real time.
  bool WaitClosesBegun(int n) const;
  int Closed() const;
  std::vector<tunnelSpec> Starts() const;
  int Running() const;
  // Every event in order: "start NAME", "close NAME".
  std::vector<std::string> Events() const;
  TunnelStarter Starter();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// A trust store that records each call ("install NAME", "remove NAME")
// and fails as the test sets.
class FakeTrustStore final : public TrustStore {
 public:
  void SetInstallFailure(std::optional<std::string> failure);
  void SetRemoveFailure(std::optional<std::string> failure);
  std::vector<std::string> Calls() const;
  base::Task<base::Status> Install(base::Context ctx, std::string name, std::string pem) override;
  base::Task<base::Status> Remove(base::Context ctx, std::string name, std::string pem) override;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> installFailure_, removeFailure_;
  std::vector<std::string> calls_;
};

// A Docker Engine whose listings the test sets; each call is counted.
class FakeDocker {
 public:
  // What the next listings give, until set again.
  void SetContainers(std::vector<docker::Container> list);
  void SetFailure(std::optional<std::string> failure);
  // Listings so far.
  std::uint64_t Calls() const { return calls_.Load(); }
  bool WaitCalls(std::uint64_t n) const { return calls_.WaitFor(n, std::chrono::seconds(30)); }
  containerLister Lister();

 private:
  mutable std::mutex mu_;
  std::vector<docker::Container> list_;
  std::optional<std::string> failure_;
  base::EventCount calls_;
};

struct Access {
  static void SetBypass(Config& cfg, http::DialFunc dial) { cfg.bypass = std::move(dial); }
  static void SetWGLeg(Config& cfg, std::function<std::optional<controlproto::WireGuardLeg>()> fn) {
    cfg.wgLeg = std::move(fn);
  }
  static void UseEngine(Agent& a, FakeEngine& fake) { a.startEngine = fake.Starter(a.hooks_); }
  // The real engines from here on (the stacks started later get them).
  static void UseRealEngines(Agent& a) {
    a.startEngine = [](std::string_view key, dataplane::Options o) { return dataplane::Start(key, std::move(o)); };
  }
  static std::vector<std::string> Calls(Agent& a) { return a.hooks_->recorded(); }
  static void UseRelay(Agent& a, FakeRelay& fake) { a.startRelay = fake.Starter(); }
  static void SyncRelay(Agent& a, std::shared_ptr<controlclient::Client> c,
                        std::optional<controlproto::RelayService> svc) {
    std::lock_guard lock(a.mu);
    a.syncRelayLocked(c, svc);
  }
  static void StopRelay(Agent& a) {
    std::lock_guard lock(a.mu);
    a.stopRelayLocked();
  }
  static int RelayKeys(Agent& a) {
    std::lock_guard lock(a.mu);
    return a.relayKeysLocked();
  }
  static testHooks& Hooks(Agent& a) { return *a.hooks_; }

  static void SaveSoon(Agent& a) {
    std::lock_guard lock(a.mu);
    a.saveSoonLocked();
  }
  static base::Status Save(Agent& a) {
    std::lock_guard lock(a.mu);
    return a.saveLocked();
  }
  static void SetHostname(Agent& a, std::string name) {
    std::lock_guard lock(a.mu);
    a.st.Hostname = std::move(name);
  }
  static bool HasEngine(Agent& a) {
    std::lock_guard lock(a.mu);
    return a.eng != nullptr;
  }
  static bool HasRun(Agent& a) {
    std::lock_guard lock(a.mu);
    return a.run != nullptr;
  }
  static const persisted& State(Agent& a) { return a.st; }
  static void SetServer(Agent& a, std::string server, std::shared_ptr<const controlproto::Netmap> m) {
    std::lock_guard lock(a.mu);
    a.st.Server = std::move(server);
    a.st.Netmap = m;
    a.nm = std::move(m);
  }
  static void Seed(Agent& a, std::uint64_t seed) {
    std::lock_guard lock(a.rngMu_);
    a.rng_.seed(seed);
  }
  static std::chrono::nanoseconds RetryWait(Agent& a, std::chrono::nanoseconds backoff) {
    return a.retryWait(backoff);
  }
  static void SetOSRelease(Agent& a, std::string path) {
    std::lock_guard lock(a.mu);
    a.osReleasePath_ = std::move(path);
  }
  static controlproto::Hostinfo Hostinfo(Agent& a) {
    std::lock_guard lock(a.mu);
    return a.hostinfoLocked();
  }
  static std::optional<controlproto::Netmap> Current(Agent& a) {
    std::lock_guard lock(a.mu);
    if (!a.nm) return std::nullopt;
    return *a.nm;
  }
  static std::vector<netip::Prefix> Collisions(Agent& a) {
    std::lock_guard lock(a.mu);
    return a.collisions;
  }
  static bool ReportPending(Agent& a) { return a.reportCh->Pending(); }
  static void Trigger(Agent& a) { a.triggerReport(); }
  static void AddStack(Agent& a, const std::string& key) {
    std::lock_guard lock(a.mu);
    a.stacks[key] = nullptr;
  }
  static std::vector<localapi::StackStatus> StackStatus(Agent& a) {
    std::lock_guard lock(a.mu);
    return a.stackStatusLocked();
  }
  static void UseTunnels(Agent& a, FakeTunnel& fake) { a.startTunnelFn_ = fake.Starter(); }
  static void SyncStacks(Agent& a, std::shared_ptr<controlclient::Client> c,
                         const std::vector<controlproto::HostedStack>& want) {
    std::lock_guard lock(a.mu);
    a.syncStacksLocked(c, want);
  }
  static std::map<std::string, std::string> StackKeys(Agent& a) {
    std::lock_guard lock(a.mu);
    return a.st.StackKeys;
  }
  static std::shared_ptr<mappedNames> StackNames(Agent& a, const std::string& key) {
    std::lock_guard lock(a.mu);
    return a.stackNamesLocked(key);
  }
  // Stopped stacks whose tasks have not ended yet.
  static std::size_t StacksEnding(Agent& a) {
    std::lock_guard lock(a.mu);
    return a.stackEnding_.size();
  }
  static std::size_t SharedTunnels(Agent& a) {
    std::lock_guard lock(a.tunMu);
    return a.tunnels.size();
  }
  static void SyncServices(Agent& a, std::shared_ptr<const controlproto::Netmap> m) {
    std::lock_guard lock(a.mu);
    a.syncServicesLocked(m);
  }
  static std::shared_ptr<agent::sidecar> Sidecar(Agent& a) {
    std::lock_guard lock(a.mu);
    return a.sidecar;
  }
  static void AddSidecar(Agent& a) {
    std::lock_guard lock(a.mu);
    auto s = a.newSidecar();
    if (s) a.sidecar = std::move(*s);
  }
  static void SetHostAsked(Agent& a, const std::string& host, base::TimePoint at) {
    std::lock_guard lock(a.hostMu);
    a.hostAsked[host] = at;
  }
  static std::map<std::string, std::vector<netip::Addr>> HostAddrs(Agent& a) {
    std::lock_guard lock(a.hostMu);
    return a.hostAddrs;
  }
  static void SetEngine(Agent& a, std::shared_ptr<dataplane::Engine> e) {
    std::lock_guard lock(a.mu);
    a.eng = e;
    a.engPtr.store(e);
  }
  static base::Task<Agent::bootstrapResult> BootstrapAddrs(Agent& a, base::Context ctx, std::string host) {
    return a.bootstrapAddrs(std::move(ctx), a.engPtr.load(), std::move(host));
  }
  static packet::ConnDialFunc PlainDialer(Agent& a) { return a.plainDialer(); }
  static base::Status Frame(Agent& a, mapStream& s, controlproto::MapResponse frame) {
    return a.onFrame(s, std::move(frame));
  }
  // Applies `m`'s DNS settings as an applied map would.
  static void ApplyDNS(Agent& a, std::shared_ptr<const controlproto::Netmap> m) {
    std::lock_guard lock(a.mu);
    a.effective = m;
    a.nm = m;
    a.applyDNSLocked();
  }
  static std::vector<std::string> DNSRoutes(Agent& a) {
    std::lock_guard lock(a.mu);
    return a.dnsRoutesLocked();
  }
  static dnsStub& DNS(Agent& a) { return *a.dns; }
  // A fresh stub whose DNS-over-HTTPS upstreams may also be signed by
  // `rootsPEM`; before the stub is first used.
  static void TrustDNSRoots(Agent& a, const std::string& rootsPEM);
  // The upstream list last warmed up (empty once a warm-up failed).
  static std::vector<std::string> WarmedUpstreams(Agent& a) {
    std::lock_guard lock(a.mu);
    return a.warmed;
  }
  // Exits: the applied map and the probe task.
  static void SetEffective(Agent& a, std::shared_ptr<const controlproto::Netmap> m) {
    std::lock_guard lock(a.mu);
    a.nm = m;
    a.effective = std::move(m);
  }
  static void ApplyExits(Agent& a) {
    std::lock_guard lock(a.mu);
    a.applyExitsLocked();
  }
  static exitPlan Plan(Agent& a) {
    std::lock_guard lock(a.mu);
    return a.plan;
  }
  static std::map<std::string, liveness> Live(Agent& a) {
    std::lock_guard lock(a.mu);
    return a.live;
  }
  // Runs the probe task in the agent's task group until Close.
  static bool StartProbes(Agent& a) { return a.spawn("exit probes", a.probeExits(a.group_->context())); }
  static Agent::exitCheck CheckExits(Agent& a, const std::vector<std::string>& used, const controlproto::Netmap& m,
                                     const std::vector<dataplane::PeerStatus>& statuses) {
    std::lock_guard lock(a.mu);
    return a.checkExitsLocked(used, m, statuses);
  }
  static void SetHostAddrs(Agent& a, const std::string& host, std::vector<netip::Addr> addrs) {
    std::lock_guard lock(a.hostMu);
    a.hostAddrs[host] = std::move(addrs);
  }
  static std::vector<controlproto::RelayRegion> PinRelays(Agent& a, const std::vector<controlproto::RelayRegion>& r,
                                                          const std::string& server) {
    std::lock_guard lock(a.mu);
    return a.pinRelays(r, server);
  }
  static base::Task<void> ServeTunnel(Agent& a, http::ByteStreamPtr conn, netip::AddrPort dst) {
    return a.serveTunnel(std::move(conn), netip::AddrPort(), dst);
  }
  static std::uint16_t TunnelPort(Agent& a, std::string server) {
    std::lock_guard lock(a.mu);
    a.st.Server = std::move(server);
    return a.tunnelPortLocked();
  }
  static bool RoutedDirect(Agent& a, const dns::Message& reply) { return a.routedDirect(reply); }
  static bool AllTraffic(Agent& a) { return a.allTraffic(); }
  static mappedNames& Mapped(Agent& a) { return a.mapped; }
  static void SetDirectQuery(Agent& a, std::function<base::Task<dns::Message>(base::Context, dns::Message)> q) {
    a.directQuery = std::move(q);
  }
  static void SetClient(Agent& a, std::shared_ptr<controlclient::Client> c) {
    std::lock_guard lock(a.mu);
    a.client = std::move(c);
  }
  static void SetSharedNode(Agent& a, std::optional<controlproto::SharedNode> n) {
    std::lock_guard lock(a.mu);
    a.st.SharedNode = std::move(n);
  }
  static base::Task<base::Result<netip::Addr>> ExitResolveFor(Agent& a, base::Context ctx, netip::Addr addr,
                                                              std::string stack) {
    return a.exitResolveFor(std::move(ctx), addr, std::move(stack));
  }
  static const base::Clock& Clock(Agent& a) { return *a.clock_; }
  static void SetPrefs(Agent& a, localapi::Prefs p) {
    std::lock_guard lock(a.mu);
    a.st.Prefs = std::move(p);
  }
  static entrySources EntrySources(Agent& a, const std::vector<entryStack>& stacks) {
    std::lock_guard lock(a.mu);
    return a.entrySourcesLocked(stacks);
  }
  static void SetState(Agent& a, std::string state) {
    std::lock_guard lock(a.mu);
    a.state = std::move(state);
  }
  static base::Task<base::Result<std::vector<netip::Addr>>> JumpResolve(Agent& a, base::Context ctx,
                                                                        std::string host) {
    return a.jumpResolve(std::move(ctx), std::move(host));
  }

  // ---- hosting of WireGuard devices ----
  static void SetWGSeams(Agent& a, wgSeams s) {
    std::lock_guard lock(a.mu);
    a.wgSeams_ = std::make_shared<wgSeams>(std::move(s));
  }
  static void SyncWireGuard(Agent& a, std::shared_ptr<const controlproto::Netmap> m) {
    std::lock_guard lock(a.mu);
    a.syncWireGuardLocked(m);
  }
  static std::function<void()> StopWireGuard(Agent& a) {
    std::lock_guard lock(a.mu);
    return a.stopWireGuardLocked();
  }
  static std::optional<localapi::WireGuardStatus> WireGuardStatus(Agent& a) {
    std::lock_guard lock(a.mu);
    return a.wireGuardStatusLocked();
  }
  // The address the host last bound or tried; "" without a host.
  static std::string WGTried(Agent& a) {
    std::lock_guard lock(a.mu);
    return a.wgh ? a.wgh->addr : std::string();
  }
  static std::shared_ptr<wgHosted> WGDevice(Agent& a, const std::string& id) {
    std::lock_guard lock(a.mu);
    if (!a.wgh) return nullptr;
    auto it = a.wgh->devs.find(id);
    return it == a.wgh->devs.end() ? nullptr : it->second;
  }
  static std::shared_ptr<Agent> WGNested(Agent& a, const std::string& id) {
    auto d = WGDevice(a, id);
    if (!d) return nullptr;
    std::lock_guard lock(d->mu);
    return d->agent;
  }
  static void WGPrune(Agent& a) {
    std::lock_guard lock(a.mu);
    if (a.wgh) a.wgh->prune();
  }
  static int WGEnrolling(Agent& a) {
    std::lock_guard lock(a.mu);
    return a.wgh ? a.wgh->enrolling.load() : 0;
  }
  // The organisation CA, posture and containers.
  static void WakeCA(Agent& a) { a.caCh->Notify(); }
  static std::uint64_t CASyncs(Agent& a) { return a.caSyncs_.load(); }
  static std::uint64_t PostureRuns(Agent& a) { return a.postureRuns_.load(); }
  static void SetPostureFrom(Config& cfg, postureFiles files) { cfg.postureFrom = std::move(files); }
  static std::optional<controlproto::Posture> Posture(Agent& a) {
    std::lock_guard lock(a.mu);
    return a.posture;
  }
  static void UseDocker(Agent& a, FakeDocker& fake) { a.listContainers_ = fake.Lister(); }
  // Runs a container watch in the agent's task group until `ctx` ends.
  static bool StartContainerWatch(Agent& a, base::Context ctx) {
    return a.spawn("container watch", a.watchContainers(std::move(ctx)));
  }
  static std::shared_ptr<const std::vector<controlproto::Container>> Containers(Agent& a) {
    std::lock_guard lock(a.mu);
    return a.containers;
  }
  // Takes a pending wake-up of the reporter; whether there was one.
  static bool TakeReport(Agent& a);
};

}  // namespace kestramar::agent::testing
