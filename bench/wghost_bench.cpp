// A gateway hosting many plain WireGuard devices, in process: N devices in
// its map (configured, their nested nodes made on state directories of
// their own, pointed at a server, idle), on the real packet pipes and the
// shared listener on loopback, the real clock. Printed: the time from the
// map until every device task has made its first pass, memory and open
// descriptors per idle device, the time of an unchanged pass over the map,
// and the CPU and context switches of the idle host over the second half
// of IDLE_SECONDS.
//
//   wghost_bench [DEVICES] [IDLE_SECONDS]

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/testing.h"
#include "internal/agent/wghost.h"
#include "platform/base/worker_pool.h"
#include "platform/wireguard/keys.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long StatusField(const std::string& field) {  // from /proc/self/status, in its unit
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}
long ContextSwitches() {  // of every thread of the process
  long n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        n += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return n;
}
std::size_t OpenFDs() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
double CPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::shared_ptr<const controlproto::Netmap> Map(int devices) {
  auto m = std::make_shared<controlproto::Netmap>();
  m->status.state = "active";
  controlproto::WireGuardService svc;
  svc.port = 51820;
  for (int i = 0; i < devices; ++i) {
    controlproto::WireGuardDevice d;
    d.id = fmt::format("wg{:05}", i);
    d.name = d.id;
    d.kind = "phone";
    d.listenerKey = wireguard::Key::GeneratePrivate().Base64();
    d.clientKey = wireguard::Key::GeneratePrivate().Public()->Base64();
    d.addresses = {
        netip::Addr::V4(100, 64, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i % 250 + 1))};
    d.version = fmt::format("{:016x}", i);
    svc.devices.push_back(std::move(d));
  }
  m->services.wireguard = std::move(svc);
  return m;
}

int Run(int devices, int idle_seconds) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / fmt::format("km-wghost-bench-{}", ::getpid())).string();
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> loops;
  for (int i = 0; i < 2; ++i) loops.emplace_back([&io] { io.run(); });
  base::WorkerPool pool(2);
  base::SystemClock clock;
  std::atomic<int> lines{0};

  Config c;
  c.StateDir = dir;
  c.Executor = io.get_executor();
  c.Pool = &pool;
  c.Clock = &clock;
  c.Posture = controlproto::Posture{};
  c.WireGuardAddr = "127.0.0.1:0";
  c.Logf = [&lines](std::string_view) { lines.fetch_add(1); };
  auto made = Agent::New(std::move(c));
  if (!made) {
    std::fprintf(stderr, "agent: %s\n", made.error().message().c_str());
    return 1;
  }
  std::unique_ptr<Agent> host = std::move(*made);
  // A server the nested nodes are pointed at; none of them dials it while
  // idle and without a token.
  testing::Access::SetServer(*host, "https://127.0.0.1:9", nullptr);
  std::atomic<int> passes{0};
  std::mutex passedMu;
  std::set<std::string> passedIDs;  // devices through their first pass
  wgSeams seams = defaultWGSeams();
  seams.passed = [&](const std::string& id) {
    passes.fetch_add(1);
    std::lock_guard lock(passedMu);
    passedIDs.insert(id);
  };
  auto allPassed = [&] {
    std::lock_guard lock(passedMu);
    return passedIDs.size() >= static_cast<std::size_t>(devices);
  };
  testing::Access::SetWGSeams(*host, std::move(seams));

  const auto map = Map(devices);
  const long rss0 = StatusField("VmRSS");
  const std::size_t fds0 = OpenFDs();
  const auto t0 = Clock::now();
  testing::Access::SyncWireGuard(*host, map);
  const double synced = Since(t0);
  while (!allPassed()) std::this_thread::sleep_for(10ms);
  const double started = Since(t0);
  std::this_thread::sleep_for(1s);  // let saves and frees settle
  if (auto st = testing::Access::WireGuardStatus(*host);
      st && !st->Devices.empty() && !st->Devices[0].Error.empty())
    fmt::print("a device's error: {}\n", st->Devices[0].Error);
  const long rss1 = StatusField("VmRSS");
  const std::size_t fds1 = OpenFDs();
  fmt::print("{} devices: first sync {:.1f} ms, every device task through its first pass after {:.2f} s\n",
             devices, synced * 1e3, started);
  fmt::print("idle devices: {:.1f} KiB RSS per device ({} KiB in all), {} descriptors more in all\n",
             static_cast<double>(rss1 - rss0) / devices, rss1 - rss0,
             static_cast<long>(fds1) - static_cast<long>(fds0));

  constexpr int kPasses = 20;
  const auto t1 = Clock::now();
  for (int i = 0; i < kPasses; ++i) testing::Access::SyncWireGuard(*host, map);
  fmt::print("unchanged pass over {} devices: {:.3f} ms\n", devices, Since(t1) * 1e3 / kPasses);

  // The first passes' saves and frees end within seconds; the idle
  // figures are taken over the second half of the window.
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds) / 2);
  const double cpu0 = CPUSeconds();
  const long sw0 = ContextSwitches();
  const int passes0 = passes.load();
  const auto t2 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds) / 2);
  const double span = Since(t2);
  const double cpu = CPUSeconds() - cpu0;
  const long sw = ContextSwitches() - sw0;
  fmt::print(
      "idle over {:.1f} s: {:.2f} % of one core, {:.0f} device passes/s, {:.0f} context switches/s, "
      "{} log lines in all\n",
      span, 100 * cpu / span, (passes.load() - passes0) / span, static_cast<double>(sw) / span, lines.load());

  const auto t3 = Clock::now();
  host->Close();
  host.reset();
  fmt::print("close: {:.2f} s\n", Since(t3));
  work.reset();
  for (auto& t : loops) t.join();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace kestramar::agent

int main(int argc, char** argv) {
  const int devices = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int idle = argc > 2 ? std::atoi(argv[2]) : 10;
  return kestramar::agent::Run(devices, idle);
}
