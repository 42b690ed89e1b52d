#pragma once
// Wakes relay admission streams and instance gateways' map streams when
// what they admit may have changed; bursts of changes are debounced.

#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "internal/control/worker.h"
#include "platform/base/clock.h"
#include "platform/base/timer.h"

namespace kestramar::control {

inline constexpr std::chrono::milliseconds kAdmitDebounce{100};

class admitHub {
 public:
  explicit admitHub(const base::Clock& clock) : clock_(clock) {}
  ~admitHub();
  admitHub(const admitHub&) = delete;
  admitHub& operator=(const admitHub&) = delete;

  // A new watcher with room for one pending signal.
  std::shared_ptr<stream> watchRelays(std::function<void()> wake = nullptr);
  void unwatchRelays(const std::shared_ptr<stream>& w);
  // A refresh kDebounce after the first call of a burst.
  void dirty();
  // Signals every watcher now, without waiting.
  void refresh();
  // Stops the debounce timer for good.
  void stop();

 private:
  const base::Clock& clock_;
  std::mutex mu_;
  std::set<std::shared_ptr<stream>> watchers_;
  bool pending_ = false;
  bool stopped_ = false;
  base::Timer timer_;
};

}  // namespace kestramar::control
