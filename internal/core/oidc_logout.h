#pragma once
// The back-channel logout task of the domain service (private to it): one
// task per revoked OIDC session, started after the commit. Its waits are
// timers of the service's clock; its reads (on the read connections), its
// token and its POSTs run on a small pool of its own, started with the
// first delivery, so that deliveries and slow receivers never hold the
// database pool.

#include <memory>
#include <mutex>
#include <string>

#include "internal/core/core.h"
#include "platform/base/task.h"
#include "platform/base/worker_pool.h"

namespace kestramar::core {

struct Service::logoutRunner {
  // Threads of the POST pool: a POST to a loopback receiver takes about a
  // millisecond, so four keep a thousand deliveries within a second.
  static constexpr unsigned kThreads = 4;

  base::WorkerPool& Pool() {
    std::lock_guard lock(mu);
    if (!pool) pool = std::make_unique<base::WorkerPool>(kThreads);
    return *pool;
  }

  // Delivers the logout of `session_id`: reads, the token, then up to four
  // attempts; the outcome is only logged.
  static base::Task<Status> Run(Service& svc, base::Context ctx, std::string org_id, std::string session_id);

  std::mutex mu;
  std::unique_ptr<base::WorkerPool> pool;  // guarded by mu
};

}  // namespace kestramar::core
