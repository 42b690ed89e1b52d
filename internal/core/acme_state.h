#pragma once
// Shared state of the certificate storage served to gateways (named locks
// with leases) and of the ACME DNS-01 challenge answers. The operations on
// them belong to the storage and to the challenge server; this header only
// holds their state, each guarded by its own mutex.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"

namespace kestramar::core {

// Named locks. A lock is held until its lease ends, 5 minutes after it was
// taken; an expired lease counts as free.
struct acmeLocks {
  static constexpr std::chrono::minutes kLease{5};

  std::mutex mu;
  std::map<std::string, base::TimePoint> held;  // guarded by mu: name to lease end
  // Cancelled by every unlock and then replaced by a fresh one (guarded by
  // mu), so that every waiter wakes at once and tries again; a waiter takes
  // the current one under mu and waits for it to end (OnCancel, or Sleep of
  // asio_context.h).
  base::Context freed = base::Context::Background().WithCancel();

  // Ends the current `freed` and puts a fresh one in its place. Call with mu held.
  void WakeWaiters() {
    freed.Cancel();
    freed = base::Context::Background().WithCancel();
  }
};

// ACME DNS-01 challenge values. A value expires 10 minutes after it was set.
struct acmeChallenges {
  static constexpr std::chrono::minutes kTTL{10};

  std::mutex mu;
  // Guarded by mu: challenge name to value to expiry. A label has an entry
  // only while it holds at least one value.
  std::map<std::string, std::map<std::string, base::TimePoint>> m;

  // Present: keeps `value` under `label` until now + kTTL (a value given
  // again is kept once, with the new expiry). Absent: removes it, and the
  // label with its last value. Expired values of the label are dropped on
  // the way (acme_challenges.cpp).
  void set(const std::string& label, const std::string& value, bool present, base::TimePoint now);
  // The label's values that expire after `now`, in ascending byte order;
  // empty for an unknown label. Drops the label's expired values.
  std::vector<std::string> values(const std::string& label, base::TimePoint now);
};

}  // namespace kestramar::core
