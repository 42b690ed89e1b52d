// The node relay under load (needs root for the namespaces).
//
//   IperfRelayedBesideDirect   iperf3 from A to B of the relay lab (netstack
//                              engines in namespaces A and B, routed through
//                              R): through the relay, which runs in a
//                              process of its own pinned to one core
//                              (KM_RELAY_CORE, default 11), then on the
//                              direct path, in the same run. Counters in
//                              Mbit/s, their ratio, and the relay's CPU
//                              seconds per relayed second.
//
// The same program is the relay process of that benchmark and of
// bench/dataplane_relay.sh:
//
//   dataplane_relay_bench relay-serve DIR HOST RELAY_ADDR STUN_ADDR KEYS
//       the relay standalone on DIR with a certificate for HOST, admitting
//       the node keys of the file KEYS (text form, one a line); prints
//       "listening ADDRESS sha256-raw:PIN" and ends on SIGINT or SIGTERM
//   dataplane_relay_bench relay-keys COUNT PRIVATE PUBLIC
//       COUNT fresh keys: their private halves in hex to PRIVATE (for
//       relay_load's clients), their node keys to PUBLIC (for relay-serve)

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/relay_lab_process.h"
#include "bench/stop_signals.h"
#include "internal/dataplane/relay.h"
#include "platform/base/read_file.h"
#include "platform/relay/frame.h"

namespace kestramar::dataplane {
namespace {

constexpr std::uint16_t kIperfPort = 5201;
constexpr int kIperfSeconds = 10;

std::vector<controlproto::NodeKey> ReadKeys(const std::string& path) {
  std::vector<controlproto::NodeKey> keys;
  auto text = base::ReadWholeFile(path);
  if (!text) return keys;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);)
    if (auto k = controlproto::NodeKey::Parse(line)) keys.push_back(*k);
  return keys;
}

int RelayServe(const std::vector<std::string>& a) {
  const bench::StopSignals stop;
  RelayOptions o{.Dir = a[0], .HostName = a[1], .RelayAddr = a[2], .STUNAddr = a[3]};
  o.Logf = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };
  auto r = StartRelay(std::move(o));
  if (!r) {
    std::fprintf(stderr, "relay: %s\n", r.error().message().c_str());
    return 1;
  }
  const auto keys = ReadKeys(a[4]);
  (*r)->SetAllowed(keys);
  std::printf("admitting %zu\nlistening %s sha256-raw:%s\n", keys.size(), (*r)->RelayAddr().c_str(),
              (*r)->CertSHA256().c_str());
  std::fflush(stdout);
  stop.ReadyAndWait();
  (*r)->Close();
  return 0;
}

int RelayKeys(int count, const std::string& privPath, const std::string& pubPath) {
  std::ofstream priv(privPath), pub(pubPath);
  for (int i = 0; i < count; ++i) {
    const relay::Key k = relay::NewPrivateKey();
    priv << base::HexEncode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size())) << "\n";
    pub << controlproto::NodeKey::FromBytes(relay::PublicKeyOf(k)).String() << "\n";
  }
  return priv && pub ? 0 : 1;
}

void BM_IperfRelayedBesideDirect(benchmark::State& state) {
  if (!netlab::Unavailable({"nft", "iperf3"}).empty()) {
    state.SkipWithError("no lab here: needs root, nft and iperf3");
    return;
  }
  auto made = bench::StartRelayLabWithProcess();
  if (!made) {
    state.SkipWithError(made.error().message().c_str());
    return;
  }
  testing::RelayLab& lab = *made->lab;
  const pid_t relayPid = made->relay;
  // iperf3 in A reaches the server in B through A's forwarder, on the
  // port iperf3 uses by default.
  if (auto f = lab.a.Forward(netip::AddrPort(lab.b.mesh, kIperfPort), kIperfPort); !f) {
    state.SkipWithError(f.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    base::Result<PingResult> got = base::Fail("not pinged");
    if (!lab.PingUntil(lab.a, lab.b, [](const PingResult& p) { return p.Relay == testing::kLabRegion; }, &got)) {
      state.SkipWithError("no relayed path");
      break;
    }
    const auto cpu = [&] {
      auto s = netlab::Lab::CpuSeconds(relayPid);
      return s ? *s : 0.0;
    };
    const double cpu0 = cpu();
    auto relayed = lab.lab->Iperf3(lab.b.ns, lab.a.ns, "127.0.0.1", kIperfSeconds);
    const double cpu1 = cpu();
    if (!relayed) {
      state.SkipWithError(relayed.error().message().c_str());
      break;
    }
    if (!lab.DropUDP(false) ||
        !lab.PingUntil(lab.a, lab.b, [&](const PingResult& p) { return p.Endpoint == lab.b.Direct(); }, &got)) {
      state.SkipWithError("no direct path");
      break;
    }
    auto direct = lab.lab->Iperf3(lab.b.ns, lab.a.ns, "127.0.0.1", kIperfSeconds);
    if (!direct) {
      state.SkipWithError(direct.error().message().c_str());
      break;
    }
    state.counters["relayed_mbit_s"] = relayed->bits_per_second / 1e6;
    state.counters["direct_mbit_s"] = direct->bits_per_second / 1e6;
    state.counters["relayed_of_direct"] = relayed->bits_per_second / direct->bits_per_second;
    state.counters["relay_cpu_per_s"] = (cpu1 - cpu0) / relayed->seconds;
    state.counters["relayed_retransmits"] = static_cast<double>(relayed->retransmits);
    state.counters["direct_retransmits"] = static_cast<double>(direct->retransmits);
  }
  lab.Close();
}
BENCHMARK(BM_IperfRelayedBesideDirect)
    ->Name("IperfRelayedBesideDirect")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestramar::dataplane

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 6 && a[0] == "relay-serve") return kestramar::dataplane::RelayServe({a.begin() + 1, a.end()});
  if (a.size() == 4 && a[0] == "relay-keys") return kestramar::dataplane::RelayKeys(std::stoi(a[1]), a[2], a[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
