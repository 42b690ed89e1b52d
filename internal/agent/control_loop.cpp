// The control loop: one map stream at a time to the server, retried with a
// randomised, doubling back-off, and every map it assembles applied to the
// engine and the services.

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "internal/agent/agent.h"
#include "internal/agent/dns.h"
#include "internal/controlclient/client.h"
#include "internal/controlproto/delta.h"
#include "internal/controlproto/errors.h"
#include "internal/dataplane/keys.h"
#include "platform/base/asio_context.h"

namespace kestramar::agent {

using namespace std::chrono_literals;

std::string formatWait(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::round<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string s = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + "s";
}

// The start value acts as a marker: whatever its size, it draws a wait from 500 ms to just under 2
// s. Another back-off is lengthened by up to half, so 8 s gives 8 s to 12 s. The cap bounds the
// back-off, not the wait drawn from it.
std::chrono::nanoseconds Agent::retryWait(std::chrono::nanoseconds backoff) {
  std::lock_guard lock(rngMu_);
  if (backoff == kBackoffStart) {
    std::uniform_int_distribution<std::int64_t> d(std::chrono::nanoseconds(500ms).count(),
                                                  std::chrono::nanoseconds(2s).count() - 1);
    return std::chrono::nanoseconds(d(rng_));
  }
  std::uniform_int_distribution<std::int64_t> d(0, backoff.count() / 2);
  return backoff + std::chrono::nanoseconds(d(rng_));
}

base::Task<base::Status> Agent::controlLoop(base::Context ctx, std::shared_ptr<agent::run>) {
  std::chrono::nanoseconds backoff = kBackoffStart;
  while (!ctx.Done()) {
    const base::TimePoint began = clock_->Now();
    base::Status failed = co_await mapSession(ctx);
    if (ctx.Done()) co_return base::Ok();
    const base::Failure why = failed ? base::Failure("map stream ended") : failed.error();
    // Ends the loop instead of backing off: the device, the map and the wish to run are cleared
    // together under mu, then saved.
    if (const controlproto::Error* e = controlproto::AsError(why); e && e->code == controlproto::kNotRegistered) {
      logLine(fmt::format("registration removed by the server: {}", why.message()));
      std::lock_guard lock(mu);
      st.Device.reset();
      st.SharedNode.reset();
      st.Netmap.reset();
      nm.reset();
      st.WantRunning = false;
      state = "needs_login";
      lastErr = why.message();
      base::IgnoreFailure(saveLocked(), "the enrolment is gone on the server either way");
      noteChange();
      co_return base::Ok();
    }
    {
      std::lock_guard lock(mu);
      lastErr = why.message();
      if (nm) {
        state = "offline";
        // Key expiries are judged again against the time now.
        base::IgnoreFailure(applyLocked(nm), "shown as the last failure");
      } else {
        state = "starting";
      }
      noteChange();
    }
    // Judged before the wait, so that just the stream's own life counts: one that lasted longer
    // than kStreamResetAfter starts the back-off afresh.
    if (clock_->Now() - began > kStreamResetAfter) backoff = kBackoffStart;
    const std::chrono::nanoseconds wait = retryWait(backoff);
    logLine(fmt::format("control: {}; retrying in {}", why.message(), formatWait(wait)));
    base::Context waitCtx = ctx.WithTimeout(wait, *clock_);
    // Succeeds when netCh is notified and fails on the timeout. A changed network thus cuts the
    // wait short and resets the back-off, while a full wait doubles it up to the cap.
    base::Status changed = co_await netCh->Wait(waitCtx);
    if (ctx.Done()) co_return base::Ok();
    if (changed) {
      backoff = kBackoffStart;
    } else {
      backoff = std::min<std::chrono::nanoseconds>(2 * backoff, kBackoffCap);
    }
  }
  co_return base::Ok();
}

base::Task<base::Status> Agent::mapSession(base::Context runCtx) {
  std::shared_ptr<controlclient::Client> c;
  controlproto::MapRequest req;
  {
    // What the request needs is copied in this block, so that mu is free before the stream is
    // awaited; onNetmap takes it for each map that arrives.
    std::lock_guard lock(mu);
    c = client;
    if (!c) co_return base::Fail("no control client");
    auto node = dataplane::NodeKeyOf(st.NodeKey);
    if (!node) co_return base::Fail(node.error());
    auto disco = dataplane::DiscoKeyOf(st.NodeKey);
    if (!disco) co_return base::Fail(disco.error());
    req.nodeKey = *node;
    req.discoKey = *disco;
    req.hostinfo = hostinfoLocked();
    if (eng) {
      dataplane::LiveState live = eng->Live();
      req.endpoints = std::move(live.endpoints);
      req.homeRelay = live.homeRelay;
    }
  }
  base::Context ctx = runCtx.WithCancel();
  struct ended {
    base::Context ctx;
    // Runs on every way out of the coroutine and cancels the child context that the container
    // watch and the reporter were given, so they end with their stream.
    ~ended() { ctx.Cancel(); }
  } endStream{ctx};
  if (docker) spawn("container watch", watchContainers(ctx));

  mapStream stream{ctx, c, req.discoKey, req.hostinfo};
  auto handler = [this, &stream](controlproto::MapResponse frame) { return onFrame(stream, std::move(frame)); };
  co_return co_await c->Map(ctx, std::move(req), handler);
}

base::Status Agent::onFrame(mapStream& s, controlproto::MapResponse frame) {
  if (frame.keepAlive) {
    mapped.add(frame.exitNames, clock_->Now());
    return base::Ok();
  }
  // A delta builds on the map before it: after frame 7, a delta numbered 8 is taken, while 9 or a
  // repeated 7 fails. A full frame is taken at any number.
  if (!frame.full && !(s.cur && frame.seq == s.last + 1))
    return base::Fail(fmt::format("netmap frame {} after {}", frame.seq, s.last));
  // True until the session's first map, so the reporter starts once per stream, and the stub hears
  // that the server is up before that map is applied.
  if (!s.cur) {
    {
      std::lock_guard lock(mu);
      if (dns) dns->serverUp();
    }
    spawn("reporter", reporter(s.ctx, s.client, s.disco, s.baseline));
    reportCh->Notify();
  }
  const std::uint64_t before = s.last;
  s.last = frame.seq;
  std::optional<controlproto::Netmap> next = controlproto::Apply(s.cur.get(), frame);
  if (!next) return base::Fail(fmt::format("netmap frame {} after {}", frame.seq, before));
  s.cur = std::make_shared<const controlproto::Netmap>(std::move(*next));
  mapped.sync(*s.cur);
  onNetmap(s.ctx, s.client, s.cur);
  return base::Ok();
}

void Agent::onNetmap(const base::Context& ctx, const std::shared_ptr<controlclient::Client>& c,
                     const std::shared_ptr<const controlproto::Netmap>& m) {
  std::lock_guard lock(mu);
  // Checked with mu held: a stream cancelled while it waited for the lock must not put its map
  // over newer state.
  if (ctx.Done()) return;
  // Must be set before applyLocked, because collisionsLocked reads the peers from nm and not from
  // the map passed in.
  nm = m;
  st.Netmap = m;
  state = "running";
  lastErr.clear();
  if (st.Device) {
    st.Device->name = m->self.name;
    st.Device->addresses = m->self.addresses;
  }
  base::IgnoreFailure(applyLocked(m), "shown as the last failure");
  if (!cfg.Pipe) {
    syncRelayLocked(c, m->services.relay);
    syncStacksLocked(c, m->status.state == "active" ? m->services.stacks : std::vector<controlproto::HostedStack>{});
    syncEntryLocked();
    syncWireGuardLocked(m);
  }
  saveSoonLocked();
  noteChange();
}

// Works on a copy and leaves m as the server sent it, so a later call can judge the expiries
// afresh. A failed engine apply is recorded and returned, but services, exits and DNS still follow
// the new map.
base::Status Agent::applyLocked(const std::shared_ptr<const controlproto::Netmap>& m) {
  if (!eng) return base::Ok();
  const base::TimePoint now = clock_->Now();
  auto eff = std::make_shared<controlproto::Netmap>(*m);
  if (m->status.keyExpiry && now > *m->status.keyExpiry && m->status.state == "active")
    eff->status.state = "key_expired";
  controlproto::sharedList<controlproto::Node> peers;
  peers.reserve(m->peers.size());
  for (std::size_t i = 0; i < m->peers.size(); ++i) {
    const auto& p = m->peers[i];
    if (p.keyExpiry && *p.keyExpiry < now) continue;
    peers.push_back(m->peers.shared(i));
  }
  eff->peers = std::move(peers);
  eff->relays.regions = pinRelays(m->relays.regions, st.Server);
  base::Status applied = eng->Apply(*eff);
  if (!applied) {
    lastErr = "apply netmap: " + applied.error().message();
    logLine(lastErr);
  }
  effective = eff;
  if (!cfg.Pipe) {
    syncServicesLocked(eff);
    applyExitsLocked();
  }
  applyDNSLocked();
  std::vector<netip::Prefix> now_collisions = collisionsLocked();
  // Comparing the lists works because collisionsLocked sorts them; otherwise a mere change of
  // order would wake the reporter.
  if (now_collisions != collisions) {
    collisions = std::move(now_collisions);
    reportCh->Notify();
  }
  if (trust && caCh) caCh->Notify();
  return applied;
}

std::vector<netip::Prefix> Agent::collisionsLocked() {
  if (!eng || cfg.Netstack || !nm) return {};
  std::vector<netip::Prefix> out;
  for (const netip::Prefix& local : eng->LocalNets()) {
    bool hit = false;
    for (const auto& peer : nm->peers) {
      for (const netip::Prefix& route : peer.routes) {
        // A route of length 0 overlaps every network of its family, so default routes are left
        // out. A peer's /16 that contains a local /24 is a hit.
        if (route.bits() > 0 && route.Overlaps(local)) {
          hit = true;
          break;
        }
      }
      if (hit) break;
    }
    if (hit) out.push_back(local);
  }
  std::sort(out.begin(), out.end(), [](const netip::Prefix& a, const netip::Prefix& b) {
    if (a.Is4() != b.Is4()) return a.Is4();
    const netip::Prefix ma = a.Masked(), mb = b.Masked();
    if (ma.addr() != mb.addr()) return ma.addr() < mb.addr();
    if (a.bits() != b.bits()) return a.bits() < b.bits();
    return a.addr() < b.addr();
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace kestramar::agent
