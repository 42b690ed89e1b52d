/*
 * Runs one node's life: loads or creates its persisted state, starts and stops the data plane
 * engine and the control task, and writes changes back to disk. New builds the agent, Start or Up
 * leads to startLocked, which brings up the engine and spawns controlTask, and Down or Close goes
 * through stop, which waits for that task before taking the services down. Most fields are shared
 * under mu, which methods ending in Locked expect their caller to hold. Disk writes pass through
 * writeState, which orders them by sequence number.
 */
#include "internal/agent/agent.h"
#include "internal/agent/dns.h"
#include "internal/agent/truststore_linux.h"
#include "internal/agent/wghost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "internal/controlclient/client.h"
#include "internal/controlclient/http_client.h"
#include "internal/docker/client.h"
#include "internal/localapi/error.h"
#include "platform/base/offload.h"
#include "platform/base/read_file.h"

namespace kestramar::agent {

namespace asio = boost::asio;

const netip::Prefix kDefaultRoute4 = *netip::Prefix::Parse("0.0.0.0/0");
const netip::Prefix kDefaultRoute6 = *netip::Prefix::Parse("::/0");

namespace {

// Changes that arrive within this time of the first unsaved one share a single write.
constexpr std::chrono::seconds kSaveDelay{2};

// Creates `dir` and every missing parent with mode 0700.
base::Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return base::Fail("agent: no state directory");
  // Cuts the path at each slash and at its end: "/var/lib/x" gives "/var", "/var/lib" and
  // "/var/lib/x". Starting at 1 keeps a leading slash from giving an empty first part.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    // EEXIST also comes back for a plain file, so the stat below has to confirm that the last part
    // is a directory. A directory that already exists keeps its mode.
    if (::mkdir(part.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return base::Fail(fmt::format("mkdir {}: {}", part, std::strerror(errno)));
  }
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) != 0) return base::Fail(fmt::format("stat {}: {}", dir, std::strerror(errno)));
  if (!S_ISDIR(sb.st_mode)) return base::Fail(fmt::format("mkdir {}: not a directory", dir));
  return base::Ok();
}

}  // namespace

Agent::Agent(Config c) : cfg(std::move(c)), hooks_(std::make_shared<testHooks>()) {
  logf = cfg.Logf ? cfg.Logf : LogFunc([](std::string_view) {});
  if (cfg.Clock != nullptr) {
    // Borrowed, like the pool below: a clock or pool given in the configuration must outlive the
    // agent, and only one made here is owned by it.
    clock_ = cfg.Clock;
  } else {
    ownClock_ = std::make_unique<base::SystemClock>();
    clock_ = ownClock_.get();
  }
  if (cfg.Pool != nullptr) {
    pool_ = cfg.Pool;
  } else {
    ownPool_ = std::make_unique<base::WorkerPool>(2);
    pool_ = ownPool_.get();
  }
  startEngine = [](std::string_view key, dataplane::Options o) { return dataplane::Start(key, std::move(o)); };
  startRelay = startDataplaneRelay;
  startTunnelFn_ = externalTunnels(cfg.Executor, clock_, logf);
  tunGate_ = std::make_unique<base::Wakeup>(cfg.Executor);
  tunGate_->Notify();  // no start runs
  group_ = std::make_unique<base::TaskGroup>(cfg.Executor, base::Logger());
  reportCh = std::make_unique<base::Wakeup>(cfg.Executor);
  netCh = std::make_unique<base::Wakeup>(cfg.Executor);
  loginDone = std::make_shared<base::Wakeup>(cfg.Executor);
  loginDone->Notify();  // no login wait runs
  dns = newDNSStub(*this);
}

Agent::~Agent() {
  {
    // Setting closed_ under the lock before cancelling keeps saveSoonLocked from arming another
    // timer afterwards.
    std::lock_guard lock(mu);
    closed_ = true;
    static_cast<void>(saveTimer.Cancel());
  }
  // The long-running loops are cancelled before the group is closed, so that they are already on
  // their way out when it waits for them.
  if (stopCA) stopCA->Cancel();
  if (stopPost) stopPost->Cancel();
  if (auto r = run) r->cancel();
  group_->Close();
  // Before the clock and the pool it uses go.
  dns.reset();
  if (eng) eng->Close();
  // A client's dial may still run the agent's bypass dialler: destroying
  // the clients waits for their tasks while the agent's fields still exist.
  client.reset();
  retired_.clear();
}

void Agent::logLine(std::string_view line) const { logf(line); }

bool Agent::spawn(std::string name, base::Task<void> task) {
  return static_cast<bool>(group_->Spawn(std::move(name), std::move(task)));
}

base::Result<std::unique_ptr<Agent>> Agent::New(Config cfg) {
  // Checked before construction, because the constructor builds its wakeups and its task group on
  // this executor.
  if (!cfg.Executor) return base::Fail("agent: no executor");
  std::unique_ptr<Agent> a(new Agent(std::move(cfg)));
  if (!a->cfg.Docker.empty()) a->docker = std::make_shared<docker::Client>(a->cfg.Docker, *a->clock_);
  if (a->docker) a->listContainers_ = [d = a->docker](base::Context ctx) { return d->List(std::move(ctx)); };
  KM_TRY(MakeDirs(a->cfg.StateDir));
  const std::string path = a->cfg.StateDir + "/" + std::string(kStateFile);
  // A missing file means a first start. One that can't be read or decoded fails New, so an
  // existing machine key is not silently replaced by a fresh one.
  KM_ASSIGN_OR_RETURN(std::optional<std::string> text, base::ReadFileIfExists(path));
  if (text) {
    auto decoded = DecodeState(*text);
    if (!decoded) return base::Wrap(decoded, fmt::format("state {}", path));
    a->st = std::move(*decoded);
  }
  // The new key reaches the disk through saveLocked at the end of New, so the next start finds the
  // same machine identity.
  if (a->st.Machine.IsZero()) a->st.Machine = controlproto::NewMachinePrivate();
  a->hostAddrs = a->st.HostAddrs;

  // Needed although nobody else has the agent yet: the tasks spawned below may run on the executor
  // before New returns.
  std::lock_guard lock(a->mu);
  a->trust = a->cfg.TrustStore;
  if (!a->trust && !a->cfg.Netstack && !a->cfg.Pipe) a->trust = std::make_shared<linuxTrust>(*a->clock_, *a->pool_);
  if (a->trust) {
    a->caCh = std::make_unique<base::Wakeup>(a->cfg.Executor);
    base::Context ctx = a->group_->context().WithCancel();
    a->stopCA = ctx;
    a->spawn("ca", a->caLoop(ctx));
  }
  a->posture = a->cfg.Posture;
  if (!a->posture && !a->cfg.Pipe) {
    a->posture = controlproto::Posture{.diskEncryption = rootEncrypted(a->cfg.postureFrom), .rooted = false};
    base::Context ctx = a->group_->context().WithCancel();
    a->stopPost = ctx;
    a->spawn("posture", a->postureLoop(ctx));
  }
  // A device enrolled earlier comes back as "stopped" with its last map in memory; nothing runs
  // until Start or Up.
  if (a->st.enrolled()) {
    a->state = "stopped";
    a->nm = a->st.Netmap;
    KM_TRY(a->newClientLocked());
  }
  KM_TRY(a->saveLocked());
  return a;
}

std::string Agent::State() {
  std::lock_guard lock(mu);
  return state;
}

std::string Agent::LastError() {
  std::lock_guard lock(mu);
  return lastErr;
}

std::shared_ptr<controlclient::Client> Agent::controlClient() {
  std::lock_guard lock(mu);
  return client;
}

// ---- Saving ----

persisted Agent::snapshotLocked() {
  // hostAddrs lives outside st under its own lock, hostMu, and is merged in for each save. The
  // order here is mu first, then hostMu.
  persisted copy = st;
  std::lock_guard host(hostMu);
  copy.HostAddrs = hostAddrs;
  return copy;
}

base::Status Agent::writeState(std::uint64_t seq, const persisted& copy) {
  const std::string text = EncodeState(copy);
  std::lock_guard lock(fileMu_);
  // A copy taken before one already written is older than the file.
  if (seq < writtenSeq_) return base::Ok();
  KM_TRY(WriteStateFile(cfg.StateDir, text));
  writtenSeq_ = seq;
  return base::Ok();
}

// Writes with mu held, so callers learn of a failure at once; delayedSave instead takes a copy and
// writes on the pool without mu.
base::Status Agent::saveLocked() {
  {
    std::lock_guard host(hostMu);
    st.HostAddrs = hostAddrs;
  }
  return writeState(++saveSeq_, st);
}

void Agent::saveSoonLocked() {
  // The first change arms the timer and later ones join it: with changes at 0 s and 1.5 s, one
  // write at 2 s holds both, since the copy is taken only when the timer has fired.
  if (savePending || closed_) return;
  savePending = true;
  const std::uint64_t generation = ++saveGen_;
  // The timer only hands the save to a task: it must not take the lock,
  // since Close cancels it with the lock held.
  saveTimer = clock_->After(kSaveDelay, [this, generation] {
    if (!spawn("delayed save", delayedSave(generation))) {
      // Closing: Close makes the last save itself.
    }
  });
}

base::Task<void> Agent::delayedSave(std::uint64_t generation) {
  persisted copy;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu);
    // The generation ties this task to the timer that started it, so a task from an earlier timer
    // can't consume a newer pending save.
    if (closed_ || !savePending || generation != saveGen_) co_return;
    // Cleared in the same locked section as the copy: a change made after it arms a new save and
    // is not lost.
    savePending = false;
    copy = snapshotLocked();
    seq = ++saveSeq_;
  }
  auto hooks = hooks_;
  // The job captures references only: a temporary of an await expression
  // that owns something is destroyed twice by some compilers.
  base::Status st = co_await base::Offload(*pool_, [&]() -> base::Status {
    if (hooks->beforeDelayedWrite) hooks->beforeDelayedWrite();
    base::Status written = writeState(seq, copy);
    if (hooks->afterDelayedWrite) hooks->afterDelayedWrite();
    return written;
  });
  if (!st) logLine(fmt::format("save state: {}", st.error().message()));
}

// ---- Lifecycle ----

base::Status Agent::Start() {
  std::lock_guard lock(mu);
  // Resumes only what was wanted when the state was last saved; otherwise it succeeds without
  // doing anything.
  if (st.WantRunning && st.enrolled()) return startLocked();
  return base::Ok();
}

base::Status Agent::Up() {
  std::lock_guard lock(mu);
  if (!st.enrolled()) return localapi::Fail(localapi::kNeedsLogin, "not logged in; run kestramar login");
  // Saved before starting, so a failed start still leaves the wish on disk and a later Start tries
  // again.
  st.WantRunning = true;
  KM_TRY(saveLocked());
  return startLocked();
}

base::Task<base::Status> Agent::Down() {
  if (base::Status stopped = co_await stop(); !stopped) co_return stopped;
  std::lock_guard lock(mu);
  // Only Down clears this, not stop, so an agent ended by Close runs again at its next Start.
  st.WantRunning = false;
  co_return saveLocked();
}

void Agent::Close() {
  // stop waits for the control task, which runs on the agent's executor:
  // this thread is not one of the agent's tasks.
  base::Status stopped = asio::co_spawn(cfg.Executor, stop(), asio::use_future).get();
  base::IgnoreFailure(stopped, "closing: what stop could not end, the task group ends below");
  if (stopPost) stopPost->Cancel();
  if (stopCA) stopCA->Cancel();
  {
    // One locked section covers closed_, the timer and the last save, so no delayed save can be
    // scheduled after the final state is written.
    std::lock_guard lock(mu);
    if (loginStop) loginStop->Cancel();
    closed_ = true;
    static_cast<void>(saveTimer.Cancel());
    savePending = false;
    base::IgnoreFailure(saveLocked(), "closing: the state in memory is gone with the agent either way");
    if (client) client->Close();
  }
  // Every task the agent started (CA, posture, refreshes, a delayed save
  // that already began) has ended when this returns.
  group_->Close();
  if (!entryClosing_.WaitFor(0, std::chrono::minutes(1))) logf("closing: an entry proxy is still closing");
  closeWireGuardHosts();
  std::vector<std::shared_ptr<controlclient::Client>> retired;
  {
    std::lock_guard lock(mu);
    // Moved out under the lock but destroyed after it is released, since destroying a client waits
    // for its tasks and one of them may need mu.
    retired.swap(retired_);
  }
  retired.clear();  // here, off the agent's executor
}

dataplane::Options Agent::engineOptionsLocked() {
  dataplane::Options o;
  o.NoLoopbackProxy = cfg.NoLoopbackProxy;
  // An agent on a Pipe gets no TUN, port or resolver settings, and serves tunnels only when its
  // kind is "phone".
  const bool nested = static_cast<bool>(cfg.Pipe);
  if (!nested) {
    o.Netstack = cfg.Netstack;
    o.TUNName = cfg.TUNName;
    o.ListenPort = cfg.ListenPort;
    o.VPN = cfg.VPN;
  }
  o.Logf = cfg.Logf;  // none stays none
  o.Verbose = cfg.Verbose;
  o.OnLive = [this](const std::vector<netip::AddrPort>&, int) { reportCh->Notify(); };
  o.OnNetChange = [this] { triggerReport(); };
  if (!nested) {
    o.ExitResolve = [this](base::Context ctx, netip::Addr mapped) { return exitResolve(std::move(ctx), mapped); };
    o.JumpResolve = [this](base::Context ctx, std::string host) { return jumpResolve(std::move(ctx), std::move(host)); };
    if (docker) {
      o.ContainerResolve = [d = docker](base::Context ctx, std::string host, std::string network) {
        return d->Lookup(std::move(ctx), std::move(host), std::move(network));
      };
    }
  }
  if (!nested || cfg.WireGuardKind == "phone") {
    o.Tunnel = [this](http::ByteStreamPtr conn, netip::AddrPort src, netip::AddrPort dst) {
      return serveTunnel(std::move(conn), src, dst);
    };
  }
  o.Pipe = cfg.Pipe;
  return o;
}

base::Status Agent::startLocked() {
  // A second start while a run exists is a successful no-op.
  if (run) return base::Ok();
  if (closed_) return base::Fail("agent closed");
  if (st.Device && !eng) {
    auto started = startEngine(st.NodeKey, engineOptionsLocked());
    if (!started) {
      lastErr = started.error().message();
      return localapi::Fail(localapi::kFailed, lastErr);
    }
    eng = std::move(*started);
    engPtr.store(eng);
    // A restarted node runs with its last map before it reaches the server.
    if (nm) base::IgnoreFailure(applyLocked(nm), "the map is applied again from the map stream");
  }
  // The run's context derives from the group's, so closing the group ends it too; done is what
  // stop waits on.
  auto r = std::make_shared<agent::run>(agent::run{group_->context().WithCancel(),
                                                   std::make_shared<base::Wakeup>(cfg.Executor)});
  run = r;
  state = "starting";
  if (st.Device && !cfg.Pipe) spawn("exit probes", probeExits(r->ctx));
  if (nm) {
    syncWireGuardLocked(nm);
    syncEntryLocked();
  }
  if (!group_->Spawn("control", controlTask(r))) {
    // Without a control task nobody would notify done, and a later stop would wait on this run
    // forever.
    run.reset();
    return base::Fail("agent closed");
  }
  return base::Ok();
}

base::Task<base::Status> Agent::controlTask(std::shared_ptr<agent::run> r) {
  base::Status loop = co_await controlLoop(r->ctx, r);
  if (!loop && !r->ctx.Done()) logLine(fmt::format("control: {}", loop.error().message()));
  {
    std::lock_guard lock(mu);
    // True only when the loop ended by itself. If stop has already taken run, the clean-up belongs
    // to stop, which is waiting for done.
    if (run == r) {
      run.reset();
      // The WireGuard host is not waited for here.
      static_cast<void>(stopServicesLocked());
    }
  }
  noteChange();
  r->done->Notify();
  co_return base::Ok();
}

std::function<void()> Agent::stopServicesLocked() {
  stopRelayLocked();
  std::vector<std::string> keys;
  // The keys are copied first so that stopStackLocked is free to remove entries from stacks.
  for (const auto& [key, _] : stacks) keys.push_back(key);
  for (const auto& key : keys) stopStackLocked(key);
  std::function<void()> wait = stopWireGuardLocked();
  syncEntryLocked();  // with no run it closes the entry proxy
  closeEngineLocked();
  return wait;
}

base::Task<base::Status> Agent::stop() {
  std::shared_ptr<agent::run> r;
  {
    std::lock_guard lock(mu);
    // Taking run out under the lock makes this caller the one that cleans up, and lets controlTask
    // see that the run is no longer its own.
    r = std::move(run);
    run.reset();
  }
  if (r) {
    r->cancel();
    // Without the lock: the control task takes it for its clean-up.
    base::Status done = co_await r->done->Wait(base::Context::Background());
    base::IgnoreFailure(done, "a background context never ends");
  }
  std::shared_ptr<wgDone> wgEnded;
  {
    std::lock_guard lock(mu);
    // The WireGuard host's wait function blocks its thread; this coroutine
    // waits for the same signal without holding the executor.
    static_cast<void>(stopServicesLocked());
    wgEnded = wgPrev;
    // A pending login outlives the stop, so its state is kept.
    if (state != "needs_login" && state != "logging_in") state = "stopped";
  }
  noteChange();
  co_await waitStacksEnded();
  if (wgEnded) co_await wgEnded->wait();
  co_return base::Ok();
}

void Agent::closeEngineLocked() {
  if (sidecar) {
    closeSidecarLocked();
    sidecar.reset();
  }
  ssh.reset();
  // A repeated call ends here, as when stop follows a control task that has already cleaned up.
  if (!eng) return;
  // Cleared before the engine closes, so that a reader of engPtr doesn't pick up one that is
  // shutting down.
  engPtr.store(nullptr);
  closeDNSStubLocked();
  eng->Close();
  eng.reset();
  effective.reset();
  plan = exitPlan{};
}

void Agent::record(std::string call) { hooks_->record(std::move(call)); }

void Agent::noteChange() const {
  if (hooks_->changed) hooks_->changed();
}

}  // namespace kestramar::agent
