// Hosting of plain WireGuard devices: the host that follows the map's
// WireGuard service, the device tasks with their nested nodes, and the
// nested node's side (adopting the server, enrolling with a token).

#include "internal/agent/wghost.h"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/stacks.h"
#include "internal/controlclient/client.h"
#include "internal/controlproto/errors.h"
#include "internal/dataplane/keys.h"
#include "internal/dataplane/pipe.h"
#include "platform/base/asio_context.h"
#include "platform/base/encoding.h"
#include "platform/base/offload.h"
#include "platform/base/worker_pool.h"

namespace kestramar::agent {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- helpers ----

std::string enrollHash(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// The id becomes a directory name under stateDir(), which prune() may remove: "a/b" would add a
// level and ".." would name the parent.
bool validWGID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos;
}

// A quarter of the idle time, held between 100 ms and 5 s: 8 s gives 2 s, 2 minutes give 5 s, and
// 200 ms gives 100 ms.
std::chrono::nanoseconds wgTickPeriod(std::chrono::nanoseconds idle) {
  return std::clamp<std::chrono::nanoseconds>(idle / 4, 100ms, 5s);
}

namespace {

// A hosted device's pipe: the data plane's packet pipe (MTU 1280, 256
// queued packets) between the shared listener and the nested node's engine.
class dataplanePipe final : public wgPipe {
 public:
  dataplanePipe() : p_(dataplane::NewPipe()) {}
  void fromClient(std::span<const std::uint8_t> packet) override { p_->FromClient(packet); }
  void setClient(dataplane::WGSendFunc send) override { p_->SetClient(std::move(send)); }
  void close() override { p_->Close(); }
  // Shares ownership, so the engine can hold the pipe longer than this wrapper lives.
  std::shared_ptr<dataplane::Pipe> forEngine() override { return p_; }

 private:
  std::shared_ptr<dataplane::Pipe> p_;
};

}  // namespace

// The host's constructor uses these only when the agent has no seams set, so ones put there
// earlier are kept.
wgSeams defaultWGSeams() {
  wgSeams s;
  s.pipe = []() -> base::Result<std::shared_ptr<wgPipe>> { return std::make_shared<dataplanePipe>(); };
  s.nested = [](Config c) { return Agent::New(std::move(c)); };
  return s;
}

namespace {

bool HasCode(const base::Failure& f, std::string_view code) {
  const controlproto::Error* e = controlproto::AsError(f);
  return e != nullptr && e->code == code;
}

}  // namespace

// ---- wgDone ----

void wgDone::fire() {
  {
    // The flag is set under the lock so that block() cannot read it as unset and then miss the
    // notification.
    std::lock_guard lock(mu_);
    fired_.store(true);
    cv_.notify_all();
  }
  w_.Notify();
}

// One notification is handed from waiter to waiter, each passing it on, and callers that come
// after fire() return at once from the flag.
base::Task<void> wgDone::wait() {
  if (fired_.load()) co_return;
  base::IgnoreFailure(co_await w_.Wait(base::Context::Background()), "the background context never ends");
  w_.Notify();  // for the next waiter
}

// A context that ends first gives its failure, and then there is no notification to pass on.
base::Task<base::Status> wgDone::wait(base::Context ctx) {
  if (fired_.load()) co_return base::Ok();
  base::Status st = co_await w_.Wait(std::move(ctx));
  if (st) w_.Notify();
  co_return st;
}

// Holds the calling thread, so it must not be used on the executor, which runs the tasks that lead
// to fire().
void wgDone::block() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return fired_.load(); });
}

// ---- the host ----

wgHost::wgHost(Agent& agent, std::shared_ptr<wgDone> previous)
    : a(agent),
      prev(std::move(previous)),
      group(std::make_unique<base::TaskGroup>(agent.cfg.Executor, base::Logger(), agent.group_->context())),
      allEnded(agent.cfg.Executor) {
  if (!a.wgSeams_) a.wgSeams_ = std::make_shared<wgSeams>(defaultWGSeams());
  seams = *a.wgSeams_;
}

// The group is closed before the members go, since its tasks refer to this host.
wgHost::~wgHost() { group->Close(); }

void wgHost::logLine(std::string_view line) const { a.logLine(line); }
const base::Clock& wgHost::clock() const { return *a.clock_; }
std::chrono::nanoseconds wgHost::idle() const {
  return a.cfg.WireGuardIdle > std::chrono::nanoseconds::zero() ? a.cfg.WireGuardIdle : kWGIdleDefault;
}
std::string wgHost::stateDir() const { return a.cfg.StateDir + "/wireguard"; }

namespace {

// Closes a listener on the pool (Close blocks) and drops it there.
base::Task<void> closeListenerOnPool(base::WorkerPool& pool, boost::asio::any_io_executor ex,
                                     std::shared_ptr<dataplane::WGListener> l) {
  co_await closeOnPool(pool, ex, [&l] {
    base::IgnoreFailure(l->Close(), "a closing listener has no one to tell");
    l.reset();
  });
}

// A stopped host's waiting task: the listener closed, then every device
// task ended, then the signal.
base::Task<void> waitStopped(wgHost& h, base::WorkerPool& pool, boost::asio::any_io_executor ex,
                             std::shared_ptr<dataplane::WGListener> l, std::shared_ptr<wgDone> done) {
  if (l) co_await closeListenerOnPool(pool, ex, std::move(l));
  // The count is tested again after each wake, because it may also have reached zero earlier,
  // between two devices of a host still in use.
  while (h.wg.load() > 0) {
    base::IgnoreFailure(co_await h.allEnded.Wait(base::Context::Background()), "the background context never ends");
  }
  done->fire();
}

}  // namespace

void wgHost::closeListener(std::shared_ptr<dataplane::WGListener> l) {
  if (!l) return;
  // The task gets its own reference to the listener, so `l` is still there to be closed in place
  // when the group takes no more tasks.
  if (!group->Spawn("wireguard listener close", closeListenerOnPool(*a.pool_, a.cfg.Executor, l))) {
    base::IgnoreFailure(l->Close(), "closing: the agent's own close waits for nothing else here");
  }
}

// The old listener leaves `ln` first and is closed in the background. If opening fails, `ln` stays
// empty, `err` tells why, and syncWireGuardLocked tries again with the next map.
void wgHost::listen(const std::string& address) {
  closeListener(ln.exchange(nullptr));
  addr = address;
  auto opened = dataplane::ListenWG(a.cfg.Executor, address, a.logf, clock());
  if (!opened) {
    err = "listen: " + opened.error().message();
    logLine(fmt::format("wireguard: {}", err));
    return;
  }
  err.clear();
  // Closed on the pool (Close blocks) before its last reference goes.
  std::shared_ptr<dataplane::WGListener> l = std::move(*opened);
  ln.store(l);
  logLine(fmt::format("wireguard: listening on {}", l->Addr().ToString()));
  // A new listener knows no devices, so those already hosted are set on it again.
  for (auto& [_, d] : devs) d->attach(*l);
}

// Brings the hosted devices in line with the map. A known device with the same version is only
// marked; one with a new version gets its configuration replaced, its task woken and its listener
// entry set again. An unknown id gets a pipe and a task, and ids no longer listed are cancelled.
// An id listed twice in one map is found as known the second time.
void wgHost::sync(const std::vector<controlproto::WireGuardDevice>& devices) {
  std::erase_if(gone, [](const auto& kv) { return kv.second->fired(); });
  const std::shared_ptr<dataplane::WGListener> l = ln.load();
  // Each listed device is marked with this pass's number; the unmarked
  // ones leave after the loop.
  const std::uint64_t pass = ++syncs;
  for (const controlproto::WireGuardDevice& d : devices) {
    if (!validWGID(d.id)) {
      logLine(fmt::format("wireguard: ignoring a device with id {}", base::Quote(d.id)));
      continue;
    }
    if (auto it = devs.find(d.id); it != devs.end()) {
      wgHosted& known = *it->second;
      // Marked before the version is compared, or an unchanged device would be removed as unlisted
      // below.
      known.listedIn = pass;
      {
        std::lock_guard lock(known.mu);
        if (known.dev.version == d.version) continue;
        known.dev = d;
      }
      known.changed();
      if (l) known.attach(*l);
      continue;
    }
    auto pipe = seams.pipe();
    if (!pipe) {
      // Nothing is stored: the next map tries again.
      logLine(fmt::format("wireguard device {}: {}", d.id, pipe.error().message()));
      continue;
    }
    auto dev = std::make_shared<wgHosted>(*this, d.id, std::move(*pipe), group->context().WithCancel(),
                                          a.cfg.Executor);
    dev->dev = d;
    dev->listedIn = pass;
    devs.emplace(d.id, dev);
    // An id that returns while its old task is still closing waits for that task, so two nested
    // nodes do not use one state directory at once.
    std::shared_ptr<wgDone> previous;
    if (auto g = gone.find(d.id); g != gone.end()) {
      previous = std::move(g->second);
      gone.erase(g);
    }
    // Counted before the spawn: a task that ended quickly would otherwise take one off a count
    // that did not include it.
    wg.fetch_add(1);
    if (!group->Spawn(fmt::format("wireguard device {}", d.id), dev->run(dev, previous))) {
      // run() will not happen, so its closing steps are done here; without them a later wait for
      // this device or for the host would not end.
      devs.erase(d.id);
      dev->pipe->close();
      dev->done->fire();
      taskEnded();
      continue;
    }
    if (l) dev->attach(*l);
  }
  for (auto it = devs.begin(); it != devs.end();) {
    if (it->second->listedIn == pass) {
      ++it;
      continue;
    }
    if (l) l->Remove(it->first);
    it->second->cancel();
    // Kept until it fires, both for a device that returns under this id and to hold prune() off
    // its directory.
    gone[it->first] = it->second->done;
    it = devs.erase(it);
  }
}

// Removes state directories of devices that are neither hosted nor still closing, once their state
// file is older than kWGKeepState. A directory whose state file is missing or unreadable goes as
// well. The time is noted first, so a run that fails also waits its turn.
void wgHost::prune() {
  pruned = clock().Now();
  const fs::path dir = stateDir();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  // File times belong to the file system's clock, so the agent's own clock cannot be compared with
  // them.
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::error_code sec;
    // A symbolic link is not a directory here and is never followed.
    if (!fs::is_directory(entry.symlink_status(sec)) || sec) continue;
    const std::string name = entry.path().filename().string();
    if (devs.contains(name) || gone.contains(name)) continue;
    std::error_code tec;
    const auto modified = fs::last_write_time(entry.path() / kStateFile, tec);
    if (!tec && now - modified < kWGKeepState) continue;
    std::error_code rec;
    fs::remove_all(entry.path(), rec);
    if (rec) logLine(fmt::format("wireguard: remove {}: {}", entry.path().string(), rec.message()));
  }
}

dataplane::WGStats wgHost::stats(const std::string& id) {
  if (auto l = ln.load()) return l->Stats(id);
  return {};
}

// Only the step from one to zero notifies; waitStopped sleeps until then.
void wgHost::taskEnded() {
  if (wg.fetch_sub(1) == 1) allEnded.Notify();
}

// Returns at once with a signal that fires when the listener is closed and every device task has
// ended. The waiting task refers to this host, so the caller must keep the host until then.
std::shared_ptr<wgDone> wgHost::stop() {
  std::shared_ptr<dataplane::WGListener> l = ln.exchange(nullptr);
  for (auto& [id, d] : devs) {
    d->cancel();
    gone[id] = d->done;
  }
  devs.clear();
  auto done = std::make_shared<wgDone>(a.cfg.Executor);
  if (!group->Spawn("wireguard host stop", waitStopped(*this, *a.pool_, a.cfg.Executor, std::move(l), done))) {
    // Only while the agent closes, which closes the group itself.
    done->fire();
  }
  return done;
}

// ---- one hosted device ----

wgHosted::wgHosted(wgHost& host, std::string deviceID, std::shared_ptr<wgPipe> p, base::Context c,
                   boost::asio::any_io_executor ex)
    : h(host),
      id(std::move(deviceID)),
      pipe(std::move(p)),
      ctx(std::move(c)),
      done(std::make_shared<wgDone>(ex)),
      signal(ex) {}

controlproto::WireGuardDevice wgHosted::config() {
  std::lock_guard lock(mu);
  return dev;
}

void wgHosted::setErr(std::string text) {
  std::lock_guard lock(mu);
  err = std::move(text);
}

void wgHosted::setErr(const base::Status& st) { setErr(st ? std::string() : st.error().message()); }

void wgHosted::wake() {
  // Set before the notification, so the pass it wakes sees the flag. changed() leaves the flag
  // alone: its pass runs, but does not start a stopped node.
  woken.store(true);
  signal.Notify();
}

void wgHosted::changed() { signal.Notify(); }

void wgHosted::fromClient(std::span<std::uint8_t> packet) {
  // The packet goes into the pipe before the wake, so it is already there when the node starts. A
  // wake too many does no harm, since pass() starts only a node that is not running.
  pipe->fromClient(packet);
  if (!running.load(std::memory_order_relaxed)) wake();
}

// Sets the current configuration on the listener and connects both directions: packets from the
// client enter the pipe through ToEngine, and the pipe answers through the send function that Set
// returns. If Set fails, the pipe keeps the client it had.
void wgHosted::attach(dataplane::WGListener& l) {
  const controlproto::WireGuardDevice d = config();
  dataplane::WGDevice w;
  w.ID = id;
  w.ListenerKey = d.listenerKey;
  w.ClientKey = d.clientKey;
  w.Addrs = d.addresses;
  w.LAN = d.lan;
  w.AllowedSources = d.allowedSources;
  // The pipe's client (the listener's send function) holds the listener's
  // device, which holds these: they must not keep the entry alive, or the
  // entry, its pipe and the device would hold each other for good.
  std::weak_ptr<wgHosted> weak = weak_from_this();
  w.ToEngine = [weak](std::span<std::uint8_t> packet) {
    if (auto self = weak.lock()) self->fromClient(packet);
  };
  w.OnActive = [weak] {
    if (auto self = weak.lock()) self->wake();
  };
  auto send = l.Set(std::move(w));
  if (!send) {
    setErr(send.error().message());
    h.logLine(fmt::format("wireguard: {}", send.error().message()));
    return;
  }
  pipe->setClient(std::move(*send));
}

controlproto::WireGuardLeg wgHosted::leg() {
  const dataplane::WGStats s = h.stats(id);
  return controlproto::WireGuardLeg{
      .lastHandshake = s.LastHandshake, .endpoint = s.Endpoint, .rxBytes = s.RxBytes, .txBytes = s.TxBytes};
}

// Takes `mu` and the nested agent's lock one after the other, never together. Before the nested
// node exists the state is "starting"; afterwards its own state is shown, and its last error
// replaces the device's.
localapi::WireGuardDeviceStatus wgHosted::status() {
  localapi::WireGuardDeviceStatus out;
  std::shared_ptr<Agent> nested;
  {
    std::lock_guard lock(mu);
    out.ID = id;
    out.Name = dev.name;
    out.Kind = dev.kind;
    out.State = "starting";
    out.Error = err;
    nested = agent;
  }
  if (nested) {
    std::lock_guard lock(nested->mu);
    out.State = nested->state;
    if (!nested->lastErr.empty()) out.Error = nested->lastErr;
    if (const auto& m = nested->nm) {
      out.DeviceState = m->status.state;
      out.Addresses = m->self.addresses;
      out.Peers = static_cast<std::int64_t>(m->peers.size());
    }
  }
  const dataplane::WGStats s = h.stats(id);
  out.LastHandshake = s.LastHandshake;
  if (s.Endpoint.IsValid()) out.Endpoint = s.Endpoint;
  out.RxBytes = s.RxBytes;
  out.TxBytes = s.TxBytes;
  return out;
}

// What the device task keeps between passes.
struct wgHosted::taskState {
  std::chrono::nanoseconds idle{};
  std::chrono::nanoseconds period{};
  base::Timer tick;
  // Creation of the nested node, retried with the back-off.
  std::chrono::nanoseconds newBackoff = kWGBackoffStart;
  base::TimePoint nextNew{};
  std::string newErr;  // the last creation failure logged
  // Enrolment.
  std::chrono::nanoseconds backoff = kWGBackoffStart;
  base::TimePoint nextEnroll{};
  std::string refused;  // the token the server refused (memory only)
  // While running.
  base::TimePoint startedAt{};
  base::TimePoint lastPoke{};
  base::TimePoint lastHandshake{};
};

// `self` keeps the entry alive after the host has dropped it. The task first waits for the
// previous host and for an earlier task of this id; if the context ends during that, it goes
// straight to the closing steps and no node is created.
base::Task<void> wgHosted::run([[maybe_unused]] std::shared_ptr<wgHosted> self, std::shared_ptr<wgDone> previous) {
  // Lives in this coroutine and is passed to each pass by reference, so it needs no lock.
  taskState t;
  bool waited = true;
  if (h.prev && !(co_await h.prev->wait(ctx))) waited = false;
  if (waited && previous && !(co_await previous->wait(ctx))) waited = false;
  if (waited) {
    t.idle = h.idle();
    t.period = wgTickPeriod(t.idle);
    // The first tick at a random offset within one period, so that many
    // devices never tick together.
    std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::int64_t> offset(0, t.period.count() - 1);
    const std::chrono::nanoseconds first(offset(rng));
    auto armTick = [this, &t](std::chrono::nanoseconds d) {
      // The timer holds a weak reference, so an armed tick does not keep the entry alive.
      std::weak_ptr<wgHosted> w = weak_from_this();
      t.tick = h.clock().After(d, [w] {
        if (auto s = w.lock()) s->changed();
      });
    };
    // The time is read before the tick is armed, so the tick is never due
    // before `nextTick`: the pass it wakes always arms the next one. (Read
    // after, a clock moved in between would leave the tick due a little
    // early; its pass would then arm nothing, and the device never pass
    // again.)
    base::TimePoint nextTick = h.clock().Now() + first;
    armTick(first);
    bool wakePass = false;
    for (;;) {
      co_await pass(t, wakePass);
      if (ctx.Done()) break;
      const base::TimePoint now = h.clock().Now();
      // Missed ticks are skipped, not made up: with a period of 5 s, a tick due at 10 s and a pass
      // ending at 21 s, the next is due at 25 s and armed for 4 s.
      if (now >= nextTick) {
        while (nextTick <= now) nextTick += t.period;
        armTick(nextTick - now);
      }
      if (h.seams.passed) h.seams.passed(id);
      if (!(co_await signal.Wait(ctx))) break;
      // Read and cleared in one step, so a wake that comes during the next pass is kept for the
      // one after it.
      wakePass = woken.exchange(false);
    }
  }
  // The node is closed before the pipe its engine uses. Dropping the client then releases the
  // listener's send function, and the two signals come last, because they let a successor or the
  // host's stop go on.
  t.tick = base::Timer();
  co_await closeNested();
  pipe->close();
  pipe->setClient(nullptr);
  done->fire();
  h.taskEnded();
}

base::Task<void> wgHosted::closeNested() {
  std::shared_ptr<Agent> nested;
  {
    std::lock_guard lock(mu);
    // Moved out under the lock, so status() no longer finds a node that is being closed.
    nested = std::move(agent);
  }
  if (!nested) co_return;
  base::IgnoreFailure(co_await nested->stop(), "stop never fails");
  running.store(false);
  // Close blocks until the node's tasks have ended, and so does its
  // destruction: both off the executor, which runs those tasks.
  co_await closeOnPool(*h.a.pool_, h.a.cfg.Executor, [&nested] {
    nested->Close();
    nested.reset();
  });
}

// Success resets the back-off. An invalid key is remembered and not sent again until the map
// brings another token. Other failures wait for the back-off, which doubles each time up to
// kWGBackoffCap.
base::Task<void> wgHosted::enroll(taskState& t, const std::string& token) {
  std::shared_ptr<Agent> nested;
  {
    std::lock_guard lock(mu);
    nested = agent;
  }
  base::Context limited = ctx.WithTimeout(kWGEnrollTimeout, h.clock());
  base::Status st = co_await nested->enrollWireGuard(limited, token);
  // A device being removed records neither an error nor a retry.
  if (ctx.Done()) co_return;
  setErr(st);
  if (st) {
    h.logLine(fmt::format("wireguard device {}: enrolled", id));
    t.backoff = kWGBackoffStart;
    co_return;
  }
  if (HasCode(st.error(), controlproto::kInvalidAuthKey)) {
    t.refused = token;
  } else {
    t.nextEnroll = h.clock().Now() + t.backoff;
    t.backoff = std::min<std::chrono::nanoseconds>(t.backoff * 2, kWGBackoffCap);
  }
  h.logLine(fmt::format("wireguard device {}: enrollment: {}", id, st.error().message()));
}

// One round of the device's work: create the node if there is none, give it the server, enrol it,
// start it on a wake, then report or stop it when idle. Each step that cannot be done now is left
// to a later pass.
base::Task<void> wgHosted::pass(taskState& t, bool wakePass) {
  const base::Clock& clock = h.clock();
  std::shared_ptr<Agent> nested;
  {
    std::lock_guard lock(mu);
    nested = agent;
  }
  if (!nested) {
    // Creation is retried on later passes with the back-off: a transient
    // failure (a full disk, a directory not yet writable) must not leave
    // the device unreachable until the gateway restarts.
    if (clock.Now() < t.nextNew) co_return;
    Agent& a = h.a;
    Config c = a.wgNestedConfig(shared_from_this(), config());
    auto make = h.seams.nested;
    base::WorkerPool& pool = *a.pool_;
    // Done on the pool so that creation does not hold up the executor. The lambda's references are
    // to locals of this coroutine, which stays suspended until it has run.
    base::Result<std::unique_ptr<Agent>> made = co_await base::Offload(pool, [&] { return make(std::move(c)); });
    if (!made) {
      const std::string text = made.error().message();
      setErr(text);
      // A failure that repeats with the same text is logged once, though the status keeps showing
      // it.
      if (text != t.newErr) h.logLine(fmt::format("wireguard device {}: {}", id, text));
      t.newErr = text;
      t.nextNew = clock.Now() + t.newBackoff;
      t.newBackoff = std::min<std::chrono::nanoseconds>(t.newBackoff * 2, kWGBackoffCap);
      co_return;
    }
    nested = std::move(*made);
    t.newErr.clear();
    // Held to the end of this block, so no co_await may follow inside it.
    std::lock_guard lock(mu);
    agent = nested;
    err.clear();
  }

  // The server.
  const controlproto::WireGuardDevice d = config();
  std::string server, ca;
  controlproto::MachineKey key;
  {
    // syncWireGuardLocked writes these three under the same lock, so they belong together and the
    // task needs no lock of the agent.
    std::lock_guard lock(h.srvMu);
    server = h.server;
    ca = h.ca;
    key = h.key;
  }
  if (base::Status adopted = nested->adoptServer(server, ca, key); !adopted) setErr(adopted);

  // Enrolment, also while the nested node is not running.
  if (!d.enroll.empty() && d.enroll != t.refused && clock.Now() >= t.nextEnroll && !nested->enrolledWith(d.enroll)) {
    // fetch_add gives the count before this device. With a limit of 4, callers that see 0 to 3
    // enrol and one that sees 4 leaves it to a later pass; both have counted themselves, so both
    // count back below.
    if (h.enrolling.fetch_add(1) < kWGMaxEnrolling) {
      co_await enroll(t, d.enroll);
    }
    h.enrolling.fetch_sub(1);
    if (ctx.Done()) co_return;
    // A node that is not running holds no control channel.
    if (!running.load()) {
      if (auto c = nested->controlClient()) c->Close();
    }
  }

  // A wake starts the nested node.
  if (wakePass && !running.load()) {
    if (nested->Up()) {
      running.store(true);
      nested->reportCh->Notify();
      t.startedAt = t.lastPoke = clock.Now();
    }
  }

  if (!running.load()) co_return;
  const dataplane::WGStats s = h.stats(id);
  const base::TimePoint now = clock.Now();
  if (s.LastHandshake != t.lastHandshake || now - t.lastPoke >= kWGReportEvery) {
    nested->reportCh->Notify();
    t.lastHandshake = s.LastHandshake;
    t.lastPoke = now;
  }
  // No packet at all counts as quiet, which is why the time since the start is tested too. With an
  // idle time of 120 s, a start at 0 and the last packet at 100 s, the node still runs at 130 s
  // and stops from 220 s on.
  const bool quiet = s.LastPacket == base::TimePoint{} || now - s.LastPacket >= t.idle;
  if (now - t.startedAt >= t.idle && quiet) {
    // Its wish to run stays as it is: the next wake starts it again.
    base::IgnoreFailure(co_await nested->stop(), "stop never fails");
    running.store(false);
    if (auto c = nested->controlClient()) c->Close();
  }
}

// ---- the hosting agent ----

Config Agent::wgNestedConfig(const std::shared_ptr<wgHosted>& dev, const controlproto::WireGuardDevice& d) {
  Config c;
  c.StateDir = dev->h.stateDir() + "/" + dev->id;
  c.Pipe = dev->pipe->forEngine();
  c.WireGuardKind = d.kind;
  c.Hostname = d.name;
  c.Verbose = cfg.Verbose;
  c.ControlDial = cfg.ControlDial;
  c.bypass = [this](base::Context ctx, std::string network, std::string address) {
    return dialBypass(std::move(ctx), std::move(network), std::move(address));
  };
  // The device owns the nested agent, which holds this configuration, so a strong reference would
  // close a ring.
  std::weak_ptr<wgHosted> w = dev;
  c.wgLeg = [w]() -> std::optional<controlproto::WireGuardLeg> {
    if (auto s = w.lock()) return s->leg();
    return std::nullopt;
  };
  if (cfg.Logf) {
    c.Logf = [logf = cfg.Logf, id = dev->id](std::string_view line) {
      logf(fmt::format("wireguard device {}: {}", id, line));
    };
  }
  // The host's loop, pool and clock: a nested node has no threads or
  // timers of its own.
  c.Executor = cfg.Executor;
  c.Pool = pool_;
  c.Clock = clock_;
  return c;
}

// The caller holds `mu`. An agent that has a pipe is itself nested and hosts nothing, whatever its
// map says.
void Agent::syncWireGuardLocked(const std::shared_ptr<const controlproto::Netmap>& m) {
  if (!m || m->status.state != "active" || cfg.Pipe || !m->services.wireguard) {
    // The returned wait is dropped on purpose: blocking here would hold `mu` while the tasks end.
    static_cast<void>(stopWireGuardLocked());
    return;
  }
  const controlproto::WireGuardService& svc = *m->services.wireguard;
  // A new host gets the last one's signal, and its device tasks wait for it before creating nodes.
  if (!wgh) wgh = std::make_shared<wgHost>(*this, wgPrev);
  {
    std::lock_guard lock(wgh->srvMu);
    wgh->server = st.Server;
    wgh->ca = st.ServerCA;
    wgh->key = st.ServerKey;
  }
  const std::string address = cfg.WireGuardAddr.empty() ? fmt::format(":{}", svc.port) : cfg.WireGuardAddr;
  // Also true after a failed attempt, when the address is the same but there is no listener. Comes
  // before sync() so that new devices are set on the new listener.
  if (address != wgh->addr || !wgh->ln.load()) wgh->listen(address);
  wgh->sync(svc.devices);
  if (wgh->pruned == base::TimePoint{} || clock_->Now() - wgh->pruned > kWGPruneEvery) wgh->prune();
}

// The returned function blocks until the host has ended, so it is to be called without `mu` and
// off the executor. With no current host it waits for the one stopped last, or does nothing if
// there was none.
std::function<void()> Agent::stopWireGuardLocked() {
  record("wireguard");
  if (!wgh) {
    if (auto prev = wgPrev) return [prev] { prev->block(); };
    return [] {};
  }
  std::shared_ptr<wgHost> h = std::move(wgh);
  wgh.reset();
  std::shared_ptr<wgDone> done = h->stop();
  wgPrev = done;
  // The stopped host's tasks still refer to it, so it is kept until closeWireGuardHosts().
  wgStopped_.push_back(std::move(h));
  return [done] { done->block(); };
}

void Agent::closeWireGuardHosts() {
  std::vector<std::shared_ptr<wgHost>> hosts;
  {
    std::lock_guard lock(mu);
    // Swapped out so that `mu` is not held while the hosts' destructors wait.
    hosts.swap(wgStopped_);
  }
  hosts.clear();  // each closes its task group, here off the executor
}

std::optional<localapi::WireGuardStatus> Agent::wireGuardStatusLocked() {
  if (!wgh) return std::nullopt;
  localapi::WireGuardStatus out;
  if (auto l = wgh->ln.load()) out.Listen = l->Addr().ToString();
  out.Error = wgh->err;
  out.Devices.reserve(wgh->devs.size());
  for (const auto& [_, d] : wgh->devs) out.Devices.push_back(d->status());
  // Ordered by name, then id, so devices of the same name keep a fixed order.
  std::sort(out.Devices.begin(), out.Devices.end(), [](const auto& x, const auto& y) {
    return std::tie(x.Name, x.ID) < std::tie(y.Name, y.ID);
  });
  return out;
}

netip::AddrPort Agent::WireGuardAddr() {
  std::lock_guard lock(mu);
  if (!wgh) return {};
  if (auto l = wgh->ln.load()) return l->Addr();
  return {};
}

// ---- the nested node's side ----

base::Status Agent::adoptServer(const std::string& server, const std::string& ca,
                                const controlproto::MachineKey& key) {
  std::lock_guard lock(mu);
  if (client && st.Server == server && st.ServerCA == ca && st.ServerKey == key) return base::Ok();
  st.Server = server;
  st.ServerCA = ca;
  st.ServerKey = key;
  KM_TRY(newClientLocked());
  return saveLocked();
}

// A matching hash counts only together with a registered device.
bool Agent::enrolledWith(std::string_view token) {
  std::lock_guard lock(mu);
  return st.Device.has_value() && st.Enrolled == enrollHash(token);
}

// Registers with a fresh node key and changes the stored identity only after the server has
// answered "registered" with a device, so a failed attempt leaves the old one in use. `mu` is
// released before each co_await.
base::Task<base::Status> Agent::enrollWireGuard(base::Context ctx, std::string token) {
  controlproto::Hostinfo hi;
  std::shared_ptr<controlclient::Client> c;
  {
    std::lock_guard lock(mu);
    hi = hostinfoLocked();
    c = client;
  }
  if (!c) co_return base::Fail("not connected");
  dataplane::NewNodeKeyResult node = dataplane::NewNodeKey();
  auto disco = dataplane::DiscoKeyOf(node.privateText);
  if (!disco) co_return base::Fail(disco.error());
  controlproto::RegisterRequest rr;
  rr.version = 1;
  rr.nodeKey = node.publicKey;
  rr.discoKey = *disco;
  rr.hostinfo = std::move(hi);
  rr.enrollToken = token;
  auto reply = co_await c->Register(ctx, std::move(rr));
  if (!reply) co_return base::Fail(reply.error());
  if (reply->state != "registered" || !reply->device) {
    co_return base::Fail(fmt::format("enrollment ended in state {}", base::Quote(reply->state)));
  }
  bool wasRunning = false;
  {
    std::lock_guard lock(mu);
    wasRunning = run != nullptr;
  }
  // The running node still uses the old key, so it is stopped before the key is replaced.
  if (wasRunning) base::IgnoreFailure(co_await stop(), "stop never fails");
  std::lock_guard lock(mu);
  st.NodeKey = node.privateText;
  st.Device = *reply->device;
  st.SharedNode.reset();
  st.Enrolled = enrollHash(token);
  // The stored map belongs to the old identity.
  st.Netmap.reset();
  nm.reset();
  state = "stopped";
  lastErr.clear();
  if (base::Status saved = saveLocked(); !saved) co_return saved;
  // A node that was stopped stays so until a wake; one that ran is started again with its new
  // identity.
  if (!wasRunning) co_return base::Ok();
  st.WantRunning = true;
  co_return startLocked();
}

}  // namespace kestramar::agent
