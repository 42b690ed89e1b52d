#pragma once
// The control server: the channel (server.h), the per-organisation workers
// (worker.h), the server-wide tables of gateways, partners, online state
// and ephemeral devices, relay admission and the mesh DNS answerer, wired
// to the store's change events and to the domain service's hooks.

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/control/admit_hub.h"
#include "internal/control/assertion_memo.h"
#include "internal/control/lock_order.h"
#include "internal/control/register_wait.h"
#include "internal/control/server.h"
#include "internal/control/shared_tables.h"
#include "internal/control/worker.h"
#include "internal/db/kept_answers.h"
#include "internal/policy/policy.h"
#include "platform/base/task.h"
#include "platform/http/stream_ptr.h"

namespace kestramar::base {
class TaskGroup;
class WorkerPool;
}
namespace kestramar::core {
class Service;
struct EntryLogin;
}
namespace kestramar::store {
class Store;
}
namespace kestramar::dnssrv {
class Server;
class Upstream;
class FilterCache;
struct MappedAddrs;
}  // namespace kestramar::dnssrv
namespace kestramar::sqlcgen {
struct GetDeviceByMachineKeyRow;
struct SharedGateway;
}
namespace kestramar::controlproto {
struct MapRequest;
struct Hostinfo;
struct EntrySession;
}
namespace kestramar::http {
class Router;
}

namespace kestramar::control {

class ControlServer;
struct caller;    // callers.h
struct stackRef;  // callers.h
class mapStream;  // map_stream.h
struct entryMap;        // entry_refs.h
struct entryCaller;     // entry_refs.h
struct entryDomainRef;  // entry_refs.h
struct sidecarRef;      // entry_refs.h
struct keptEntryCheck;  // entry_refs.h
template <class T>
struct orgStep;       // worker_wait.h
struct loadedWorker;  // worker_wait.h
// One pass of a node's map stream: the map, or nothing to end the stream.
using mapBuilder = std::function<std::optional<controlproto::Netmap>(const base::Context&)>;

// Loads an organisation's snapshot from the database.
using OrgLoader =
    std::function<base::Result<std::shared_ptr<policy::OrgState>>(const base::Context&, ControlServer&, const std::string&)>;
// Re-checks the organisation's OIDC sessions against a snapshot.
using SessionCheck = std::function<base::Status(const base::Context&, const policy::OrgState&)>;
// Allocates the cross-organisation addresses the policy asks for.
using ShareAllocator = std::function<base::Status(const base::Context&, const std::vector<policy::AddrNeed>&,
                                                  const std::vector<policy::AppNeed>&)>;
// Hands a tunnelled connection of a device to the HTTPS listener.
using TunnelFunc = std::function<void(http::ByteStreamPtr, const std::string& org_id, const std::string& device_id)>;

struct Options {
  boost::asio::io_context* io = nullptr;  // the channel's connections; required
  base::WorkerPool* pool = nullptr;       // loads, compilation, deletions; required
  const base::Clock* clock = nullptr;     // null: the system clock
  // Forwarded DNS queries; none answers every forward SERVFAIL.
  std::shared_ptr<dnssrv::Upstream> upstream;
  // Installed before the first worker exists. Unset loader: the database
  // loader (load_org.h); unset session check: the domain service's; unset allocator:
  // the domain service's.
  OrgLoader loader;
  SessionCheck sessions;
  ShareAllocator allocate;
  // The filter cache's doors, when the process has one: Forget drops a
  // list (every list of the organisation for an empty id), Warm loads one.
  std::function<void(const std::string& org_id, const std::string& list_id)> forgetFilters;
  std::function<void(const base::Context&, const std::string& org_id, const std::string& list_id)> warmFilter;
  // The filter cache itself, for the DNS answerer and the organisations'
  // DNS versions; none filters nothing (generation 0).
  dnssrv::FilterCache* filters = nullptr;
};

// Orders resource ports by id, then port, as ServerReach does, so that a
// look-up by an id and a port copies neither.
struct reachLess {
  using is_transparent = void;
  using key = std::pair<std::string_view, std::uint16_t>;
  static key of(const policy::ServerReach& r) { return {r.AppID, r.Port}; }
  static key of(const key& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return of(a) < of(b);
  }
};

// One cached answer of ServerTarget.
struct serverTargets {
  policy::Snapshot st;
  base::TimePoint at;
  std::map<policy::ServerReach, netip::AddrPort, reachLess> m;
};

inline constexpr std::chrono::seconds kLoopInterval{60};
inline constexpr std::chrono::seconds kTargetFresh{60};
inline constexpr std::chrono::seconds kHookWait{2};

class ControlServer {
  // First, so that every member below may use the clock.
  std::unique_ptr<base::SystemClock> own_clock_;
  const base::Clock* clock_;

 public:
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Starts the background loop on a task group of the server's event loop:
  // it sweeps ephemeral devices and refreshes relay admission at once and
  // every 60 s until `ctx` ends or Close, and cancels the own context at its
  // end (closing every control connection). Once only; fails once closed.
  base::Status Start(const base::Context& ctx);
  // Ends the loop, cancels the own context (closing every control
  // connection), closes the workers and waits for the server's own tasks.
  // Idempotent. Not from the event loop's threads.
  void Close();

  // GET "/ctrl/v1/key" and GET "/ctrl/v1".
  http::Handler Handler();
  base::Result<policy::Snapshot> Snapshot(const base::Context& ctx, const std::string& org_id);
  base::Result<std::vector<policy::HealthTarget>> HealthTargets(const base::Context& ctx, const std::string& org_id);
  // The address and port at which the server reaches the resource port;
  // nothing when the organisation has no such reach.
  base::Result<std::optional<netip::AddrPort>> ServerTarget(const base::Context& ctx, const std::string& org_id,
                                                            const std::string& app_id, std::uint16_t port);

  const controlproto::MachineKey& PublicKey() const { return pub; }
  dnssrv::Server& DNS() { return *dns_; }

  // Set by the server process.
  http::Handler API;
  TunnelFunc Tunnel;

  std::chrono::milliseconds KeepAlive{50'000};
  std::chrono::milliseconds MobileKeepAlive{240'000};
  std::chrono::milliseconds EphemeralGrace{300'000};
  std::chrono::milliseconds WaitTimeout{55'000};

  // ---- Inside the package: workers and server-wide tables.
  std::shared_ptr<orgMap> org(const std::string& org_id);
  std::shared_ptr<orgMap> orgIfLoaded(const std::string& org_id);
  void enqueue(const std::string& org_id, changeKind kind, std::string id = {}, patchFunc patch = {},
               bool live = false);
  void dropOrg(const std::string& org_id);
  void allocate(std::vector<policy::AddrNeed> addrs, std::vector<policy::AppNeed> apps);

  bool isOnline(const std::string& device_id);
  std::map<std::string, std::string> availability(const base::Context& ctx, const std::string& org_id);
  std::set<std::string> wireGuardOnly(const base::Context& ctx, const std::string& org_id,
                                      const std::string& user_id);

  base::Status loadShared(const base::Context& ctx);
  std::vector<controlproto::RelayRegion> sharedRegions(const std::string& org_id);
  // The caller holds mu.
  std::vector<controlproto::RelayRegion> sharedRegionsLocked(const std::string& org_id);
  void setPartners(const std::string& org_id, const std::vector<std::string>& partner_ids);
  void setOnline(const std::string& org_id, const std::string& device_id, bool online);
  void scheduleEphemeral(const std::string& org_id, const std::string& device_id);
  base::Result<sqlcgen::GetDeviceByMachineKeyRow> deviceFor(const base::Context& ctx,
                                                                 const controlproto::MachineKey& machine);
  void sweepEphemeral(const base::Context& ctx);
  void warmFilters(const base::Context& ctx);
  // The signal shared by the waiters of a pending registration, created
  // by the first; the "instance.registration" event closes and removes it.
  std::shared_ptr<regSignal> waitRegistration(const std::string& registration_id);
  // Closes and removes it for a registration that expired or is gone.
  void forgetRegistration(const std::string& registration_id);

  // ---- The inner routes (routes.cpp, register_handlers.cpp,
  // map_stream.cpp, live_reports.cpp).
  void routes();
  http::Task<void> handleRegister(http::ResponseWriter& w, http::Request& r);
  http::Task<void> handleRegisterWait(http::ResponseWriter& w, http::Request& r);
  http::Task<void> handleLogout(http::ResponseWriter& w, http::Request& r);
  http::Task<void> handleMap(http::ResponseWriter& w, http::Request& r);
  http::Task<void> serveStackMap(http::ResponseWriter& w, http::Request& r, const controlproto::MapRequest& req);
  http::Task<void> streamMap(http::ResponseWriter& w, http::Request& r, const std::string& org_id,
                             const std::string& device_id, bool ephemeral);
  http::Task<void> handleReport(http::ResponseWriter& w, http::Request& r);
  // Whether the report only repeats what the snapshot holds of the device
  // that the connection reported for before (known without a lookup).
  bool reportHeld(const base::Context& ctx, const controlproto::Report& req);
  // Stores a node's live state (unless unchanged) and queues its patch of
  // the snapshot. `hostinfo` may be null; `read`, when given, is the
  // device's row the caller has just read, compared instead of reading it
  // again.
  base::Status storeLive(const base::Context& ctx, const std::string& org_id, const std::string& device_id,
                         const controlproto::Hostinfo* hostinfo, std::int64_t home_relay,
                         const controlproto::DiscoKey& disco, const std::vector<netip::AddrPort>& endpoints,
                         bool verify, const sqlcgen::GetDeviceByMachineKeyRow* read = nullptr);
  // The last-seen time the device's row holds, read back after a write of
  // it so that the snapshot holds what a load of the row would give; none
  // when the device is gone or the read fails (logged).
  std::optional<base::TimePoint> storedLastSeen(const base::Context& ctx, const std::string& org_id,
                                                const std::string& device_id);
  // The last-seen write at a stream's end, at most once per kSeenFresh
  // unless forced, and the written time patched into the snapshot;
  // failures are dropped.
  void lastSeen(const base::Context& ctx, orgMap& worker, const std::string& org_id, const std::string& device_id,
                bool force);
  // The keep-alive interval of the request's map stream.
  std::chrono::milliseconds keepAliveFor(const base::Context& ctx) const;
  // The instance gateway of the peer's machine key; nothing when no row
  // has it, a failure when the read fails.
  base::Result<std::optional<sqlcgen::SharedGateway>> gatewayOf(const base::Context& ctx);
  // callerOf, then stackTarget of its gateway or device.
  base::Result<stackRef> stackOfRequest(const base::Context& ctx, std::string_view stack,
                                        const controlproto::NodeKey& key);

  // ---- Gateway callers, hosted stacks, gateway maps and relay admission
  // (callers.cpp, stacks.cpp, gateway_map.cpp, node_map.cpp, admit.cpp).
  base::Result<caller> callerOf(const base::Context& ctx);
  base::Result<stackRef> stackTarget(const base::Context& ctx, const sqlcgen::SharedGateway* gateway,
                                     const sqlcgen::GetDeviceByMachineKeyRow* device, std::string_view name,
                                     const controlproto::NodeKey& key);
  http::Task<void> handleStack(http::ResponseWriter& w, http::Request& r);
  http::Task<void> serveGatewayMap(http::ResponseWriter& w, http::Request& r, const sqlcgen::SharedGateway& gateway,
                                   const controlproto::MapRequest& req);
  http::Task<void> serveNodeMap(http::ResponseWriter& w, http::Request& r, const mapBuilder& build);
  http::Task<void> handleAdmit(http::ResponseWriter& w, http::Request& r);

  // ---- Entry sign-in, sidecar certificates and assertions (entry.cpp,
  // sidecar.cpp).
  http::Task<void> handleEntryRedeem(http::ResponseWriter& w, http::Request& r);
  http::Task<void> handleEntryCheck(http::ResponseWriter& w, http::Request& r);
  http::Task<void> handleEntryStorage(http::ResponseWriter& w, http::Request& r);
  http::Task<void> handleEntryACME(http::ResponseWriter& w, http::Request& r);
  http::Task<void> handleCert(http::ResponseWriter& w, http::Request& r);
  http::Task<void> handleAssertion(http::ResponseWriter& w, http::Request& r);
  // SignAssertion of the service, answered from the assertions signed in
  // the current second under the active key when one has these inputs
  // (assertion_memo.cpp).
  base::Result<core::SignedAssertion> signAssertion(const base::Context& ctx, std::string_view org_id,
                                                    std::string_view slug, std::string_view audience,
                                                    const core::AssertionClaims& claims);
  // Whether the user may use the entry domain now (the HTTPS front's
  // sign-in hand-off). Blocks: call it on a worker thread.
  base::Result<bool> EntryAccess(const base::Context& ctx, const std::string& org_id, const std::string& user_id,
                                 const std::string& domain_id);
  // The caller's compiled map in the awaited organisation: a device's own,
  // an instance gateway's entry stack's; nothing for anyone else, nor when
  // the organisation did not load. Reads the database.
  std::optional<entryMap> entryNetmap(const base::Context& ctx, const caller& who, const loadedWorker& org);
  // The caller and the verified external domain named `name`, with the
  // domain's organisation; any failure of the domain is
  // "registration_denied". Reads the database.
  base::Result<orgStep<entryCaller>> entryCallerOf(const base::Context& ctx, std::string_view name);
  // The snapshot and domain, once the caller's entry map in the awaited
  // organisation is shown to serve it; any failure is
  // "registration_denied". Reads the database.
  base::Result<entryDomainRef> entryDomain(const base::Context& ctx, const entryCaller& who,
                                           const loadedWorker& org);
  // The answer for a session found by a redemption or a check, from the
  // snapshot; signs (blocks) when the domain wants an assertion that the
  // memo does not hold.
  base::Result<controlproto::EntrySession> entryReply(const base::Context& ctx, const entryDomainRef& ref,
                                                      const core::EntryLogin& login);
  using sessionLookup = std::function<base::Result<core::EntryLogin>(const base::Context&)>;
  // `keep`, when set, is given what the reads found once the lookup
  // succeeded.
  http::Task<void> entrySession(http::ResponseWriter& w, http::Request& r, std::string domain, sessionLookup lookup,
                                std::function<void(keptEntryCheck)> keep = {});
  // Answers a check from what an earlier one read; false, having written
  // nothing, when the session's own times leave that to the full check.
  http::Task<bool> answerKeptCheck(http::ResponseWriter& w, http::Request& r, const keptEntryCheck& kept);
  // The calling device's sidecar domain named `name`, in the device's
  // awaited organisation.
  base::Result<sidecarRef> sidecarDomain(sqlcgen::GetDeviceByMachineKeyRow dev, const loadedWorker& org,
                                         std::string_view name);

  // ---- Node DNS and exit names (dns_routes.cpp).
  // The device of the request's connection, cached per connection. Blocks
  // on the first call of a connection.
  base::Result<std::pair<std::string, std::string>> connDeviceFor(const base::Context& ctx);
  // The same from a coroutine: the cached pair at once, else the lookup
  // on the pool.
  http::Task<base::Result<std::pair<std::string, std::string>>> deviceOfConn(const base::Context& ctx);
  // The organisation's published snapshot once its worker has loaded.
  http::Task<base::Result<policy::Snapshot>> loadedOrg(const base::Context& ctx, const std::string& org_id);
  http::Task<void> handleDNS(http::ResponseWriter& w, http::Request& r);
  base::Task<base::Result<dnssrv::MappedAddrs>> mapName(base::Context ctx, std::string org_id, std::string app_id,
                                                        std::string name);
  http::Task<void> handleExitLookup(http::ResponseWriter& w, http::Request& r);
  base::Task<base::Result<std::vector<netip::Addr>>> resolveFor(base::Context ctx, std::string org_id,
                                                                std::string device_id, std::string name,
                                                                bool v4_first);

  // ---- Device calls into the REST API and the server tunnel (api.cpp,
  // tunnel.cpp).
  http::Task<void> handleAPI(http::ResponseWriter& w, http::Request& r);
  http::Task<void> handleTunnel(http::ResponseWriter& w, http::Request& r);
  base::WorkerPool& pool() const { return *opts_.pool; }

  // Runs `fn` on the pool as one of the server's own tasks (Close waits
  // for them); dropped once closing.
  void spawn(std::move_only_function<void()> fn);
  // Until none of the server's own tasks runs (tests and benchmarks).
  void waitIdle();
  base::TimePoint now() const { return clock_->Now(); }
  const base::Clock& clock() const { return *clock_; }

  core::Service& svc;
  store::Store& st;
  const base::Logger log;
  const controlproto::MachinePrivate priv;
  const controlproto::MachineKey pub;
  const base::Context ctx;  // the own context, independent of the caller's
  OrgLoader loadOrg;
  SessionCheck checkSessions;
  ShareAllocator allocateShares;

  orderedMutex mu{lockKind::server};
  std::map<std::string, std::shared_ptr<orgMap>> orgs;
  std::map<std::string, std::set<std::string>> partners;
  std::map<std::string, int> online;
  struct ephemeralTimer {
    std::uint64_t gen = 0;
    base::Timer timer;
  };
  std::map<std::string, ephemeralTimer> ephemeral;
  std::uint64_t ephemeralGen = 0;
  std::shared_ptr<const gatewayTable> gateways = std::make_shared<gatewayTable>();
  // loadShared numbers its reads as they start and keeps a table only when
  // no read that started later has been kept, so two reloads that finish
  // out of order never leave the older table in place.
  std::atomic<std::uint64_t> gatewayReads{0};
  std::uint64_t gatewaysFrom = 0;  // the read `gateways` came from; under mu
  std::map<std::string, std::shared_ptr<stream>> regWait;
  // How many times a waiter took a registration's signal; tests wait on it
  // to know a waiter listens before they decide its registration.
  std::mutex regTakenMu;
  std::condition_variable regTakenCv;
  std::uint64_t regTaken = 0;
  bool waitRegTakenForTest(std::uint64_t n, std::chrono::nanoseconds limit);
  std::mutex regStatusMu;  // serialises the status queries of register/wait
  std::shared_ptr<const http::Router> mux;  // built once by routes()

  std::mutex targetsMu;  // the concurrent map of ServerTarget's cache
  std::map<std::string, std::shared_ptr<const serverTargets>> targets;

  admitHub admit;
  assertionMemo assertions;  // of the current second
  db::KeptUntilWrite<keptEntryCheck> entryChecks;  // session checks

 private:
  friend base::Result<std::unique_ptr<ControlServer>> New(const base::Context&, core::Service&, const base::Logger&,
                                                          Options);
  ControlServer(core::Service& s, const base::Logger& l, controlproto::MachinePrivate p, Options o);
  void subscribeEvents();
  class streamEnd;  // map_stream.cpp
  void ephemeralFired(const std::string& org_id, const std::string& device_id, std::uint64_t gen);
  base::Result<policy::Snapshot> loadedSnapshot(const base::Context& ctx, const std::string& org_id);
  base::Task<base::Status> loop(base::Context ctx);

  Options opts_;
  std::unique_ptr<dnssrv::Server> dns_;
  std::unique_ptr<Server> channel_;
  // Event handlers and service hooks reach the server through this, so
  // that none runs once Close has begun.
  struct anchor {
    std::shared_mutex mu;
    ControlServer* srv = nullptr;
  };
  std::shared_ptr<anchor> anchor_ = std::make_shared<anchor>();
  // The background loop's group, made by Start; under jobsMu_, as is
  // whether Close has begun, after which Start fails.
  std::unique_ptr<base::TaskGroup> group_;
  bool unstartable_ = false;
  // The server's own tasks are blocking jobs on the worker pool (an
  // organisation's worker, deletions, allocations, the last-seen write of a
  // stream whose coroutine was dropped), counted here rather than as
  // coroutines of the group: they must start and be joined also once the
  // event loops have ended, and a worker's kick goes straight to the pool.
  std::mutex jobsMu_;
  std::condition_variable jobsCv_;
  int jobs_ = 0;
  bool closing_ = false;
};

// Builds the control server in the nine steps: key, own context, logger,
// fields, DNS answerer, instance gateways, routes, service hooks, events.
base::Result<std::unique_ptr<ControlServer>> New(const base::Context& ctx, core::Service& svc,
                                                 const base::Logger& log, Options opts);

}  // namespace kestramar::control
