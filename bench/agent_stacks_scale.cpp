// Many entry stacks on one shared gateway, against the real control server
// on a real database in this process, served over loopback TLS: N
// organisations with a verified external domain each, the gateway serving
// entry for all of them, logged in with its node token, and its stacks'
// engines the fake engine, so that what is measured is the node's own part
// of a stack (its registration, its map stream and decoder, its reporter and
// status) and what the server holds for it.
//
// Printed: the time from the login until every stack is "running", heap and
// resident memory per stack once they all run, the map stream decoder's
// window apart, and the agent's armed timers before and after 60 s of
// virtual time at idle. Not a Google Benchmark program; run it pinned, e.g.
//
//   KM_STACKS=1000 taskset -c 11,12 agent_stacks_scale
//
// Memory per stack is (figure with N stacks running - figure before the
// login) / N, so it counts the server's side of each stack's streams too:
// it bounds the node's share from above. With KM_EXIT_AT_IDLE set the
// program ends right after the figures, so that a heap profiler's "leaked"
// bytes (heaptrack, then bench/heap_split.py) are what was held at idle.

#include <gtest/gtest.h>
#include <malloc.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateDStreamSize
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/agent/real_server_fixture.h"
#include "internal/controlproto/stream.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;
using testing::Access;
using Steady = std::chrono::steady_clock;

int StackCount() {
  const char* v = std::getenv("KM_STACKS");
  return v ? std::max(1, std::atoi(v)) : 1000;
}

long StatusKiB(const std::string& field) {  // a "kB" field of /proc/self/status
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

struct Figures {
  double heap_kib;  // in use: small blocks and mapped ones
  long rss_kib;
  long threads;
  static Figures Now() {
    malloc_trim(0);
    const struct mallinfo2 mi = mallinfo2();
    return {static_cast<double>(mi.uordblks + mi.hblkhd) / 1024.0, StatusKiB("VmRSS"), StatusKiB("Threads")};
  }
};

class StacksScale : public RealServerFixture {
 protected:
  Agent& Gateway(const std::string& token) {
    NewNode(GatewayConfig());
    LoginWithNodeToken(token);
    return *agent_;
  }
  std::size_t Running() {
    const auto rows = Access::StackStatus(*agent_);
    return static_cast<std::size_t>(
        std::count_if(rows.begin(), rows.end(), [](auto& r) { return r.State == "running"; }));
  }
};

TEST_F(StacksScale, EntryStacksOfManyOrganisations) {
  const int n = StackCount();
  const auto seeding = Steady::now();
  MakeExternalDomain(org_, "app.0.example.test");
  for (int i = 1; i < n; ++i) {
    const std::string org = MakeOrg("org-" + std::to_string(i)).ID;
    MakeExternalDomain(org, "app." + std::to_string(i) + ".example.test");
  }
  const auto made = MakeGateway({.name = "Edge", .relay = false, .entry = true, .exit = false});
  std::printf("seeded %d organisations in %.1f s\n", n,
              std::chrono::duration<double>(Steady::now() - seeding).count());

  const Figures before = Figures::Now();
  const auto login = Steady::now();
  Agent& a = Gateway(made.Token);
  const bool all = changes_.WaitUntil([&] { return Running() == static_cast<std::size_t>(n); }, 120s);
  const double took = std::chrono::duration<double>(Steady::now() - login).count();
  std::printf("stacks running: %zu of %d, %.2f s after the login%s\n", Running(), n, took,
              all ? "" : " (gave up after 120 s)");
  ASSERT_TRUE(all) << a.LastError();
  EXPECT_EQ(engine_.Starts(), n);

  // Whatever follows the first maps (reports, their answers) settles.
  changes_.WaitUntil([] { return false; }, 3s);
  const Figures running = Figures::Now();
  std::printf("per stack: heap %.1f KiB, resident %.1f KiB, threads %+ld in all\n",
              (running.heap_kib - before.heap_kib) / n,
              static_cast<double>(running.rss_kib - before.rss_kib) / n, running.threads - before.threads);
  std::printf(
      "map stream decoder window (2^%d bytes, the server's): at most %.1f KiB per stream once it fills\n",
      controlproto::kStreamWindowLog,
      static_cast<double>(ZSTD_estimateDStreamSize(std::size_t{1} << controlproto::kStreamWindowLog)) /
          1024.0);

  // At idle no timer per stack: once the first minute of virtual time has
  // let the start-up's debounces and retries run out, the agent's armed
  // timers stay as they are over the next one.
  const std::size_t at_start = agentClock_.ArmedTimers();
  auto minute = [&] {
    for (int s = 0; s < 60; ++s) agentClock_.Advance(1s);
    changes_.WaitUntil([] { return false; }, 1s);
    return agentClock_.ArmedTimers();
  };
  const std::size_t idle = minute();
  const std::size_t later = minute();
  std::printf(
      "agent armed timers: %zu when all ran, %zu after a minute of virtual time, %zu after another "
      "(%.3f per stack)\n",
      at_start, idle, later, static_cast<double>(later) / n);
  EXPECT_EQ(later, idle) << "a timer per idle stack";
  EXPECT_EQ(engine_.Starts(), n) << "no stack restarted at idle";
  // For a heap profiler: what is still allocated at exit is what was held
  // at idle.
  if (std::getenv("KM_EXIT_AT_IDLE")) {
    std::fflush(stdout);
    std::_Exit(0);
  }
}

}  // namespace
}  // namespace kestramar::agent
