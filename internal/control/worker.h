#pragma once
// The per-organisation worker: the organisation's published snapshot, the
// compiled map of each device and the open map streams, kept current by
// one task that applies queued changes in batches.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "internal/control/lock_order.h"
#include "internal/policy/policy.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/timer.h"
#include "platform/netip/netip.h"

namespace kestramar::control {

class ControlServer;

enum changeKind : int { changeAll = 0, changeDevice = 1, changeUser = 2, changeTime = 3 };

// Modifies, in place, the private copy of the snapshot a batch builds.
using patchFunc = std::function<void(policy::OrgState&)>;

struct change {
  changeKind kind = changeAll;
  std::string id;
  patchFunc patch;  // empty: the change is only known to be in the database
  bool live = false;
};

// One open map stream as the worker sees it: a wake-up with room for one
// pending signal, and the function that ends the stream.
class stream {
 public:
  stream(std::function<void()> wake, std::function<void()> cancel)
      : wake_(std::move(wake)), cancel_(std::move(cancel)) {}
  virtual ~stream() = default;
  // Never blocks: a pending signal absorbs further ones.
  void notify() {
    if (!pending_.exchange(true) && wake_) wake_();
  }
  // Takes the pending signal.
  bool take() { return pending_.exchange(false); }
  void cancel() {
    if (cancel_) cancel_();
  }

 private:
  std::atomic<bool> pending_{false};
  std::function<void()> wake_;
  std::function<void()> cancel_;
};

// Delays of the retry after a failed load: the first, and the longest.
inline constexpr std::chrono::seconds kLoadRetryFirst{1};
inline constexpr std::chrono::seconds kLoadRetryMax{60};
// How long a written last-seen time stays fresh.
inline constexpr std::chrono::seconds kSeenFresh{60};
// The policy timer fires this long after the next change time.
inline constexpr std::chrono::milliseconds kTimerSlack{10};

// The failure of waiting on a worker that was closed before its first batch.
inline const base::FailureKind kWorkerClosed{"control: organisation worker closed"};

class orgMap : public std::enable_shared_from_this<orgMap> {
 public:
  orgMap(ControlServer& srv, std::string org_id);
  orgMap(const orgMap&) = delete;
  orgMap& operator=(const orgMap&) = delete;

  const std::string& orgID() const { return orgID_; }

  // Appends one change unless closed, counts it and wakes the task.
  void enqueue(change c);
  // Marks the worker closed, ends its streams, stops its timers.
  void close();
  // Until the first batch was applied: its load failure, or none. Also
  // returns (kWorkerClosed) when the worker closes before that.
  base::Status waitLoaded(const base::Context& ctx);
  // Until every change accepted before the call was applied, or closed.
  base::Status current(const base::Context& ctx);
  // The waits above without a thread held meanwhile: `fn` gets once what
  // waitLoaded (whenLoaded), or waitLoaded and then current (whenCurrent),
  // would answer, as soon as neither would wait: at once on this thread, or
  // from the task that applied the batch, or from close. The batches run on
  // the server's pool, so a caller on that pool must not block on them.
  void whenLoaded(std::move_only_function<void(base::Status)> fn);
  void whenCurrent(std::move_only_function<void(base::Status)> fn);
  // waitLoaded, current and snapshot in one look, without waiting: the
  // published snapshot, or the load failure, when neither would wait; a
  // null snapshot when one of them would.
  base::Result<policy::Snapshot> currentSnapshot();
  policy::Snapshot snapshot();
  std::shared_ptr<const controlproto::Netmap> netmap(const std::string& device_id);
  void subscribe(const std::string& device_id, const std::shared_ptr<stream>& s);
  void unsubscribe(const std::string& device_id, const std::shared_ptr<stream>& s);
  // Under the worker's lock, tells the name of the addresses to every map
  // stream subscribed for each of the devices.
  void tellExitName(std::span<const std::string> device_ids, const std::string& name,
                    std::span<const netip::Addr> addrs, base::TimePoint now);
  void seen(const std::string& device_id, base::TimePoint t);
  bool stale(const std::string& device_id, base::TimePoint t);
  void revokeSessions();

  // Introspection for tests.
  struct pendingChange {
    changeKind kind = changeAll;
    std::string id;
    bool patched = false;
    bool live = false;
    friend bool operator==(const pendingChange&, const pendingChange&) = default;
  };
  std::vector<pendingChange> pendingForTest();
  // The queue once it holds `n` changes, or as it stands after `limit`.
  std::vector<pendingChange> waitPendingForTest(std::size_t n, std::chrono::milliseconds limit);
  // Until `n` callers wait in whenLoaded or whenCurrent, or `limit`
  // passed; whether they do.
  bool waitWaitersForTest(std::size_t n, std::chrono::milliseconds limit);
  bool timerArmedForTest();
  bool retryArmedForTest();
  std::uint64_t queuedForTest();

 private:
  friend class ControlServer;
  // Starts the task unless it runs; the task drains the queue in batches.
  void kick();
  void run();
  // Applies one batch. Returns what the batch replaced (the previous
  // snapshot and maps), for run to release once the waiters were told:
  // freeing a large map takes milliseconds.
  std::vector<std::shared_ptr<const void>> apply(std::vector<change> batch);
  // A slice of a batch's maps: what it compiled, and the published maps it
  // replaced.
  struct part {
    policy::Compiled compiled;
    std::vector<std::shared_ptr<const void>> replaced;
  };
  // Publishes the part's maps that differ from the published ones (only
  // maps of devices with streams are compared) and wakes their streams.
  void publish(part& p);
  void armRetry();
  void sessionPass();
  // waitLoaded's answer once loaded; the caller holds mu_.
  base::Status loadedLocked() const;
  // What whenLoaded and whenCurrent wait for: loaded, and `target` changes
  // applied. The answer once that holds or the worker closed, or none; the
  // caller holds mu_.
  std::optional<base::Status> readyLocked(std::uint64_t target) const;
  void whenApplied(std::uint64_t target, std::move_only_function<void(base::Status)> fn);
  // The waiters of whenApplied that are ready now, with their answers; the
  // caller holds mu_ and calls them after releasing it.
  std::vector<std::pair<std::move_only_function<void(base::Status)>, base::Status>> takeReadyLocked();

  ControlServer& srv_;
  const std::string orgID_;

  orderedMutex mu_{lockKind::worker};
  std::condition_variable_any cv_;  // loaded, caught, done
  policy::Snapshot state_;
  // The access record the maps in nms_ were compiled with (or would compile
  // to unchanged: a batch keeps the maps its changes cannot reach); only the
  // task that applies batches reads and sets it.
  std::shared_ptr<const policy::Access> basis_;
  std::map<std::string, std::shared_ptr<const controlproto::Netmap>> nms_;
  std::map<std::string, std::set<std::shared_ptr<stream>>> subs_;
  std::vector<change> queue_;
  bool running_ = false;  // the task is scheduled or applying
  int pendingWaiters_ = 0;  // tests waiting in waitPendingForTest, waitWaitersForTest
  struct appliedWaiter {
    std::uint64_t target = 0;
    std::move_only_function<void(base::Status)> fn;
  };
  std::vector<appliedWaiter> waiters_;  // of whenApplied, not yet ready
  bool done_ = false;
  bool loaded_ = false;
  base::Timer timer_;
  bool closed_ = false;
  std::optional<base::Failure> loadErr_;
  std::uint64_t queued_ = 0;
  std::uint64_t applied_ = 0;
  std::uint64_t caught_ = 0;  // generation, advanced after every batch
  bool scanning_ = false;
  bool rescan_ = false;
  std::optional<std::map<std::string, base::TimePoint>> written_;
  base::TimePoint pruned_{};
  // The retry after a failed load.
  base::Timer retry_;
  std::chrono::nanoseconds retryDelay_ = kLoadRetryFirst;
};

}  // namespace kestramar::control
