// A fleet of node agents in one process against `kestramar-server serve`:
// each agent enrols with the reusable pre-auth key of a km-agent-seed data
// directory and holds its map stream; then the server stops for 2 s and
// comes back on the same address. Reports the memory per agent (resident
// and heap, the map stream's decompression window apart), how the agents'
// first reconnection attempts spread over time, how long until every agent
// runs again and the server's CPU time for the reconnection. The data plane
// is the fake engine. It replaces neither ctrl_loadgen nor the control
// server's simulated nodes, which load the server itself.
//
//   agent_fleet            (KM_FLEET_AGENTS, default 1000; KM_FLEET_SERVER_CPUS,
//                           default "9,10": the server's two cores)

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/changes_testing.h"
#include "internal/agent/testing.h"
#include "internal/controlproto/stream.h"
#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "platform/base/worker_pool.h"
#include "tests/common/seed_lines.h"
#include "tests/common/served.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long RSSKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}
std::size_t HeapInUse() { return mallinfo2().uordblks; }

// User plus system CPU seconds of a process (all its threads).
double ProcessCPU(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::stod(f);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int Env(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

// What the fleet's agents log: the moment each one's first retry after the
// server went away is due (its log line's time plus the wait it names).
struct Retries {
  std::mutex mu;
  bool watching = false;
  std::map<int, Clock::time_point> firstAttempt;
  void Line(int agent, std::string_view line) {
    const auto at = line.find("; retrying in ");
    if (at == std::string_view::npos) return;
    std::string w(line.substr(at + 14));
    double secs = w.ends_with("ms") ? std::stod(w) / 1000 : std::stod(w);
    const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
    std::lock_guard lock(mu);
    if (watching && !firstAttempt.contains(agent)) firstAttempt[agent] = due;
  }
};

int Main() {
  const int n = Env("KM_FLEET_AGENTS", 1000);
  // A connection per agent here and per agent in the server (which inherits
  // the limit): more descriptors than the usual soft limit.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    static_cast<void>(setrlimit(RLIMIT_NOFILE, &files));
  }
  const char* cpus = std::getenv("KM_FLEET_SERVER_CPUS");
  const std::string serverCPUs = cpus ? cpus : "9,10";
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("km-agent-fleet-" + std::to_string(getpid()))).string();
  struct removed {
    std::string d;
    ~removed() { std::filesystem::remove_all(d); }
  } cleanup{dir};
  const std::string key = base::Base64Encode(std::string(32, 'f'));
  const std::string data = dir + "/data";
  const std::string url = "https://localhost:8443";
  const auto seeded = base::testutil::Sh(std::string(KM_AGENT_SEED) + " " + data + " " + key + " " + url);
  if (seeded.status != 0) {
    std::fprintf(stderr, "seed: %s\n", seeded.out.c_str());
    return 1;
  }
  auto seed = testutil::SeedLines(seeded.out);
  auto server = testutil::Served::Start(KM_SERVER_BIN, url, key, data);
  if (!server.error.empty()) {
    std::fprintf(stderr, "server: %s\n", server.error.c_str());
    return 1;
  }
  const auto pin = [&](const testutil::Served& s) {
    base::testutil::Sh("taskset -a -cp " + serverCPUs + " " + std::to_string(s.process->pid()) + " >/dev/null");
  };
  pin(server);
  std::string ca;
  {
    std::ifstream in(data + "/tls/selfsigned.crt");
    std::stringstream s;
    s << in.rdbuf();
    ca = s.str();
  }

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  base::WorkerPool pool(2);
  base::SystemClock clock;
  Changes changes;
  Retries retries;
  std::vector<std::unique_ptr<testing::FakeEngine>> engines;
  std::vector<std::unique_ptr<Agent>> agents;

  const long rss0 = RSSKiB();
  const std::size_t heap0 = HeapInUse();
  for (int i = 0; i < n; ++i) {
    Config c;
    c.StateDir = dir + "/node-" + std::to_string(i);
    c.Executor = io.get_executor();
    c.Pool = &pool;
    c.Clock = &clock;
    c.Posture = controlproto::Posture{};
    c.Hostname = "fleet-" + std::to_string(i);
    c.Logf = [&retries, i](std::string_view line) { retries.Line(i, line); };
    auto a = Agent::New(std::move(c));
    if (!a) {
      std::fprintf(stderr, "new: %s\n", a.error().message().c_str());
      return 1;
    }
    engines.push_back(std::make_unique<testing::FakeEngine>());
    testing::Access::UseEngine(**a, *engines.back());
    engines.back()->SetSystemDial(testing::Access::PlainDialer(**a));
    testing::Access::Hooks(**a).changed = [&changes] { changes.Notify(); };
    agents.push_back(std::move(*a));
  }
  const auto running = [&] {
    return static_cast<int>(std::count_if(agents.begin(), agents.end(), [](auto& a) { return a->State() == "running"; }));
  };
  const auto t0 = Clock::now();
  constexpr int kInFlight = 32;
  for (int i = 0; i < n; i += kInFlight) {
    std::vector<std::future<LoginResult>> logins;
    for (int j = i; j < std::min(n, i + kInFlight); ++j) {
      logins.push_back(boost::asio::co_spawn(
          io,
          agents[j]->Login(base::Context::Background(),
                           {.Server = "https://" + server.addr, .ServerCA = ca, .AuthKey = seed["auth_key"]}),
          boost::asio::use_future));
    }
    for (auto& f : logins) {
      LoginResult r = f.get();
      if (!r.status) {
        std::fprintf(stderr, "login: %s\n", r.status.error().message().c_str());
        return 1;
      }
    }
  }
  if (!changes.WaitUntil([&] { return running() == n; }, 300s)) {
    std::fprintf(stderr, "only %d of %d agents running\n", running(), n);
    return 1;
  }
  const double enrolSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  const long rss1 = RSSKiB();
  const std::size_t heap1 = HeapInUse();
  const double window = static_cast<double>(1u << controlproto::kStreamWindowLog) / 1024;
  std::printf("agents: %d, enrolled and running in %.1f s\n", n, enrolSecs);
  std::printf("resident per agent: %.1f KiB\n", static_cast<double>(rss1 - rss0) / n);
  std::printf("heap in use per agent: %.1f KiB, of which the stream's decompression window (declared): %.0f KiB; "
              "beyond it: %.1f KiB\n",
              static_cast<double>(heap1 - heap0) / 1024 / n, window,
              static_cast<double>(heap1 - heap0) / 1024 / n - window);

  // The server goes away for 2 s and comes back on the same address.
  {
    std::lock_guard lock(retries.mu);
    retries.watching = true;
  }
  const std::string addr = server.addr;
  if (server.Stop() != 0) std::fprintf(stderr, "the server did not stop cleanly\n");
  const auto stopped = Clock::now();
  changes.WaitUntil([&] { return running() == 0; }, 10s);
  std::this_thread::sleep_until(stopped + 2s);  // the outage itself, not a wait for a result
  server = testutil::Served::Start(KM_SERVER_BIN, url, key, data, addr);
  if (!server.error.empty()) {
    std::fprintf(stderr, "restart: %s\n", server.error.c_str());
    return 1;
  }
  pin(server);
  const auto restarted = Clock::now();
  const double cpu0 = ProcessCPU(server.process->pid());
  // When each agent was seen running again, looked at on every change.
  std::vector<double> backAt(n, -1);
  const bool back = changes.WaitUntil(
      [&] {
        int count = 0;
        for (int i = 0; i < n; ++i) {
          if (backAt[i] < 0 && agents[i]->State() == "running")
            backAt[i] = std::chrono::duration<double>(Clock::now() - restarted).count();
          if (backAt[i] >= 0) ++count;
        }
        return count == n;
      },
      60s);
  const double backSecs = std::chrono::duration<double>(Clock::now() - restarted).count();
  const double cpu1 = ProcessCPU(server.process->pid());
  std::printf("after the restart: %d of %d running again in %.2f s (aim: all within 5 s)\n", running(), n, backSecs);
  {
    std::vector<double> sorted = backAt;
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&](double q) { return sorted[std::min<std::size_t>(sorted.size() - 1, q * sorted.size())]; };
    const auto within = std::count_if(sorted.begin(), sorted.end(), [](double t) { return t >= 0 && t <= 5; });
    std::printf("running again after the restart: median %.2f s, 95th percentile %.2f s, %ld of %d within 5 s\n",
                at(0.5), at(0.95), static_cast<long>(within), n);
  }
  std::printf("server CPU for the reconnection: %.2f s\n", cpu1 - cpu0);
  {
    std::lock_guard lock(retries.mu);
    std::vector<double> at;
    for (const auto& [_, t] : retries.firstAttempt) at.push_back(std::chrono::duration<double>(t - stopped).count());
    std::sort(at.begin(), at.end());
    std::size_t worst = 0;
    double worstAt = 0;
    for (std::size_t i = 0, j = 0; i < at.size(); ++i) {
      while (at[i] - at[j] > 0.1) ++j;
      if (i - j + 1 > worst) {
        worst = i - j + 1;
        worstAt = at[j];
      }
    }
    std::printf("first reconnection attempts: %zu, at most %.1f %% inside one 100 ms (from %.2f s after the stop; "
                "aim: at most 15 %%); spread %.2f s to %.2f s\n",
                at.size(), at.empty() ? 0 : 100.0 * static_cast<double>(worst) / static_cast<double>(at.size()),
                worstAt, at.empty() ? 0 : at.front(), at.empty() ? 0 : at.back());
  }
  for (auto& a : agents) a->Close();
  agents.clear();
  work.reset();
  for (auto& t : threads) t.join();
  static_cast<void>(server.Stop());
  return back ? 0 : 1;
}

}  // namespace
}  // namespace kestramar::agent

int main() { return kestramar::agent::Main(); }
