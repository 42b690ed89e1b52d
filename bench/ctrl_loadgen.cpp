// Simulated nodes against a running control server, over loopback: each
// node has its own machine and node keys, dials the control channel,
// registers with a reusable pre-auth key, holds one map stream decoded and
// applied as an agent does, and reports its live state at a set rate.
//
//   ctrl_loadgen --server 127.0.0.1:PORT --server-key mkey:HEX --auth-key TOKEN
//                [--nodes 1000] [--threads 2] [--report-ms 0] [--seconds 30] [--os android]
//
// Prints, at the end: nodes that held their first map and when (from the
// start), map and keep-alive messages received, reports sent and failed.
// One process holds at most about 9,000 nodes (two descriptors are spent
// per node only on the server side; here one per node, within 20,000).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/control/sim_node.h"
#include "platform/base/clock.h"
#include "platform/http/dial.h"

namespace asio = boost::asio;
using namespace kestramar;
using namespace std::chrono_literals;

namespace {

struct config {
  std::string server, serverKey, authKey, os;
  int nodes = 1000, threads = 2, reportMs = 0, seconds = 30;
};

struct totals {
  std::mutex mu;
  std::vector<double> firstMap;  // seconds from the start
  std::atomic<std::uint64_t> maps{0}, keepAlives{0}, reports{0}, reportErrors{0}, failed{0};
  std::string firstError;
  void fail(const std::string& why) {
    ++failed;
    std::lock_guard lk(mu);
    if (firstError.empty()) firstError = why;
  }
};

http::Task<void> reporter(control::simNode& n, const config& c, std::shared_ptr<bool> alive, totals& t, int index) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  int round = 0;
  while (*alive) {
    timer.expires_after(std::chrono::milliseconds(c.reportMs));
    co_await timer.async_wait(asio::use_awaitable);
    if (!*alive) break;
    // Alternates between two endpoint sets, so that every report changes.
    const std::string body = fmt::format(R"({{"endpoints":["10.{}.{}.{}:{}"]}})", (index >> 16) & 255,
                                         (index >> 8) & 255, index & 255, 40000 + (round++ & 1));
    auto r = co_await n.call("/report", body);
    if (r && r->status == 204) {
      ++t.reports;
    } else {
      ++t.reportErrors;
    }
  }
}

http::Task<void> node(const config& c, control::simOptions o, totals& t, int index,
                      std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point stop) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = co_await http::DialTcp(ex, c.server);
  if (!conn) co_return t.fail("dial: " + conn.error().message());
  auto made = co_await control::simNode::connect(std::move(*conn), o);
  if (!made) co_return t.fail(made.error().message());
  control::simNode& n = **made;
  auto reg = co_await n.registerWith(c.authKey, fmt::format("sim-{}", index));
  if (!reg || reg->status != 200) co_return t.fail("register: " + (reg ? reg->body : reg.error().message()));
  auto st = co_await n.openMap(n.mapBody());
  if (!st || *st != 200) co_return t.fail("map: " + n.failedBody());
  auto alive = std::make_shared<bool>(true);
  if (c.reportMs > 0) asio::co_spawn(ex, reporter(n, c, alive, t, index), asio::detached);
  bool first = true;
  while (std::chrono::steady_clock::now() < stop) {
    auto m = co_await n.next();
    if (!m) break;
    if (m->keepAlive) {
      ++t.keepAlives;
      continue;
    }
    ++t.maps;
    if (first) {
      first = false;
      std::lock_guard lk(t.mu);
      t.firstMap.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
  *alive = false;
  n.close();
  // The reporter may still hold the node: keep it until its timer ends.
  asio::steady_timer linger(ex, std::chrono::milliseconds(c.reportMs + 100));
  co_await linger.async_wait(asio::use_awaitable);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  config c;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--server") c.server = v;
    else if (k == "--server-key") c.serverKey = v;
    else if (k == "--auth-key") c.authKey = v;
    else if (k == "--os") c.os = v;
    else if (k == "--nodes") c.nodes = std::atoi(v.c_str());
    else if (k == "--threads") c.threads = std::atoi(v.c_str());
    else if (k == "--report-ms") c.reportMs = std::atoi(v.c_str());
    else if (k == "--seconds") c.seconds = std::atoi(v.c_str());
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  auto key = controlproto::MachineKey::Parse(c.serverKey);
  if (c.server.empty() || !key || c.authKey.empty()) {
    std::fprintf(stderr, "usage: ctrl_loadgen --server HOST:PORT --server-key mkey:HEX --auth-key TOKEN ...\n");
    return 2;
  }
  base::SystemClock clock;
  asio::io_context io;
  totals t;
  const auto start = std::chrono::steady_clock::now();
  const auto stop = start + std::chrono::seconds(c.seconds);
  for (int i = 0; i < c.nodes; ++i) {
    control::simOptions o{.server = *key, .os = c.os, .clock = &clock};
    asio::co_spawn(asio::make_strand(io), node(c, o, t, i, start, stop), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < c.threads; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& th : threads) th.join();
  std::lock_guard lk(t.mu);
  std::printf("nodes=%d first_maps=%zu failed=%llu first_map_p50=%.3fs p99=%.3fs max=%.3fs maps=%llu "
              "keep_alives=%llu reports=%llu report_errors=%llu\n",
              c.nodes, t.firstMap.size(), static_cast<unsigned long long>(t.failed.load()),
              percentile(t.firstMap, 0.5), percentile(t.firstMap, 0.99), percentile(t.firstMap, 1.0),
              static_cast<unsigned long long>(t.maps.load()), static_cast<unsigned long long>(t.keepAlives.load()),
              static_cast<unsigned long long>(t.reports.load()),
              static_cast<unsigned long long>(t.reportErrors.load()));
  if (!t.firstError.empty()) std::printf("first failure: %s\n", t.firstError.c_str());
  return 0;
}
