// The REST API's JSON: encoding and decoding the answer of ListDevices for
// an organisation of 1,000 devices (a list of Device records).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/random_ids.h"
#include "internal/api/gen/json.h"
#include "internal/api/gen/records/devices.h"

namespace kestramar::apigen {
namespace {

using bench::RandomHex;
using bench::RandomId;

Device MakeDevice(std::mt19937_64& rng, int i) {
  const Time base = Time(std::chrono::seconds(1'717'000'000));
  const bool gateway = i % 10 == 0;
  Device d;
  d.Id = RandomId(rng);
  d.Name = "host-" + std::to_string(i);
  d.Hostname = d.Name + ".corp.example.com";
  d.Kind = gateway ? DeviceKind::kStationaryNetwork : DeviceKind::kOtgUser;
  d.State = DeviceState::kActive;
  d.Os = i % 3 == 0 ? "darwin" : "linux";
  d.OsVersion = "14.4.1";
  d.AgentVersion = "0.7.3";
  d.Ipv4 = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  d.Ipv6 = "fd7a:115c:a1e0::" + RandomHex(rng, 4);
  d.Approved = true;
  d.CanManage = i % 4 == 0;
  d.Online = i % 3 != 0;
  d.HomeRelay = 1 + i % 3;
  d.Capabilities = {"ssh", "funnel"};
  d.Endpoints = {"203.0.113." + std::to_string(i % 250) + ":41641", "[2001:db8::" + RandomHex(rng, 4) + "]:41641"};
  d.Flags = gateway ? std::vector<DeviceFlag>{DeviceFlag::kExit, DeviceFlag::kEntry} : std::vector<DeviceFlag>{};
  d.ActiveFlags = d.Flags;
  d.CreatedAt = base + std::chrono::milliseconds(static_cast<std::int64_t>(rng() % 86'400'000));
  d.LastSeenAt = base + std::chrono::hours(24) + std::chrono::milliseconds(static_cast<std::int64_t>(rng() % 1000));
  d.KeyExpiry = base + std::chrono::hours(24 * 180);
  d.OwnerUserId = RandomId(rng);
  d.OwnerName = "User " + std::to_string(i % 400);
  d.OwnerEmail = "user" + std::to_string(i % 400) + "@example.com";
  if (gateway) d.Network = NetworkRef{.Id = RandomId(rng), .Name = "office"};
  return d;
}

const std::vector<Device>& Devices() {
  static const std::vector<Device> devices = [] {
    std::mt19937_64 rng(1);
    std::vector<Device> v;
    for (int i = 0; i < 1000; ++i) v.push_back(MakeDevice(rng, i));
    return v;
  }();
  return devices;
}

void BM_EncodeDevices(benchmark::State& state) {
  const auto& devices = Devices();
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendJson(out, devices);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeDevices);

void BM_DecodeDevices(benchmark::State& state) {
  const std::string text = EncodeJson(Devices());
  for (auto _ : state) {
    std::vector<Device> back;
    if (auto st = DecodeJson(text, back); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeDevices);

}  // namespace
}  // namespace kestramar::apigen

BENCHMARK_MAIN();
