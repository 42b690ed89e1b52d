#include "internal/agent/testing.h"

#include <condition_variable>
#include <future>

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include "internal/agent/dns.h"

namespace kestramar::agent::testing {

// Owned jointly by the fake, its starters and its engines, so an engine closed after the
// FakeEngine is gone still has a place to record. One mutex guards the whole block, across all
// engines of the fake.
struct FakeEngine::Shared {
  mutable std::mutex mu;
  std::optional<std::string> startFailure;
  std::vector<netip::Addr> nameservers;
  packet::ConnDialFunc systemDial;
  dataplane::LiveState live;
  // Immutable once set, so that every engine hands out the same list.
  std::shared_ptr<const std::vector<dataplane::PeerStatus>> status =
      std::make_shared<const std::vector<dataplane::PeerStatus>>();
  // Counts attempts, failed ones included, whereas running rises only on success.
  int starts = 0;
  int running = 0;
  // Counts calls that applyFailure refuses too, but not those on a closed engine; lastMap changes
  // only when an Apply succeeds.
  int applied = 0;
  std::optional<controlproto::Netmap> lastMap;
  std::optional<std::string> applyFailure;
  std::vector<netip::Prefix> localNets;
  int netChecks = 0;
  std::vector<dataplane::Options> options;
  std::vector<std::string> keys;
  std::vector<dataplane::DNSSettings> dns;
  FakeEngine::PingFunc ping;
  std::vector<netip::Addr> pings;
  FakeEngine::DialFunc dial;
  std::vector<std::pair<std::string, netip::AddrPort>> dials;
  std::optional<std::string> exitRoutesFailure;
  std::vector<FakeEngine::ExitRoutes> exitRoutes;
  std::vector<netip::AddrPort> interceptPairs;
  bool interceptHandled = false;
};

namespace {

// Keeps nothing of its own but closed_; what it records and answers lives in the shared block, so
// the records of several engines run together in call order.
class Instance final : public dataplane::Engine {
 public:
  Instance(std::shared_ptr<FakeEngine::Shared> s, std::shared_ptr<testHooks> hooks)
      : s_(std::move(s)), hooks_(std::move(hooks)) {}

  base::Status Apply(const controlproto::Netmap& nm) override {
    std::lock_guard lock(s_->mu);
    if (closed_) return base::Fail("engine closed");
    ++s_->applied;
    if (s_->applyFailure) return base::Fail(*s_->applyFailure);
    s_->lastMap = nm;
    return base::Ok();
  }
  // May be called repeatedly: only the first call lowers running and reaches the hooks.
  void Close() override {
    {
      std::lock_guard lock(s_->mu);
      if (closed_) return;
      closed_ = true;
      --s_->running;
    }
    // Runs after the block has released mu, so the hooks are not called with the shared lock held.
    hooks_->record("engine");
  }
  dataplane::LiveState Live() const override {
    std::lock_guard lock(s_->mu);
    return s_->live;
  }
  std::vector<dataplane::PeerStatus> Status() const override { return StatusList().list(); }
  dataplane::PeerStatusList StatusList() const override {
    std::lock_guard lock(s_->mu);
    // Passes on the pointer instead of copying the list; SetStatus swaps in a new one, so a list
    // given out earlier does not change under its reader.
    return dataplane::PeerStatusList{s_->status, {}};
  }
  std::string TUNName() const override { return {}; }
  std::vector<netip::Prefix> LocalNets() const override {
    std::lock_guard lock(s_->mu);
    return s_->localNets;
  }
  void NetworkChanged() override {
    std::lock_guard lock(s_->mu);
    ++s_->netChecks;
  }
  bool Routed(netip::Addr) const override { return false; }
  // The address is recorded even when no answer is set. The function is copied out and mu released
  // before the co_await, because a suspended task may resume on another thread, and a std::mutex
  // must be unlocked by the thread that locked it. It also lets the test's function call back into
  // the fake.
  base::Task<base::Result<dataplane::PingResult>> Ping(base::Context ctx, netip::Addr addr) override {
    FakeEngine::PingFunc ping;
    {
      std::lock_guard lock(s_->mu);
      s_->pings.push_back(addr);
      ping = s_->ping;
    }
    if (!ping) co_return base::Fail("fake engine: no ping");
    co_return co_await ping(std::move(ctx), addr);
  }
  base::Task<base::Result<packet::Conn>> Dial(base::Context ctx, std::string network, netip::AddrPort dst) override {
    FakeEngine::DialFunc dial;
    {
      std::lock_guard lock(s_->mu);
      // Copies the network name, since the string itself is moved into the test's function below.
      s_->dials.emplace_back(network, dst);
      dial = s_->dial;
    }
    if (!dial) co_return base::Fail("fake engine: no dial");
    co_return co_await dial(std::move(ctx), std::move(network), dst);
  }
  // Fails whatever SetDial was given, and leaves no entry in Dials().
  base::Task<base::Result<packet::Conn>> DialNamed(base::Context, netip::AddrPort) override {
    co_return base::Fail("fake engine: no dial");
  }
  // Follows Dial's pattern of copying the function out first, but leaves no record of the call.
  base::Task<base::Result<packet::Conn>> SystemDial(base::Context ctx, std::string network,
                                                    std::string address) override {
    packet::ConnDialFunc dial;
    {
      std::lock_guard lock(s_->mu);
      dial = s_->systemDial;
    }
    if (!dial) co_return base::Fail("fake engine: no system dial");
    co_return co_await dial(std::move(ctx), std::move(network), std::move(address));
  }
  void SetIntercept(std::vector<netip::AddrPort> pairs, InterceptHandler handler) override {
    std::lock_guard lock(s_->mu);
    s_->interceptPairs = std::move(pairs);
    // Only the presence of a handler is kept; the handler itself is dropped on return, so the fake
    // never calls it and holds on to nothing it captured.
    s_->interceptHandled = static_cast<bool>(handler);
  }
  base::Status SetExitRoutes(std::map<std::string, std::vector<netip::Prefix>> routes,
                             std::vector<netip::Prefix> blackhole, bool hostDirect) override {
    std::lock_guard lock(s_->mu);
    // Recorded before the failure is looked at, so a refused call still shows in ExitRouteCalls().
    s_->exitRoutes.push_back({std::move(routes), std::move(blackhole), hostDirect});
    if (s_->exitRoutesFailure) return base::Fail(*s_->exitRoutesFailure);
    return base::Ok();
  }
  base::Status SetDNS(const dataplane::DNSSettings& settings) override {
    std::lock_guard lock(s_->mu);
    s_->dns.push_back(settings);
    return base::Ok();
  }
  std::vector<netip::Addr> BaseNameservers() const override {
    std::lock_guard lock(s_->mu);
    return s_->nameservers;
  }

 private:
  std::shared_ptr<FakeEngine::Shared> s_;
  std::shared_ptr<testHooks> hooks_;
  bool closed_ = false;  // guarded by s_->mu
};

}  // namespace

FakeEngine::FakeEngine() : shared_(std::make_shared<Shared>()) {}
FakeEngine::~FakeEngine() = default;

// Affects starts from now on, until it is set to nullopt; engines already running are untouched.
void FakeEngine::SetStartFailure(std::optional<std::string> failure) {
  std::lock_guard lock(shared_->mu);
  shared_->startFailure = std::move(failure);
}
void FakeEngine::SetBaseNameservers(std::vector<netip::Addr> ns) {
  std::lock_guard lock(shared_->mu);
  shared_->nameservers = std::move(ns);
}
void FakeEngine::SetSystemDial(packet::ConnDialFunc dial) {
  std::lock_guard lock(shared_->mu);
  shared_->systemDial = std::move(dial);
}
void FakeEngine::SetLive(dataplane::LiveState live) {
  std::lock_guard lock(shared_->mu);
  shared_->live = std::move(live);
}
void FakeEngine::SetStatus(std::vector<dataplane::PeerStatus> status) {
  std::lock_guard lock(shared_->mu);
  // Builds a new list rather than editing the current one, which engines may already have handed
  // out.
  shared_->status = std::make_shared<const std::vector<dataplane::PeerStatus>>(std::move(status));
}
void FakeEngine::SetApplyFailure(std::optional<std::string> failure) {
  std::lock_guard lock(shared_->mu);
  shared_->applyFailure = std::move(failure);
}
void FakeEngine::SetLocalNets(std::vector<netip::Prefix> nets) {
  std::lock_guard lock(shared_->mu);
  shared_->localNets = std::move(nets);
}
void FakeEngine::SetPing(PingFunc ping) {
  std::lock_guard lock(shared_->mu);
  shared_->ping = std::move(ping);
}
void FakeEngine::SetExitRoutesFailure(std::optional<std::string> failure) {
  std::lock_guard lock(shared_->mu);
  shared_->exitRoutesFailure = std::move(failure);
}
void FakeEngine::SetDial(DialFunc dial) {
  std::lock_guard lock(shared_->mu);
  shared_->dial = std::move(dial);
}

std::vector<netip::AddrPort> FakeEngine::InterceptPairs() const {
  std::lock_guard lock(shared_->mu);
  return shared_->interceptPairs;
}

bool FakeEngine::InterceptHandled() const {
  std::lock_guard lock(shared_->mu);
  return shared_->interceptHandled;
}

std::vector<std::pair<std::string, netip::AddrPort>> FakeEngine::Dials() const {
  std::lock_guard lock(shared_->mu);
  return shared_->dials;
}

std::vector<netip::Addr> FakeEngine::Pings() const {
  std::lock_guard lock(shared_->mu);
  return shared_->pings;
}
std::vector<FakeEngine::ExitRoutes> FakeEngine::ExitRouteCalls() const {
  std::lock_guard lock(shared_->mu);
  return shared_->exitRoutes;
}
std::optional<controlproto::Netmap> FakeEngine::LastMap() const {
  std::lock_guard lock(shared_->mu);
  return shared_->lastMap;
}
int FakeEngine::NetworkChecks() const {
  std::lock_guard lock(shared_->mu);
  return shared_->netChecks;
}
int FakeEngine::Starts() const {
  std::lock_guard lock(shared_->mu);
  return shared_->starts;
}
int FakeEngine::Running() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running;
}
int FakeEngine::Applied() const {
  std::lock_guard lock(shared_->mu);
  return shared_->applied;
}
std::vector<dataplane::Options> FakeEngine::Options() const {
  std::lock_guard lock(shared_->mu);
  return shared_->options;
}
std::vector<std::string> FakeEngine::NodeKeys() const {
  std::lock_guard lock(shared_->mu);
  return shared_->keys;
}

std::vector<dataplane::DNSSettings> FakeEngine::DNS() const {
  std::lock_guard lock(shared_->mu);
  return shared_->dns;
}

// The closure captures the shared block and not the fake, so it stays usable after the FakeEngine
// has been destroyed. Key and options are logged before the failure check: one failed start
// followed by a good one gives Starts() 2, Running() 1 and two entries in NodeKeys().
EngineStarter FakeEngine::Starter(std::shared_ptr<testHooks> hooks) {
  return [s = shared_, hooks](std::string_view key,
                              dataplane::Options o) -> base::Result<std::shared_ptr<dataplane::Engine>> {
    std::lock_guard lock(s->mu);
    ++s->starts;
    s->options.push_back(o);
    s->keys.emplace_back(key);
    if (s->startFailure) return base::Fail(*s->startFailure);
    ++s->running;
    return std::shared_ptr<dataplane::Engine>(std::make_shared<Instance>(s, hooks));
  };
}

// Replaces the agent's stub without taking a lock, so it belongs before other threads use the
// agent's DNS. A reference taken earlier through Access::DNS may dangle afterwards.
void Access::TrustDNSRoots(Agent& a, const std::string& rootsPEM) { a.dns = newDNSStub(a, rootsPEM); }
// Changes to allowed and running are each followed by a notify on cv, which the two Wait methods
// rely on; a new place that changes them must notify too.
struct FakeRelay::Shared {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::optional<std::string> startFailure;
  std::vector<relayOptions> starts;
  int running = 0;
  std::vector<std::vector<controlproto::NodeKey>> allowed;
};

namespace {

class RelayInstance final : public hostedRelay {
 public:
  RelayInstance(std::shared_ptr<FakeRelay::Shared> s, relayOptions o, int n) : s_(std::move(s)), o_(std::move(o)) {
    // Without a given certificate hash the start's number serves as one, padded to 64 hex digits:
    // the third start gets 63 zeros and a 3. Relays of one fake thus have distinct pins.
    pin_ = o_.CertSHA256.empty() ? fmt::format("{:064x}", n) : o_.CertSHA256;
  }
  // The handler captures nothing, so it does not depend on this instance staying alive.
  http::Handler Handler() override {
    return [](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
      w.WriteHeader(200);
      w.Write("fake relay " + std::string(r.Path()));
      co_return;
    };
  }
  // Empty when a certificate hash was given in the options; otherwise the requested address comes
  // back unchanged.
  std::string RelayAddr() const override { return o_.CertSHA256.empty() ? o_.RelayAddr : ""; }
  std::string STUNAddr() const override { return "127.0.0.1" + o_.STUNAddr; }
  std::string CertSHA256() const override { return pin_; }
  base::Status SetAllowed(std::vector<controlproto::NodeKey> keys) override {
    {
      std::lock_guard lock(s_->mu);
      s_->allowed.push_back(std::move(keys));
    }
    // Notifying after the unlock loses no wake-up, because waiters test the list while holding mu.
    s_->cv.notify_all();
    return base::Ok();
  }
  void Close() override {
    std::lock_guard lock(s_->mu);
    if (closed_) return;
    closed_ = true;
    --s_->running;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<FakeRelay::Shared> s_;
  relayOptions o_;
  std::string pin_;
  bool closed_ = false;  // guarded by s_->mu
};

}  // namespace

FakeRelay::FakeRelay() : shared_(std::make_shared<Shared>()) {}
FakeRelay::~FakeRelay() = default;

void FakeRelay::SetStartFailure(std::optional<std::string> failure) {
  std::lock_guard lock(shared_->mu);
  shared_->startFailure = std::move(failure);
}
std::vector<relayOptions> FakeRelay::Starts() const {
  std::lock_guard lock(shared_->mu);
  return shared_->starts;
}
int FakeRelay::Running() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running;
}
std::vector<std::vector<controlproto::NodeKey>> FakeRelay::Allowed() const {
  std::lock_guard lock(shared_->mu);
  return shared_->allowed;
}
// Returns false when the 30 seconds run out. The list only grows, so "at least n" stays true once
// reached.
bool FakeRelay::WaitAllowed(std::size_t n) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return shared_->allowed.size() >= n; });
}
// Waits for exactly n, so it serves for relays closing as well as starting. A count that is passed
// through quickly can be missed, since the condition is tested only when the waiter gets the lock.
bool FakeRelay::WaitRunning(int n) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return shared_->running == n; });
}
RelayStarter FakeRelay::Starter() {
  return [s = shared_](relayOptions o) -> base::Result<std::shared_ptr<hostedRelay>> {
    std::lock_guard lock(s->mu);
    s->starts.push_back(o);
    if (s->startFailure) return base::Fail(*s->startFailure);
    ++s->running;
    s->cv.notify_all();
    // The request was appended above, so the first start is number 1, and failed starts use up
    // numbers: after one failure the next relay is number 2.
    return std::shared_ptr<hostedRelay>(std::make_shared<RelayInstance>(s, std::move(o), static_cast<int>(s->starts.size())));
  };
}

// A Close passes through two counters: begun rises on entry, closed when the hold is over. The
// difference is the number of closes still waiting, and their tunnels count as running until then.
struct FakeTunnel::Shared {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> startFailure;
  bool hold = false;
  int begun = 0;
  int closed = 0;
  int running = 0;
  std::vector<tunnelSpec> starts;
  std::vector<std::string> events;
};

namespace {

class TunnelInstance final : public extexit::Tunnel {
 public:
  TunnelInstance(std::shared_ptr<FakeTunnel::Shared> s, std::string name) : s_(std::move(s)), name_(std::move(name)) {}
  base::Task<base::Result<packet::Conn>> Dial(base::Context, std::string, netip::AddrPort dst) override {
    // The error names the tunnel and the destination, so a test can tell from the text alone which
    // tunnel a connection was sent to.
    co_return base::Fail(fmt::format("fake tunnel {}: dial {}", name_, dst.ToString()));
  }
  // Blocks the calling thread while closes are held, so a test that calls HoldCloses must also
  // call Release or this never returns. The wait gives up mu, which lets Release, the getters and
  // other closes proceed meanwhile.
  void Close() override {
    std::unique_lock lock(s_->mu);
    if (closed_) return;
    // Set before the wait, so a second Close of the same tunnel returns at once, even while the
    // first is still held.
    closed_ = true;
    ++s_->begun;
    // Wakes WaitClosesBegun, which must see the close before the hold ends.
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return !s_->hold; });
    ++s_->closed;
    --s_->running;
    s_->events.push_back("close " + name_);
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<FakeTunnel::Shared> s_;
  std::string name_;
  // Guarded by s_->mu; true from the moment a Close begins, not from when it ends.
  bool closed_ = false;
};

}  // namespace

FakeTunnel::FakeTunnel() : shared_(std::make_shared<Shared>()) {}
FakeTunnel::~FakeTunnel() = default;

void FakeTunnel::SetStartFailure(std::optional<std::string> failure) {
  std::lock_guard lock(shared_->mu);
  shared_->startFailure = std::move(failure);
}
void FakeTunnel::HoldCloses() {
  std::lock_guard lock(shared_->mu);
  shared_->hold = true;
}
void FakeTunnel::Release() {
  std::lock_guard lock(shared_->mu);
  shared_->hold = false;
  // Several closes may be waiting, and they share cv with WaitClosesBegun, so waking just one
  // thread could pick the wrong one.
  shared_->cv.notify_all();
}
int FakeTunnel::ClosesBegun() const {
  std::lock_guard lock(shared_->mu);
  return shared_->begun;
}
// Lets a test act while a close is known to be under way; false after 30 seconds without reaching
// n.
bool FakeTunnel::WaitClosesBegun(int n) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return shared_->begun >= n; });
}
int FakeTunnel::Closed() const {
  std::lock_guard lock(shared_->mu);
  return shared_->closed;
}
std::vector<tunnelSpec> FakeTunnel::Starts() const {
  std::lock_guard lock(shared_->mu);
  return shared_->starts;
}
int FakeTunnel::Running() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running;
}
std::vector<std::string> FakeTunnel::Events() const {
  std::lock_guard lock(shared_->mu);
  return shared_->events;
}

// The lambda is itself a coroutine and reads s from the closure object, not from its own frame, so
// the starter must stay alive until the returned task has finished. The lock may span the body
// only because there is no co_await in it; adding one would mean releasing mu first.
TunnelStarter FakeTunnel::Starter() {
  return [s = shared_](base::Context, tunnelSpec spec) -> base::Task<base::Result<std::shared_ptr<extexit::Tunnel>>> {
    std::lock_guard lock(s->mu);
    s->starts.push_back(spec);
    if (s->startFailure) co_return base::Fail(*s->startFailure);
    ++s->running;
    s->events.push_back("start " + spec.name);
    s->cv.notify_all();
    co_return std::shared_ptr<extexit::Tunnel>(std::make_shared<TunnelInstance>(s, spec.name));
  };
}

void FakeTrustStore::SetInstallFailure(std::optional<std::string> failure) {
  std::lock_guard lock(mu_);
  installFailure_ = std::move(failure);
}

void FakeTrustStore::SetRemoveFailure(std::optional<std::string> failure) {
  std::lock_guard lock(mu_);
  removeFailure_ = std::move(failure);
}

std::vector<std::string> FakeTrustStore::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// The call is recorded before the failure is applied, so refused installs appear in Calls() too.
// The certificate text is ignored; only the name is kept.
base::Task<base::Status> FakeTrustStore::Install(base::Context, std::string name, std::string) {
  std::lock_guard lock(mu_);
  calls_.push_back("install " + name);
  if (installFailure_) co_return base::Fail(*installFailure_);
  co_return base::Ok();
}

base::Task<base::Status> FakeTrustStore::Remove(base::Context, std::string name, std::string) {
  std::lock_guard lock(mu_);
  calls_.push_back("remove " + name);
  if (removeFailure_) co_return base::Fail(*removeFailure_);
  co_return base::Ok();
}

void FakeDocker::SetContainers(std::vector<docker::Container> list) {
  std::lock_guard lock(mu_);
  list_ = std::move(list);
  // Setting a list also ends a failure, so a test can go from failing to working listings with
  // this one call.
  failure_.reset();
}

void FakeDocker::SetFailure(std::optional<std::string> failure) {
  std::lock_guard lock(mu_);
  // Leaves the list in place: clearing the failure with nullopt brings back the containers set
  // earlier.
  failure_ = std::move(failure);
}

// Captures this, unlike the starters above, so the FakeDocker must outlive the lister and the
// tasks it returns.
containerLister FakeDocker::Lister() {
  return [this](base::Context) -> base::Task<base::Result<std::vector<docker::Container>>> {
    base::Result<std::vector<docker::Container>> out;
    {
      std::lock_guard lock(mu_);
      if (failure_) out = base::Fail(*failure_);
      else out = list_;
    }
    // Counted after the answer has been picked. Once WaitCalls(n) returns, n listings have chosen
    // their result, and a SetContainers made then cannot alter those.
    calls_.Add();
    co_return out;
  };
}

// Turns the reporter's awaitable wake-up into a plain blocking call. With nothing pending it
// returns false straight away instead of waiting for a wake-up that might not come.
bool Access::TakeReport(Agent& a) {
  if (!a.reportCh->Pending()) return false;
  std::promise<void> done;
  // Wait runs on the agent's executor while this thread blocks below, so the caller must not be
  // the only thread running that executor, or neither side would get on. How the wait ended is
  // ignored; only its completion counts.
  boost::asio::co_spawn(a.cfg.Executor, a.reportCh->Wait(base::Context::Background()),
                        [&](std::exception_ptr, base::Status) { done.set_value(); });
  done.get_future().wait();
  return true;
}

}  // namespace kestramar::agent::testing
