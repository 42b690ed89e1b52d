#include "internal/core/service_tasks.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <mutex>
#include <optional>
#include <thread>

#include "internal/core/dns_maintenance.h"
#include "platform/base/task_group.h"

namespace kestramar::core {

struct ServiceTasks::State {
  struct OwnLoop {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~OwnLoop() {
      guard.reset();
      thread.join();
    }
  };

  State(base::Logger l, boost::asio::any_io_executor ex, base::WorkerPool* p, std::shared_ptr<const base::Clock> c)
      : log(std::move(l)), clock(std::move(c)), executor(std::move(ex)), pool(p) {}

  const base::Logger log;
  const std::shared_ptr<const base::Clock> clock;
  std::mutex close_mu;
  std::mutex mu;
  bool closed = false;  // guarded by mu
  boost::asio::any_io_executor executor;
  base::WorkerPool* pool;
  std::optional<OwnLoop> own_loop;
  std::unique_ptr<base::WorkerPool> own_pool;
  std::unique_ptr<base::TaskGroup> group;  // guarded by mu
};

ServiceTasks::ServiceTasks(base::Logger log, boost::asio::any_io_executor executor, base::WorkerPool* pool,
                           std::shared_ptr<const base::Clock> clock)
    : s_(std::make_unique<State>(std::move(log), std::move(executor), pool, std::move(clock))) {}

ServiceTasks::~ServiceTasks() { Close(); }

base::Status ServiceTasks::Spawn(std::string name, const MakeTask& make) {
  State& s = *s_;
  std::lock_guard lock(s.mu);
  if (s.closed) return base::Fail("service: closed, task " + name + " not started");
  if (!s.group) {
    if (!s.executor) {
      s.own_loop.emplace();
      s.executor = s.own_loop->io.get_executor();
    }
    if (!s.pool) {
      s.own_pool = std::make_unique<base::WorkerPool>(2);
      s.pool = s.own_pool.get();
    }
    s.group = std::make_unique<base::TaskGroup>(s.executor, s.log);
  }
  return s.group->Spawn(std::move(name), make(s.group->context(), *s.pool));
}

base::Status ServiceTasks::SpawnPeriodic(std::string name, const base::Context& ctx, std::chrono::nanoseconds period,
                                         std::function<void(const base::Context&)> pass) {
  return Spawn(std::move(name), [&](const base::Context& group, base::WorkerPool& pool) {
    return PeriodicLoop(Joined(group, ctx), *s_->clock, period, pool, std::move(pass));
  });
}

void ServiceTasks::Close() {
  State& s = *s_;
  std::lock_guard closing(s.close_mu);
  std::unique_ptr<base::TaskGroup> g;
  {
    std::lock_guard lock(s.mu);
    s.closed = true;
    g = std::move(s.group);
  }
  // Spawn makes nothing any more: what it made is ours alone.
  if (g) g->Close();
  g.reset();
  s.own_loop.reset();
  if (s.own_pool) s.own_pool->Stop();
}

}  // namespace kestramar::core
