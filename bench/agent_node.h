#pragma once
// An agent for the benchmarks: a state directory of its own, its loop on a
// thread of its own, a manual clock and a running fake engine.

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/testing.h"
#include "internal/dataplane/keys.h"
#include "platform/base/worker_pool.h"

namespace kestramar::agent::bench {

struct AgentNode {
  // `name` prefixes the state directory; `netstack` runs the engine in
  // userspace.
  AgentNode(const std::string& name, bool netstack) {
    dir = (std::filesystem::temp_directory_path() / (name + std::to_string(getpid()))).string();
    Config c;
    c.StateDir = dir;
    c.Netstack = netstack;
    c.Executor = io.get_executor();
    c.Pool = &pool;
    c.Clock = &clock;
    c.Posture = controlproto::Posture{};
    auto a = Agent::New(std::move(c));
    if (!a) std::abort();
    agent = std::move(*a);
    auto started = fake.Starter(std::make_shared<testHooks>())(dataplane::NewNodeKey().privateText, {});
    if (!started) std::abort();
    testing::Access::SetEngine(*agent, *started);
  }
  ~AgentNode() {
    agent->Close();
    agent.reset();
    work.reset();
    loop.join();
    std::filesystem::remove_all(dir);
  }

  std::string dir;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread loop{[this] { io.run(); }};
  base::WorkerPool pool{1};
  base::ManualClock clock{base::FromUnixMillis(1'717'000'000'000)};
  testing::FakeEngine fake;
  std::unique_ptr<Agent> agent;
};

}  // namespace kestramar::agent::bench
