#pragma once
// The wake-ups of a long-lived stream (an instance gateway's map, a relay's
// admission list): the admission hub's signals, a keep-alive ticker on the
// server's clock, and the end of the request.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/base/context.h"
#include "platform/http/task.h"

namespace kestramar::control {

class ControlServer;

class streamWake {
 public:
  // What ended a wait; kSignal and kTick may come together.
  enum : unsigned { kSignal = 1, kTick = 2, kDone = 4 };

  // Registers a hub watcher (unless `relays` is false) and starts a
  // ticker of `every`. From the coroutine that will wait.
  static http::Task<std::unique_ptr<streamWake>> open(ControlServer& srv, base::Context ctx,
                                                      std::chrono::milliseconds every, bool relays = true);
  // Unregisters the watcher and stops the ticker.
  ~streamWake();
  streamWake(const streamWake&) = delete;
  streamWake& operator=(const streamWake&) = delete;

  // Until the next wake-up; kDone alone once the context has ended. Signals
  // and ticks that came meanwhile are all taken by one wait.
  http::Task<unsigned> wait();
  // A wake-up that counts as kSignal, callable from any thread for as long
  // as anyone holds it.
  std::function<void()> poker() const;

  struct state;

 private:
  streamWake(ControlServer& srv, base::Context ctx, std::shared_ptr<state> st);
  ControlServer& srv_;
  base::Context ctx_;
  std::shared_ptr<state> st_;
};

}  // namespace kestramar::control
