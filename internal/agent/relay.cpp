// The relay a node hosts when its map names one: started and replaced with
// the map's relay service, its admitted keys kept in step with the server
// over the admission stream, and served through the server's own listener
// when it is embedded there.

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/relay.h"
#include "internal/controlclient/client.h"
#include "internal/dataplane/relay.h"
#include "platform/base/asio_context.h"

namespace kestramar::agent {

namespace {

// The data plane's relay as the agent holds it.
class dataplaneRelay final : public hostedRelay {
 public:
  explicit dataplaneRelay(std::shared_ptr<dataplane::Relay> r) : r_(std::move(r)) {}
  http::Handler Handler() override { return r_->Handler(); }
  std::string RelayAddr() const override { return r_->RelayAddr(); }
  std::string STUNAddr() const override { return r_->STUNAddr().ToString(); }
  std::string CertSHA256() const override { return r_->CertSHA256(); }
  base::Status SetAllowed(std::vector<controlproto::NodeKey> keys) override {
    // A failed save keeps the new set in force; the relay logs it.
    r_->SetAllowed(keys);
    return base::Ok();
  }
  void Close() override { r_->Close(); }

 private:
  std::shared_ptr<dataplane::Relay> r_;
};

}  // namespace

// Has the signature of RelayStarter, so a test can put a fake in its place. A failed start passes
// the data plane's error on unchanged.
base::Result<std::shared_ptr<hostedRelay>> startDataplaneRelay(relayOptions o) {
  auto r = dataplane::StartRelay(dataplane::RelayOptions{.Dir = std::move(o.Dir),
                                                         .HostName = std::move(o.HostName),
                                                         .RelayAddr = std::move(o.RelayAddr),
                                                         .STUNAddr = std::move(o.STUNAddr),
                                                         .Logf = std::move(o.Logf),
                                                         .CertSHA256 = std::move(o.CertSHA256)});
  if (!r) return base::Fail(r.error());
  return std::shared_ptr<hostedRelay>(std::make_shared<dataplaneRelay>(std::move(*r)));
}

// Runs one admission stream after another until ctx is cancelled. The client and the log function
// are taken by value and so live in the coroutine's frame; the clock is a reference and must
// outlive the task.
base::Task<void> relayRun::admit(std::shared_ptr<controlclient::Client> c, LogFunc logf, const base::Clock& clock) {
  // Notifies done from a destructor, so every way out of the coroutine signals the end, an
  // exception included.
  struct complete {
    std::shared_ptr<base::Wakeup> done;
    ~complete() { done->Notify(); }
  } onExit{done};
  std::chrono::nanoseconds wait = kAdmitBackoffStart;
  while (!ctx.Done()) {
    base::Status ended = co_await c->Admit(ctx, [&](controlproto::AdmitUpdate u) -> base::Status {
      if (u.keepAlive) return base::Ok();
      // The count is taken before the keys are moved into SetAllowed; afterwards u.keys could no
      // longer be relied on for it.
      const int n = static_cast<int>(u.keys.size());
      base::IgnoreFailure(relay->SetAllowed(std::move(u.keys)), "the relay keeps its last admitted set");
      {
        std::lock_guard lock(mu);
        keys = n;
      }
      // An update with keys or with an empty set resets the back-off, but a keep-alive returns
      // before this and leaves it as it was.
      wait = kAdmitBackoffStart;
      return base::Ok();
    });
    if (ctx.Done()) break;
    // A stream that ended without an error is also logged and waited for, so a server that closes
    // at once is not asked again in a tight loop.
    logf(fmt::format("relay admission stream: {}", ended ? "stream ended" : ended.error().message()));
    if (!co_await base::Sleep(ctx, clock, wait)) break;
    // Without an update the waits run 1, 2, 4, 8, 16 and then 30 s, since doubling 16 gives 32 and
    // the cap cuts it.
    wait = std::min<std::chrono::nanoseconds>(2 * wait, kAdmitBackoffCap);
  }
}

void Agent::syncRelayLocked(const std::shared_ptr<controlclient::Client>& c,
                            const std::optional<controlproto::RelayService>& svc) {
  // Any difference in the service replaces the relay: a STUN port going from 3478 to 3479 stops
  // the old one here and starts the new one below, in the same call.
  if (relay && (!svc || *svc != relay->svc)) {
    stopRelayLocked();
    reportCh->Notify();
  }
  if (!svc || relay) return;
  relayOptions o{
      .Dir = cfg.StateDir + "/relay",
      .HostName = svc->hostName,
      .RelayAddr = !cfg.RelayListenAddr.empty() ? cfg.RelayListenAddr : fmt::format(":{}", svc->relayPort),
      .STUNAddr = !cfg.RelaySTUNAddr.empty() ? cfg.RelaySTUNAddr : fmt::format(":{}", svc->stunPort),
      .Logf = cfg.Logf,
      .CertSHA256 = cfg.RelayCertSHA256,
  };
  auto started = startRelay(std::move(o));
  // The relay member stays empty after a failed start, so the next call that names a service tries
  // again.
  if (!started) {
    lastErr = "relay: " + started.error().message();
    logLine(lastErr);
    return;
  }
  auto r = std::make_shared<relayRun>();
  r->svc = *svc;
  r->relay = std::move(*started);
  r->ctx = base::Context::Background().WithCancel();
  r->done = std::make_shared<base::Wakeup>(cfg.Executor);
  relay = r;
  std::string shown = r->relay->RelayAddr();
  // With a pin set the relay has no listener of its own; ServeRelay finds it through relayH, and
  // the log shows "embedded" for the empty address.
  if (!cfg.RelayCertSHA256.empty()) {
    relayH.store(std::make_shared<relayHandler>(relayHandler{r->relay->Handler()}));
    shown = "embedded";
  }
  logLine(fmt::format("relay: serving region {} as {} (relay {}, STUN {})", svc->regionId, svc->hostName, shown,
                      r->relay->STUNAddr()));
  // The task shares the run: a stopped relay's task still ending touches
  // nothing freed.
  if (!c || !spawn("relay admission", [](std::shared_ptr<relayRun> r, std::shared_ptr<controlclient::Client> c,
                                         LogFunc logf, const base::Clock* clock) -> base::Task<void> {
        // The lambda has no captures because they would die with the lambda object; its parameters
        // live in the coroutine's frame.
        co_await r->admit(std::move(c), std::move(logf), *clock);
      }(r, c, logf, clock_))) {
    // Without a client or a started task, no admit will notify done, so it is done here.
    r->done->Notify();
  }
  reportCh->Notify();
}

// Takes the handler away first, so that new requests are turned down before the relay closes. It
// does not wait for the admission task, which keeps the run alive through its own pointer.
void Agent::stopRelayLocked() {
  if (!relay) return;
  relayH.store(nullptr);
  relay->ctx.Cancel();
  relay->relay->Close();
  relay.reset();
}

http::Task<bool> Agent::ServeRelay(http::ResponseWriter& w, http::Request& r) {
  // The local pointer keeps the handler alive across the await, even if the relay is stopped
  // meanwhile. False tells the caller that nothing was written.
  std::shared_ptr<relayHandler> h = relayH.load();
  if (!h) co_return false;
  co_await h->serve(w, r);
  co_return true;
}

std::string Agent::relayCertLocked() { return relay ? relay->relay->CertSHA256() : std::string(); }

int Agent::relayKeysLocked() {
  if (!relay) return 0;
  // The admission task writes the count under the run's own mutex, so reading it needs that mutex
  // too.
  std::lock_guard lock(relay->mu);
  return relay->keys;
}

}  // namespace kestramar::agent
