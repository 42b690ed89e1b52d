// The Linux router's table updates against the kernel of a lab namespace.
//
//   RouterInstall/1000   a configuration of 1,000 routes into a TUN installed into the router's
//                        own table, then one of them changed (one removed, another added), per
//                        iteration; the table is emptied outside the timing
//   IpBatch/1000         the yardstick in the same run: `ip -batch` adding the same 1,000 routes
//                        to the same table, then a second `ip -batch` changing the same one

#include <benchmark/benchmark.h>

#include <fstream>

#include "fmt/format.h"

#include "platform/mesh/linux_router.h"
#include "tests/netlab/lab.h"

namespace kestramar::mesh {
namespace {

struct Lab {
  std::unique_ptr<netlab::Lab> lab;
  std::string ns, tun;
};

Lab& TheLab() {
  static Lab l = [] {
    Lab out;
    auto lab = netlab::Lab::Create();
    if (!lab) std::abort();
    out.lab = std::move(*lab);
    auto ns = out.lab->AddNamespace("rt");
    if (!ns) std::abort();
    out.ns = *ns;
    out.tun = *out.lab->Name("tun");
    if (!out.lab->Run(out.ns, "ip tuntap add dev " + out.tun + " mode tun && ip link set " + out.tun + " up")) {
      std::abort();
    }
    return out;
  }();
  return l;
}

netip::Prefix Route(int i) { return *netip::Prefix::Parse(fmt::format("10.{}.{}.0/24", 100 + i / 256, i % 256)); }

void BM_RouterInstall(benchmark::State& state) {
  Lab& l = TheLab();
  netlab::InNamespace in(l.ns);
  auto router = LinuxRouter::Create(l.tun, 1280, nullptr);
  if (!router || !(*router)->Up()) std::abort();
  const int n = static_cast<int>(state.range(0));
  RouterConfig all, changed;
  for (int i = 0; i < n; ++i) all.routes.push_back(Route(i));
  changed = all;
  changed.routes[0] = Route(n);
  for (auto _ : state) {
    if (!(*router)->Set(all) || !(*router)->Set(changed)) std::abort();
    state.PauseTiming();
    if (!(*router)->Set(std::nullopt)) std::abort();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (n + 2));
  (*router)->Close();
}
BENCHMARK(BM_RouterInstall)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IpBatch(benchmark::State& state) {
  Lab& l = TheLab();
  const int n = static_cast<int>(state.range(0));
  const std::string add = l.lab->scratch() + "/add.batch", change = l.lab->scratch() + "/change.batch";
  {
    std::ofstream a(add), c(change);
    for (int i = 0; i < n; ++i) {
      a << "route add " << Route(i).ToString() << " dev " << l.tun << " proto static scope link table 19277\n";
    }
    c << "route add " << Route(n).ToString() << " dev " << l.tun << " proto static scope link table 19277\n";
    c << "route del " << Route(0).ToString() << " dev " << l.tun << " table 19277\n";
  }
  for (auto _ : state) {
    if (!l.lab->Run(l.ns, "ip -batch " + add) || !l.lab->Run(l.ns, "ip -batch " + change)) std::abort();
    state.PauseTiming();
    if (!l.lab->Run(l.ns, "ip route flush table 19277")) std::abort();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (n + 2));
}
BENCHMARK(BM_IpBatch)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestramar::mesh

BENCHMARK_MAIN();
