#pragma once
// Tests of this package: an agent over a temporary state directory, on a
// loop of its own and a manual clock, with the fake engine.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "internal/agent/agent.h"
#include "internal/agent/changes_testing.h"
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

// The agent's clock: a manual clock that also counts the timers armed with
// each duration, so that a test moves time only once the step it waits for
// has armed its timer (a report's debounce, a retry).
class CountingClock final : public base::Clock {
 public:
  explicit CountingClock(base::ManualClock& inner) : inner_(inner) {}
  base::TimePoint Now() const override { return inner_.Now(); }
  [[nodiscard]] base::Timer After(std::chrono::nanoseconds d, std::move_only_function<void()> fn) const override {
    base::Timer t = inner_.After(d, std::move(fn));
    {
      std::lock_guard lock(mu_);
      ++armed_[d];
    }
    cv_.notify_all();
    return t;
  }
  // How many timers of `d` were ever armed.
  std::size_t Armed(std::chrono::nanoseconds d) const {
    std::lock_guard lock(mu_);
    auto it = armed_.find(d);
    return it == armed_.end() ? 0 : it->second;
  }
  // Until `n` timers of `d` were armed, for at most 30 s of real time.
  bool WaitArmed(std::chrono::nanoseconds d, std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return armed_[d] >= n; });
  }

 private:
  base::ManualClock& inner_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::map<std::chrono::nanoseconds, std::size_t> armed_;
};

class AgentTest : public ::testing::Test {
 protected:
  Config MakeConfig() {
    Config c;
    c.StateDir = dir.File("node");
    c.Executor = loop.io.get_executor();
    c.Pool = &pool;
    c.Clock = &counting;
    c.Posture = controlproto::Posture{};  // no posture task unless a test wants one
    // Never the machine's trust store.
    c.TrustStore = std::make_shared<testing::FakeTrustStore>();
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
    testing::Access::Hooks(**a).changed = [this] { changes.Notify(); };
    return std::move(*a);
  }
  template <class T>
  T Run(base::Task<T> t) {
    return loop.Run(std::move(t));
  }

  base::testutil::TempDir dir{"km-agent-"};
  Changes changes;
  base::ManualClock clock{base::FromUnixMillis(1'800'000'000'000)};
  CountingClock counting{clock};
  base::WorkerPool pool{2};
  testing::FakeEngine engine;
  base::testutil::IoLoop loop;  // last: stops before the rest goes
};

}  // namespace kestramar::agent
