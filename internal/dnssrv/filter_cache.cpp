// The filter cache's loads, waits, changes and generations, and the filter
// source that the mesh answerer hands to the policy.

#include "internal/dnssrv/filter_cache.h"

#include <exception>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/asio_context.h"
#include "platform/base/offload.h"

namespace kestramar::dnssrv {

namespace asio = boost::asio;

namespace {
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
// How stale an entry's `used` may be.
constexpr base::TimePoint::rep kUsedGrain =
    std::chrono::duration_cast<base::TimePoint::duration>(std::chrono::seconds(1)).count();
}  // namespace

FilterCache::FilterCache(asio::any_io_executor executor, base::WorkerPool& pool, const base::Clock& clock,
                         base::Logger log)
    : executor_(executor), pool_(pool), clock_(clock), log_(log), group_(executor, log) {}

FilterCache::~FilterCache() { Close(); }

void FilterCache::Close() { group_.Close(); }

std::shared_ptr<filterEntry> FilterCache::addLocked(std::string_view org, std::string_view list) {
  auto e = std::make_shared<filterEntry>();
  e->loading = true;
  e->used.store(clock_.Now().time_since_epoch().count(), std::memory_order_relaxed);
  auto o = lists.find(org);
  if (o == lists.end()) o = lists.emplace(std::string(org), listMap{}).first;
  o->second.insert_or_assign(list, e);
  return e;
}

bool FilterCache::dueLocked(const filterEntry& e, base::TimePoint now) const {
  if (e.loading) return false;
  return e.stale || (e.failed && now - *e.failed >= retry());
}

bool FilterCache::listedLocked(std::string_view org, std::string_view list, const filterEntry* e) const {
  auto o = lists.find(org);
  if (o == lists.end()) return false;
  auto it = o->second.find(list);
  return it != o->second.end() && it->second.get() == e;
}

void FilterCache::spawn(start s) {
  // A closing group starts nothing; the entry then stays loading, which
  // only matters to a cache that is going away.
  base::IgnoreFailure(group_.Spawn("filter list load",
                             load(std::move(s.ctx), std::move(s.entry), std::move(s.org), std::move(s.list))),
                "only a closing cache refuses, and it is going away");
}

std::optional<FilterCache::found> FilterCache::cachedLocked(const std::shared_ptr<filterEntry>& e,
                                                            base::TimePoint now) const {
  if (dueLocked(*e, now)) return std::nullopt;
  // The use is noted at most once a second (eviction counts in hours), so
  // that the threads answering queries do not all write the entry's line.
  const auto now_rep = now.time_since_epoch().count();
  if (now_rep - e->used.load(std::memory_order_relaxed) >= kUsedGrain) {
    e->used.store(now_rep, std::memory_order_relaxed);
  }
  if (e->set) return found{e->set, nullptr};
  if (e->ready) return found{};
  return found{nullptr, e};
}

void FilterCache::lookupAll(const base::Context& ctx, std::string_view org, listSets& want,
                            pendingEntries& pending) {
  std::size_t done = 0;
  {
    const base::TimePoint now = clock_.Now();
    std::shared_lock lock(mu);
    if (auto o = lists.find(org); o != lists.end()) {
      for (; done < want.size(); ++done) {
        auto it = o->second.find(want[done].first);
        if (it == o->second.end()) break;
        std::optional<found> f = cachedLocked(it->second, now);
        if (!f) break;
        want[done].second = std::move(f->set);
        if (f->pending) pending.emplace_back(done, std::move(f->pending));
      }
    }
  }
  // A list that is new or due for a load takes the whole path, and so do
  // the ones after it.
  for (; done < want.size(); ++done) {
    found f = lookup(ctx, org, want[done].first);
    want[done].second = std::move(f.set);
    if (f.pending) pending.emplace_back(done, std::move(f.pending));
  }
}

FilterCache::found FilterCache::lookup(const base::Context& ctx, std::string_view org, std::string_view list) {
  const base::TimePoint now = clock_.Now();
  const auto now_rep = now.time_since_epoch().count();
  {
    // The path of a cached list: a shared lock.
    std::shared_lock lock(mu);
    if (auto o = lists.find(org); o != lists.end()) {
      if (auto it = o->second.find(list); it != o->second.end()) {
        if (std::optional<found> f = cachedLocked(it->second, now)) return std::move(*f);
      }
    }
  }
  std::optional<start> begin;
  found out;
  {
    std::unique_lock lock(mu);
    std::shared_ptr<filterEntry> e;
    if (auto o = lists.find(org); o != lists.end()) {
      if (auto it = o->second.find(list); it != o->second.end()) e = it->second;
    }
    if (!e) {
      e = addLocked(org, list);
      begin = start{e, std::string(org), std::string(list), ctx.WithoutCancel()};
    } else if (dueLocked(*e, now)) {
      e->loading = true;
      e->stale = false;
      begin = start{e, std::string(org), std::string(list), ctx.WithoutCancel()};
    }
    e->used.store(now_rep, std::memory_order_relaxed);
    out.set = e->set;
    if (!out.set && !e->ready) out.pending = e;
  }
  if (begin) spawn(std::move(*begin));
  return out;
}

base::Task<std::shared_ptr<const dnsfilter::Set>> FilterCache::wait(base::Context ctx,
                                                                    std::shared_ptr<filterEntry> e) {
  auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
  {
    std::unique_lock lock(mu);
    if (e->ready) co_return e->set;
    e->waiters.push_back([wake] { (void)wake->try_send(boost::system::error_code{}); });
  }
  auto woken = co_await base::WithContext(ctx, wake->async_receive(asio::use_awaitable));
  if (!woken) co_return nullptr;
  std::shared_lock lock(mu);
  co_return e->set;
}

base::Task<std::shared_ptr<const dnsfilter::Set>> FilterCache::get(base::Context ctx, std::string org,
                                                                   std::string list) {
  found f = lookup(ctx, org, list);
  if (f.set || !f.pending) co_return std::move(f.set);
  co_return co_await wait(std::move(ctx), std::move(f.pending));
}

base::Task<void> FilterCache::load(base::Context ctx, std::shared_ptr<filterEntry> e, std::string org,
                                   std::string list) {
  base::Result<dnsfilter::Set> decoded = base::Fail("filter cache: no loader installed");
  if (Load) {
    decoded = co_await base::Offload(pool_, [&]() -> base::Result<dnsfilter::Set> {
      try {
        KM_ASSIGN_OR_RETURN(const std::string content, Load(ctx, org, list));
        return dnsfilter::Decode(content);
      } catch (const std::exception& ex) {
        return base::Fail(ex.what());
      }
    });
  }
  std::vector<std::function<void()>> waiters;
  bool raised = false;
  {
    std::unique_lock lock(mu);
    e->loading = false;
    if (decoded) {
      e->set = std::make_shared<const dnsfilter::Set>(std::move(*decoded));
      e->failed.reset();
    } else {
      e->failed = clock_.Now();
    }
    if (!e->ready) {
      // The first attempt never changes the generation.
      e->ready = true;
      waiters = std::move(e->waiters);
    } else if (decoded && listedLocked(org, list, e.get())) {
      // A reload of an entry that Forget dropped meanwhile counts for no
      // generation: its organisation's generations went with it.
      ++gens[org];
      raised = true;
    }
  }
  for (const auto& w : waiters) w();
  if (raised && Reloaded) Reloaded(org);
}

base::Task<void> FilterCache::Warm(std::string org, std::string list) {
  std::shared_ptr<filterEntry> e;
  {
    std::unique_lock lock(mu);
    if (auto o = lists.find(org); o != lists.end() && o->second.contains(list)) co_return;
    e = addLocked(org, list);
  }
  co_await load(base::Context::Background(), std::move(e), std::move(org), std::move(list));
}

void FilterCache::Forget(std::string_view org, std::string_view list) {
  std::vector<start> begin;
  {
    std::unique_lock lock(mu);
    if (list.empty()) {
      if (auto g = gens.find(org); g != gens.end()) gens.erase(g);
      if (auto o = lists.find(org); o != lists.end()) lists.erase(o);
      return;
    }
    auto o = lists.find(org);
    if (o == lists.end()) return;
    const base::TimePoint now = clock_.Now();
    for (auto it = o->second.begin(); it != o->second.end();) {
      filterEntry& e = *it->second;
      if (it->first == list) {
        if (e.loading) {
          e.stale = true;
        } else {
          e.loading = true;
          begin.push_back(start{it->second, std::string(org), it->first, base::Context::Background()});
        }
      } else if (!e.loading &&
                 now - base::TimePoint(base::TimePoint::duration(e.used.load(std::memory_order_relaxed))) >
                     kFilterUnusedEviction) {
        it = o->second.erase(it);
        continue;
      }
      ++it;
    }
  }
  for (start& s : begin) spawn(std::move(s));
}

std::uint64_t FilterCache::Gen(std::string_view org) const {
  std::shared_lock lock(mu);
  auto g = gens.find(org);
  return g == gens.end() ? 0 : g->second;
}

policy::FilterVerdict orgFilters::Verdict(std::string_view list_id, std::string_view name) {
  const dnsfilter::Set* set = nullptr;
  std::shared_ptr<const dnsfilter::Set> looked_up;
  for (const auto& [id, s] : sets) {
    if (id == list_id) {
      set = s.get();
      break;
    }
  }
  if (!set) {
    looked_up = cache_.lookup(ctx_, org_, list_id).set;
    set = looked_up.get();
  }
  const dnsfilter::Set::Flags f = dnsfilter::Verdict(set, name);
  return {f.blocked, f.allowed};
}

bool orgFilters::take(const policy::OrgState& snap, const policy::Device& d) {
  for (const policy::Subscription& s : snap.subscriptions()) {
    if (!policy::ruleCovers(snap, s.Scope, s.TeamID, s.UserID, d)) continue;
    bool taken = false;
    for (const auto& [id, set] : sets) taken = taken || id == s.ListID;
    if (!taken) sets.emplace_back(s.ListID, nullptr);
  }
  if (sets.empty()) return false;
  cache_.lookupAll(ctx_, org_, sets, pending_);
  return !pending_.empty();
}

base::Task<void> orgFilters::wait() {
  for (auto& [at, entry] : pending_) sets[at].second = co_await cache_.wait(ctx_, std::move(entry));
  pending_.clear();
}

}  // namespace kestramar::dnssrv
