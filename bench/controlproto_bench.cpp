// Network map encoding: JSON encode and decode of a 1,000-peer map, Diff and
// Apply of a one-peer change, and the bytes a full map and a one-peer delta
// cost on a compressed map stream.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/random_ids.h"
#include "internal/controlproto/delta.h"
#include "internal/controlproto/json.h"
#include "internal/controlproto/stream.h"

namespace kestramar::controlproto {
namespace {

using namespace std::chrono_literals;

using bench::RandomId;

KeyBytes RandomKey(std::mt19937_64& rng) {
  KeyBytes k;
  for (auto& b : k) b = static_cast<std::uint8_t>(rng());
  return k;
}

// The ids of the organisation's 400 users; a user owns several devices.
const std::string& UserId(int user) {
  static const std::vector<std::string> ids = [] {
    std::mt19937_64 rng(2);
    std::vector<std::string> v;
    for (int i = 0; i < 400; ++i) v.push_back(RandomId(rng));
    return v;
  }();
  return ids[static_cast<std::size_t>(user % 400)];
}

Node MakePeer(std::mt19937_64& rng, int i) {
  static const char* kTeams[] = {"engineering", "ops", "sales", "support", "finance"};
  const Time base = Time(std::chrono::seconds(1'717'000'000));
  Node n;
  n.id = RandomId(rng);
  n.name = "host-" + std::to_string(i);
  n.kind = i % 10 == 0 ? "stationary_network" : "otg_user";
  n.owner = "user" + std::to_string(i % 400) + "@example.com";
  n.os = "linux";
  n.addresses = {netip::Addr::V4(100, 64, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i % 250 + 1))};
  std::array<std::uint8_t, 16> v6{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
  v6[14] = static_cast<std::uint8_t>(i >> 8);
  v6[15] = static_cast<std::uint8_t>(i);
  n.addresses.push_back(netip::Addr::V6(v6));
  n.nodeKey = NodeKey::FromBytes(RandomKey(rng));
  n.discoKey = DiscoKey::FromBytes(RandomKey(rng));
  n.endpoints = {netip::AddrPort(netip::Addr::V4(static_cast<std::uint32_t>(rng())), 41641),
                 netip::AddrPort(netip::Addr::V4(192, 168, 1, static_cast<std::uint8_t>(rng() % 250 + 1)), 41641)};
  n.homeRelay = static_cast<std::int64_t>(rng() % 3 + 1);
  n.keyExpiry = base + std::chrono::hours(24 * 180) + std::chrono::seconds(rng() % 86400);
  n.online = rng() % 2 == 0;
  n.lastSeen = base + std::chrono::seconds(rng() % 86400);
  n.user = UserRef{.id = UserId(i), .email = n.owner, .name = "User " + std::to_string(i % 400)};
  n.teams = {kTeams[i % 5]};
  return n;
}

Netmap MakeMap(int peers) {
  std::mt19937_64 rng(1);
  Netmap m;
  m.org = {RandomId(rng), "acme", "Acme Corporation"};
  m.self = MakePeer(rng, 100000);
  m.status.state = "active";
  for (int i = 0; i < peers; ++i) m.peers.push_back(MakePeer(rng, i));
  for (int r = 1; r <= 3; ++r)
    m.relays.regions.push_back(RelayRegion{.id = r,
                                           .code = "r" + std::to_string(r),
                                           .name = "Region " + std::to_string(r),
                                           .nodes = {RelayNode{.name = std::to_string(r) + "a",
                                                               .hostName = "relay" + std::to_string(r) + ".example.com",
                                                               .relayPort = 443,
                                                               .stunPort = 3478}}});
  m.filter.rules.push_back(FilterRule{.srcs = {*netip::Prefix::Parse("100.64.0.0/10")},
                                      .dsts = {PortRange{.net = *netip::Prefix::Parse("100.64.0.1/32"), .first = 22, .last = 22}},
                                      .protos = {6}});
  m.dns = DNSConfig{.zones = {"acme.internal"}, .upstreams = {"https://dns.example.com/dns-query"}, .version = "v42"};
  for (int i = 0; i < 20; ++i)
    m.resources.push_back(Resource{.id = RandomId(rng),
                                   .name = "App " + std::to_string(i),
                                   .kind = "app",
                                   .state = "granted",
                                   .address = "100.64.0." + std::to_string(i + 1),
                                   .ports = {ResourcePort{.proto = 6, .first = 443, .last = 443, .mode = "https"}}});
  return m;
}

const Netmap& Map1000() {
  static const Netmap m = MakeMap(1000);
  return m;
}

Netmap OnePeerChanged(const Netmap& m) {
  Netmap next = m;
  Node p = next.peers[500];
  p.online = !p.online;
  p.endpoints[0] = netip::AddrPort(netip::Addr::V4(198, 51, 100, 77), 41641);
  next.peers.set(500, std::move(p));
  return next;
}

void BM_EncodeMap(benchmark::State& state) {
  const Netmap& m = Map1000();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = ToJSON(m);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeMap)->Unit(benchmark::kMillisecond);

void BM_DecodeMap(benchmark::State& state) {
  const std::string s = ToJSON(Map1000());
  for (auto _ : state) {
    Netmap m;
    if (!FromJSON(s, m)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(s.size() * state.iterations()));
}
BENCHMARK(BM_DecodeMap)->Unit(benchmark::kMillisecond);

void BM_DiffOnePeer(benchmark::State& state) {
  const Netmap& prev = Map1000();
  const Netmap next = OnePeerChanged(prev);
  for (auto _ : state) {
    auto d = Diff(&prev, next);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DiffOnePeer)->Unit(benchmark::kMicrosecond);

void BM_ApplyOnePeer(benchmark::State& state) {
  const Netmap& prev = Map1000();
  const MapResponse d = *Diff(&prev, OnePeerChanged(prev));
  for (auto _ : state) {
    auto m = Apply(&prev, d);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ApplyOnePeer)->Unit(benchmark::kMicrosecond);

// A map stream's first message (the full map) and, in the same stream, a
// one-peer delta: the compressed bytes each costs.
void BM_StreamFullThenDelta(benchmark::State& state) {
  const Netmap& prev = Map1000();
  const Netmap next = OnePeerChanged(prev);
  MapResponse full = *Diff(nullptr, prev);
  full.seq = 1;
  MapResponse delta = *Diff(&prev, next);
  delta.seq = 2;
  std::size_t full_bytes = 0, delta_bytes = 0;
  for (auto _ : state) {
    std::string out;
    StreamWriter w = NewStreamWriter([&](std::string_view b) {
      out.append(b);
      return base::Ok();
    }).value();
    if (!w.Write(full)) state.SkipWithError("stream write failed");
    full_bytes = out.size();
    if (!w.Write(delta)) state.SkipWithError("stream write failed");
    delta_bytes = out.size() - full_bytes;
    benchmark::DoNotOptimize(out);
  }
  state.counters["full_json_bytes"] = static_cast<double>(ToJSON(full).size());
  state.counters["full_zstd_bytes"] = static_cast<double>(full_bytes);
  state.counters["delta_json_bytes"] = static_cast<double>(ToJSON(delta).size());
  state.counters["delta_zstd_bytes"] = static_cast<double>(delta_bytes);
}
BENCHMARK(BM_StreamFullThenDelta)->Unit(benchmark::kMillisecond);

// A new stream's first message for the common small map (a few peers, a
// few KB of JSON), with every stream kept open as in a reconnect storm, so
// that each compressor's memory is fresh: the time per stream and the page
// faults its first touches cost, which dominate at this size.
void BM_StreamFirstSmallMap(benchmark::State& state) {
  static const Netmap m = MakeMap(2);
  MapResponse full = *Diff(nullptr, m);
  full.seq = 1;
  constexpr std::size_t kOpen = 1000;
  std::vector<StreamWriter> open;
  open.reserve(kOpen);
  std::size_t bytes = 0;
  long faults = 0;
  const auto minor_faults = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
  };
  long from = minor_faults();
  for (auto _ : state) {
    if (open.size() == kOpen) {
      state.PauseTiming();
      faults += minor_faults() - from;
      open.clear();
      from = minor_faults();
      state.ResumeTiming();
    }
    bytes = 0;
    open.push_back(NewStreamWriter([&](std::string_view b) {
      bytes += b.size();
      return base::Ok();
    }).value());
    if (!open.back().Write(full)) state.SkipWithError("stream write failed");
  }
  faults += minor_faults() - from;
  state.counters["json_bytes"] = static_cast<double>(ToJSON(full).size());
  state.counters["zstd_bytes"] = static_cast<double>(bytes);
  state.counters["faults_per_stream"] = static_cast<double>(faults) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StreamFirstSmallMap)->Unit(benchmark::kMicrosecond);

// A peer of `m` changed as a report changes it: online state and endpoint.
Netmap PeerChanged(const Netmap& m, std::size_t i, std::uint32_t endpoint) {
  Netmap next = m;
  Node p = next.peers[i];
  p.online = !p.online;
  p.endpoints[0] = netip::AddrPort(netip::Addr::V4(endpoint), 41641);
  next.peers.set(i, std::move(p));
  return next;
}

// Writes to `w` the deltas of `count` successive one-peer changes of `map`
// (cycling over its peers) and returns the compressed bytes they cost.
std::size_t WriteDeltas(StreamWriter& w, const std::size_t& written, Netmap& map, std::uint64_t& seq, int count) {
  const std::size_t from = written;
  for (int i = 0; i < count; ++i) {
    Netmap next = PeerChanged(map, static_cast<std::size_t>(i * 7) % map.peers.size(), 0xc6336400u + static_cast<std::uint32_t>(seq));
    MapResponse d = *Diff(&map, next);
    d.seq = ++seq;
    if (!w.Write(d)) return 0;
    map = std::move(next);
  }
  return written - from;
}

// The usual map stream: a small first map (range(0) peers, range(1)
// resources) and then a hundred one-peer deltas, the compressed bytes of
// each and the page faults of the stream's first message (streams kept
// open, as in a reconnect storm).
void BM_StreamSmallMapThenDeltas(benchmark::State& state) {
  Netmap first = MakeMap(static_cast<int>(state.range(0)));
  first.resources.resize(static_cast<std::size_t>(state.range(1)));
  MapResponse full = *Diff(nullptr, first);
  full.seq = 1;
  constexpr std::size_t kOpen = 500;
  std::vector<StreamWriter> open;
  open.reserve(kOpen);
  std::size_t full_bytes = 0, delta_bytes = 0;
  long faults = 0;
  const auto minor_faults = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
  };
  for (auto _ : state) {
    if (open.size() == kOpen) open.clear();
    std::size_t written = 0;
    const long before = minor_faults();
    open.push_back(NewStreamWriter([&](std::string_view b) {
      written += b.size();
      return base::Ok();
    }).value());
    if (!open.back().Write(full)) state.SkipWithError("stream write failed");
    faults += minor_faults() - before;
    full_bytes = written;
    Netmap map = first;
    std::uint64_t seq = 1;
    delta_bytes = WriteDeltas(open.back(), written, map, seq, 100);
  }
  state.counters["full_json_bytes"] = static_cast<double>(ToJSON(full).size());
  state.counters["full_zstd_bytes"] = static_cast<double>(full_bytes);
  state.counters["delta_zstd_bytes"] = static_cast<double>(delta_bytes) / 100;
  state.counters["first_faults"] = static_cast<double>(faults) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StreamSmallMapThenDeltas)->Args({1, 0})->Args({2, 4})->Args({2, 20})->Args({40, 20})->Unit(benchmark::kMicrosecond);

// The worst case of a stream sized by a small first map: the organisation
// grows to 1,000 peers in one delta and one-peer deltas then fill the 1 MiB
// window; the bytes of the grown map and of the last hundred deltas.
void BM_StreamFullWindow(benchmark::State& state) {
  const Netmap small = MakeMap(2);
  const Netmap& grown = Map1000();
  std::size_t grow_bytes = 0, late_bytes = 0, total = 0;
  for (auto _ : state) {
    std::size_t written = 0;
    StreamWriter w = NewStreamWriter([&](std::string_view b) {
      written += b.size();
      return base::Ok();
    }).value();
    MapResponse full = *Diff(nullptr, small);
    full.seq = 1;
    if (!w.Write(full)) state.SkipWithError("stream write failed");
    MapResponse grow = *Diff(&small, grown);
    grow.seq = 2;
    const std::size_t before_grow = written;
    if (!w.Write(grow)) state.SkipWithError("stream write failed");
    grow_bytes = written - before_grow;
    Netmap map = grown;
    std::uint64_t seq = 2;
    WriteDeltas(w, written, map, seq, 3000);
    late_bytes = WriteDeltas(w, written, map, seq, 100);
    total = written;
  }
  state.counters["grow_zstd_bytes"] = static_cast<double>(grow_bytes);
  state.counters["late_delta_zstd_bytes"] = static_cast<double>(late_bytes) / 100;
  state.counters["stream_zstd_bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_StreamFullWindow)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_StreamDecodeFull(benchmark::State& state) {
  MapResponse full = *Diff(nullptr, Map1000());
  full.seq = 1;
  std::string out;
  StreamWriter w = NewStreamWriter([&](std::string_view b) {
    out.append(b);
    return base::Ok();
  }).value();
  if (!w.Write(full)) state.SkipWithError("stream write failed");
  for (auto _ : state) {
    StreamDecoder d;
    MapResponse m;
    if (!d.Feed(out) || !d.Next(m)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(out.size() * state.iterations()));
}
BENCHMARK(BM_StreamDecodeFull)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestramar::controlproto

BENCHMARK_MAIN();
