// Hosted stacks: kept in step with the map's stack list, each run as a task
// of registrations and map streams with a back-off, with its own engine
// (and exit tunnel) kept across sessions, and its reports; the calls the
// server process makes of them, and their rows of the node status.

#include "internal/agent/stacks.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/agent/agent.h"
#include "internal/agent/entry.h"
#include "internal/agent/stack_parts.h"
#include "internal/controlclient/client.h"
#include "internal/controlproto/delta.h"
#include "internal/controlproto/errors.h"
#include "internal/dataplane/keys.h"
#include "internal/extexit/config.h"
#include "internal/localapi/error.h"
#include "platform/base/asio_context.h"
#include "platform/base/encoding.h"
#include "platform/base/worker_pool.h"
#include "platform/http/runtime.h"

namespace kestramar::agent {

// The caller's coroutine is suspended while fn runs, so fn must not need it to make progress. The
// job gets a copy of fn, which leaves a callable one here when the pool refuses the job.
base::Task<void> closeOnPool(base::WorkerPool& pool, boost::asio::any_io_executor ex, std::function<void()> fn) {
  auto finished = std::make_shared<base::Wakeup>(ex);
  base::WorkerPool::Job job = [fn, finished] {
    fn();
    finished->Notify();
  };
  if (!pool.Queue(std::move(job))) {
    fn();
    co_return;
  }
  const base::Context never = base::Context::Background();
  base::IgnoreFailure(co_await finished->Wait(never), "the background context never ends");
}

// Defined here because the header only declares http::Runtime, and the unique_ptr needs the
// complete type to destroy it.
stackRuntime::stackRuntime() = default;
stackRuntime::~stackRuntime() = default;

http::Runtime& stackRuntime::get() {
  std::lock_guard lock(mu_);
  // As small as the one an engine would make for itself: the stacks of a
  // gateway are many and mostly idle.
  if (!rt_) rt_ = std::make_unique<http::Runtime>(2, 1);
  return *rt_;
}

namespace {

// What a shared_vpn stack holds of its shared tunnel; its Close gives back
// its share once, and the last share closes the tunnel.
class tunnelRef final : public extexit::Tunnel {
 public:
  tunnelRef(std::shared_ptr<sharedTunnel> st, std::function<bool()> release)
      : st_(std::move(st)), release_(std::move(release)) {}
  base::Task<base::Result<packet::Conn>> Dial(base::Context ctx, std::string network,
                                              netip::AddrPort destination) override {
    return st_->tun->Dial(std::move(ctx), std::move(network), destination);
  }
  void Close() override {
    // A second Close must not take another stack's share: with two holders, one closing twice
    // would bring the count from 2 to 0 and end the tunnel under the other. The share is given
    // back only here, so a holder must call Close before it lets go.
    std::call_once(once_, [this] {
      if (release_()) st_->tun->Close();
    });
  }

 private:
  std::shared_ptr<sharedTunnel> st_;
  std::function<bool()> release_;
  std::once_flag once_;
};

// Expects the address as "ip:port"; what does not parse fails before the tunnel is asked. The
// captured reference keeps the tunnel object alive, though it may be closed by then.
packet::ConnDialFunc dialThrough(std::shared_ptr<extexit::Tunnel> tun) {
  return [tun](base::Context ctx, std::string network, std::string address) -> base::Task<base::Result<packet::Conn>> {
    auto dst = netip::AddrPort::Parse(address);
    if (!dst) co_return base::Fail(dst.error());
    co_return co_await tun->Dial(std::move(ctx), std::move(network), *dst);
  };
}

}  // namespace

// The next frame replaces nm instead of changing the map, so the caller can read on without the
// lock. Null until a first frame has been applied.
std::shared_ptr<const controlproto::Netmap> stackRun::netmap() {
  std::lock_guard lock(mu);
  return nm;
}

// Null before startStackEngine has succeeded and again once runStack takes the engine out. A
// caller's reference keeps the object, but runStack may close it meanwhile.
std::shared_ptr<dataplane::Engine> stackRun::engine() {
  std::lock_guard lock(mu);
  return eng;
}

// nm stays, so the status still shows the last known addresses and peers while the task retries.
// The next applied frame clears err.
void stackRun::setErr(const base::Failure& f) {
  std::lock_guard lock(mu);
  state = "starting";
  err = f.message();
}

// Needs mu held. A stack with an unchanged version is left running, a changed one is stopped and
// started anew, and one no longer listed is stopped and its node key forgotten. A restart keeps
// the node key, because the stack's key is still in wanted.
void Agent::syncStacksLocked(const std::shared_ptr<controlclient::Client>& c,
                             const std::vector<controlproto::HostedStack>& want) {
  std::set<std::string> wanted;
  for (const controlproto::HostedStack& hs : want) {
    const std::string key = hs.Key();
    wanted.insert(key);
    auto it = stacks.find(key);
    if (it != stacks.end() && it->second && it->second->hs.version == hs.version) continue;
    stopStackLocked(key);
    auto s = std::make_shared<stackRun>();
    s->hs = hs;
    s->ctx = group_->context().WithCancel();
    s->done = std::make_shared<base::Wakeup>(cfg.Executor);
    s->live = std::make_shared<base::Wakeup>(cfg.Executor);
    // Left by stopStackLocked just above, or by an earlier sync that dropped this key and whose
    // task is still closing. The new task takes over that wait.
    if (auto ending = stackEnding_.find(key); ending != stackEnding_.end()) {
      s->prev = ending->second;
      stackEnding_.erase(ending);
    }
    stacks[key] = s;
    if (!spawn("stack " + key, runStack(c, s))) {
      stacks.erase(key);
      s->done->Notify();
    }
  }
  // Collected first, because stopStackLocked erases from the map this loop walks.
  std::vector<std::string> unwanted;
  for (const auto& [key, _] : stacks)
    if (!wanted.contains(key)) unwanted.push_back(key);
  for (const std::string& key : unwanted) stopStackLocked(key);
  bool dropped = false;
  for (auto it = st.StackKeys.begin(); it != st.StackKeys.end();) {
    if (wanted.contains(it->first)) {
      ++it;
    } else {
      it = st.StackKeys.erase(it);
      dropped = true;
    }
  }
  if (dropped) saveSoonLocked();
}

// Only asks the task to end; runStack closes the engine and tunnel later. An unknown key does
// nothing, so syncStacksLocked can call this before a first start.
void Agent::stopStackLocked(const std::string& key) {
  auto it = stacks.find(key);
  if (it == stacks.end()) return;
  std::shared_ptr<stackRun> s = std::move(it->second);
  stacks.erase(it);
  if (s) {
    s->ctx.Cancel();
    // A stack started anew under this key waits for this task's end.
    stackEnding_[key] = s->done;
  }
  syncEntryLocked();
}

// Needs mu held. A new key is saved before its first use, so that a restart finds the same one. A
// failed save is only logged, and the key still serves this process.
std::string Agent::stackKeyLocked(const std::string& key) {
  if (auto it = st.StackKeys.find(key); it != st.StackKeys.end()) return it->second;
  std::string priv = dataplane::NewNodeKey().privateText;
  st.StackKeys[key] = priv;
  if (auto saved = saveLocked(); !saved) logLine(fmt::format("stack {}: save: {}", key, saved.error().message()));
  return priv;
}

std::shared_ptr<mappedNames> Agent::stackNamesLocked(const std::string& key) {
  auto it = stacks.find(key);
  if (it == stacks.end() || !it->second) return nullptr;
  return it->second->mapped;
}

base::Task<void> Agent::waitStacksEnded() {
  // Copied out because mu must not be held during the waits: an ending task takes mu in runStack
  // before it notifies. Only stacks already stopped are listed in stackEnding_.
  std::vector<std::shared_ptr<base::Wakeup>> ending;
  {
    std::lock_guard lock(mu);
    for (const auto& [_, done] : stackEnding_) ending.push_back(done);
  }
  const base::Context never = base::Context::Background();
  for (const auto& done : ending) base::IgnoreFailure(co_await done->Wait(never), "the background context never ends");
}

// Sessions follow one another with a back-off while the engine and tunnel stay in s; cancelling
// s->ctx leaves the loop. The clean-up then closes both, waits out a predecessor and signals done.
base::Task<void> Agent::runStack(std::shared_ptr<controlclient::Client> c, std::shared_ptr<stackRun> s) {
  const std::string key = s->hs.Key();
  std::chrono::nanoseconds backoff = kStackBackoffStart;
  while (!s->ctx.Done()) {
    const base::TimePoint began = clock_->Now();
    base::Status ended = co_await stackSession(c, s);
    if (s->ctx.Done()) break;
    const base::Failure why = ended ? base::Failure("the session ended") : ended.error();
    s->setErr(why);
    logLine(fmt::format("stack {}: {}", key, why.message()));
    noteChange();
    // Short sessions are followed by waits of 1, 2, 4, 8, 16 and then 30 seconds. After one that
    // held 31 seconds the wait is 1 second again, and 2 after the next short one.
    const std::chrono::nanoseconds wait =
        clock_->Now() - began > kStackSessionReset ? std::chrono::nanoseconds(kStackBackoffStart) : backoff;
    if (!co_await base::Sleep(s->ctx, *clock_, wait)) break;
    backoff = std::min<std::chrono::nanoseconds>(2 * wait, kStackBackoffCap);
  }
  std::shared_ptr<dataplane::Engine> e;
  std::shared_ptr<extexit::Tunnel> tun;
  {
    // Taken out under the lock but closed without it, so that engine() can answer null during a
    // slow close.
    std::lock_guard lock(s->mu);
    e = std::move(s->eng);
    tun = std::move(s->tunnel);
    s->eng.reset();
    s->tunnel.reset();
  }
  if (e || tun) {
    // The engine goes first, because its forwarding may dial through the tunnel.
    std::function<void()> closeBoth = [e, tun] {
      if (e) e->Close();
      if (tun) tun->Close();
    };
    co_await closeOnPool(*pool_, cfg.Executor, std::move(closeBoth));
  }
  // The end of this task stands for the end of the one it replaced too.
  if (s->prev) {
    // prev is still set only if no session finished waiting for it, for example because each
    // registration failed or the stop came during that wait.
    const base::Context never = base::Context::Background();
    base::IgnoreFailure(co_await s->prev->Wait(never), "the background context never ends");
  }
  {
    std::lock_guard lock(mu);
    // The entry may be missing, or belong to a later stack under this key that was itself stopped;
    // only this task's own is removed.
    if (auto it = stackEnding_.find(key); it != stackEnding_.end() && it->second == s->done) stackEnding_.erase(it);
  }
  noteChange();
  s->done->Notify();
}

// One registration and one map stream. The first session to register also starts the engine; later
// ones find it in s and reuse it.
base::Task<base::Status> Agent::stackSession(std::shared_ptr<controlclient::Client> c, std::shared_ptr<stackRun> s) {
  const std::string key = s->hs.Key();
  std::string priv;
  bool hosted = false;
  std::string version;
  {
    std::lock_guard lock(mu);
    priv = stackKeyLocked(key);
    hosted = !cfg.Netstack && st.Device.has_value();
    version = hostinfoLocked().agentVersion;
  }
  auto node = dataplane::NodeKeyOf(priv);
  if (!node) co_return base::Fail(node.error());
  auto disco = dataplane::DiscoKeyOf(priv);
  if (!disco) co_return base::Fail(disco.error());
  if (!c) co_return base::Fail("not connected");

  // Named, not a temporary in the co_await: GCC 12 destroys such
  // temporaries twice.
  controlproto::StackRequest stackReq{.kind = s->hs.kind, .ref = s->hs.ref, .nodeKey = *node, .discoKey = *disco};
  auto reg = co_await c->RegisterStack(s->ctx, std::move(stackReq));
  if (!reg) {
    if (const controlproto::Error* e = controlproto::AsError(reg.error());
        e && e->code == controlproto::kNodeKeyInUse) {
      // The next session's stackKeyLocked then makes and saves a new key, instead of registering
      // again with the one refused.
      std::lock_guard lock(mu);
      st.StackKeys.erase(key);
    }
    co_return base::Fail(reg.error().Wrap("register"));
  }
  // The stack this one replaced may still be closing an engine and tunnel
  // of the same names.
  if (s->prev) {
    if (!co_await s->prev->Wait(s->ctx)) co_return base::Fail("stopped");
    // Cleared so that runStack does not wait for the same end a second time.
    s->prev.reset();
  }
  if (!s->engine()) {
    // The reply's tunnel configuration is used only here. While an engine is running a later reply
    // is dropped, so a changed configuration needs a new version, which makes syncStacksLocked
    // start a new run.
    base::Status started = co_await startStackEngine(s->ctx, s, priv, hosted, std::move(*reg));
    if (!started) co_return started;
  }

  base::Context ctx = s->ctx.WithCancel();
  // Cancels on each way out, so that the reporter spawned with this ctx ends with the session.
  struct ended {
    base::Context ctx;
    ~ended() { ctx.Cancel(); }
  } endSession{ctx};
  controlproto::MapRequest req;
  req.nodeKey = *node;
  req.discoKey = *disco;
  req.hostinfo.hostname = s->hs.name;
  req.hostinfo.os = "linux";
  req.hostinfo.agentVersion = version;
  if (auto e = s->engine()) {
    dataplane::LiveState live = e->Live();
    req.endpoints = std::move(live.endpoints);
    req.homeRelay = live.homeRelay;
  }
  req.stack = key;

  std::shared_ptr<const controlproto::Netmap> cur;
  std::uint64_t last = 0;
  const controlproto::DiscoKey dk = *disco;
  controlclient::Client::MapHandler handler = [&](controlproto::MapResponse frame) -> base::Status {
    // Keep-alives stand outside the sequence: last is left alone, and only their exit names are
    // taken.
    if (frame.keepAlive) {
      s->mapped->add(frame.exitNames, clock_->Now());
      return base::Ok();
    }
    // A full frame is accepted at any number, a delta only right after the map it builds on: after
    // 7, a delta 8 is applied and a delta 9 fails, since the changes of 8 would be missing.
    if (!frame.full && !(cur && frame.seq == last + 1))
      return base::Fail(fmt::format("netmap frame {} after {}", frame.seq, last));
    // Holds for the first accepted frame only, so a session gets one reporter. The notify makes it
    // report once even if the engine announces nothing new.
    if (!cur) {
      spawn("stack reporter " + key, stackReporter(ctx, c, s, dk));
      s->live->Notify();
    }
    const std::uint64_t before = last;
    last = frame.seq;
    std::optional<controlproto::Netmap> next = controlproto::Apply(cur.get(), frame);
    if (!next) return base::Fail(fmt::format("netmap frame {} after {}", frame.seq, before));
    cur = std::make_shared<const controlproto::Netmap>(std::move(*next));
    s->mapped->sync(*cur);
    // The engine gets a copy with the regions from pinRelays. cur stays as the frames made it,
    // because the next delta is applied to it.
    controlproto::Netmap pinned = *cur;
    {
      std::lock_guard lock(mu);
      pinned.relays.regions = pinRelays(cur->relays.regions, st.Server);
    }
    if (auto e = s->engine()) {
      if (base::Status applied = e->Apply(pinned); !applied)
        logLine(fmt::format("stack {}: apply netmap: {}", key, applied.error().message()));
    }
    {
      // Released before mu is taken below: entryStacksLocked takes s->mu while mu is held, and the
      // opposite order here could deadlock.
      std::lock_guard lock(s->mu);
      s->nm = cur;
      s->state = "running";
      s->err.clear();
    }
    if (s->hs.kind == "entry") {
      std::lock_guard lock(mu);
      syncEntryLocked();
    }
    noteChange();
    return base::Ok();
  };
  base::Status streamEnded = co_await c->Map(ctx, std::move(req), std::move(handler));
  ctx.Cancel();
  // Even an orderly end is returned as a failure, which gives the status a reason while runStack
  // waits to retry.
  if (streamEnded) co_return base::Fail("map stream ended");
  if (const controlproto::Error* e = controlproto::AsError(streamEnded.error());
      e && e->code == controlproto::kNotRegistered)
    co_return base::Fail("the stack is no longer registered");
  co_return streamEnded;
}

// Runs until the session's ctx is cancelled. The engine's state is read after the debounce, so
// changes in a quick burst go out together with their latest values.
base::Task<void> Agent::stackReporter(base::Context ctx, std::shared_ptr<controlclient::Client> c,
                                      std::shared_ptr<stackRun> s, controlproto::DiscoKey disco) {
  const std::string key = s->hs.Key();
  for (;;) {
    if (!co_await s->live->Wait(ctx)) co_return;
    if (!co_await base::Sleep(ctx, *clock_, kReportDebounce)) co_return;
    controlproto::Report rep;
    rep.discoKey = disco;
    rep.stack = key;
    if (auto e = s->engine()) {
      dataplane::LiveState live = e->Live();
      rep.endpoints = std::move(live.endpoints);
      rep.homeRelay = live.homeRelay;
    }
    base::Status sent = co_await c->Report(ctx, std::move(rep));
    ++hooks_->reportsDone;
    noteChange();
    if (sent || ctx.Done()) continue;
    logLine(fmt::format("stack {}: report: {}", key, sent.error().message()));
    if (!co_await base::Sleep(ctx, *clock_, kReportRetry)) co_return;
    // Wakes itself, so the retry reads the engine's state afresh instead of resending the old
    // report.
    s->live->Notify();
  }
}

// The tunnel kinds need their tunnel up first, since Forward is built on it. The engine and tunnel
// are stored in s only at the end, so a failure leaves s unchanged and the next session can try
// again.
base::Task<base::Status> Agent::startStackEngine(base::Context ctx, std::shared_ptr<stackRun> s, std::string nodeKey,
                                                 bool hosted, controlproto::StackResponse reply) {
  if (s->engine()) co_return base::Ok();
  const std::string key = s->hs.Key();
  dataplane::Options o;
  o.Netstack = true;
  o.NoLoopbackProxy = cfg.NoLoopbackProxy;
  o.Logf = cfg.Logf;
  o.Verbose = cfg.Verbose;
  o.Hosted = hosted;
  o.Runtime = &stackRt_.get();
  // Holds the wake-up weakly: a call that comes after it is gone does nothing.
  o.OnLive = [live = std::weak_ptr<base::Wakeup>(s->live)](const std::vector<netip::AddrPort>&, int) {
    if (auto l = live.lock()) l->Notify();
  };
  auto resolve = [this, key](base::Context c, netip::Addr mapped) { return exitResolveFor(std::move(c), mapped, key); };
  packet::ConnDialFunc out = cfg.ExitDial ? cfg.ExitDial : plainDialer();
  std::shared_ptr<extexit::Tunnel> tun;
  const std::string& kind = s->hs.kind;
  if (kind == "entry") {
    o.ExitResolve = resolve;
    o.Forward = publicOnly(out);
  } else if (kind == "shared_vpn" || kind == "external_exit") {
    if (!reply.externalExit) co_return base::Fail("the server sent no tunnel configuration");
    if (kind == "shared_vpn") {
      const std::string& ref = s->hs.ref;
      const auto slash = ref.find('/');
      // For example, "org-1/vpn-2" at version "7" gives "vpn-2@7". Stacks that differ only before
      // the slash share one tunnel, and a new version gets its own while the old one still has
      // holders.
      std::string tkey = (slash == std::string::npos ? std::string() : ref.substr(slash + 1)) + "@" + s->hs.version;
      auto t = co_await takeSharedTunnel(ctx, std::move(tkey), *reply.externalExit);
      if (!t) co_return base::Fail(t.error().Wrap("vpn tunnel"));
      tun = std::move(*t);
      o.Forward = publicOnly(dialThrough(tun));
    } else {
      auto t = co_await startTunnel(ctx, s->hs.ref, *reply.externalExit);
      if (!t) co_return base::Fail(t.error().Wrap("external tunnel"));
      tun = std::move(*t);
      o.Forward = dialThrough(tun);
    }
    o.ExitResolve = resolve;
  }
  auto e = startEngine(nodeKey, std::move(o));
  if (!e) {
    if (tun) {
      // s does not hold the tunnel yet, so runStack would not close it. For a shared one this
      // gives back the share just taken.
      std::function<void()> closeTunnel = [tun] { tun->Close(); };
      co_await closeOnPool(*pool_, cfg.Executor, std::move(closeTunnel));
    }
    co_return base::Fail(e.error());
  }
  std::lock_guard lock(s->mu);
  s->eng = std::move(*e);
  s->tunnel = std::move(tun);
  co_return base::Ok();
}

base::Task<base::Result<std::shared_ptr<extexit::Tunnel>>> Agent::startTunnel(base::Context ctx, std::string name,
                                                                              controlproto::ExternalExitConfig c) {
  tunnelSpec spec{.type = c.type, .name = name, .config = std::move(c.config)};
  if (spec.type == "openvpn") {
    // The 11 characters fit Linux's limit of 15 for an interface name, which a ref or shared key
    // could exceed.
    spec.dev = stackTunnelName(name);
    spec.dir = cfg.StateDir + "/external-exits";
  } else if (spec.type == "wireguard") {
    // The parsed result is dropped. The check refuses a bad configuration before whichever starter
    // is set sees it.
    if (auto parsed = extexit::ParseWireGuard(spec.config); !parsed) co_return base::Fail(parsed.error());
  } else {
    co_return base::Fail(fmt::format("unknown tunnel type {}", base::Quote(spec.type)));
  }
  co_return co_await startTunnelFn_(std::move(ctx), std::move(spec));
}

// One gate serves all keys, so a slow start also holds up the takers of other tunnels.
base::Task<base::Result<std::shared_ptr<extexit::Tunnel>>> Agent::takeSharedTunnel(
    base::Context ctx, std::string key, controlproto::ExternalExitConfig c) {
  // One start at a time, so that a tunnel key is started once.
  if (!co_await tunGate_->Wait(ctx)) co_return base::Fail("stopped");
  // Reopens the gate on each return, a failed start included; otherwise the next taker would be
  // stuck until its own context ends.
  struct gate {
    base::Wakeup* w;
    ~gate() { w->Notify(); }
  } release{tunGate_.get()};
  std::shared_ptr<sharedTunnel> shared;
  {
    std::lock_guard lock(tunMu);
    if (auto it = tunnels.find(key); it != tunnels.end()) shared = it->second;
  }
  if (!shared) {
    auto started = co_await startTunnel(ctx, key, std::move(c));
    // Nothing is entered in tunnels yet, so the next taker of this key tries a fresh start.
    if (!started) co_return base::Fail(started.error());
    shared = std::make_shared<sharedTunnel>();
    shared->tun = std::move(*started);
    std::lock_guard lock(tunMu);
    tunnels[key] = shared;
  }
  {
    std::lock_guard lock(tunMu);
    ++shared->refs;
  }
  // Tells whether this was the last share: with two holders the first call takes refs from 2 to 1
  // and returns false, the second reaches 0 and returns true. tunnelRef::Close then closes the
  // tunnel with tunMu already released.
  auto giveBack = [this, key, shared] {
    std::lock_guard lock(tunMu);
    if (--shared->refs > 0) return false;
    if (auto it = tunnels.find(key); it != tunnels.end() && it->second == shared) tunnels.erase(it);
    return true;
  };
  co_return std::shared_ptr<extexit::Tunnel>(std::make_shared<tunnelRef>(shared, std::move(giveBack)));
}

// An unknown key and an engine that is not up give the same failure. s->mu is taken inside mu, as
// in stackStatusLocked.
base::Result<std::pair<std::shared_ptr<stackRun>, std::shared_ptr<dataplane::Engine>>> Agent::stackEngine(
    const std::string& key) {
  std::lock_guard lock(mu);
  auto it = stacks.find(key);
  if (it == stacks.end() || !it->second) return localapi::Fail(localapi::kFailed, "the stack is not running");
  std::shared_ptr<dataplane::Engine> e = it->second->engine();
  if (!e) return localapi::Fail(localapi::kFailed, "the stack is not running");
  return std::make_pair(it->second, std::move(e));
}

base::Task<base::Result<http::ByteStreamPtr>> Agent::StackDial(base::Context ctx, std::string key,
                                                               netip::AddrPort dst) {
  auto found = stackEngine(key);
  if (!found) co_return base::Fail(found.error());
  std::shared_ptr<dataplane::Engine> e = found->second;
  // Checked before the dial, so that an address outside the stack's routes fails with a clear
  // message.
  if (!e->Routed(dst.addr())) co_return localapi::Fail(localapi::kFailed, "no route through the network");
  std::string network = "tcp";
  auto conn = co_await e->Dial(std::move(ctx), std::move(network), dst);
  if (!conn) co_return base::Fail(conn.error());
  co_return conn->TakeStream();
}

// Leaves out stacks without an engine, for which stackEngine would fail.
std::vector<std::string> Agent::StackRefs(std::string_view kind) {
  std::vector<std::string> refs;
  std::lock_guard lock(mu);
  for (const auto& [_, s] : stacks)
    if (s && s->hs.kind == kind && s->engine()) refs.push_back(s->hs.ref);
  std::sort(refs.begin(), refs.end());
  return refs;
}

base::Task<base::Result<localapi::PingResult>> Agent::StackPing(base::Context ctx, std::string key,
                                                                netip::Addr addr) {
  auto found = stackEngine(key);
  if (!found) co_return base::Fail(found.error());
  auto [s, e] = std::move(*found);
  auto got = co_await e->Ping(std::move(ctx), addr);
  if (!got) co_return localapi::Fail(localapi::kFailed, got.error().message());
  localapi::PingResult out{.Peer = got->Peer,
                           .IP = got->IP.ToString(),
                           .Endpoint = got->Endpoint,
                           .Relay = got->Relay,
                           .Latency = got->Latency};
  // A relay id of 0 gets no name, nor does one that the stack's current map does not list.
  if (auto m = s->netmap(); m && out.Relay != 0) {
    for (const controlproto::RelayRegion& r : m->relays.regions)
      if (r.id == out.Relay) out.RelayName = r.name;
  }
  co_return out;
}

// The hosted entry stacks whose routes the entry proxy serves beside the
// node's own.
std::vector<entryStack> Agent::entryStacksLocked() {
  std::vector<entryStack> out;
  for (const auto& [_, s] : stacks) {
    // Both pointers may be null: a run is listed before its engine and first map exist.
    if (s->hs.kind == "entry") out.push_back({s->hs.kind, s->netmap(), s->engine()});
  }
  return out;
}

std::vector<localapi::StackStatus> Agent::stackStatusLocked() {
  std::vector<localapi::StackStatus> out;
  out.reserve(stacks.size());
  for (const auto& [_, s] : stacks) {
    if (!s) continue;
    // Held for the whole row, so that its state, error and map belong to the same moment.
    std::lock_guard lock(s->mu);
    localapi::StackStatus row{.Kind = s->hs.kind, .Name = s->hs.name, .State = s->state, .Error = s->err};
    if (s->nm) {
      row.Addresses = s->nm->self.addresses;
      row.Peers = static_cast<std::int64_t>(s->nm->peers.size());
    }
    out.push_back(std::move(row));
  }
  std::sort(out.begin(), out.end(), [](const localapi::StackStatus& a, const localapi::StackStatus& b) {
    return std::tie(a.Kind, a.Name) < std::tie(b.Kind, b.Name);
  });
  return out;
}

}  // namespace kestramar::agent
