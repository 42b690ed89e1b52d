#pragma once
// The loop of the service's periodic tasks (DNS maintenance, identity-
// provider checks, housekeeping: Service::spawnPeriodic), and the context
// its tasks run under.

#include <chrono>
#include <functional>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/base/worker_pool.h"

namespace kestramar::core {

class Service;

// A child of `main` that also ends when `also` does, for as long as it lives.
struct Joined {
  Joined(const base::Context& main, const base::Context& also);
  base::Context ctx;
  base::Context::Registration reg;
};

// Runs `pass` on the pool at once, then once per period until the context
// ends. Passes are due at start + k * period; one that outlasts one or more
// of these moments is followed by one pass at once (at most one tick is
// pending, and passes never overlap), and the next due moment is the first
// one still ahead. A pass always runs to its end.
base::Task<base::Status> PeriodicLoop(Joined joined, const base::Clock& clock, std::chrono::nanoseconds period,
                                      base::WorkerPool& pool, std::function<void(const base::Context&)> pass);

}  // namespace kestramar::core
