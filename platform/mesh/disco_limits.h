#pragma once
// The bounded tables that keep discovery traffic in check: a per-key rate
// limit over one-second windows, and the open transactions of our Probes.
// Both forget their oldest entries when full. Not thread-safe.

#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <unordered_map>

#include "platform/base/clock.h"
#include "platform/mesh/disco.h"
#include "platform/mesh/node_record.h"

namespace kestramar::mesh {

// At most `per_second` events per key in each one-second window, for at
// most `capacity` keys (the longest known goes first).
template <class K, class Hash = std::hash<K>>
class WindowLimiter {
 public:
  WindowLimiter(std::size_t per_second, std::size_t capacity) : per_second_(per_second), capacity_(capacity) {}

  bool Allow(const K& key, base::TimePoint now) {
    auto it = map_.find(key);
    if (it == map_.end()) {
      if (map_.size() >= capacity_) {
        map_.erase(order_.front());
        order_.pop_front();
      }
      order_.push_back(key);
      map_.emplace(key, Entry{now, 1, std::prev(order_.end())});
      return true;
    }
    Entry& e = it->second;
    if (now - e.window >= std::chrono::seconds(1) || now < e.window) {
      e.window = now;
      e.count = 0;
    }
    if (e.count >= per_second_) return false;
    ++e.count;
    return true;
  }
  std::size_t Size() const { return map_.size(); }

 private:
  struct Entry {
    base::TimePoint window;
    std::size_t count = 0;
    typename std::list<K>::iterator order;
  };
  std::size_t per_second_;
  std::size_t capacity_;
  std::unordered_map<K, Entry, Hash> map_;
  std::list<K> order_;
};

struct TxIdHash {
  std::size_t operator()(const disco::TxId& t) const noexcept {
    std::size_t h;
    std::memcpy(&h, t.data(), sizeof h);
    return h;
  }
};

// A Probe we sent and wait for the Reply to.
struct Transaction {
  Key peer{};
  netip::AddrPort to;     // invalid when sent through the relay
  int relay_region = 0;   // the relay it went through, 0 direct
  base::TimePoint sent;
  std::uint64_t ping = 0; // the DiscoPing it belongs to, 0 none
};

// Transactions live `life` and count once; at most `capacity` are open,
// the oldest forgotten first.
class Transactions {
 public:
  explicit Transactions(std::size_t capacity = 4096, std::chrono::nanoseconds life = std::chrono::seconds(5))
      : capacity_(capacity), life_(life) {}

  void Add(const disco::TxId& tx, const Transaction& t) {
    while (map_.size() >= capacity_ && !order_.empty()) {
      Forget(order_.front());
      order_.pop_front();
    }
    map_[tx] = t;
    order_.push_back(tx);
    if (order_.size() > 2 * capacity_) {
      // Ids already answered pile up in the order: keep the open ones.
      std::deque<disco::TxId> open;
      for (const auto& id : order_)
        if (map_.contains(id)) open.push_back(id);
      order_ = std::move(open);
    }
  }
  // The transaction of a Reply: once, and only while it is fresh.
  std::optional<Transaction> Take(const disco::TxId& tx, base::TimePoint now) {
    auto it = map_.find(tx);
    if (it == map_.end()) return std::nullopt;
    Transaction t = it->second;
    map_.erase(it);
    if (now - t.sent > life_ || now < t.sent) return std::nullopt;
    return t;
  }
  std::size_t Size() const { return map_.size(); }

 private:
  void Forget(const disco::TxId& tx) { map_.erase(tx); }
  std::size_t capacity_;
  std::chrono::nanoseconds life_;
  std::unordered_map<disco::TxId, Transaction, TxIdHash> map_;
  std::deque<disco::TxId> order_;
};

}  // namespace kestramar::mesh
