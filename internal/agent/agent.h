#pragma once
// Agent: one mesh node. It owns the node's state directory and
// "state.json", the control client, the data-plane engine, the current map
// and the services the map asks for, and moves between the states below.
//
//   "needs_login"  not enrolled (a fresh node), or the enrolment was lost
//   "logging_in"   a registration waits for approval
//   "stopped"      enrolled and not running
//   "starting"     the control task runs; no map of its stream applied yet
//   "running"      a map of the current stream has been applied
//   "offline"      the map stream failed; the last map stays applied
//
// New, Start and Up return at once (the control loop runs in a task of its
// own); Down waits for the control task and is a coroutine; Close blocks
// until everything the agent started has ended, like every component's,
// and is never called from one of the agent's tasks. Every task runs in
// the agent's task group.
//
// Locks: `mu` guards the agent; operations whose names end in "Locked" run
// with it held. `hostMu` is taken after `mu`, never before. No exchange with
// the server happens under `mu`: services take the client through
// controlClient and call it outside the lock.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/agent/config.h"
#include "internal/agent/containers.h"
#include "internal/agent/hostinfo.h"
#include "internal/agent/peer_index.h"
#include "internal/agent/relay.h"
#include "internal/agent/services.h"
#include "internal/agent/stacks.h"
#include "internal/agent/state.h"
#include "internal/agent/truststore.h"
#include "internal/controlproto/proto.h"
#include "internal/localapi/messages.h"
#include "internal/localapi/login.h"
#include "internal/localapi/stacks.h"
#include "internal/localapi/wireguard.h"
#include "internal/dataplane/engine.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/base/task_group.h"
#include "platform/base/timer.h"
#include "platform/base/wakeup.h"
#include "platform/base/watched_count.h"
#include "platform/dns/message.h"
#include "platform/http/dial.h"
#include "platform/http/handler.h"
#include "platform/http/listener.h"
#include "platform/netip/netip.h"
#include "platform/packet/datagram_conn.h"

namespace kestramar::controlclient {
class Client;
class HTTPClient;
}
namespace kestramar::http {
class ResponseWriter;
class Request;
}
namespace kestramar::acme {
class Storage;
}
namespace kestramar::docker {
class Client;
}
namespace kestramar::localapi {
struct Status;
}
namespace kestramar::http {
class Listener;
}

namespace kestramar::agent {

// The default routes, parsed once.
extern const netip::Prefix kDefaultRoute4;  // 0.0.0.0/0
extern const netip::Prefix kDefaultRoute6;  // ::/0

// One start of the control task.
struct run {
  base::Context ctx;  // cancelled to end the run
  void cancel() const { ctx.Cancel(); }
  // Completed once the task has finished its clean-up.
  std::shared_ptr<base::Wakeup> done;
};

// Starts the data-plane engine (dataplane::Start unless a test replaced it).
using EngineStarter =
    std::function<base::Result<std::shared_ptr<dataplane::Engine>>(std::string_view nodeKey, dataplane::Options)>;

// Bootstrap resolution and bypass dialling.
inline constexpr std::chrono::seconds kRefreshAfter{30};
inline constexpr std::chrono::seconds kBootstrapStage{4};
inline constexpr std::chrono::seconds kExchangeTimeout{3};
inline constexpr std::uint16_t kNameserverPort = 53;
inline constexpr std::size_t kMaxUDPReply = 65535;
// Bounds of the remembered bootstrap addresses.
inline constexpr std::size_t kMaxHosts = 256;
inline constexpr std::size_t kMaxAddrsPerHost = 32;

// What Login gives: the server's reply when the register request got one,
// and the failure, when there is one; both may be present (registered, but
// the node did not start).
struct LoginResult {
  std::optional<localapi::LoginResponse> response;
  base::Status status;
};

// One map stream, as its frame handler sees it: the stream's context and
// client, the keys and host information of its map request, and the map
// assembled so far with the last frame's number.
struct mapStream {
  base::Context ctx;
  std::shared_ptr<controlclient::Client> client;
  controlproto::DiscoKey disco;
  controlproto::Hostinfo baseline;
  std::shared_ptr<const controlproto::Netmap> cur;
  std::uint64_t last = 0;
};

// The control loop's back-off.
inline constexpr std::chrono::seconds kBackoffStart{1};
inline constexpr std::chrono::seconds kBackoffCap{30};
// A stream that lived longer than this starts the back-off afresh.
inline constexpr std::chrono::seconds kStreamResetAfter{30};
// Reports: triggers within this are merged; a failed one is retried after kReportRetry.
inline constexpr std::chrono::milliseconds kReportDebounce{100};
inline constexpr std::chrono::seconds kReportRetry{1};

// A wait for the log, rounded to the millisecond: "750ms", "1.5s", "30s".
std::string formatWait(std::chrono::nanoseconds d);

// The entry proxy's inputs (entry.h).
struct entryStack;
struct entrySources;

// A reply of the application API: its media type and body.
struct apiReply {
  std::string type;
  std::string body;
};

class Agent {
 public:
  static base::Result<std::unique_ptr<Agent>> New(Config cfg);
  // Ends what Close did not (a failed New); call Close first otherwise.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  base::Status Start();
  void Close();
  base::Status Up();
  base::Task<base::Status> Down();

  // Enrols the node (or starts a registration that waits for a user's
  // approval); failures carry a localapi::Error.
  base::Task<LoginResult> Login(base::Context ctx, localapi::LoginRequest req);
  // Once no login wait runs, or the context's failure.
  base::Task<base::Status> WaitLogin(base::Context ctx);
  // Forgets the enrolment, telling the server when it can.
  base::Task<base::Status> Logout(base::Context ctx);

  // For the host program when the host's network changed: the engine
  // looks again, the control connection is dialled afresh, a waiting
  // control loop retries at once and a report goes out. Never waits.
  void NetworkChanged();

  // The current control client, or none before the first login. Takes the
  // lock: never call it with the lock held.
  std::shared_ptr<controlclient::Client> controlClient();

  // The entry proxy's certificate storage: the server's, with a mirror in
  // the state directory when there is one (certcache.cpp). A new one per
  // proxy; never used with the lock held.
  std::shared_ptr<acme::Storage> certStorage();
  // The sidecar certificate file of `domain`, or "" (certcache.cpp).
  std::string sidecarCertPath(std::string_view domain) const;

  // The node's internet exits, and the user's choice of one by name or id
  // (empty: off). Failures of the choice carry a localapi::Error.
  localapi::ExitStatus Internet();
  base::Result<localapi::ExitStatus> SetInternet(std::string_view name);

  // Serves a request of the relay paths when the node's relay is embedded
  // in the caller's listener; false when none is. Takes no lock.
  http::Task<bool> ServeRelay(http::ResponseWriter& w, http::Request& r);

  // The agent state ("needs_login", ...) and the last failure's text.
  std::string State();
  std::string LastError();

  // A dialler that reaches hosts outside the mesh and its exits: names
  // resolved by bootstrap resolution, connections through the engine's
  // system dialler.
  base::Task<base::Result<http::ByteStreamPtr>> dialBypass(base::Context ctx, std::string network,
                                                           std::string address);

  // The hosted stacks, for the server process when this agent is its
  // built-in gateway; keys are "kind:ref". Failures of StackDial and
  // StackPing carry a localapi::Error.
  base::Task<base::Result<http::ByteStreamPtr>> StackDial(base::Context ctx, std::string key, netip::AddrPort dst);
  std::vector<std::string> StackRefs(std::string_view kind);
  base::Task<base::Result<localapi::PingResult>> StackPing(base::Context ctx, std::string key, netip::Addr addr);

 private:
  friend struct testing::Access;
  friend std::unique_ptr<dnsStub> newDNSStub(Agent& a, const std::string& extraRootsPEM);
  explicit Agent(Config cfg);

  // Writes "state.json" now.
  base::Status saveLocked();
  // One save 2 s from now unless one is pending.
  void saveSoonLocked();
  base::Task<void> delayedSave(std::uint64_t generation);
  // The state as it is to be written, with the bootstrap addresses.
  persisted snapshotLocked();
  // Encodes and writes a copy numbered `seq`, unless a later copy is
  // already written.
  base::Status writeState(std::uint64_t seq, const persisted& st);

  base::Status startLocked();
  base::Task<base::Status> stop();
  void closeEngineLocked();
  // Stops relay, stacks, WireGuard host and entry proxy, then the engine;
  // gives the WireGuard host's wait function.
  std::function<void()> stopServicesLocked();
  base::Task<base::Status> controlTask(std::shared_ptr<agent::run> r);
  dataplane::Options engineOptionsLocked();
  base::Status newClientLocked();
  base::Result<std::shared_ptr<controlclient::HTTPClient>> controlHTTP(const std::string& serverCA,
                                                                      http::DialFunc dial);
  base::Status registeredLocked(const controlproto::RegisterResponse& reply);
  base::Task<void> waitLogin(base::Context ctx, std::shared_ptr<controlclient::Client> c,
                             std::shared_ptr<base::Wakeup> done);
  controlproto::Hostinfo hostinfoLocked();
  std::vector<std::string> capabilities();
  std::vector<netip::Prefix> collisionsLocked();
  std::string relayCertLocked();
  // The number of keys the relay admitted last; 0 without a relay.
  int relayKeysLocked();
  bool spawn(std::string name, base::Task<void> task);

  // One line to the agent's log.
  void logLine(std::string_view line) const;

  // Services of other parts of the node, called by the lifecycle.
  void syncEntryLocked();
  void syncWireGuardLocked(const std::shared_ptr<const controlproto::Netmap>& nm);
  std::function<void()> stopWireGuardLocked();
  void stopRelayLocked();
  void stopStackLocked(const std::string& key);
  void closeSidecarLocked();
  void closeDNSStubLocked();
  base::Status applyLocked(const std::shared_ptr<const controlproto::Netmap>& nm);
  base::Task<base::Status> controlLoop(base::Context ctx, std::shared_ptr<agent::run> r);
  base::Task<base::Status> mapSession(base::Context runCtx);
  // The map stream's frame handler: checks the frame's place, assembles the
  // map and applies it.
  base::Status onFrame(mapStream& s, controlproto::MapResponse frame);
  std::chrono::nanoseconds retryWait(std::chrono::nanoseconds backoff);
  void onNetmap(const base::Context& ctx, const std::shared_ptr<controlclient::Client>& c,
                const std::shared_ptr<const controlproto::Netmap>& m);
  base::Task<void> reporter(base::Context ctx, std::shared_ptr<controlclient::Client> c,
                            controlproto::DiscoKey disco, controlproto::Hostinfo baseline);
  base::Task<void> watchContainers(base::Context ctx);
  void syncRelayLocked(const std::shared_ptr<controlclient::Client>& c,
                       const std::optional<controlproto::RelayService>& svc);
  void syncStacksLocked(const std::shared_ptr<controlclient::Client>& c,
                        const std::vector<controlproto::HostedStack>& want);
  std::vector<controlproto::RelayRegion> pinRelays(const std::vector<controlproto::RelayRegion>& regions,
                                                   const std::string& server);
  // The identity-provider tunnel's port: the server URL's, else 443.
  std::uint16_t tunnelPortLocked();
  void syncServicesLocked(const std::shared_ptr<const controlproto::Netmap>& m);
  // The SSH server with the host key of the state directory (ssh.cpp).
  base::Result<std::shared_ptr<sshServer>> newSSHServer();
  // A started sidecar bound to this agent (sidecar.cpp).
  base::Result<std::shared_ptr<agent::sidecar>> newSidecar();
  void applyExitsLocked();
  void applyDNSLocked();
  std::vector<std::string> dnsRoutesLocked();
  void warmUpstreamsLocked(const std::vector<std::string>& upstreams);
  base::Task<void> probeExits(base::Context ctx);
  base::Task<void> caLoop(base::Context ctx);
  base::Task<void> postureLoop(base::Context ctx);
  void triggerReport();
  base::Task<base::Result<netip::Addr>> exitResolve(base::Context ctx, netip::Addr mapped);
  // Internet exits (exits.cpp).
  bool aliveLocked(const std::string& id);
  struct exitCheck {
    std::map<std::string, netip::Addr> probe;  // exit id -> the address to ping
    bool changed = false;
  };
  exitCheck checkExitsLocked(const std::vector<std::string>& used, const controlproto::Netmap& m,
                             const std::vector<dataplane::PeerStatus>& statuses);
  bool noteLiveLocked(const std::string& id, bool before);
  base::Task<std::map<std::string, bool>> pingExits(base::Context ctx, std::shared_ptr<dataplane::Engine> e,
                                                    std::map<std::string, netip::Addr> probe,
                                                    std::chrono::nanoseconds timeout);
  // For the DNS stub; both take the lock.
  bool routedDirect(const dns::Message& reply);
  bool allTraffic();
  localapi::ExitStatus exitStatusLocked();
  // Mapped exit addresses (exitnames.cpp).
  base::Task<base::Result<netip::Addr>> exitResolveFor(base::Context ctx, netip::Addr mapped, std::string stack);
  base::Task<base::Result<std::vector<netip::Addr>>> exitLookup(base::Context ctx, std::string name, bool want4);
  base::Task<base::Result<std::vector<netip::Addr>>> lookupType(base::Context ctx, std::string name,
                                                                std::uint16_t qtype);
  // The name table of the hosted stack under `key`, or none.
  std::shared_ptr<mappedNames> stackNamesLocked(const std::string& key);
  base::Task<base::Result<std::vector<netip::Addr>>> jumpResolve(base::Context ctx, std::string host);
  base::Task<void> serveTunnel(http::ByteStreamPtr conn, netip::AddrPort src, netip::AddrPort dst);
  base::Task<base::Result<http::ByteStreamPtr>> tunnelDial(base::Context ctx);
  void record(std::string call);
  // Hosted stacks (stacks.cpp).
  std::string stackKeyLocked(const std::string& key);
  base::Task<void> runStack(std::shared_ptr<controlclient::Client> c, std::shared_ptr<stackRun> s);
  base::Task<base::Status> stackSession(std::shared_ptr<controlclient::Client> c, std::shared_ptr<stackRun> s);
  base::Task<void> stackReporter(base::Context ctx, std::shared_ptr<controlclient::Client> c,
                                 std::shared_ptr<stackRun> s, controlproto::DiscoKey disco);
  base::Task<base::Status> startStackEngine(base::Context ctx, std::shared_ptr<stackRun> s, std::string nodeKey,
                                            bool hosted, controlproto::StackResponse reply);
  base::Task<base::Result<std::shared_ptr<extexit::Tunnel>>> startTunnel(base::Context ctx, std::string name,
                                                                         controlproto::ExternalExitConfig cfg);
  base::Task<base::Result<std::shared_ptr<extexit::Tunnel>>> takeSharedTunnel(base::Context ctx, std::string key,
                                                                              controlproto::ExternalExitConfig cfg);
  base::Result<std::pair<std::shared_ptr<stackRun>, std::shared_ptr<dataplane::Engine>>> stackEngine(
      const std::string& key);
  std::vector<localapi::StackStatus> stackStatusLocked();
  // Until the tasks of every stopped stack have ended.
  base::Task<void> waitStacksEnded();
  // Tells a watching test that what it can observe may have changed.
  void noteChange() const;

 public:
  // Bootstrap resolution (the agent's own and its services').
  struct bootstrapResult {
    std::vector<netip::Addr> addrs;
    bool remembered = false;
  };
  base::Task<bootstrapResult> bootstrapAddrs(base::Context ctx, std::shared_ptr<dataplane::Engine> eng,
                                             std::string host);
  base::Task<std::vector<netip::Addr>> resolveHost(base::Context ctx, std::shared_ptr<dataplane::Engine> eng,
                                                   std::string host);
  base::Task<std::vector<netip::Addr>> systemLookup(base::Context ctx, std::string host);

 private:
  packet::ConnDialFunc plainDialer();
  void rememberLocked(const std::string& host, std::vector<netip::Addr> addrs);

  // ---- fields ----
  Config cfg;
  LogFunc logf;
  std::shared_ptr<docker::Client> docker;
  std::shared_ptr<const std::vector<controlproto::Container>> containers;
  std::mutex mu;
  persisted st;
  std::string state = "needs_login";
  std::string lastErr;
  std::shared_ptr<controlclient::Client> client;
  std::shared_ptr<dataplane::Engine> eng;
  std::shared_ptr<const controlproto::Netmap> nm;
  std::shared_ptr<agent::run> run;
  std::shared_ptr<relayRun> relay;
  std::atomic<std::shared_ptr<relayHandler>> relayH;
  std::shared_ptr<localapi::LoginResponse> login;
  std::shared_ptr<base::Wakeup> loginDone;
  std::optional<base::Context> loginStop;  // cancelled to end the login wait
  base::Timer saveTimer;
  bool savePending = false;
  std::unique_ptr<base::Wakeup> reportCh;
  std::unique_ptr<base::Wakeup> netCh;
  std::optional<controlproto::Posture> posture;
  std::optional<base::Context> stopPost;
  std::unique_ptr<dnsStub> dns;
  std::vector<std::string> warmed;
  std::shared_ptr<const controlproto::Netmap> effective;
  exitPlan plan;
  std::map<std::string, liveness> live;
  std::vector<netip::Prefix> collisions;
  mappedNames mapped;
  std::atomic<std::shared_ptr<dataplane::Engine>> engPtr;
  std::mutex hostMu;
  std::map<std::string, std::vector<netip::Addr>> hostAddrs;
  std::map<std::string, base::TimePoint> hostAsked;
  std::shared_ptr<agent::TrustStore> trust;
  std::unique_ptr<base::Wakeup> caCh;
  std::optional<base::Context> stopCA;
  // Before the stacks and tunnels: destroyed after them.
  stackRuntime stackRt_;
  std::map<std::string, std::shared_ptr<stackRun>> stacks;
  std::mutex tunMu;
  std::map<std::string, std::shared_ptr<sharedTunnel>> tunnels;
  std::shared_ptr<entryProxy> entry;
  std::atomic<std::shared_ptr<entryProxy>> entryP;
  std::shared_ptr<agent::sidecar> sidecar;
  std::shared_ptr<sshServer> ssh;
  std::shared_ptr<wgHost> wgh;
  std::shared_ptr<wgDone> wgPrev;

  // ---- ours ----
  std::unique_ptr<base::SystemClock> ownClock_;
  std::unique_ptr<base::WorkerPool> ownPool_;
  const base::Clock* clock_ = nullptr;
  base::WorkerPool* pool_ = nullptr;
  base::WatchedCount entryClosing_;  // retired entry proxies still closing
  EngineStarter startEngine;
  RelayStarter startRelay;
  TunnelStarter startTunnelFn_;
  std::unique_ptr<base::Wakeup> tunGate_;  // one shared-tunnel start at a time
  // The ends of stopped stacks' tasks, by key, until they end or a new stack
  // of the key takes them (mu).
  std::map<std::string, std::shared_ptr<base::Wakeup>> stackEnding_;
  std::string osReleasePath_{kOSReleasePath};
  std::vector<std::shared_ptr<controlclient::Client>> retired_;  // replaced clients (mu)
  std::mutex rngMu_;  // guards rng_, the back-off's jitter
  std::mt19937_64 rng_{std::random_device{}()};
  std::uint64_t saveGen_ = 0;  // numbers the delayed saves (guarded by mu)
  std::uint64_t saveSeq_ = 0;  // numbers the copies taken for writing (mu)
  std::mutex fileMu_;          // guards writtenSeq_; held while writing
  std::uint64_t writtenSeq_ = 0;
  bool closed_ = false;  // Close has begun (mu)
  std::shared_ptr<testHooks> hooks_;
  // One question in direct mode (the DNS stub's unless a test set it).
  std::function<base::Task<dns::Message>(base::Context, dns::Message)> directQuery;
  std::unique_ptr<base::TaskGroup> group_;  // last: its tasks use the fields above

 public:
  // ---- the local API (local_agent.cpp) ----
  // Serves LocalHandler on `listener` until `ctx` ends (then returns no
  // failure); any other end of serving is the failure. Blocks: call it
  // from a thread of the host program, never from the agent's executor,
  // which must be an io_context's.
  base::Status ServeLocal(base::Context ctx, std::unique_ptr<http::Listener> listener);
  // The local API's routes over this agent.
  http::Handler LocalHandler();
  // The node's status, taken under the lock.
  localapi::Status Status();
  // A copy of the preferences.
  localapi::Prefs Prefs();
  // Checks and stores all five preferences, tells the server of the routes
  // and saves the state file; failures carry a localapi::Error.
  base::Status SetPrefs(localapi::Prefs p);

  // ---- the entry proxy (entry_proxy.cpp) ----
 public:
  // The server's HTTPS front hands over a connection (replaying its
  // ClientHello) for a name it does not own; true when the embedded proxy
  // took it. No lock.
  bool ServeEntryConn(std::string_view serverName, http::Conn&& conn);
  // The server's plain listener offers a request for a name it does not
  // own; true when the embedded proxy answered. No lock.
  base::Task<bool> ServeEntryHTTP(http::ResponseWriter& w, http::Request& r);
  // The own HTTPS listener's address; none without a proxy or embedded.
  std::optional<std::string> EntryAddr();

 private:
  // What a hosted stack calls when its map changes or it stops: the own
  // map and the given entry stacks become the routes.
  void syncEntryLocked(const std::vector<entryStack>& stacks);
  // Takes the running proxy out of service and closes it on the pool.
  void retireEntryLocked();
  // The hosted entry stacks (their hosting fills this in).
  std::vector<entryStack> entryStacksLocked();
  entrySources entrySourcesLocked(const std::vector<entryStack>& stacks);
  base::Result<std::shared_ptr<entryProxy>> startEntry(const std::string& email);

 public:
  // ---- queries on the node's behalf (queries.cpp) ----
  // Failures carry a localapi::Error unless said otherwise.
  // A connection into the mesh: "tcp" gives a byte stream, "udp" a
  // datagram connection; the host is an address, a peer's name or a name
  // the node's DNS answers.
  base::Task<base::Result<packet::Conn>> Dial(base::Context ctx, std::string network, std::string host,
                                              std::uint16_t port);
  // One question through the node's DNS stub; the type is a mnemonic in any
  // case ("" is "A").
  base::Task<base::Result<localapi::DNSQueryResult>> DNSQuery(base::Context ctx, std::string name,
                                                             std::string type);
  // Pings an address or a peer by name until it answers or `ctx` ends.
  base::Task<base::Result<localapi::PingResult>> Ping(base::Context ctx, std::string target);
  // The node (self or peer) that holds `addr` in the current map.
  base::Result<localapi::WhoIs> WhoIs(netip::Addr addr);
  // A read-only call of the server's REST API through the control channel;
  // a transport failure comes back as it is.
  base::Task<base::Result<apiReply>> API(base::Context ctx, std::string path);

 private:
  // An address as text, or the first address of the map's peer of that
  // name (case ignored, one trailing dot dropped).
  base::Result<netip::Addr> resolveLocked(std::string_view host);

  // ---- hosting of plain WireGuard devices (wghost.cpp) ----
 public:
  // The address and port the shared WireGuard listener is bound to; the
  // zero value without one. Takes the lock.
  netip::AddrPort WireGuardAddr();

 private:
  friend struct wgHost;
  friend struct wgHosted;
  // None without a host.
  std::optional<localapi::WireGuardStatus> wireGuardStatusLocked();
  // On a nested node: use this server (a new control client and a save
  // when any of the three changed or there is no client yet).
  base::Status adoptServer(const std::string& server, const std::string& ca, const controlproto::MachineKey& key);
  // On a nested node: whether it holds a device enrolled with `token`.
  bool enrolledWith(std::string_view token);
  // On a nested node: registers a new node key with the single-use token.
  base::Task<base::Status> enrollWireGuard(base::Context ctx, std::string token);
  // Hosts stopped during this agent's life: their task groups are closed
  // by Close (never from the executor).
  std::vector<std::shared_ptr<wgHost>> wgStopped_;
  // The pipes and nested nodes of hosted devices (tests replace them).
  std::shared_ptr<wgSeams> wgSeams_;
  void closeWireGuardHosts();
  // A hosted device's nested node's configuration.
  Config wgNestedConfig(const std::shared_ptr<wgHosted>& dev, const controlproto::WireGuardDevice& d);
 public:
  // ---- the organisation CA, posture and containers (truststore.cpp,
  // posture.cpp, containers.cpp) ----
  // The PEM of the organisation CA the current map asks to be installed,
  // or "".
  std::string OrgCA();
  // Sets the device posture from outside (none: no posture); the reporter
  // is woken when it differs from the current one.
  void SetPosture(std::optional<controlproto::Posture> p);

 private:
  // One reconciliation of the installed CA with the wanted one.
  base::Task<void> syncCA(base::Context ctx);
  // Records the installed CA (none: removed) and saves the state.
  void setTrustedCA(std::optional<trustedCA> ca);
  // `what`: the failure's text becomes the last error and is logged.
  void caFailed(std::string_view what, const base::Failure& failure);
  // Lists the Docker Engine's containers (the client's unless a test set it).
  containerLister listContainers_;
  // The owner of each address in the map `whoIsOf_` (mu): self first, then
  // the first peer in map order; built by the first WhoIs of a new map.
  std::shared_ptr<const controlproto::Netmap> whoIsOf_;
  std::unordered_map<netip::Addr, const controlproto::Node*> whoIs_;
  // The peers of the map `peersByIDOf_` (mu) by id, for completing the
  // status from the map; rebuilt when the map changes.
  const peerIndex& peersByIDLocked();
  std::weak_ptr<const controlproto::Netmap> peersByIDOf_;
  peerIndex peersByID_;
  // The status's peers (mu): made from an engine's list, completed from
  // the map. Made from a shared list, they are kept, with that list and
  // the map they were made from, and serve every status taken while the
  // engine hands out the same list and the map stays.
  localapi::PeerList statusPeersLocked(dataplane::PeerStatusList listed);
  std::shared_ptr<const std::vector<dataplane::PeerStatus>> statusPeersOf_;
  std::weak_ptr<const controlproto::Netmap> statusPeersMap_;
  bool statusPeersMapped_ = false;  // made with a map
  localapi::PeerList statusPeers_;
  // Reconciliations and posture measurements done, for tests.
  std::atomic<std::uint64_t> caSyncs_{0};
  std::atomic<std::uint64_t> postureRuns_{0};
};

}  // namespace kestramar::agent
