// The userspace stack's hot paths.
//
//   UdpBetweenStacks/<bytes>   datagrams a second from one stack to another over queue links,
//                              both stacks and the sender on one thread, with allocations
//                              per datagram
//   UdpFromKernel/Tun          1,200-byte datagrams a second from a kernel socket to a stack
//                              over a TUN device in a lab namespace, for 2 s
//   UdpFromKernel/Veth         the same from a kernel socket to a kernel socket over a veth
//                              pair, the yardstick, in the same run
//   IdleStacks/1000            resident and heap bytes of each of 1,000 idle stacks with one
//                              NIC and two addresses

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <fstream>
#include <thread>

#include "bench/alloc_counter.h"
#include "platform/packet/tun.h"
#include "platform/ustack/device_link.h"
#include "platform/ustack/queue_link.h"
#include "platform/ustack/stack.h"
#include "platform/ustack/udp_conn.h"
#include "tests/netlab/lab.h"

namespace kestramar::ustack {
namespace {

namespace asio = boost::asio;

netip::Prefix P(const char* text) { return *netip::Prefix::Parse(text); }
netip::Addr A(const char* text) { return *netip::Addr::Parse(text); }

void Setup(Stack& s, const std::shared_ptr<Link>& link, const char* address) {
  if (!s.CreateNic(1, link) || !s.AddAddress(1, P(address)) || !s.AddRoute(P("0.0.0.0/0"), 1)) std::abort();
}

void BM_UdpBetweenStacks(benchmark::State& state) {
  asio::io_context io(1);
  base::SystemClock clock;
  auto la = std::make_shared<QueueLink>(1024, 1500), lb = std::make_shared<QueueLink>(1024, 1500);
  Stack a(io.get_executor(), clock, base::Logger()), b(io.get_executor(), clock, base::Logger());
  Setup(a, la, "100.64.0.1/24");
  Setup(b, lb, "100.64.0.2/24");
  // Each link hands what its stack sends to the other stack.
  la->SetNotify([&] {
    if (auto p = la->ReadOutbound()) lb->Inject(kIpv4, std::move(*p));
  });
  lb->SetNotify([&] {
    if (auto p = lb->ReadOutbound()) la->Inject(kIpv4, std::move(*p));
  });
  auto server = std::move(*b.ListenUdp({A("100.64.0.2"), 9}));
  auto client = std::move(*a.DialUdp({}, {A("100.64.0.2"), 9}));
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x42), buf(2048);
  constexpr int kBatch = 64;
  std::uint64_t received = 0, allocations = 0, sent = 0;
  for (auto _ : state) {
    const auto before = benchutil::allocations.load(std::memory_order_relaxed);
    // The sender runs inside the loop, as a connection's task does.
    asio::post(io, [&] {
      for (int i = 0; i < kBatch; ++i) {
        if (!client->Send(data)) std::abort();
      }
    });
    io.poll();
    io.restart();
    for (;;) {
      auto r = server->TryReadFrom(buf);
      if (!r || !r->has_value()) break;
      ++received;
    }
    allocations += benchutil::allocations.load(std::memory_order_relaxed) - before;
    sent += kBatch;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(received));
  state.counters["datagrams/s"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
  state.counters["lost"] = static_cast<double>(sent - received);
  state.counters["allocs/datagram"] = static_cast<double>(allocations) / static_cast<double>(sent ? sent : 1);
  a.Close();
  b.Close();
}
BENCHMARK(BM_UdpBetweenStacks)->Name("UdpBetweenStacks")->Arg(64)->Arg(1200);

// A kernel UDP socket made in `ns`.
int SocketIn(const std::string& ns) {
  netlab::InNamespace in(ns);
  return in.ok() ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
}

sockaddr_in Sockaddr(const char* addr, std::uint16_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  const auto b = A(addr).As4();
  std::memcpy(&s.sin_addr, b.data(), 4);
  return s;
}

// Sends 1,200-byte datagrams from `fd` to `to` until `stop`, counting
// those the kernel took.
std::thread Flood(int fd, sockaddr_in to, std::atomic<bool>& stop, std::atomic<std::uint64_t>& offered) {
  return std::thread([fd, to, &stop, &offered] {
    std::vector<std::uint8_t> data(1200, 0x17);
    while (!stop.load(std::memory_order_relaxed)) {
      for (int i = 0; i < 64; ++i) {
        if (::sendto(fd, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                     sizeof(to)) > 0) {
          offered.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
  });
}

constexpr auto kFloodTime = std::chrono::seconds(2);

void BM_UdpFromKernelTun(benchmark::State& state) {
  if (auto why = netlab::Unavailable({"ip"}); !why.empty()) return state.SkipWithError(why.c_str());
  auto lab = netlab::Lab::Create();
  if (!lab) return state.SkipWithError(lab.error().message().c_str());
  auto ns = (*lab)->AddNamespace("bt");
  if (!ns) return state.SkipWithError(ns.error().message().c_str());
  asio::io_context io(1);
  std::unique_ptr<packet::TunDevice> tun;
  {
    netlab::InNamespace in(*ns);
    auto dev = packet::TunDevice::Create(io.get_executor(), (*lab)->prefix() + "b%d", 1500);
    if (!dev) return state.SkipWithError(dev.error().message().c_str());
    tun = std::move(*dev);
  }
  if (!(*lab)->Run(*ns, "ip addr add 10.99.0.1/24 dev " + tun->Name() + " && ip link set " + tun->Name() + " up")) {
    return state.SkipWithError("cannot configure the TUN device");
  }
  const int fd = SocketIn(*ns);
  base::SystemClock clock;
  auto link = std::make_shared<DeviceLink>(*tun);
  Stack stack(io.get_executor(), clock, base::Logger());
  Setup(stack, link, "10.99.0.2/24");
  auto server = std::move(*stack.ListenUdp({A("10.99.0.2"), 7000}));
  std::atomic<std::uint64_t> received{0};
  auto ctx = base::Context::Background().WithCancel();
  asio::co_spawn(io, [&]() -> base::Task<void> {
    std::vector<std::uint8_t> buf(2048);
    while ((co_await server->ReadFrom(ctx, buf)).has_value()) received.fetch_add(1, std::memory_order_relaxed);
  }, asio::detached);
  std::thread loop([&] { io.run(); });
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    const auto start = received.load();
    std::atomic<std::uint64_t> offered{0};
    auto sender = Flood(fd, Sockaddr("10.99.0.2", 7000), stop, offered);
    std::this_thread::sleep_for(kFloodTime);
    stop = true;
    sender.join();
    const double seconds = std::chrono::duration<double>(kFloodTime).count();
    state.counters["datagrams/s"] = static_cast<double>(received.load() - start) / seconds;
    state.counters["offered/s"] = static_cast<double>(offered.load()) / seconds;
  }
  ctx.Cancel();
  stack.Close();
  link->Close();
  io.stop();
  loop.join();
  ::close(fd);
}
BENCHMARK(BM_UdpFromKernelTun)->Name("UdpFromKernel/Tun")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_UdpFromKernelVeth(benchmark::State& state) {
  if (auto why = netlab::Unavailable({"ip"}); !why.empty()) return state.SkipWithError(why.c_str());
  auto lab = netlab::Lab::Create();
  if (!lab) return state.SkipWithError(lab.error().message().c_str());
  auto n1 = (*lab)->AddNamespace("v1");
  auto n2 = (*lab)->AddNamespace("v2");
  if (!n1 || !n2) return state.SkipWithError("no namespaces");
  if (!(*lab)->AddVeth({*n1, "a", {"10.98.0.1/24"}}, {*n2, "b", {"10.98.0.2/24"}})) {
    return state.SkipWithError("no veth");
  }
  const int tx = SocketIn(*n1), rx = SocketIn(*n2);
  const auto at = Sockaddr("10.98.0.2", 7000);
  if (::bind(rx, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0) return state.SkipWithError("bind");
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(2048);
    while (!done.load(std::memory_order_relaxed)) {
      pollfd p{rx, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      while (::recv(rx, buf.data(), buf.size(), MSG_DONTWAIT) > 0) received.fetch_add(1, std::memory_order_relaxed);
    }
  });
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    const auto start = received.load();
    std::atomic<std::uint64_t> offered{0};
    auto sender = Flood(tx, at, stop, offered);
    std::this_thread::sleep_for(kFloodTime);
    stop = true;
    sender.join();
    const double seconds = std::chrono::duration<double>(kFloodTime).count();
    state.counters["datagrams/s"] = static_cast<double>(received.load() - start) / seconds;
    state.counters["offered/s"] = static_cast<double>(offered.load()) / seconds;
  }
  done = true;
  reader.join();
  ::close(tx);
  ::close(rx);
}
BENCHMARK(BM_UdpFromKernelVeth)->Name("UdpFromKernel/Veth")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void BM_IdleStacks(benchmark::State& state) {
  asio::io_context io(1);
  base::SystemClock clock;
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    malloc_trim(0);
    const std::size_t rss = ResidentBytes(), heap = mallinfo2().uordblks;
    std::vector<std::unique_ptr<Stack>> stacks;
    for (std::size_t i = 0; i < n; ++i) {
      stacks.push_back(std::make_unique<Stack>(io.get_executor(), clock, base::Logger()));
      if (!stacks.back()->CreateNic(1, std::make_shared<QueueLink>(256, 1280)) ||
          !stacks.back()->AddAddress(1, P("100.64.0.1/32")) || !stacks.back()->AddAddress(1, P("fd00::1/128"))) {
        std::abort();
      }
    }
    state.counters["rss_bytes/stack"] = static_cast<double>(ResidentBytes() - rss) / static_cast<double>(n);
    state.counters["heap_bytes/stack"] = static_cast<double>(mallinfo2().uordblks - heap) / static_cast<double>(n);
    for (auto& s : stacks) s->Close();
  }
}
BENCHMARK(BM_IdleStacks)->Name("IdleStacks")->Arg(1000)->Iterations(1);

}  // namespace
}  // namespace kestramar::ustack

BENCHMARK_MAIN();
