#pragma once
// The filter cache: the decoded filter lists of every organisation, one per
// organisation and list, so that answering a query asks a list's verdict
// without touching the database.
//
// A list is loaded in the background on first use (the first askers wait
// for that load, each only as long as its own context lasts), kept while a
// reload runs or after a reload fails, retried after a pause, and reloaded
// when Forget reports a change. Each organisation has a reload generation
// that grows with every successful reload of a list still cached; the
// control server folds it into the organisation's DNS version.
//
// Loads run as tasks of the cache's group: Load and Decode on the worker
// pool, never under mu; Reloaded after mu is released. Decoded sets are
// immutable and read without the lock.

#include <boost/asio/any_io_executor.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/dnsfilter/filter.h"
#include "internal/policy/dns.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/base/task_group.h"
#include "platform/base/worker_pool.h"

namespace kestramar::dnssrv {

inline constexpr std::chrono::seconds kFilterRetry{60};
inline constexpr std::chrono::hours kFilterUnusedEviction{1};

// One list of one organisation. Every field is guarded by the cache's mu;
// `used` is atomic besides, since the path of a loaded list writes it under
// a shared lock.
struct filterEntry {
  std::shared_ptr<const dnsfilter::Set> set;  // the last successful load; none before
  bool ready = false;                          // the first load attempt has ended (raised once)
  std::vector<std::function<void()>> waiters;  // woken when `ready` is raised
  bool loading = false;                        // a load is running
  bool stale = false;                          // a reload was asked for during a load
  std::optional<base::TimePoint> failed;       // the last load failed then; none after a success
  std::atomic<base::TimePoint::rep> used{0};   // last asked for (or created)
};

// The lists of one organisation, by list id. An organisation subscribes to
// few lists, so a flat array searched in order answers a query's look-ups
// faster than a hash table: a few comparisons of short ids (that mostly
// differ in length or first bytes) instead of hashing each id.
class listMap {
 public:
  using value_type = std::pair<std::string, std::shared_ptr<filterEntry>>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  iterator find(std::string_view id) {
    return std::find_if(items_.begin(), items_.end(), [id](const value_type& v) { return v.first == id; });
  }
  const_iterator find(std::string_view id) const {
    return std::find_if(items_.begin(), items_.end(), [id](const value_type& v) { return v.first == id; });
  }
  bool contains(std::string_view id) const { return find(id) != end(); }
  void insert_or_assign(std::string_view id, std::shared_ptr<filterEntry> e) {
    if (auto it = find(id); it != end()) {
      it->second = std::move(e);
    } else {
      items_.emplace_back(std::string(id), std::move(e));
    }
  }
  iterator erase(iterator it) { return items_.erase(it); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }

 private:
  std::vector<value_type> items_;
};

// Text hashing for the maps' look-ups by view.
struct filterTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class FilterCache {
 public:
  // Reads a list's stored content (organisation id, list id); blocking, run
  // on the pool.
  using LoadFunc =
      std::function<base::Result<std::string>(const base::Context& ctx, const std::string& org, const std::string& list)>;

  // Loads run on `executor` (on a strand of the cache's task group) and
  // `pool`; `clock` times the retry pause and eviction. All must outlive
  // the cache.
  FilterCache(boost::asio::any_io_executor executor, base::WorkerPool& pool, const base::Clock& clock,
              base::Logger log);
  // Closes the cache.
  ~FilterCache();
  FilterCache(const FilterCache&) = delete;
  FilterCache& operator=(const FilterCache&) = delete;

  // Set before first use.
  LoadFunc Load;
  // The pause after a failed load before a use retries; zero: 60 seconds.
  std::chrono::nanoseconds Retry{0};
  // Called (never under mu) after each successful reload with the
  // organisation id; may be unset.
  std::function<void(const std::string& org)> Reloaded;

  // The decoded list, or none: at once when a set is cached; otherwise once
  // the first load ends (none when it failed), or none when `ctx` ends first.
  // The texts are owned: the task may run after the caller's frame is gone.
  base::Task<std::shared_ptr<const dnsfilter::Set>> get(base::Context ctx, std::string org, std::string list);
  // Loads the list now on the caller's task unless it is already cached.
  base::Task<void> Warm(std::string org, std::string list);
  // A change: an empty list id drops the organisation (its lists and its
  // generation); a list id reloads that list (keeping its set meanwhile)
  // and drops the organisation's lists unused for more than an hour.
  void Forget(std::string_view org, std::string_view list);
  // The organisation's reload generation; 0 when it has none.
  std::uint64_t Gen(std::string_view org) const;
  // Ends the loads: cancels them and returns once all have ended.
  void Close();

  // The steps of get before any wait: the set when one is cached, else the
  // entry whose first load is still running (none when that has ended
  // without a set). Starts the loads that get's rules start.
  struct found {
    std::shared_ptr<const dnsfilter::Set> set;
    std::shared_ptr<filterEntry> pending;
  };
  found lookup(const base::Context& ctx, std::string_view org, std::string_view list);
  // lookup of several lists of one organisation: each `lists[i].second`
  // gets the list's set, and the entries of first loads still running go
  // to `pending` with their place in `lists`. One clock read and, while
  // the lists are cached, one shared lock for all.
  using listSets =
      boost::container::small_vector<std::pair<std::string_view, std::shared_ptr<const dnsfilter::Set>>, 4>;
  using pendingEntries = boost::container::small_vector<std::pair<std::size_t, std::shared_ptr<filterEntry>>, 2>;
  void lookupAll(const base::Context& ctx, std::string_view org, listSets& lists, pendingEntries& pending);
  // Waits for the first load of `e` to end, or for `ctx` to end (none).
  base::Task<std::shared_ptr<const dnsfilter::Set>> wait(base::Context ctx, std::shared_ptr<filterEntry> e);

  // Loads one list into its entry (the entry is already marked loading).
  base::Task<void> load(base::Context ctx, std::shared_ptr<filterEntry> e, std::string org, std::string list);
  // A new entry, loading and unready, entered under the pair; mu is held.
  std::shared_ptr<filterEntry> addLocked(std::string_view org, std::string_view list);

  // Guards lists, gens and the entries' fields.
  mutable std::shared_mutex mu;
  // By organisation id, then list id.
  std::unordered_map<std::string, listMap, filterTextHash, std::equal_to<>> lists;
  std::unordered_map<std::string, std::uint64_t, filterTextHash, std::equal_to<>> gens;

 private:
  struct start {
    std::shared_ptr<filterEntry> entry;
    std::string org, list;
    base::Context ctx;
  };
  void spawn(start s);
  std::chrono::nanoseconds retry() const { return Retry.count() ? Retry : std::chrono::nanoseconds(kFilterRetry); }
  // Whether a `get` now starts a load of `e`; mu is held (shared suffices).
  bool dueLocked(const filterEntry& e, base::TimePoint now) const;
  // lookup's answer for a listed entry that needs no load, with the use
  // noted; none when a load is due. mu is held (shared suffices).
  std::optional<found> cachedLocked(const std::shared_ptr<filterEntry>& e, base::TimePoint now) const;
  bool listedLocked(std::string_view org, std::string_view list, const filterEntry* e) const;

  boost::asio::any_io_executor executor_;
  base::WorkerPool& pool_;
  const base::Clock& clock_;
  base::Logger log_;
  base::TaskGroup group_;
};

// The filter source of one query for the policy: the sets of the lists
// that cover the asking device, taken from the cache before the policy
// runs, so that Verdict never waits. A list not taken beforehand is looked
// up without waiting.
//
// Answering takes the sets (`take`), awaits under the query's context only
// when a list is still in its first load (`wait`; a context that ends first
// leaves that list neither blocking nor allowing), then resolves. The usual
// query, whose lists are all cached, runs no extra coroutine.
class orgFilters final : public policy::Filters {
 public:
  orgFilters(FilterCache& cache, const base::Context& ctx, std::string_view org)
      : cache_(cache), ctx_(ctx), org_(org) {}
  policy::FilterVerdict Verdict(std::string_view list_id, std::string_view name) override;

  // Takes the set of every list that covers the asking device `d` of
  // `snap` (each list once); true when one of them is in its first load,
  // so that `wait` must run before the policy does.
  bool take(const policy::OrgState& snap, const policy::Device& d);
  // Waits for the first loads that `take` found running.
  base::Task<void> wait();

  // The sets taken so far, by list id (a device is rarely covered by more
  // than a few lists, so they stay inline).
  FilterCache::listSets sets;

 private:
  FilterCache& cache_;
  const base::Context& ctx_;
  std::string_view org_;
  // Entries still in their first load, by their place in `sets`.
  FilterCache::pendingEntries pending_;
};

}  // namespace kestramar::dnssrv
