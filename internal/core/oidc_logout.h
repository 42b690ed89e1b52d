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

  // Deliveries are background work: their threads run at a lower CPU
  // priority than the threads that answer requests, so that a burst of
  // deliveries (an RSA signature each) takes processor time the request
  // and database pools leave, rather than a share of theirs.
  static constexpr int kNice = 10;

  base::WorkerPool& Pool() {
    std::lock_guard lock(mu);
    if (!pool) {
      pool = std::make_unique<base::WorkerPool>(kThreads);
      lowerPriority(*pool);
    }
    return *pool;
  }

  // Delivers the logout of `session_id`: reads, the token, then up to four
  // attempts; the outcome is only logged.
  static base::Task<Status> Run(Service& svc, base::Context ctx, std::string org_id, std::string session_id);

  std::mutex mu;
  std::unique_ptr<base::WorkerPool> pool;  // guarded by mu

 private:
  // Lowers the priority of each of the pool's threads by kNice: one job a
  // thread, each holding its thread until every one has started, so that
  // no thread takes two. Left as it is where the system refuses.
  static void lowerPriority(base::WorkerPool& p);
};

}  // namespace kestramar::core
