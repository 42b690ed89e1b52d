#pragma once
// The service's background tasks: a task group on the given executor, or
// on a loop of the service's own made with the first task; the blocking
// work of each task on the given pool, or on a pool of the service's own.
// Every area that starts work outliving a request starts it here, so that
// closing the service ends it all.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/base/worker_pool.h"

namespace kestramar::core {

class ServiceTasks {
 public:
  // Null `executor` or `pool`: the service's own, made when first needed.
  // `clock` paces the periodic tasks and must outlive them.
  ServiceTasks(base::Logger log, boost::asio::any_io_executor executor, base::WorkerPool* pool,
               std::shared_ptr<const base::Clock> clock);
  // Closes.
  ~ServiceTasks();
  ServiceTasks(const ServiceTasks&) = delete;
  ServiceTasks& operator=(const ServiceTasks&) = delete;

  using MakeTask = std::function<base::Task<base::Status>(const base::Context& ctx, base::WorkerPool& pool)>;

  // Spawns the task that `make` makes with the group's context and the
  // pool; fails once closing has begun.
  base::Status Spawn(std::string name, const MakeTask& make);
  // Spawns PeriodicLoop (dns_maintenance.h) of `pass` on the clock, ending
  // with `ctx` or Close.
  base::Status SpawnPeriodic(std::string name, const base::Context& ctx, std::chrono::nanoseconds period,
                             std::function<void(const base::Context&)> pass);
  // Ends every task and waits for them; Spawn fails from then on.
  void Close();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kestramar::core
