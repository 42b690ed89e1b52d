// The in-process pipe of a pipe-mode engine on one core, without the
// engine: 1,280-byte packets from the client to the engine's reads, and
// from the engine's writes to the client (with the self stack absent, and
// present with a flow tracked that the packets miss), with the
// allocations each packet costs once the pool is warm.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "bench/alloc_counter.h"
#include "internal/dataplane/pipe.h"
#include "internal/dataplane/pipe_tun.h"
#include "platform/base/clock.h"

namespace {

using namespace kestramar;
using namespace kestramar::dataplane;

std::vector<std::uint8_t> Packet1280() {
  std::vector<std::uint8_t> p(1280);
  p[0] = 0x45;
  p[9] = 17;
  return p;
}

void BM_ClientToEngine(benchmark::State& state) {
  boost::asio::io_context io;
  base::ManualClock clock{base::FromUnixMillis(1'700'000'000'000)};
  auto pipe = NewPipe();
  auto tun = newPipeTUN(pipe, io.get_executor(), clock);
  const auto pkt = Packet1280();
  std::vector<std::uint8_t> buf(2048);
  packet::PacketSlot slot;
  std::uint64_t got = 0;
  const auto one = [&] {
    pipe->FromClient(pkt);
    tun->AsyncRead(buf, std::span(&slot, 1), [&](base::Result<std::size_t> r) { got += r ? *r : 0; });
    io.poll();
    io.restart();
  };
  for (int i = 0; i < 1000; ++i) one();  // warm the pool and the loop
  const std::uint64_t a0 = benchutil::allocations.load(), g0 = got;
  for (auto _ : state) one();
  state.SetItemsProcessed(static_cast<std::int64_t>(got - g0));
  state.counters["allocs/packet"] =
      static_cast<double>(benchutil::allocations.load() - a0) / static_cast<double>(std::max<std::uint64_t>(1, got - g0));
  tun->Close();
}
BENCHMARK(BM_ClientToEngine);

void BM_EngineToClient(benchmark::State& state) {
  boost::asio::io_context io;
  base::ManualClock clock{base::FromUnixMillis(1'700'000'000'000)};
  auto pipe = NewPipe();
  auto tun = newPipeTUN(pipe, io.get_executor(), clock);
  std::uint64_t delivered = 0;
  pipe->SetClient([&](std::span<const std::uint8_t> p) { delivered += p.size() > 0; });
  packetQueue own(16);  // outlives the stack that writes into it
  std::shared_ptr<selfStack> self;
  if (state.range(0) == 1) {
    auto s = newSelfStack(io.get_executor(), clock, 1280, own);
    if (!s) {
      state.SkipWithError("no self stack");
      return;
    }
    self = *s;
    self->track(+1, pipeFlow{6, *netip::AddrPort::Parse("100.64.0.1:40000"), *netip::AddrPort::Parse("100.64.0.2:80")});
  }
  auto pkt = Packet1280();
  std::span<std::uint8_t> whole(pkt);
  const auto write = [&] {
    if (self) {
      // The device's path with a stack that tracks another flow.
      if (!self->take(pkt)) pipe->deliver(pkt);
    } else {
      benchmark::DoNotOptimize(tun->Write(std::span(&whole, 1), 0));
    }
  };
  for (int i = 0; i < 1000; ++i) write();
  const std::uint64_t a0 = benchutil::allocations.load(), d0 = delivered;
  for (auto _ : state) write();
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered - d0));
  state.counters["allocs/packet"] = static_cast<double>(benchutil::allocations.load() - a0) /
                                    static_cast<double>(std::max<std::uint64_t>(1, delivered - d0));
  if (self) self->close();
  tun->Close();
}
BENCHMARK(BM_EngineToClient)->Arg(0)->Arg(1)->ArgName("selfStackTracking");

}  // namespace

BENCHMARK_MAIN();
