#pragma once
// The fixture of tests that run a real control server over the domain
// service's database: an event loop, a worker pool and a manual clock, the
// server's Options built from them and the server started with them.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>

#include "internal/control/control_server.h"
#include "internal/core/testing.h"
#include "platform/base/clock.h"
#include "platform/base/worker_pool.h"

namespace kestramar::control::testing {

class ServerTest : public core::testing::DomainTest {
 protected:
  explicit ServerTest(int pool_threads = 3) : pool_(pool_threads) {}

  void TearDown() override {
    srv_.reset();
    DomainTest::TearDown();
  }

  // Options on the fixture's event loop, pool and clock; the caller adds
  // the rest.
  Options ServerOptions() {
    Options o;
    o.io = &io_;
    o.pool = &pool_;
    o.clock = &clock_;
    return o;
  }
  // Starts srv_ with the options.
  void StartServer(Options o) {
    auto made = New(ctx_, *svc_, base::Logger(log_, base::LogLevel::kDebug), std::move(o));
    ASSERT_TRUE(made) << made.error().message();
    srv_ = std::move(*made);
  }

  base::ManualClock clock_{base::FromUnixMillis(1'700'000'000'000)};
  base::WorkerPool pool_;
  boost::asio::io_context io_;
  std::unique_ptr<ControlServer> srv_;
};

}  // namespace kestramar::control::testing
