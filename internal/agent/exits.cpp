// The agent's internet exits: applying the plan to the engine and the DNS
// stub, probing the exits in use, and the user's choice of exit.

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "internal/agent/agent.h"
#include "internal/agent/dns.h"
#include "internal/localapi/error.h"
#include "platform/base/asio_context.h"

namespace kestramar::agent {

namespace {

// Turns "*.Example.com." into "example.com": the wildcard goes, the case is lowered and one final
// dot is cut.
std::string WithoutWildcard(const std::string& pattern) {
  std::string s = pattern.starts_with("*.") ? pattern.substr(2) : pattern;
  dns::LowerInPlace(s);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Folds only ASCII letters. Other bytes must match exactly, so accented letters in UTF-8 are equal
// only in the same case.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The patterns whose pick in `from` differs from the one in `to` (a missing
// pick counts as empty), added to `out` without their "*.".
void ChangedPicks(const std::map<std::string, std::string>& from, const std::map<std::string, std::string>& to,
                  std::vector<std::string>& out) {
  // Walks only `from`, so patterns found only in `to` are missed and the caller runs it both ways.
  // A pattern in both maps with different picks is then listed twice.
  for (const auto& [pattern, pick] : from) {
    auto it = to.find(pattern);
    if (it == to.end() ? !pick.empty() : it->second != pick) out.push_back(WithoutWildcard(pattern));
  }
}

}  // namespace

// What the agent measured itself comes before the server's online flag, which counts only while
// the exit has no entry in `live`. An exit known to neither is down. Call with mu held.
bool Agent::aliveLocked(const std::string& id) {
  if (auto it = live.find(id); it != live.end()) return it->second.alive;
  if (nm) {
    for (const auto& p : nm->peers) {
      if (p.id == id) return p.online;
    }
  }
  return false;
}

// Builds a new plan and brings the engine and the DNS stub in line with it. Run it with mu held
// after any change to the map, the preferences or an exit's liveness. If the engine refuses the
// routes, the error is noted, but the new plan stays and the DNS steps still run.
void Agent::applyExitsLocked() {
  if (!eng) return;
  exitPlan old = std::move(plan);
  plan = planExits(effective.get(), st.Prefs, [this](const std::string& id) { return aliveLocked(id); });
  if (base::Status set = eng->SetExitRoutes(plan.routes, plan.blackhole, plan.hostDirect); !set) {
    lastErr = "exit routes: " + set.error().message();
    logLine(lastErr);
    noteChange();
  }
  std::vector<std::string> changed;
  ChangedPicks(old.picks, plan.picks, changed);
  ChangedPicks(plan.picks, old.picks, changed);
  if (!changed.empty()) dns->forget(changed);
  if (old.allTraffic != plan.allTraffic) applyDNSLocked();
}

// Logs a change of state and reports it. `before` has to be read before the caller touches the
// entry, or the two values are the same.
bool Agent::noteLiveLocked(const std::string& id, bool before) {
  const bool now = aliveLocked(id);
  if (now == before) return false;
  logLine(fmt::format("exit {} is {}", id, now ? "up" : "down"));
  return true;
}

// Updates `live` from the traffic counters and returns the exits to ping. It sends nothing itself,
// because mu is held. `used` must be sorted, as the binary search relies on it.
Agent::exitCheck Agent::checkExitsLocked(const std::vector<std::string>& used, const controlproto::Netmap& m,
                                         const std::vector<dataplane::PeerStatus>& statuses) {
  exitCheck out;
  for (auto it = live.begin(); it != live.end();) {
    if (std::binary_search(used.begin(), used.end(), it->first)) {
      ++it;
      continue;
    }
    // The id is copied because erasing the entry destroys its key. Once erased, the exit's state
    // falls back to the server's flag, and that alone can be a change.
    const std::string id = it->first;
    const bool before = aliveLocked(id);
    it = live.erase(it);
    out.changed |= noteLiveLocked(id, before);
  }
  std::unordered_map<std::string_view, const dataplane::PeerStatus*> byID;
  byID.reserve(statuses.size());
  // The keys are views into the statuses, and those of `peers` into the map, so both have to
  // outlive these tables.
  for (const auto& s : statuses) byID.emplace(s.ID, &s);
  std::unordered_map<std::string_view, const controlproto::Node*> peers;
  if (!used.empty()) {
    peers.reserve(m.peers.size());
    for (const auto& p : m.peers) peers.emplace(p.id, &p);
  }
  for (const std::string& id : used) {
    netip::Addr addr;
    bool online = false;
    if (auto p = peers.find(id); p != peers.end()) {
      if (!p->second->addresses.empty()) addr = p->second->addresses.front();
      online = p->second->online;
    }
    // Read before try_emplace: a new entry would be found at once and hide the server's flag,
    // which is its starting value.
    const bool before = aliveLocked(id);
    auto [it, fresh] = live.try_emplace(id);
    liveness& e = it->second;
    if (fresh) e.alive = before;
    const std::int64_t oldRx = e.rx, oldTx = e.tx;
    const auto s = byID.find(id);
    // An exit the engine does not list gets zero counters, so its first received bytes after that
    // count as growth.
    e.rx = s == byID.end() ? 0 : s->second->RxBytes;
    e.tx = s == byID.end() ? 0 : s->second->TxBytes;
    bool probe = false;
    // Received bytes prove the exit is up, so it needs no ping and its failures are cleared.
    if (e.rx > oldRx) {
      e.alive = e.proven = true;
      e.fails = e.wait = 0;
    } else if (before) {
      // A live exit is pinged when bytes went out and none came back, when the server calls it
      // offline, or when no answer has proven it yet. An idle, proven, online exit is left alone.
      probe = e.tx > oldTx || !online || !e.proven;
    } else if (online || e.wait == 0) {
      probe = true;
    } else {
      // A dead exit the server calls offline sits out its wait: with a wait of 2, two rounds pass
      // and the third pings. One that is online is pinged every round.
      --e.wait;
    }
    if (probe) out.probe.emplace(id, addr);
    out.changed |= noteLiveLocked(id, before);
  }
  return out;
}

// Pings all exits at once and returns when the last has ended. `probe` must not be empty: with no
// task to finish, nothing would wake the wait.
base::Task<std::map<std::string, bool>> Agent::pingExits(base::Context ctx, std::shared_ptr<dataplane::Engine> e,
                                                         std::map<std::string, netip::Addr> probe,
                                                         std::chrono::nanoseconds timeout) {
  // One task per exit; the last to end wakes the probe task, which waits
  // for all of them whatever happens to its context.
  struct round {
    explicit round(boost::asio::any_io_executor ex, std::size_t n) : left(n), done(ex) {}
    std::mutex mu;
    std::map<std::string, bool> results;  // guarded by mu
    std::size_t left;                     // guarded by mu
    base::Wakeup done;
    void finish(const std::string& id, bool ok) {
      bool last = false;
      {
        std::lock_guard lock(mu);
        results[id] = ok;
        last = --left == 0;
      }
      if (last) done.Notify();
    }
  };
  auto r = std::make_shared<round>(cfg.Executor, probe.size());
  for (const auto& [id, addr] : probe) {
    base::Context pingCtx = ctx.WithTimeout(timeout, *clock_);
    // The lambda captures nothing and takes everything by value, because the closure is gone at
    // the end of the iteration while its coroutine may still run.
    auto ping = [](std::shared_ptr<round> r, std::shared_ptr<dataplane::Engine> e, base::Context ctx,
                   std::string id, netip::Addr addr) -> base::Task<void> {
      auto got = co_await e->Ping(ctx, addr);
      r->finish(id, got.has_value());
    };
    // A task that did not start counts as a failed ping. Without this, `left` would not reach
    // zero.
    if (!spawn("exit ping " + id, ping(r, e, pingCtx, id, addr))) r->finish(id, false);
  }
  base::IgnoreFailure(co_await r->done.Wait(base::Context::Background()), "a background context never ends");
  std::lock_guard lock(r->mu);
  co_return std::move(r->results);
}

base::Task<void> Agent::probeExits(base::Context ctx) {
  const std::chrono::nanoseconds interval = exitProbeInterval(cfg.ExitProbeInterval);
  const std::chrono::nanoseconds timeout = exitProbeTimeout(interval);
  while (co_await base::Sleep(ctx, *clock_, interval)) {
    std::shared_ptr<dataplane::Engine> e;
    std::shared_ptr<const controlproto::Netmap> m;
    localapi::Prefs prefs;
    {
      // Takes a snapshot under the lock, so the engine's status and the pings run without holding
      // mu.
      std::lock_guard lock(mu);
      e = eng;
      m = effective;
      prefs = st.Prefs;
    }
    if (!e || !m) continue;
    const std::vector<std::string> used = usedExits(m.get(), prefs);
    std::vector<dataplane::PeerStatus> statuses;
    if (!used.empty()) statuses = e->Status();
    exitCheck check;
    {
      std::lock_guard lock(mu);
      check = checkExitsLocked(used, *m, statuses);
      // Applied before the pings, so a change already seen in the traffic does not wait for their
      // timeout.
      if (check.changed) applyExitsLocked();
    }
    if (check.probe.empty()) continue;
    std::map<std::string, bool> results = co_await pingExits(ctx, e, std::move(check.probe), timeout);
    // Pings cut short by the end of the context say nothing about the exits, so their results are
    // dropped.
    if (ctx.Done()) co_return;
    std::lock_guard lock(mu);
    bool changed = false;
    for (const auto& [id, ok] : results) {
      const bool before = aliveLocked(id);
      liveness& l = live[id];
      if (ok) {
        l.alive = l.proven = true;
        l.fails = l.wait = 0;
      } else {
        ++l.fails;
        // A failed ping cannot revive a dead exit. A live one stays up until its failures in a row
        // reach kExitDeadAfter.
        l.alive = before && l.fails < kExitDeadAfter;
        // The wait doubles with each failure past the limit: 1, 2, 4, 8, then 16, capped by
        // kExitMaxSkip. The inner max covers an exit that was down from the start and has fewer
        // failures than the limit.
        if (!l.alive) l.wait = std::min(1 << std::min(std::max(l.fails - kExitDeadAfter, 0), 4), kExitMaxSkip);
      }
      changed |= noteLiveLocked(id, before);
    }
    if (changed) applyExitsLocked();
  }
}

bool Agent::routedDirect(const dns::Message& reply) {
  std::vector<netip::Prefix> direct;
  {
    std::lock_guard lock(mu);
    direct = plan.direct;
  }
  if (direct.empty()) return false;
  for (const dns::Record& rec : reply.answer) {
    netip::Addr a;
    if (rec.type == dns::kTypeA) {
      a = netip::Addr::V4({rec.rdata.ip[0], rec.rdata.ip[1], rec.rdata.ip[2], rec.rdata.ip[3]});
    } else if (rec.type == dns::kTypeAAAA) {
      a = netip::Addr::V6(rec.rdata.ip).Unmap();
    } else {
      continue;
    }
    for (const netip::Prefix& p : direct) {
      if (p.Contains(a)) return true;
    }
  }
  return false;
}

bool Agent::allTraffic() {
  std::lock_guard lock(mu);
  return plan.allTraffic;
}

localapi::ExitStatus Agent::exitStatusLocked() {
  if (plan.status) return *plan.status;
  // Before the engine runs there is no applied map: the last one received
  // stands in for it.
  const controlproto::Netmap* m = effective ? effective.get() : nm.get();
  // Computed for the answer only. It is not stored in `plan`, so nothing reaches the engine.
  exitPlan now = planExits(m, st.Prefs, [this](const std::string& id) { return aliveLocked(id); });
  if (now.status) return std::move(*now.status);
  return {};
}

localapi::ExitStatus Agent::Internet() {
  std::lock_guard lock(mu);
  return exitStatusLocked();
}

// An empty name clears the choice, and is refused when the default exit is required. Any other
// name must match an allowed exit by exact id, or by display or peer name in any case.
base::Result<localapi::ExitStatus> Agent::SetInternet(std::string_view name) {
  std::lock_guard lock(mu);
  // Static, so the reference below stays valid when there is no map. Nothing is allowed then, and
  // any name given is not found.
  static const controlproto::Exits kNone;
  const controlproto::Exits& exits = nm ? nm->exits : kNone;
  std::string matched;
  if (!name.empty()) {
    std::map<std::string, std::string> display;
    std::unordered_map<std::string_view, std::string_view> peerNames;
    if (nm) {
      display = exitDisplayNames(*nm);
      for (const auto& p : nm->peers) peerNames.emplace(p.id, p.name);
    }
    // Every allowed exit is looked at: the last that matches wins.
    for (const std::string& id : exits.allowed) {
      bool hit = id == name;
      if (auto d = display.find(id); !hit && d != display.end()) hit = EqualFold(d->second, name);
      if (auto p = peerNames.find(id); !hit && p != peerNames.end()) hit = EqualFold(p->second, name);
      if (hit) matched = id;
    }
    if (matched.empty()) {
      return localapi::Fail(localapi::kNotFound, "no usable exit " + std::string(name) + kUnknownExitText);
    }
  } else if (exits.default_ && exits.required) {
    return localapi::Fail(localapi::kBadRequest, kRequiredExitText);
  }
  st.Prefs.ExitNode = matched;
  // Clearing the choice while a default exit exists means off, not a return to the default. With
  // no default there is nothing to turn off.
  st.Prefs.InternetOff = matched.empty() && exits.default_.has_value();
  KM_TRY(saveLocked());
  applyExitsLocked();
  return exitStatusLocked();
}

}  // namespace kestramar::agent
