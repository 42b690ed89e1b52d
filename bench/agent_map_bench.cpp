// Applying the map stream's frames in the node agent, at 1,000 and 10,000
// peers: a full map through the frame handler and onNetmap into the fake
// engine, beside the yardstick of decoding the same bytes and assembling
// the map alone; and a one-peer delta at 10,000 peers.

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench/agent_node.h"
#include "bench/agent_peers.h"
#include "internal/agent/agent.h"
#include "internal/agent/testing.h"
#include "internal/controlproto/delta.h"
#include "internal/controlproto/stream.h"
#include "internal/dataplane/keys.h"
#include "platform/base/worker_pool.h"

namespace kestramar::agent {
namespace {

using controlproto::MapResponse;
using controlproto::Netmap;
using namespace bench;

Netmap MakeMap(int peers) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(peers));
  Netmap m;
  m.org = {Hex(rng, 16), "acme", "Acme Corporation"};
  m.self = MakePeer(rng, 100000);
  m.status.state = "active";
  for (int i = 0; i < peers; ++i) m.peers.push_back(MakePeer(rng, i));
  return m;
}

// The compressed bytes of a stream whose one frame is the full map.
const std::string& FullStream(int peers) {
  static std::map<int, std::string> streams;
  auto& bytes = streams[peers];
  if (bytes.empty()) {
    MapResponse f;
    f.seq = 1;
    f.full = MakeMap(peers);
    auto w = controlproto::NewStreamWriter([&bytes](std::string_view b) {
      bytes.append(b);
      return base::Ok();
    });
    if (!w || !w->Write(f)) std::abort();
  }
  return bytes;
}

MapResponse Decode(const std::string& bytes) {
  controlproto::StreamDecoder dec;
  if (!dec.Feed(bytes)) std::abort();
  MapResponse f;
  auto got = dec.Next(f);
  if (!got || !*got) std::abort();
  return f;
}

// An agent with a running fake engine, its loop on a thread of its own.
struct MapNode : bench::AgentNode {
  MapNode() : AgentNode("km-map-bench-", false) {}
  // A stream that already applied a map, so that frames replace it.
  mapStream Stream(std::shared_ptr<const Netmap> cur, std::uint64_t last) {
    return mapStream{base::Context::Background(), nullptr, {}, {}, std::move(cur), last};
  }
};

// The yardstick: the decoder and the map's assembly from the frame.
void BM_DecodeAndAssemble(benchmark::State& s) {
  const std::string& bytes = FullStream(static_cast<int>(s.range(0)));
  for (auto _ : s) {
    MapResponse f = Decode(bytes);
    auto m = controlproto::Apply(nullptr, f);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_DecodeAndAssemble)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same bytes through the frame handler: assembly, onNetmap, the
// effective map and the engine's Apply, the services' stand-ins.
void BM_DecodeAndHandleFull(benchmark::State& s) {
  const std::string& bytes = FullStream(static_cast<int>(s.range(0)));
  MapNode n;
  mapStream stream = n.Stream(std::make_shared<const Netmap>(), 0);
  for (auto _ : s) {
    MapResponse f = Decode(bytes);
    if (!testing::Access::Frame(*n.agent, stream, std::move(f))) std::abort();
  }
  if (n.fake.Applied() < 1) std::abort();
}
BENCHMARK(BM_DecodeAndHandleFull)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// One peer's new endpoint as a delta on a map of 10,000 peers.
void BM_HandleOnePeerDelta(benchmark::State& s) {
  const int peers = static_cast<int>(s.range(0));
  MapNode n;
  MapResponse full = Decode(FullStream(peers));
  auto cur = controlproto::Apply(nullptr, full);
  if (!cur) std::abort();
  mapStream stream = n.Stream(std::make_shared<const Netmap>(std::move(*cur)), 1);
  controlproto::Node changed = stream.cur->peers[peers / 2];
  std::uint16_t port = 1;
  for (auto _ : s) {
    s.PauseTiming();
    MapResponse d;
    d.seq = stream.last + 1;
    changed.endpoints = {netip::AddrPort(netip::Addr::V4(192, 0, 2, 1), port++)};
    d.peersUpsert.push_back(changed);
    s.ResumeTiming();
    if (!testing::Access::Frame(*n.agent, stream, std::move(d))) std::abort();
  }
}
BENCHMARK(BM_HandleOnePeerDelta)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestramar::agent

BENCHMARK_MAIN();
