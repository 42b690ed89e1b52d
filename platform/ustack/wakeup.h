#pragma once
// Wakeup: a coroutine waits until another thread says something changed.
//
// Wake() sets the signal (from any thread); Wait() suspends until it is set
// and clears it, at once when it is set already, so a Wake that comes
// between a waiter's look at its queue and its Wait is never lost. Wait
// gives false when the waiting coroutine's cancellation slot fired (the
// context of base::WithContext ended). One waiter at a time.

#include <functional>
#include <mutex>

#include "platform/base/task.h"

namespace kestramar::ustack {

class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void Wake();
  base::Task<bool> Wait();

 private:
  void Cancel();

  std::mutex mu_;
  bool signalled_ = false;
  std::move_only_function<void(bool)> resume_;
};

}  // namespace kestramar::ustack
