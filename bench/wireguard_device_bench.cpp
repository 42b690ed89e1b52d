// The WireGuard device in process:
//   Device/Packets/1420   packets of 1,420 bytes from one device's packet
//                         device through sealing, an in-memory bind and
//                         opening to the other's, everything on one thread
//                         of its own (pin the program to one core); counts
//                         allocations per packet
//   Device/Idle/1000      resident memory of 1,000 idle devices with one
//                         peer each, per device, and the timers they arm
// Beside Transport/Seal in wireguard_bench, the core's seal rate.

#include <benchmark/benchmark.h>

#include <fstream>
#include <future>
#include <memory>
#include <unistd.h>
#include <vector>

#include "bench/alloc_counter.h"
#include "platform/base/clock.h"
#include "platform/base/testing/io_loop.h"
#include "platform/packet/pipe.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/memory_bind.h"

namespace kestramar::wireguard {
namespace {

netip::AddrPort AP(std::string_view s) { return *netip::AddrPort::Parse(s); }

std::vector<std::uint8_t> Packet(std::size_t n) {
  std::vector<std::uint8_t> p(n, 0x5a);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(n >> 8);
  p[3] = static_cast<std::uint8_t>(n);
  const std::uint8_t src[] = {10, 1, 0, 1}, dst[] = {10, 1, 0, 2};
  std::copy(std::begin(src), std::end(src), p.begin() + 12);
  std::copy(std::begin(dst), std::end(dst), p.begin() + 16);
  return p;
}

struct Side {
  Side(boost::asio::any_io_executor ex, const base::Clock& clock, netip::AddrPort addr) : bind(ex, addr) {
    packet::PacketPipeOptions po;
    po.mtu = 1420;
    po.queue = 1024;
    auto [d, h] = packet::MakePacketPipe(ex, po);
    tun = std::move(d);
    host = std::move(h);
    priv = Key::GeneratePrivate();
    pub = *priv.Public();
    wg = std::make_unique<Device>(ex, *tun, bind, DeviceLogger{}, DeviceOptions{.clock = &clock});
  }
  MemoryBind bind;
  std::unique_ptr<packet::PipeDevice> tun, host;
  Key priv, pub;
  std::unique_ptr<Device> wg;
};

void DevicePackets(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  constexpr int kBurst = 128;
  base::testutil::IoLoop loop;
  base::SystemClock clock;
  auto ex = loop.io.get_executor();
  Side a(ex, clock, AP("10.0.0.1:51820")), b(ex, clock, AP("10.0.0.2:51821"));
  MemoryBind::Connect(a.bind, b.bind);
  static_cast<void>(a.wg->IpcSet("private_key=" + a.priv.Hex() + "\nlisten_port=51820\npublic_key=" + b.pub.Hex() +
                                 "\nendpoint=10.0.0.2:51821\nallowed_ip=10.1.0.2/32\n"));
  static_cast<void>(b.wg->IpcSet("private_key=" + b.priv.Hex() + "\nlisten_port=51821\npublic_key=" + a.pub.Hex() +
                                 "\nendpoint=10.0.0.1:51820\nallowed_ip=10.1.0.1/32\n"));
  auto packet = Packet(n);
  std::span<std::uint8_t> one(packet);
  const std::span<std::uint8_t> batch[] = {one};
  packet::Buffer buf = packet::SharedPool().Get();
  packet::PacketSlot slot;
  auto read_one = [&] {
    std::promise<void> done;
    b.host->AsyncRead(buf.bytes().first(packet::kBufferSize), std::span(&slot, 1),
                      [&](base::Result<std::size_t>) { done.set_value(); });
    done.get_future().wait();
  };
  // The handshake, out of the measured loop.
  static_cast<void>(a.host->Write(batch, 0));
  read_one();
  std::uint64_t packets = 0;
  const auto allocs_before = benchutil::allocations.load();
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) static_cast<void>(a.host->Write(batch, 0));
    for (int i = 0; i < kBurst; ++i) read_one();
    packets += kBurst;
  }
  const auto allocs = benchutil::allocations.load() - allocs_before;
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.counters["allocs/packet"] = static_cast<double>(allocs) / static_cast<double>(packets ? packets : 1);
  state.SetBytesProcessed(static_cast<std::int64_t>(packets * n));
  a.wg->Close();
  b.wg->Close();
}
BENCHMARK(DevicePackets)->Name("Device/Packets")->Arg(1420)->UseRealTime();

std::size_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void DeviceIdle(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    base::testutil::IoLoop loop;
    base::ManualClock clock(base::FromUnixMillis(1'700'000'000'000));
    auto ex = loop.io.get_executor();
    const Key peer = *Key::GeneratePrivate().Public();
    struct Idle {
      std::unique_ptr<packet::PipeDevice> tun, host;
      std::unique_ptr<MemoryBind> bind;
      std::unique_ptr<Device> wg;
    };
    std::vector<Idle> devices;
    devices.reserve(n);
    const std::size_t before = ResidentBytes();
    for (std::size_t i = 0; i < n; ++i) {
      Idle d;
      auto [t, h] = packet::MakePacketPipe(ex, {});
      d.tun = std::move(t);
      d.host = std::move(h);
      d.bind = std::make_unique<MemoryBind>(ex, AP("10.0.0.1:51820"));
      d.wg = std::make_unique<Device>(ex, *d.tun, *d.bind, DeviceLogger{}, DeviceOptions{.clock = &clock});
      static_cast<void>(d.wg->IpcSet("private_key=" + Key::GeneratePrivate().Hex() + "\npublic_key=" + peer.Hex() +
                                     "\nendpoint=10.0.0.2:51821\nallowed_ip=10.1.0.2/32\n"));
      devices.push_back(std::move(d));
    }
    const std::size_t after = ResidentBytes();
    state.counters["bytes/device"] = static_cast<double>(after - before) / static_cast<double>(n);
    state.counters["armed timers"] = static_cast<double>(clock.ArmedTimers());
    for (auto& d : devices) d.wg->Close();
  }
}
BENCHMARK(DeviceIdle)->Name("Device/Idle")->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestramar::wireguard

BENCHMARK_MAIN();
