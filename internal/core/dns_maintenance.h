#pragma once
// The DNS maintenance task of the service (Service::RunDNSMaintenance):
// its loop, and the context its tasks run under.

#include <chrono>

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

// Runs a maintenance pass at once, then one per period until the context
// ends. Passes are due at start + k * period; one that outlasts one or more
// of these moments is followed by one pass at once (at most one tick is
// pending, and passes never overlap), and the next due moment is the first
// one still ahead.
base::Task<base::Status> MaintenanceLoop(Service& svc, Joined joined, const base::Clock& clock,
                                         std::chrono::nanoseconds period, base::WorkerPool& pool);

}  // namespace kestramar::core
