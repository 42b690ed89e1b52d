// TCP of the userspace stack under load, each beside its yardstick in the
// same run:
//
//   TcpBetweenStacks       one stream between two stacks over queue links,
//                          both stacks, the writer and the reader on one
//                          thread: Gbit/s and allocations per segment
//   IdleTcpConns/10000     10,000 established idle connections, both ends in
//                          this process: resident growth per end and the
//                          timers still armed once they are quiet
//   Iperf3/Forwarded/O     iperf3 in namespace c to an address routed into
//                          a TUN device (MTU 1,280) of this process, whose
//                          stack hands each flow to a kernel socket over
//                          the veth to iperf3 in namespace s; CPU seconds of
//                          this process per Gbit; O is 1 with the TUN's
//                          offloads (large segments both ways), 0 without
//   Iperf3/Veth            iperf3 straight over the same veth at MTU 1,280
//   Connections/Tun        new connections a second from wrk (one request
//                          each) to an HTTP server on a stack listener over
//                          the TUN
//   Connections/Veth       the same server in this process on a kernel
//                          socket of namespace s, reached over the veth
//
// The namespace cases need root, iperf3 and wrk and skip without them. Run
// pinned to one core (bench/ustack_tcp.sh does).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bench/alloc_counter.h"
#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/http/testing/close_server.h"
#include "platform/netip/sockaddr.h"
#include "platform/packet/tun.h"
#include "platform/ustack/device_link.h"
#include "platform/ustack/queue_link.h"
#include "platform/ustack/stack.h"
#include "platform/ustack/tcp_conn.h"
#include "tests/netlab/lab.h"

namespace kestramar::ustack {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

netip::Prefix P(const char* text) { return *netip::Prefix::Parse(text); }
netip::Addr A(const char* text) { return *netip::Addr::Parse(text); }

Options Tcp(bool promiscuous = false) {
  Options o;
  o.tcp = true;
  // A forwarding stack takes every destination and answers from it.
  o.promiscuous = o.spoofing = promiscuous;
  return o;
}

void Setup(Stack& s, const std::shared_ptr<Link>& link, const char* address) {
  if (!s.CreateNic(1, link) || !s.AddAddress(1, P(address)) || !s.AddRoute(P("0.0.0.0/0"), 1)) std::abort();
}

// Two stacks whose queue links hand each packet straight to the other.
struct Joined {
  Joined(asio::io_context& io, const base::Clock& clock)
      : la(std::make_shared<QueueLink>(4096, 1500)),
        lb(std::make_shared<QueueLink>(4096, 1500)),
        a(io.get_executor(), clock, base::Logger(), Tcp()),
        b(io.get_executor(), clock, base::Logger(), Tcp()) {
    Setup(a, la, "100.64.0.1/24");
    Setup(b, lb, "100.64.0.2/24");
    la->SetNotify([this] {
      if (auto p = la->ReadOutbound()) lb->Inject(kIpv4, std::move(*p));
    });
    lb->SetNotify([this] {
      if (auto p = lb->ReadOutbound()) la->Inject(kIpv4, std::move(*p));
    });
  }
  ~Joined() {
    a.Close();
    b.Close();
    la->Close();
    lb->Close();
  }
  std::shared_ptr<QueueLink> la, lb;
  Stack a, b;
};

// Accepts connections into `out` for as long as the listener lives.
void AcceptInto(TcpListener* l, std::vector<std::unique_ptr<TcpConn>>* out) {
  l->Accept([l, out](base::Result<http::Conn> c) {
    if (!c) return;
    out->emplace_back(static_cast<TcpConn*>(c->stream.release()));
    AcceptInto(l, out);
  });
}

// Runs the loop until `done` holds. The clock's timers may fire from
// another thread: the guard keeps the loop waiting for them.
template <class F>
void RunUntil(asio::io_context& io, F done) {
  io.restart();
  auto work = asio::make_work_guard(io);
  while (!done()) io.run_one();
}

base::Task<void> Dial(Stack* s, netip::AddrPort to, std::vector<std::unique_ptr<TcpConn>>* out) {
  auto conn = co_await s->DialTcp(base::Context::Background(), {}, to);
  if (!conn) std::abort();
  out->push_back(std::move(*conn));
}

base::Task<void> WriteAll(TcpConn* c, std::size_t total, bool* done) {
  std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
  for (std::size_t left = total; left > 0;) {
    const std::size_t n = std::min(left, chunk.size());
    auto [ec, wrote] = co_await asio::async_write(*c, asio::buffer(chunk.data(), n), asio::as_tuple(asio::use_awaitable));
    if (ec) std::abort();
    left -= wrote;
  }
  *done = true;
}

base::Task<void> ReadAll(TcpConn* c, std::size_t total, bool* done) {
  std::vector<std::uint8_t> buf(256 * 1024);
  for (std::size_t got = 0; got < total;) {
    auto [ec, n] = co_await c->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) std::abort();
    got += n;
  }
  *done = true;
}

void BM_TcpBetweenStacks(benchmark::State& state) {
  asio::io_context io(1);
  base::SystemClock clock;
  Joined j(io, clock);
  auto listener = std::move(*j.b.ListenTcp({A("100.64.0.2"), 9}));
  std::vector<std::unique_ptr<TcpConn>> accepted, dialed;
  AcceptInto(listener.get(), &accepted);
  asio::co_spawn(io, Dial(&j.a, {A("100.64.0.2"), 9}, &dialed), asio::detached);
  RunUntil(io, [&] { return !accepted.empty() && !dialed.empty(); });
  constexpr std::size_t kBytes = 64 << 20;
  std::uint64_t bytes = 0, allocations = 0;
  const auto segments_before = j.la->stats().queued;
  for (auto _ : state) {
    bool wrote = false, read = false;
    const auto before = benchutil::allocations.load(std::memory_order_relaxed);
    asio::co_spawn(io, WriteAll(dialed[0].get(), kBytes, &wrote), asio::detached);
    asio::co_spawn(io, ReadAll(accepted[0].get(), kBytes, &read), asio::detached);
    RunUntil(io, [&] { return wrote && read; });
    allocations += benchutil::allocations.load(std::memory_order_relaxed) - before;
    bytes += kBytes;
  }
  const auto segments = j.la->stats().queued - segments_before;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(bytes) * 8 / 1e9, benchmark::Counter::kIsRate);
  state.counters["allocs/segment"] = static_cast<double>(allocations) / static_cast<double>(segments ? segments : 1);
  dialed.clear();
  accepted.clear();
  listener->Close();
}
BENCHMARK(BM_TcpBetweenStacks)->Name("TcpBetweenStacks")->UseRealTime()->Unit(benchmark::kMillisecond);

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void BM_IdleTcpConns(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    asio::io_context io(1);
    base::ManualClock clock(std::chrono::system_clock::now());
    Joined j(io, clock);
    std::vector<std::unique_ptr<TcpListener>> listeners;
    std::vector<std::unique_ptr<TcpConn>> accepted, dialed;
    accepted.reserve(n);
    dialed.reserve(n);
    // A port per 1,000 connections keeps each listener's backlog short.
    for (std::uint16_t p = 0; p < (n + 999) / 1000; ++p) {
      listeners.push_back(std::move(*j.b.ListenTcp({A("100.64.0.2"), static_cast<std::uint16_t>(1000 + p)})));
      AcceptInto(listeners.back().get(), &accepted);
    }
    malloc_trim(0);
    const std::size_t rss = ResidentBytes();
    for (std::size_t i = 0; i < n; ++i) {
      asio::co_spawn(io, Dial(&j.a, {A("100.64.0.2"), static_cast<std::uint16_t>(1000 + i / 1000)}, &dialed),
                     asio::detached);
      // A hundred handshakes at a time, as a busy client would open them.
      if (i % 100 == 99) RunUntil(io, [&] { return dialed.size() == i + 1 && accepted.size() == i + 1; });
    }
    RunUntil(io, [&] { return dialed.size() == n && accepted.size() == n; });
    // Quiet: every delayed acknowledgement sent, nothing due.
    for (int k = 0; k < 50; ++k) {
      clock.Advance(std::chrono::milliseconds(100));
      while (io.poll() > 0) {
      }
    }
    malloc_trim(0);
    state.counters["rss_bytes/end"] = static_cast<double>(ResidentBytes() - rss) / static_cast<double>(2 * n);
    state.counters["armed_timers"] = static_cast<double>(clock.ArmedTimers());
    dialed.clear();
    accepted.clear();
    for (auto& l : listeners) l->Close();
    while (io.poll() > 0) {
    }
  }
}
BENCHMARK(BM_IdleTcpConns)->Name("IdleTcpConns")->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

// The namespaces of the lab cases: c holds the TUN device and one end of
// the veth, s the other end; both ends and the TUN at MTU 1,280. Addresses
// in 10.96.0.0/24 are routed into the TUN, where the stack takes them.
struct TunLab {
  std::unique_ptr<netlab::Lab> lab;
  std::string c, s;
  asio::io_context io{1};
  std::unique_ptr<packet::TunDevice> tun;
  std::shared_ptr<DeviceLink> link;
  base::SystemClock clock;
  std::unique_ptr<Stack> stack;
  std::thread loop;

  // Empty on success, else why the case is skipped.
  std::string Open(bool promiscuous, bool offload = false) {
    if (auto why = netlab::Unavailable({"ip", "iperf3", "wrk"}); !why.empty()) return why;
    auto l = netlab::Lab::Create();
    if (!l) return l.error().message();
    lab = std::move(*l);
    auto nc = lab->AddNamespace("c"), ns = lab->AddNamespace("s");
    if (!nc || !ns) return "no namespaces";
    c = *nc;
    s = *ns;
    if (!lab->AddVeth({c, "a", {"10.97.0.1/24"}, 1280}, {s, "b", {"10.97.0.2/24"}, 1280})) return "no veth";
    {
      netlab::InNamespace in(c);
      auto dev = packet::TunDevice::Create(io.get_executor(), lab->prefix() + "t%d", 1280, {.offload = offload});
      if (!dev) return dev.error().message();
      tun = std::move(*dev);
    }
    if (!lab->Run(c, "ip addr add 10.96.0.1/24 dev " + tun->Name() + " && ip link set " + tun->Name() + " up")) {
      return "cannot configure the TUN device";
    }
    link = std::make_shared<DeviceLink>(*tun);
    stack = std::make_unique<Stack>(io.get_executor(), clock, base::Logger(), Tcp(promiscuous));
    Setup(*stack, link, "10.96.0.2/24");
    return {};
  }
  // The loop's thread lives in namespace c: the kernel sockets the
  // forwarder opens are c's.
  void Run() {
    loop = std::thread([this] {
      // KM_STACK_CORE pins the loop alone (bench/ustack_tcp.sh).
      if (const char* core = std::getenv("KM_STACK_CORE")) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(std::atoi(core), &set);
        ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
      }
      netlab::InNamespace in(c);
      auto work = asio::make_work_guard(io);
      io.run();
    });
  }
  ~TunLab() {
    if (stack) stack->Close();
    io.stop();
    if (loop.joinable()) loop.join();
    if (link) link->Close();
  }
};

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Copies from one stream to the other until the first one's end, then ends
// the other's writing.
template <class From, class To>
base::Task<void> Pump(From& from, To& to) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, _] = co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    if (ec) break;
  }
}

base::Task<void> Upstream(std::shared_ptr<TcpConn> conn, std::shared_ptr<tcp::socket> out) {
  co_await Pump(*conn, *out);
  boost::system::error_code ignored;
  out->shutdown(tcp::socket::shutdown_send, ignored);
}

// A forwarded flow: a kernel socket to the same port of 10.97.0.2, the two
// pumped into each other; whichever pump ends last frees both.
base::Task<void> Splice(std::unique_ptr<TcpConn> accepted, netip::AddrPort destination) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<TcpConn> conn(std::move(accepted));
  auto out = std::make_shared<tcp::socket>(ex);
  auto [ec] = co_await out->async_connect(tcp::endpoint(asio::ip::make_address("10.97.0.2"), destination.port()),
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) co_return conn->Abort();
  out->set_option(tcp::no_delay(true));
  asio::co_spawn(ex, Upstream(conn, out), asio::detached);
  co_await Pump(*out, *conn);
  co_await conn->async_shutdown_write(asio::as_tuple(asio::use_awaitable));
}

void BM_Iperf3Forwarded(benchmark::State& state) {
  TunLab t;
  const bool offload = state.range(0) != 0;
  if (auto why = t.Open(true, offload); !why.empty()) return state.SkipWithError(why.c_str());
  if (offload && t.tun->MaxSegment() == 0) return state.SkipWithError("the kernel has no TUN offloads");
  t.stack->SetTcpForwarder([](const TcpFlowId&) {
    return TcpForward::Handle([](std::unique_ptr<TcpConn> conn, netip::AddrPort, netip::AddrPort to) {
      return Splice(std::move(conn), to);
    });
  });
  t.Run();
  for (auto _ : state) {
    const double cpu = CpuSeconds();
    auto r = t.lab->Iperf3(t.s, t.c, "10.96.0.9", 10);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    const double used = CpuSeconds() - cpu;
    state.counters["Mbit/s"] = r->bits_per_second / 1e6;
    state.counters["cpu_s/Gbit"] = used / (r->bits_per_second * r->seconds / 1e9);
    state.counters["retransmits"] = static_cast<double>(r->retransmits);
  }
}
BENCHMARK(BM_Iperf3Forwarded)
    ->Name("Iperf3/Forwarded")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_Iperf3Veth(benchmark::State& state) {
  TunLab t;
  if (auto why = t.Open(false); !why.empty()) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    auto r = t.lab->Iperf3(t.s, t.c, "10.97.0.2", 10);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    state.counters["Mbit/s"] = r->bits_per_second / 1e6;
    state.counters["retransmits"] = static_cast<double>(r->retransmits);
  }
}
BENCHMARK(BM_Iperf3Veth)->Name("Iperf3/Veth")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// wrk from namespace c, a new connection per request; its requests a
// second.
base::Result<double> WrkRate(netlab::Lab& lab, const std::string& ns, const std::string& url) {
  auto out = lab.Run(ns, "wrk -t2 -c64 -d5s -H 'Connection: close' " + url);
  if (!out) return base::Fail(out.error());
  const auto at = out->find("Requests/sec:");
  if (at == std::string::npos) return base::Fail("wrk: " + *out);
  return std::stod(out->substr(at + 13));
}

http::ServerOptions Hello() {
  http::ServerOptions o;
  o.handler = [](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    w.Write("hello");
    co_return;
  };
  return o;
}

void BM_ConnectionsTun(benchmark::State& state) {
  TunLab t;
  if (auto why = t.Open(false); !why.empty()) return state.SkipWithError(why.c_str());
  http::Server server(t.io, Hello());
  server.Serve(std::move(*t.stack->ListenTcp({A("10.96.0.2"), 8080})), [](base::Status) {});
  t.Run();
  for (auto _ : state) {
    auto rate = WrkRate(*t.lab, t.c, "http://10.96.0.2:8080/");
    if (!rate) return state.SkipWithError(rate.error().message().c_str());
    state.counters["conns/s"] = *rate;
  }
  http::testing::CloseAndWait(server);
}
BENCHMARK(BM_ConnectionsTun)->Name("Connections/Tun")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_ConnectionsVeth(benchmark::State& state) {
  TunLab t;
  if (auto why = t.Open(false); !why.empty()) return state.SkipWithError(why.c_str());
  http::Server server(t.io, Hello());
  base::Result<std::unique_ptr<http::Listener>> listener = base::Fail("not made");
  {
    netlab::InNamespace in(t.s);
    listener = http::ListenTcp(t.io, "10.97.0.2:8080");
  }
  if (!listener) return state.SkipWithError(listener.error().message().c_str());
  server.Serve(std::move(*listener), [](base::Status) {});
  t.Run();
  for (auto _ : state) {
    auto rate = WrkRate(*t.lab, t.c, "http://10.97.0.2:8080/");
    if (!rate) return state.SkipWithError(rate.error().message().c_str());
    state.counters["conns/s"] = *rate;
  }
  http::testing::CloseAndWait(server);
}
BENCHMARK(BM_ConnectionsVeth)->Name("Connections/Veth")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestramar::ustack

BENCHMARK_MAIN();
