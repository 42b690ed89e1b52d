// The engine's Ping between two netstack engines in lab namespaces A and
// B routed through R, beside ICMP ping between the same two namespaces in
// the same run (needs root for the namespaces).
//
//   PingBesideICMP   p50 in microseconds of 200 engine pings through the
//                    relay on R (forwarded UDP dropped), of 200 on the
//                    direct path (UDP let through), and of 200 ICMP echoes
//                    between A and B

#include <benchmark/benchmark.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "internal/dataplane/testing/relay_lab.h"

namespace kestramar::dataplane {
namespace {

constexpr int kPings = 200;

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Microseconds of `kPings` engine pings from A to B, each at most 2 s.
std::vector<double> EnginePings(testing::RelayLab& lab) {
  std::vector<double> out;
  for (int i = 0; i < kPings; ++i) {
    auto r = lab.a.Ping(lab.b.mesh, std::chrono::seconds(2));
    if (r) out.push_back(std::chrono::duration<double, std::micro>(r->Latency).count());
  }
  return out;
}

void BM_PingBesideICMP(benchmark::State& state) {
  if (!netlab::Unavailable({"nft", "ping"}).empty()) {
    state.SkipWithError("no lab here: needs root, nft and ping");
    return;
  }
  auto made = testing::RelayLab::Create();
  if (!made) {
    state.SkipWithError(made.error().message().c_str());
    return;
  }
  testing::RelayLab& lab = **made;
  if (auto st = lab.Begin(false); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    base::Result<PingResult> got = base::Fail("not pinged");
    if (!lab.PingUntil(lab.a, lab.b, [](const PingResult& p) { return p.Relay == testing::kLabRegion; }, &got)) {
      state.SkipWithError("no relayed path");
      break;
    }
    state.counters["relayed_p50_us"] = Median(EnginePings(lab));
    if (!lab.DropUDP(false) ||
        !lab.PingUntil(lab.a, lab.b, [&](const PingResult& p) { return p.Endpoint == lab.b.Direct(); }, &got)) {
      state.SkipWithError("no direct path");
      break;
    }
    state.counters["direct_p50_us"] = Median(EnginePings(lab));
    const auto icmp = lab.lab->Exec(lab.a.ns, fmt::format("ping -n -c {} -i 0.01 {}", kPings, lab.b.underlay));
    std::vector<double> times;
    const std::regex time(R"(time=([0-9.]+) ms)");
    for (std::sregex_iterator it(icmp.out.begin(), icmp.out.end(), time), end; it != end; ++it)
      times.push_back(std::stod((*it)[1]) * 1000);
    state.counters["icmp_p50_us"] = Median(times);
  }
  lab.Close();
}
BENCHMARK(BM_PingBesideICMP)->Name("PingBesideICMP")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestramar::dataplane

BENCHMARK_MAIN();
