#pragma once
// Tests of this package: an agent over a temporary state directory, on a
// loop of its own and a manual clock, with the fake engine.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/agent/agent.h"
#include "internal/agent/testing.h"
#include "platform/base/testing/io_loop.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/base/worker_pool.h"

namespace kestramar::agent {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string Golden(std::string_view name) {
  return ReadAll(std::string(KM_AGENT_TESTDATA) + "/" + std::string(name));
}

inline unsigned Mode(const std::string& path) {
  struct stat sb {};
  if (::lstat(path.c_str(), &sb) != 0) return 0;
  return sb.st_mode & 07777;
}

class AgentTest : public ::testing::Test {
 protected:
  Config MakeConfig() {
    Config c;
    c.StateDir = dir.File("node");
    c.Executor = loop.io.get_executor();
    c.Pool = &pool;
    c.Clock = &clock;
    c.Posture = controlproto::Posture{};  // no posture task unless a test wants one
    if (std::getenv("KM_AGENT_LOG")) c.Logf = [](std::string_view l) { fprintf(stderr, "agent: %.*s\n", int(l.size()), l.data()); };
    return c;
  }
  std::string StatePath() { return dir.File("node") + "/state.json"; }
  void WriteState(std::string_view text) {
    std::filesystem::create_directories(dir.File("node"));
    WriteAll(StatePath(), text);
  }
  // New with the fake engine installed.
  std::unique_ptr<Agent> NewAgent(Config c) {
    auto a = Agent::New(std::move(c));
    EXPECT_TRUE(a) << a.error().message();
    if (!a) return nullptr;
    testing::Access::UseEngine(**a, engine);
    return std::move(*a);
  }
  template <class T>
  T Run(base::Task<T> t) {
    return loop.Run(std::move(t));
  }

  base::testutil::TempDir dir{"km-agent-"};
  base::ManualClock clock{base::FromUnixMillis(1'800'000'000'000)};
  base::WorkerPool pool{2};
  testing::FakeEngine engine;
  base::testutil::IoLoop loop;  // last: stops before the rest goes
};

}  // namespace kestramar::agent
