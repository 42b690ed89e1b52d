// The WireGuard device in process:
//   Device/Packets/1420   packets of 1,420 bytes both ways between two
//                         devices: read from one's packet device, sealed,
//                         handed over by a bind that copies into the other's
//                         pending receive, opened and written (pin the
//                         program to one core); counts allocations per
//                         packet
//   Device/Idle/1000      resident memory of 1,000 idle devices with one
//                         peer each, per device (their in-memory packet
//                         pipes and binds counted apart), and the timers
//                         they arm
// Beside Transport/Seal in wireguard_bench, the core's seal rate.

#include <benchmark/benchmark.h>

#include <array>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <unistd.h>
#include <vector>

#include "bench/alloc_counter.h"
#include "platform/base/clock.h"
#include "platform/base/testing/io_loop.h"
#include "platform/packet/pipe.h"
#include "platform/wireguard/addr_endpoint.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/memory_bind.h"

namespace kestramar::wireguard {
namespace {

netip::AddrPort AP(std::string_view s) { return *netip::AddrPort::Parse(s); }

std::vector<std::uint8_t> Packet(std::size_t n, std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst) {
  std::vector<std::uint8_t> p(n, 0x5a);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(n >> 8);
  p[3] = static_cast<std::uint8_t>(n);
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  return p;
}

// A bind that hands each datagram straight to its peer's pending receive,
// on the sending thread, with the same endpoint every time (a small ring
// holds what comes while no receive is pending): the bind itself allocates
// nothing per datagram, so the count is the device's own.
class DirectBind final : public Bind {
 public:
  DirectBind(boost::asio::any_io_executor ex, netip::AddrPort self)
      : ex_(std::move(ex)), self_(self), ring_(kRing, std::vector<std::uint8_t>(packet::kBufferSize)) {}
  static void Connect(DirectBind& a, DirectBind& b) {
    a.peer_ = &b;
    b.peer_ = &a;
    a.from_ = std::make_shared<AddrEndpoint>(b.self_);
    b.from_ = std::make_shared<AddrEndpoint>(a.self_);
  }

  base::Result<BindOpened> Open(std::uint16_t) override {
    std::lock_guard lock(mu_);
    open_ = true;
    BindOpened opened;
    opened.port = self_.port();
    opened.receivers.push_back([this](std::span<std::uint8_t> buffer, std::span<DatagramSlot> slots,
                                      ReceiveHandler done) { Receive(buffer, slots, std::move(done)); });
    return opened;
  }
  base::Status Close() override {
    ReceiveHandler done;
    {
      std::lock_guard lock(mu_);
      open_ = false;
      done = std::move(pending_);
      pending_ = nullptr;
    }
    if (done) boost::asio::post(ex_, [d = std::move(done)]() mutable { d(base::Fail(kBindClosed)); });
    return base::Ok();
  }
  base::Status SetMark(std::uint32_t) override { return base::Ok(); }
  base::Status Send(std::span<const std::span<const std::uint8_t>> buffers, Endpoint&, std::size_t offset) override {
    for (auto b : buffers) peer_->Deliver(b.subspan(offset));
    return base::Ok();
  }
  base::Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    auto ap = ParseEndpointText(text);
    if (!ap) return base::Fail(ap.error());
    return EndpointPtr(std::make_shared<AddrEndpoint>(*ap));
  }

 private:
  static constexpr std::size_t kRing = 64;

  void Deliver(std::span<const std::uint8_t> d) {
    ReceiveHandler done;
    {
      std::lock_guard lock(mu_);
      if (!open_ || d.size() > packet::kBufferSize) return;
      if (!pending_) {
        if (queued_ < kRing) {
          auto& slot = ring_[(head_ + queued_++) % kRing];
          slot.assign(d.begin(), d.end());
        }
        return;
      }
      std::memcpy(buffer_.data(), d.data(), d.size());
      slots_[0].offset = 0;
      slots_[0].size = d.size();
      slots_[0].endpoint = from_;
      done = std::move(pending_);
      pending_ = nullptr;
    }
    done(std::size_t{1});
  }
  void Receive(std::span<std::uint8_t> buffer, std::span<DatagramSlot> slots, ReceiveHandler done) {
    std::lock_guard lock(mu_);
    if (!open_) {
      boost::asio::post(ex_, [d = std::move(done)]() mutable { d(base::Fail(kBindClosed)); });
      return;
    }
    if (queued_ > 0) {
      auto& q = ring_[head_];
      std::memcpy(buffer.data(), q.data(), q.size());
      slots[0].offset = 0;
      slots[0].size = q.size();
      slots[0].endpoint = from_;
      head_ = (head_ + 1) % kRing;
      --queued_;
      boost::asio::post(ex_, [d = std::move(done)]() mutable { d(std::size_t{1}); });
      return;
    }
    buffer_ = buffer;
    slots_ = slots;
    pending_ = std::move(done);
  }

  boost::asio::any_io_executor ex_;
  const netip::AddrPort self_;
  DirectBind* peer_ = nullptr;
  EndpointPtr from_;
  std::mutex mu_;
  bool open_ = false;
  ReceiveHandler pending_;
  std::span<std::uint8_t> buffer_;
  std::span<DatagramSlot> slots_;
  std::vector<std::vector<std::uint8_t>> ring_;
  std::size_t head_ = 0, queued_ = 0;
};

// A packet device that the benchmark writes into the device's pending read
// on its own thread, and that counts what the device writes.
class DirectTun final : public packet::PacketDevice {
 public:
  explicit DirectTun(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  std::string Name() const override { return "direct"; }
  std::optional<int> File() const override { return std::nullopt; }
  int Mtu() const override { return 1420; }
  void AsyncRead(std::span<std::uint8_t> buffer, std::span<packet::PacketSlot> slots, ReadHandler done) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        boost::asio::post(ex_, [d = std::move(done)]() mutable { d(base::Fail(packet::kFileAlreadyClosed)); });
        return;
      }
      buffer_ = buffer;
      slots_ = slots;
      pending_ = std::move(done);
    }
    cv_.notify_all();
  }
  base::Result<std::size_t> Write(std::span<const std::span<std::uint8_t>> packets, std::size_t) override {
    {
      std::lock_guard lock(mu_);
      written_ += packets.size();
    }
    cv_.notify_all();
    return packets.size();
  }
  void AsyncNextEvent(EventHandler done) override {
    std::lock_guard lock(mu_);
    if (closed_) {
      boost::asio::post(ex_, [d = std::move(done)]() mutable { d(base::Fail(packet::kFileAlreadyClosed)); });
      return;
    }
    events_ = std::move(done);
  }
  void Close() override {
    ReadHandler read;
    EventHandler event;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      read = std::move(pending_);
      event = std::move(events_);
      pending_ = nullptr;
      events_ = nullptr;
    }
    if (read) boost::asio::post(ex_, [d = std::move(read)]() mutable { d(base::Fail(packet::kFileAlreadyClosed)); });
    if (event) boost::asio::post(ex_, [d = std::move(event)]() mutable { d(base::Fail(packet::kFileAlreadyClosed)); });
  }

  // Hands the packet to the device's next read (waiting for it to be
  // asked for); false when none comes.
  bool Inject(std::span<const std::uint8_t> p) {
    ReadHandler done;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return pending_ != nullptr || closed_; }) || closed_) {
        return false;
      }
      const std::size_t at = slots_[0].offset;
      if (at + p.size() + packet::kTailroom > buffer_.size()) return false;
      std::memcpy(buffer_.data() + at, p.data(), p.size());
      slots_[0].size = p.size();
      done = std::move(pending_);
      pending_ = nullptr;
    }
    done(std::size_t{1});
    return true;
  }
  std::uint64_t Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  bool WaitWritten(std::uint64_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return written_ >= n; });
  }

 private:
  boost::asio::any_io_executor ex_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  ReadHandler pending_;
  EventHandler events_;
  std::span<std::uint8_t> buffer_;
  std::span<packet::PacketSlot> slots_;
  std::uint64_t written_ = 0;
};

struct Side {
  Side(boost::asio::any_io_executor ex, const base::Clock& clock, netip::AddrPort addr) : bind(ex, addr), tun(ex) {
    priv = Key::GeneratePrivate();
    pub = *priv.Public();
    wg = std::make_unique<Device>(ex, tun, bind, DeviceLogger{}, DeviceOptions{.clock = &clock});
  }
  DirectBind bind;
  DirectTun tun;
  Key priv, pub;
  std::unique_ptr<Device> wg;
};

// Packets both ways (so that every packet moves the peers' timers), in
// bursts of 128 each way: the benchmark's thread reads them into the
// devices and the loop's thread drains the queues. The clock stands still:
// no timer fires in between.
void DevicePackets(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  constexpr int kBurst = 128;
  base::testutil::IoLoop loop;
  base::ManualClock clock(base::FromUnixMillis(1'700'000'000'000));
  auto ex = loop.io.get_executor();
  Side a(ex, clock, AP("10.0.0.1:51820")), b(ex, clock, AP("10.0.0.2:51821"));
  DirectBind::Connect(a.bind, b.bind);
  static_cast<void>(a.wg->IpcSet("private_key=" + a.priv.Hex() + "\nlisten_port=51820\npublic_key=" + b.pub.Hex() +
                                 "\nendpoint=10.0.0.2:51821\nallowed_ip=10.1.0.2/32\n"));
  static_cast<void>(b.wg->IpcSet("private_key=" + b.priv.Hex() + "\nlisten_port=51821\npublic_key=" + a.pub.Hex() +
                                 "\nendpoint=10.0.0.1:51820\nallowed_ip=10.1.0.1/32\n"));
  static_cast<void>(a.wg->Up());
  static_cast<void>(b.wg->Up());
  const auto ab = Packet(n, {10, 1, 0, 1}, {10, 1, 0, 2});
  const auto ba = Packet(n, {10, 1, 0, 2}, {10, 1, 0, 1});
  // The handshake, out of the measured loop; then one packet each way so
  // that both sides hold their session and endpoint.
  static_cast<void>(a.tun.Inject(ab));
  if (!b.tun.WaitWritten(1)) return state.SkipWithError("no handshake");
  {
    std::promise<void> idle;
    boost::asio::post(ex, [&] { idle.set_value(); });
    idle.get_future().wait();
  }
  if (!b.tun.Inject(ba) || !a.tun.WaitWritten(1)) return state.SkipWithError("no answer");
  std::uint64_t packets = 0;
  const auto allocs_before = benchutil::allocations.load();
  std::uint64_t expected = 1;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      if (!a.tun.Inject(ab) || !b.tun.Inject(ba)) return state.SkipWithError("no read was asked for");
    }
    packets += 2 * kBurst;
    expected += kBurst;
    // Both ways carried before the next burst: the queues never overflow.
    if (!a.tun.WaitWritten(expected) || !b.tun.WaitWritten(expected)) return state.SkipWithError("packets lost");
  }
  const auto allocs = benchutil::allocations.load() - allocs_before;
  const std::uint64_t carried = a.tun.Written() + b.tun.Written() - 2;
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.counters["allocs/packet"] = static_cast<double>(allocs) / static_cast<double>(packets ? packets : 1);
  state.counters["lost"] = static_cast<double>(packets - std::min(packets, carried));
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
    std::vector<Idle> devices(n);
    // The in-memory packet pipes and binds stand in for a TUN and UDP
    // sockets: they are made first and counted apart, so that what is
    // counted per device is the device's own.
    const std::size_t before = ResidentBytes();
    for (Idle& d : devices) {
      auto [t, h] = packet::MakePacketPipe(ex, {});
      d.tun = std::move(t);
      d.host = std::move(h);
      d.bind = std::make_unique<MemoryBind>(ex, AP("10.0.0.1:51820"));
    }
    const std::size_t made = ResidentBytes();
    for (Idle& d : devices) {
      d.wg = std::make_unique<Device>(ex, *d.tun, *d.bind, DeviceLogger{}, DeviceOptions{.clock = &clock});
      static_cast<void>(d.wg->IpcSet("private_key=" + Key::GeneratePrivate().Hex() + "\npublic_key=" + peer.Hex() +
                                     "\nendpoint=10.0.0.2:51821\nallowed_ip=10.1.0.2/32\n"));
    }
    const std::size_t after = ResidentBytes();
    state.counters["bytes/device"] = static_cast<double>(after - made) / static_cast<double>(n);
    state.counters["bytes/pipe+bind"] = static_cast<double>(made - before) / static_cast<double>(n);
    state.counters["armed timers"] = static_cast<double>(clock.ArmedTimers());
    for (auto& d : devices) d.wg->Close();
  }
}
BENCHMARK(DeviceIdle)->Name("Device/Idle")->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestramar::wireguard

BENCHMARK_MAIN();
