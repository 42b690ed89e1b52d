#pragma once
// Wakeup: a signal between tasks with room for one pending signal.
//
// Notify never waits: it leaves a signal pending, or does nothing when one
// already is. Wait takes the pending signal, or waits for the next one or
// for the end of its context. Notify may be called from any thread; Wait
// from coroutines on any executor.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"

namespace kestramar::base {

class Wakeup {
 public:
  explicit Wakeup(boost::asio::any_io_executor executor);
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void Notify();
  // Ok once a signal was taken; the context's failure when it ended first
  // (a pending signal then stays pending).
  Task<Status> Wait(Context ctx);
  // Whether a signal is pending.
  bool Pending() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestramar::base
