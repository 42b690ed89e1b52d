#pragma once
// The signal that wakes the register/wait calls of one pending
// registration: shared by all of its waiters, closed once when the
// registration is decided.

#include "internal/control/worker.h"
#include "platform/base/context.h"

namespace kestramar::control {

class regSignal : public stream {
 public:
  regSignal() : stream([this] { closed_.Cancel(); }, nullptr) {}
  // Ends when the signal is closed; waiters register on it.
  const base::Context& closed() const { return closed_; }

 private:
  base::Context closed_ = base::Context::Background().WithCancel();
};

}  // namespace kestramar::control
