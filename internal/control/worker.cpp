#include "internal/control/worker.h"
#include "internal/control/map_stream.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "internal/control/control_server.h"
#include "internal/control/slices.h"
#include "internal/controlproto/delta.h"
#include "internal/policy/impact.h"
#include "internal/policy/live.h"

namespace kestramar::control {

namespace {
using lockGuard = std::lock_guard<orderedMutex>;

// Maps compiled by one slice of a batch: small enough that the first
// deltas leave early and the pool's threads share the work evenly, large
// enough that the shared work of a slice stays negligible.
constexpr std::size_t kSliceMaps = 128;

int affectedKind(changeKind k) {
  if (k == changeDevice) return 1;
  if (k == changeUser) return 2;
  return 0;
}
}  // namespace

orgMap::orgMap(ControlServer& srv, std::string org_id) : srv_(srv), orgID_(std::move(org_id)) {}

void orgMap::enqueue(change c) {
  bool start = false;
  {
    lockGuard lk(mu_);
    if (closed_) return;
    queue_.push_back(std::move(c));
    ++queued_;
    if (pendingWaiters_ > 0) cv_.notify_all();
    start = !std::exchange(running_, true);
  }
  if (start) kick();
}

void orgMap::kick() {
  srv_.spawn([self = shared_from_this()] { self->run(); });
}

void orgMap::run() {
  for (;;) {
    std::vector<change> batch;
    std::uint64_t target = 0;
    {
      lockGuard lk(mu_);
      if (done_ || srv_.ctx.Done() || queue_.empty()) {
        running_ = false;
        return;
      }
      batch.swap(queue_);
      target = queued_;
    }
    std::vector<std::shared_ptr<const void>> replaced = apply(std::move(batch));
    std::vector<std::pair<std::move_only_function<void(base::Status)>, base::Status>> ready;
    {
      lockGuard lk(mu_);
      loaded_ = true;
      applied_ = target;
      ++caught_;
      ready = takeReadyLocked();
    }
    cv_.notify_all();
    for (auto& [fn, st] : ready) fn(std::move(st));
    replaced.clear();
  }
}

std::vector<std::shared_ptr<const void>> orgMap::apply(std::vector<change> batch) {
  std::vector<std::shared_ptr<const void>> replaced;
  policy::Snapshot old;
  {
    lockGuard lk(mu_);
    old = state_;
  }
  const bool reload = !old || std::any_of(batch.begin(), batch.end(), [](const change& c) {
                        return !c.patch && c.kind != changeTime;
                      });
  std::shared_ptr<policy::OrgState> next;
  if (reload) {
    auto loaded = srv_.loadOrg ? srv_.loadOrg(srv_.ctx, srv_, orgID_)
                               : base::Result<std::shared_ptr<policy::OrgState>>(
                                     base::Fail("control: no organisation loader installed"));
    if (!loaded) {
      srv_.log.Error("load org state", {{"org", orgID_}, {"err", loaded.error()}});
      {
        lockGuard lk(mu_);
        loadErr_ = loaded.error();
      }
      armRetry();
      return replaced;
    }
    next = std::move(*loaded);
  } else {
    next = old->Clone();
  }
  for (const change& c : batch)
    if (c.patch) c.patch(*next);

  const base::TimePoint now = srv_.now();
  std::optional<std::vector<std::string>> ids;
  // The maps held were compiled with basis_; once the access record at now
  // is another one (time passed one of its change moments), every map may
  // have changed, so all are compiled.
  if (old && old->accessAt(now) == basis_) {
    // A new load is compared with the old snapshot: when what differs can be
    // traced through the access record (rules, device records), that
    // comparison names every map the batch's reloading changes can reach.
    std::optional<std::set<std::string>> reloaded;
    if (reload) reloaded = policy::AffectedByReload(*old, *next, now);
    const bool confined = reloaded.has_value();
    std::set<std::string> affected = confined ? std::move(*reloaded) : std::set<std::string>{};
    for (const change& c : batch) {
      if (c.kind == changeAll && confined) continue;
      const int kind = affectedKind(c.kind);
      affected.merge(policy::Affected(*old, *next, kind, kind == 0 ? std::string_view{} : c.id, now));
    }
    // A load that changed no map still compiles one, so that the batch
    // records the new access record and its next change time as any other.
    if (affected.empty() && confined && next->DeviceCount() > 0) affected.insert(next->DeviceAt(0).ID);
    if (!affected.empty()) ids.emplace(affected.begin(), affected.end());
  }
  // A batch of patches alone updates the held maps of the affected devices
  // where only live state changed (CompileLive checks that itself).
  const bool patches_only = !reload && std::all_of(batch.begin(), batch.end(), [](const change& c) {
    return c.patch && c.kind != changeTime;
  });
  // The maps are compiled in slices spread over the pool, and each slice's
  // changed maps are published and their streams woken as soon as it is
  // done, so that the first deltas leave while later slices compile.
  std::vector<part> parts;
  if (patches_only && ids) {
    std::map<std::string, std::shared_ptr<const controlproto::Netmap>> held;
    {
      lockGuard lk(mu_);
      for (const std::string& id : *ids)
        if (auto p = nms_.find(id); p != nms_.end()) held.emplace(id, p->second);
    }
    parts.resize(1);
    parts[0].compiled = policy::CompileLive(*old, *next, now, *ids, basis_, [&](const std::string& id) {
      auto p = held.find(id);
      return p == held.end() ? nullptr : p->second.get();
    });
    publish(parts[0]);
  } else {
    std::vector<std::string> all;
    if (!ids) {
      all.reserve(next->DeviceCount());
      for (policy::DevIdx i = 0; i < next->DeviceCount(); ++i) all.push_back(next->DeviceAt(i).ID);
    }
    const std::vector<std::string>& which = ids ? *ids : all;
    const std::size_t n = (which.size() + kSliceMaps - 1) / kSliceMaps;
    parts.resize(n);
    // The snapshot's access record is made here, once, so that the slices
    // only read it: made by the first slice, it would be stored while the
    // others read it.
    if (n > 1) next->accessAt(now);
    runSlices(srv_.pool(), std::max<std::size_t>(srv_.pool().size(), 1) - 1, n, [&](std::size_t k) {
      const auto from = which.begin() + static_cast<std::ptrdiff_t>(k * kSliceMaps);
      const auto to = k + 1 == n ? which.end() : from + static_cast<std::ptrdiff_t>(kSliceMaps);
      const std::vector<std::string> slice(from, to);
      parts[k].compiled = policy::Compile(*next, now, &slice);
      publish(parts[k]);
    });
  }
  // Every slice that compiled a map did so with the same access record; the
  // next change time is the earliest any slice noted.
  std::shared_ptr<const policy::Access> access;
  std::optional<base::TimePoint> next_change;
  for (part& p : parts) {
    if (!p.compiled.access) continue;
    if (!access || (p.compiled.next && (!next_change || *p.compiled.next < *next_change)))
      next_change = p.compiled.next;
    access = p.compiled.access;
  }
  if (access) basis_ = access;

  const bool timed =
      std::any_of(batch.begin(), batch.end(), [](const change& c) { return c.kind == changeTime; });
  if (reload || timed) {
    auto [addrs, apps] = policy::Needs(*next, now);
    if (!addrs.empty() || !apps.empty()) srv_.allocate(std::move(addrs), std::move(apps));
  }

  std::vector<std::shared_ptr<stream>> wake;
  base::Timer stopped, retry;
  {
    lockGuard lk(mu_);
    state_ = next;
    loadErr_.reset();
    // Only a reload can remove devices.
    for (auto it = nms_.begin(); reload && it != nms_.end();) {
      if (next->FindDevice(it->first)) {
        ++it;
        continue;
      }
      if (auto s = subs_.find(it->first); s != subs_.end()) wake.insert(wake.end(), s->second.begin(), s->second.end());
      replaced.push_back(std::move(it->second));
      it = nms_.erase(it);
    }
    stopped = std::move(timer_);
    retry = std::move(retry_);
    retryDelay_ = kLoadRetryFirst;
    if (next_change && !closed_) {
      auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(*next_change - now) + kTimerSlack;
      timer_ = srv_.clock().After(delay, [w = weak_from_this()] {
        if (auto self = w.lock()) self->enqueue(change{changeTime, {}, {}, false});
      });
    }
  }
  for (const auto& s : wake) s->notify();
  // Outside mu_: a timer callback that is running takes it.
  stopped.Cancel();
  retry.Cancel();

  if (std::any_of(batch.begin(), batch.end(), [](const change& c) { return !c.live; })) revokeSessions();
  srv_.admit.dirty();
  replaced.push_back(std::move(old));
  for (part& p : parts) {
    std::move(p.replaced.begin(), p.replaced.end(), std::back_inserter(replaced));
    // The compiled maps equal to their published ones.
    replaced.push_back(std::make_shared<const policy::Compiled>(std::move(p.compiled)));
  }
  return replaced;
}

void orgMap::publish(part& p) {
  std::map<std::string, std::shared_ptr<const controlproto::Netmap>> published;
  {
    lockGuard lk(mu_);
    for (const auto& [id, nm] : p.compiled.maps) {
      auto s = subs_.find(id);
      if (s == subs_.end() || s->second.empty()) continue;
      if (auto q = nms_.find(id); q != nms_.end()) published.emplace(id, q->second);
    }
  }
  std::vector<std::pair<std::string, std::shared_ptr<const controlproto::Netmap>>> fresh;
  fresh.reserve(p.compiled.maps.size());
  for (auto& [id, nm] : p.compiled.maps) {
    // Equal maps are exactly those between which Diff finds no change (the
    // peers' order follows from their records); a map updated from its
    // published one knows whether it changed.
    if (auto q = published.find(id); q != published.end()) {
      auto known = p.compiled.changed.find(id);
      if (known != p.compiled.changed.end() ? !known->second : *q->second == nm) continue;
    }
    fresh.emplace_back(id, std::make_shared<const controlproto::Netmap>(std::move(nm)));
  }
  std::vector<std::shared_ptr<stream>> wake;
  {
    lockGuard lk(mu_);
    for (auto& [id, nm] : fresh) {
      p.replaced.push_back(std::exchange(nms_[id], std::move(nm)));
      if (auto s = subs_.find(id); s != subs_.end()) wake.insert(wake.end(), s->second.begin(), s->second.end());
    }
  }
  for (const auto& s : wake) s->notify();
}

void orgMap::armRetry() {
  base::Timer before;
  {
    lockGuard lk(mu_);
    if (closed_) return;
    const auto delay = retryDelay_;
    retryDelay_ = std::min<std::chrono::nanoseconds>(retryDelay_ * 2, kLoadRetryMax);
    before = std::exchange(retry_, srv_.clock().After(delay, [w = weak_from_this()] {
                             if (auto self = w.lock()) self->enqueue(change{});
                           }));
  }
  before.Cancel();
}

void orgMap::close() {
  std::vector<std::shared_ptr<stream>> streams;
  base::Timer timer, retry;
  std::vector<std::pair<std::move_only_function<void(base::Status)>, base::Status>> ready;
  {
    lockGuard lk(mu_);
    closed_ = true;
    done_ = true;
    for (const auto& [id, set] : subs_) streams.insert(streams.end(), set.begin(), set.end());
    timer = std::move(timer_);
    retry = std::move(retry_);
    ready = takeReadyLocked();
  }
  cv_.notify_all();
  for (auto& [fn, st] : ready) fn(std::move(st));
  for (const auto& s : streams) s->cancel();
  timer.Cancel();
  retry.Cancel();
}

base::Status orgMap::loadedLocked() const {
  if (loadErr_) return base::Fail(*loadErr_);
  return base::Ok();
}

base::Status orgMap::waitLoaded(const base::Context& ctx) {
  {
    // A loaded worker answers without registering with the context, which
    // costs more than the whole answer.
    lockGuard lk(mu_);
    if (loaded_) return loadedLocked();
  }
  auto reg = ctx.OnCancel([this] {
    lockGuard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return loaded_ || done_ || ctx.Done(); });
  if (loaded_) return loadedLocked();
  if (done_) return base::Fail(kWorkerClosed);
  return base::Fail(*ctx.Err());
}

base::Status orgMap::current(const base::Context& ctx) {
  std::uint64_t target = 0;
  {
    // Caught up (or closed): no registration with the context either.
    lockGuard lk(mu_);
    target = queued_;
    if (applied_ >= target || closed_) return base::Ok();
  }
  auto reg = ctx.OnCancel([this] {
    lockGuard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  while (applied_ < target && !closed_) {
    if (ctx.Done()) return base::Fail(*ctx.Err());
    cv_.wait(lk);
  }
  return base::Ok();
}

std::optional<base::Status> orgMap::readyLocked(std::uint64_t target) const {
  if (loaded_ && (applied_ >= target || closed_)) return loadedLocked();
  if (done_) return loaded_ ? loadedLocked() : base::Fail(kWorkerClosed);
  return std::nullopt;
}

std::vector<std::pair<std::move_only_function<void(base::Status)>, base::Status>> orgMap::takeReadyLocked() {
  std::vector<std::pair<std::move_only_function<void(base::Status)>, base::Status>> ready;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (auto st = readyLocked(it->target)) {
      ready.emplace_back(std::move(it->fn), std::move(*st));
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
  return ready;
}

void orgMap::whenApplied(std::uint64_t target, std::move_only_function<void(base::Status)> fn) {
  std::optional<base::Status> st;
  {
    lockGuard lk(mu_);
    st = readyLocked(target);
    if (!st) {
      waiters_.push_back(appliedWaiter{target, std::move(fn)});
      if (pendingWaiters_ > 0) cv_.notify_all();
      return;
    }
  }
  fn(std::move(*st));
}

void orgMap::whenLoaded(std::move_only_function<void(base::Status)> fn) { whenApplied(0, std::move(fn)); }

void orgMap::whenCurrent(std::move_only_function<void(base::Status)> fn) {
  std::uint64_t target = 0;
  {
    lockGuard lk(mu_);
    target = queued_;
  }
  whenApplied(target, std::move(fn));
}

base::Result<policy::Snapshot> orgMap::currentSnapshot() {
  lockGuard lk(mu_);
  if (!loaded_ || (applied_ < queued_ && !closed_)) return policy::Snapshot{};
  KM_TRY(loadedLocked());
  return state_;
}

policy::Snapshot orgMap::snapshot() {
  lockGuard lk(mu_);
  return state_;
}

std::shared_ptr<const controlproto::Netmap> orgMap::netmap(const std::string& device_id) {
  lockGuard lk(mu_);
  auto it = nms_.find(device_id);
  return it == nms_.end() ? nullptr : it->second;
}

void orgMap::subscribe(const std::string& device_id, const std::shared_ptr<stream>& s) {
  {
    lockGuard lk(mu_);
    subs_[device_id].insert(s);
  }
  s->notify();
}

void orgMap::tellExitName(std::span<const std::string> device_ids, const std::string& name,
                          std::span<const netip::Addr> addrs, base::TimePoint now) {
  lockGuard lk(mu_);
  for (const std::string& id : device_ids) {
    auto it = subs_.find(id);
    if (it == subs_.end()) continue;
    for (const auto& s : it->second)
      if (auto* m = dynamic_cast<mapStream*>(s.get())) m->tell(name, addrs, now);
  }
}

void orgMap::unsubscribe(const std::string& device_id, const std::shared_ptr<stream>& s) {
  lockGuard lk(mu_);
  auto it = subs_.find(device_id);
  if (it == subs_.end()) return;
  it->second.erase(s);
  if (it->second.empty()) subs_.erase(it);
}

void orgMap::seen(const std::string& device_id, base::TimePoint t) {
  lockGuard lk(mu_);
  if (!written_) written_.emplace();
  if (t - pruned_ >= kSeenFresh) {
    std::erase_if(*written_, [&](const auto& e) { return t - e.second >= kSeenFresh; });
    pruned_ = t;
  }
  (*written_)[device_id] = t;
}

bool orgMap::stale(const std::string& device_id, base::TimePoint t) {
  lockGuard lk(mu_);
  if (!written_) return true;
  auto it = written_->find(device_id);
  if (it == written_->end()) return true;
  if (t - it->second < kSeenFresh) return t < it->second;
  return true;
}

void orgMap::revokeSessions() {
  {
    lockGuard lk(mu_);
    if (scanning_) {
      rescan_ = true;
      return;
    }
    scanning_ = true;
  }
  srv_.spawn([self = shared_from_this()] { self->sessionPass(); });
}

void orgMap::sessionPass() {
  for (;;) {
    policy::Snapshot snap;
    {
      lockGuard lk(mu_);
      snap = state_;
      rescan_ = false;
    }
    if (snap && srv_.checkSessions) {
      if (auto st = srv_.checkSessions(srv_.ctx, *snap); !st && !srv_.ctx.Done())
        srv_.log.Warn("revoke OIDC sessions", {{"org", orgID_}, {"err", st.error()}});
    }
    lockGuard lk(mu_);
    if (!rescan_ || closed_ || srv_.ctx.Done()) {
      scanning_ = false;
      return;
    }
  }
}

std::vector<orgMap::pendingChange> orgMap::pendingForTest() { return waitPendingForTest(0, {}); }

std::vector<orgMap::pendingChange> orgMap::waitPendingForTest(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  ++pendingWaiters_;
  cv_.wait_for(lk, limit, [&] { return queue_.size() >= n; });
  --pendingWaiters_;
  std::vector<pendingChange> out;
  for (const change& c : queue_) out.push_back({c.kind, c.id, static_cast<bool>(c.patch), c.live});
  return out;
}

bool orgMap::waitWaitersForTest(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  ++pendingWaiters_;
  const bool ok = cv_.wait_for(lk, limit, [&] { return waiters_.size() >= n; });
  --pendingWaiters_;
  return ok;
}

bool orgMap::retryArmedForTest() {
  lockGuard lk(mu_);
  return retry_.Pending();
}

bool orgMap::timerArmedForTest() {
  lockGuard lk(mu_);
  return timer_.Pending();
}

std::uint64_t orgMap::queuedForTest() {
  lockGuard lk(mu_);
  return queued_;
}

}  // namespace kestramar::control
