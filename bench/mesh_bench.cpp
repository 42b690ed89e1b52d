// The packet filter and the packet wrapper on one core: the filter's cost
// per arriving packet by rule count (a hit, a miss, a tracked reply), the
// wrapper's packets per second each way with tracking on (with and without
// masquerade) and its allocations per packet, and the time to install a
// filter over a full connection table.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "bench/alloc_counter.h"
#include "platform/mesh/filter.h"
#include "platform/mesh/wrapper.h"
#include "platform/packet/checksum.h"
#include "platform/packet/device_events.h"
#include "platform/packet/views.h"

namespace {

using namespace kestramar;
using namespace kestramar::mesh;
using Packet = std::vector<std::uint8_t>;

netip::Addr A(const char* s) { return *netip::Addr::Parse(s); }
netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }

// A whole TCP/IPv4 packet of `size` bytes with valid checksums.
Packet Tcp4(const netip::Addr& src, std::uint16_t sport, const netip::Addr& dst, std::uint16_t dport,
            std::uint8_t flags, std::size_t size = 60) {
  Packet p(size);
  p[0] = 0x45;
  packet::Store16(p.data() + 2, static_cast<std::uint16_t>(size));
  p[8] = 64;
  p[9] = 6;
  const auto s = src.As4(), d = dst.As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  packet::Store16(p.data() + 10, packet::Checksum(std::span(p).first(20)));
  std::uint8_t* t = p.data() + 20;
  packet::Store16(t, sport);
  packet::Store16(t + 2, dport);
  t[12] = 0x50;
  t[13] = flags;
  packet::Store16(t + 16, packet::Checksum(std::span(p).subspan(20),
                                           packet::PseudoHeaderSum4(src, dst, 6, static_cast<std::uint16_t>(size - 20))));
  return p;
}

netip::Addr Host(int i) { return netip::Addr::V4(10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)); }

FilterSpec Rules(int n) {
  FilterSpec s;
  netip::IPSetBuilder local;
  for (int i = 0; i < n; ++i) {
    s.matches.push_back(FilterMatch{{6, 17, 1, 58}, {P("100.64.0.0/16")}, {{*netip::Prefix::Make(Host(i), 32), 443, 443}}});
    local.Add(Host(i));
  }
  local.Add(A("100.64.0.1"));
  s.local = *local.Build();
  return s;
}

const base::ManualClock& Clock() {
  static base::ManualClock c(base::TimePoint(std::chrono::hours(1)));
  return c;
}

void Filter(benchmark::State& state, int kind) {
  const int n = static_cast<int>(state.range(0));
  auto f = Filter::Make(Rules(n), nullptr, Clock());
  Packet p;
  if (kind == 0) p = Tcp4(A("100.64.0.7"), 40000, Host(n - 1), 443, 0x10);  // the last rule's
  if (kind == 1) p = Tcp4(A("100.64.0.7"), 40000, Host(n - 1), 444, 0x10);  // no rule's port
  if (kind == 2) {
    f->Outbound(*Inspect(Tcp4(A("100.64.0.1"), 50000, A("100.64.0.7"), 80, 0x02)));
    p = Tcp4(A("100.64.0.7"), 80, A("100.64.0.1"), 50000, 0x10);
  }
  const PacketInfo info = *Inspect(p);
  for (auto _ : state) benchmark::DoNotOptimize(f->Inbound(info));
}
void BM_FilterHit(benchmark::State& s) { Filter(s, 0); }
void BM_FilterMiss(benchmark::State& s) { Filter(s, 1); }
void BM_FilterTrackedReply(benchmark::State& s) { Filter(s, 2); }
BENCHMARK(BM_FilterHit)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_FilterMiss)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_FilterTrackedReply)->Arg(10)->Arg(100)->Arg(1000);

// A device that hands out one packet per read and takes every write; with
// `waiting`, the next packet is always there already (a busy device), so
// that the reader may take it without a read of its own.
class BenchDevice final : public packet::PacketDevice {
 public:
  BenchDevice(boost::asio::any_io_executor ex, Packet p, bool waiting = false)
      : ex_(ex), events_(ex), packet_(std::move(p)), waiting_(waiting) {}
  std::string Name() const override { return "bench"; }
  std::optional<int> File() const override { return std::nullopt; }
  int Mtu() const override { return 1500; }
  void AsyncRead(std::span<std::uint8_t> buffer, std::span<packet::PacketSlot> slots, ReadHandler done) override {
    if (closed_) return packet::internal::PostRead(ex_, std::move(done), base::Fail(packet::kFileAlreadyClosed));
    std::copy(packet_.begin(), packet_.end(), buffer.begin() + static_cast<std::ptrdiff_t>(slots[0].offset));
    slots[0].size = packet_.size();
    packet::internal::PostRead(ex_, std::move(done), std::size_t{1});
  }
  base::Result<bool> ReadNow(std::span<std::uint8_t> buffer, packet::PacketSlot& slot) override {
    if (closed_) return base::Fail(packet::kFileAlreadyClosed);
    if (!waiting_) return false;
    std::copy(packet_.begin(), packet_.end(), buffer.begin() + static_cast<std::ptrdiff_t>(slot.offset));
    slot.size = packet_.size();
    return true;
  }
  base::Result<std::size_t> Write(std::span<const std::span<std::uint8_t>> packets, std::size_t) override {
    written += packets.size();
    return packets.size();
  }
  void AsyncNextEvent(EventHandler done) override { events_.Next(std::move(done)); }
  void Close() override {
    closed_ = true;
    events_.Close();
  }
  std::uint64_t written = 0;

 private:
  boost::asio::any_io_executor ex_;
  packet::internal::DeviceEvents events_;
  Packet packet_;
  bool waiting_;
  bool closed_ = false;
};

netip::PrefixTable<MasqRecord> MasqTable(bool on) {
  netip::PrefixTable<MasqRecord> t;
  if (on) t.Insert(P("100.64.0.0/16"), MasqRecord{{}, A("100.80.9.9"), netip::Addr()});
  return t;
}

void BM_WrapperOutbound(benchmark::State& state) {
  boost::asio::io_context io;
  auto dev = std::make_unique<BenchDevice>(io.get_executor(), Tcp4(A("100.64.0.1"), 50000, A("100.64.0.7"), 80, 0x10, 1280),
                                           state.range(1) != 0);
  Wrapper w(io.get_executor(), std::move(dev), Clock());
  w.SetFilter(Filter::Make(Rules(10), nullptr, Clock()));
  w.SetMasquerade(A("100.64.0.1"), netip::Addr(), MasqTable(state.range(0) != 0));
  w.Start();
  packet::Buffer buf = packet::SharedPool().Get();
  packet::PacketSlot slot;
  std::uint64_t got = 0;
  std::function<void()> next = [&] {
    w.AsyncRead(buf.bytes(), std::span(&slot, 1), [&](base::Result<std::size_t> r) {
      if (!r.has_value()) return;
      ++got;
      next();
    });
  };
  next();
  io.run_for(std::chrono::milliseconds(20));  // warm
  const std::uint64_t a0 = benchutil::allocations.load();
  const std::uint64_t g0 = got;
  // One round of the loop per iteration: one packet, or with packets
  // waiting a burst of them.
  for (auto _ : state) io.run_one();
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(got - g0), benchmark::Counter::kIsRate);
  state.counters["allocs/packet"] =
      static_cast<double>(benchutil::allocations.load() - a0) / static_cast<double>(std::max<std::uint64_t>(1, got - g0));
  w.Close();
  io.restart();
  io.poll();
}
BENCHMARK(BM_WrapperOutbound)->ArgNames({"masq", "waiting"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

void BM_WrapperInbound(benchmark::State& state) {
  boost::asio::io_context io;
  auto owned = std::make_unique<BenchDevice>(io.get_executor(), Packet{});
  BenchDevice* dev = owned.get();
  Wrapper w(io.get_executor(), std::move(owned), Clock());
  w.SetFilter(Filter::Make(Rules(10), nullptr, Clock()));
  const bool masq = state.range(0) != 0;
  w.SetMasquerade(A("100.64.0.1"), netip::Addr(), MasqTable(masq));
  // A flow this node opened; the peer's answers come back to its address.
  const Packet out = Tcp4(A("100.64.0.1"), 50000, A("100.64.0.7"), 80, 0x02);
  w.CurrentFilter()->Outbound(*Inspect(out));
  const Packet reply = Tcp4(A("100.64.0.7"), 80, masq ? A("100.80.9.9") : A("100.64.0.1"), 50000, 0x10, 1280);
  Packet p = reply;
  std::span<std::uint8_t> one[] = {p};
  const std::uint64_t a0 = benchutil::allocations.load();
  for (auto _ : state) {
    std::copy(reply.begin(), reply.end(), p.begin());  // the rewrite changes it in place
    benchmark::DoNotOptimize(w.Write(one, 0));
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(dev->written), benchmark::Counter::kIsRate);
  state.counters["allocs/packet"] =
      static_cast<double>(benchutil::allocations.load() - a0) / static_cast<double>(std::max<std::uint64_t>(1, dev->written));
  w.Close();
}
BENCHMARK(BM_WrapperInbound)->Arg(0)->Arg(1);

// Installing a filter built from the running one over 65,536 tracked flows
// that peers opened: each is checked against the new rules.
void BM_SetFilterFullTable(benchmark::State& state) {
  auto spec = Rules(100);
  auto f = Filter::Make(spec, nullptr, Clock());
  for (int i = 0; i < 65536; ++i) {
    f->Tracker().Admit(FlowKey{6, Host(i % 100), A("100.64.0.7"), 443, static_cast<std::uint16_t>(i)}, 0x10);
  }
  for (auto _ : state) {
    auto next = Filter::Make(spec, f.get(), Clock());
    benchmark::DoNotOptimize(next);
    f = std::move(next);
  }
  state.counters["tracked"] = static_cast<double>(f->Tracker().Size());
}
BENCHMARK(BM_SetFilterFullTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
