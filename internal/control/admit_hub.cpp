/*
 * Lets a burst of dirty calls arm a single timer, whose callback notifies the registered watchers;
 * the watcher set, the timer and both flags share mu_.
 */
#include "internal/control/admit_hub.h"

#include <utility>

namespace kestramar::control {

admitHub::~admitHub() { stop(); }

std::shared_ptr<stream> admitHub::watchRelays(std::function<void()> wake) {
  auto w = std::make_shared<stream>(std::move(wake), nullptr);
  std::lock_guard lk(mu_);
  watchers_.insert(w);
  return w;
}

void admitHub::unwatchRelays(const std::shared_ptr<stream>& w) {
  std::lock_guard lk(mu_);
  watchers_.erase(w);
}

void admitHub::dirty() {
  base::Timer fired;  // the handle of the last refresh, dropped outside mu_
  std::lock_guard lk(mu_);
  // Calls at 0, 30 and 90 ms give one refresh about 100 ms after the first.
  if (pending_ || stopped_) return;
  pending_ = true;
  fired = std::exchange(timer_, clock_.After(kAdmitDebounce, [this] {
    {
      // Cleared before refresh runs, so a change that arrives during the notifying arms a new
      // timer.
      std::lock_guard inner(mu_);
      pending_ = false;
    }
    refresh();
  }));
}

void admitHub::refresh() {
  std::lock_guard lk(mu_);
  for (const auto& w : watchers_) w->notify();
}

void admitHub::stop() {
  base::Timer t;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    t = std::move(timer_);
  }
  t.Cancel();  // outside mu_: a running callback takes it
}

}  // namespace kestramar::control
