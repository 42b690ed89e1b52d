#pragma once
// Tests only: the challenge zone server over a real domain service (a real
// database on the store's manual clock) with its event loop and worker pool.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/acmedns/server.h"
#include "internal/core/entry_testing.h"
#include "platform/base/worker_pool.h"
#include "platform/dns/netns_fixture.h"

namespace kestramar::acmedns::testing {

class ZoneServerTest : public core::testing::EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    if (HasFatalFailure()) return;
    svc_->ACMEDNS = true;
    for (int i = 0; i < 2; ++i) loops_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    servers_.clear();
    guard_.reset();
    for (auto& t : loops_) t.join();
    EntryTest::TearDown();
  }

  // A server of the test's service, not yet listening.
  Server& NewServer() {
    auto s = std::make_unique<Server>(io_, pool_, clock_, base::Logger());
    s->Zone = [this] { return svc_->ACMEZone(); };
    s->Answers = [this](const base::Context& ctx, const std::string& label) { return svc_->ACMEAnswer(ctx, label); };
    servers_.push_back(std::move(s));
    return *servers_.back();
  }
  // Listens on `address` from inside `ns`.
  base::Result<std::string> ListenIn(const dns::testing::LoopbackNetns& ns, Server& s, const std::string& address) {
    dns::testing::InNetns in(ns);
    if (!in.ok()) return base::Fail(base::Failure("cannot enter the namespace"));
    return s.Listen(address);
  }


  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> loops_;
  base::WorkerPool pool_{2};
  base::ManualClock clock_{base::FromUnixMillis(1'700'000'000'000)};
  std::vector<std::unique_ptr<Server>> servers_;
};

}  // namespace kestramar::acmedns::testing
