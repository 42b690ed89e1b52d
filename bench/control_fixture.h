#pragma once
// The setup of the control server's database benchmarks: the domain
// fixture with an instance, and a control server over it whose worker pool
// has one thread, started once the benchmark has seeded its rows.

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string_view>

#include "bench/domain_fixture.h"
#include "internal/control/control_server.h"
#include "platform/base/worker_pool.h"

namespace kestramar::bench {

struct ControlFixture {
  DomainFixture fx;
  base::WorkerPool pool{1};
  boost::asio::io_context io;
  std::unique_ptr<control::ControlServer> srv;

  explicit ControlFixture(std::string_view prefix) : fx(prefix) {
    Check(fx.svc->EnsureInstance(base::Context::Background()));
  }
  void Start() {
    control::Options opts;
    opts.io = &io;
    opts.pool = &pool;
    srv = Check(control::New(base::Context::Background(), *fx.svc, base::Logger(), std::move(opts)));
  }
};

}  // namespace kestramar::bench
