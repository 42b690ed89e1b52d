#pragma once
// SnapshotCache: a cached immutable value that many threads read at once.
//
// Readers get a shared pointer to the current value without contending with
// each other: each thread keeps its own owning copy of the pointer, checked
// against an epoch that every change of the value advances, and hands out
// aliases of that copy, whose reference count is the thread's own. (An
// atomic shared pointer would have every reader lock and count on the one
// control block of the value.) A thread's copy keeps the value it last saw
// alive until that thread reads again.
//
// Filling is guarded against a fill that overlaps a change: a reader that
// missed takes Generation() before it reads the source and stores what it
// read with StoreIfCurrent, which refuses when Invalidate came meanwhile,
// since what it read may predate the change.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace kestramar::core {

template <class T>
class SnapshotCache {
 public:
  SnapshotCache() : id_(NextID()) {}
  SnapshotCache(const SnapshotCache&) = delete;
  SnapshotCache& operator=(const SnapshotCache&) = delete;

  // The cached value, or null when there is none.
  std::shared_ptr<const T> Load() const {
    const std::uint64_t epoch = epoch_.load(std::memory_order_acquire);
    Slot& slot = ThreadSlot();
    if (slot.owner == id_ && slot.epoch == epoch && slot.holder) return Alias(slot.holder);
    std::shared_ptr<const T> value;
    {
      // Only a miss takes the lock. (The standard library's atomic shared
      // pointer would do as much, but its load ends its own lock without
      // ordering, which the race checker rightly reports against a store.)
      std::lock_guard lock(mu_);
      value = value_;
    }
    if (!value) return nullptr;
    // The value is at least as new as `epoch`; kept only when no change
    // came since, and a later change moves the epoch on.
    if (epoch_.load(std::memory_order_acquire) != epoch) return value;
    slot.owner = id_;
    slot.epoch = epoch;
    slot.holder = std::make_shared<const std::shared_ptr<const T>>(std::move(value));
    return Alias(slot.holder);
  }

  // Taken before reading the source of a fill.
  std::uint64_t Generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }

  // Caches `value` unless Invalidate came since `generation` was taken;
  // tells whether it did.
  bool StoreIfCurrent(std::uint64_t generation, std::shared_ptr<const T> value) {
    std::lock_guard lock(mu_);
    if (generation != generation_) return false;
    value_ = std::move(value);
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }

  // Drops the cached value; fills begun earlier will not store theirs.
  void Invalidate() {
    std::lock_guard lock(mu_);
    ++generation_;
    value_ = nullptr;
    epoch_.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  using Holder = std::shared_ptr<const std::shared_ptr<const T>>;
  struct Slot {
    std::uint64_t owner = 0;
    std::uint64_t epoch = 0;
    Holder holder;
  };

  static Slot& ThreadSlot() {
    static thread_local Slot slot;
    return slot;
  }
  // A pointer to the value that owns the thread's holder.
  static std::shared_ptr<const T> Alias(const Holder& holder) {
    return std::shared_ptr<const T>(holder, holder->get());
  }
  // Identities that no two caches of a process share, so a thread's slot
  // never answers for a cache that took the place of one destroyed.
  static std::uint64_t NextID() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  const std::uint64_t id_;
  std::atomic<std::uint64_t> epoch_{0};
  std::shared_ptr<const T> value_;  // guarded by mu_
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;  // guarded by mu_
};

}  // namespace kestramar::core
