// The engine's Ping between two netstack engines in lab namespaces A and
// B routed through R, beside ICMP ping between the same two namespaces in
// the same run (needs root for the namespaces).
//
//   PingBesideICMP   p50 in microseconds of 100 engine pings through the
//                    relay on R (forwarded UDP dropped), of 100 on the
//                    direct path (UDP let through), and of 100 ICMP echoes
//                    between A and B, all one every 125 ms, with the
//                    count of answers of each; and, as the floor of any
//                    userspace responder, a plain UDP echo between the
//                    same two namespaces (blocking sockets, same pace)
//
// The relay runs as a process of its own pinned to one core (KM_RELAY_CORE,
// default 11): bench/dataplane_relay_bench beside this program. A ping
// over a trusted direct path probes that path alone and the relay only
// when its answer is late; without one (the relayed pings) it probes both
// at once.
//
// The pings are paced: a peer answers at most 10 discovery probes a
// second from one sender and address, and pings back to back would mostly
// go to the relay after the direct wait. ICMP gets the same pace, so that
// both find the machine in the same state.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "bench/relay_lab_process.h"

namespace kestramar::dataplane {
namespace {

constexpr int kPings = 100;
constexpr std::chrono::milliseconds kEvery{125};

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Microseconds of the answered ones of `kPings` engine pings from A to B,
// one every kEvery, each waited for at most 2 s.
std::vector<double> EnginePings(testing::RelayLab& lab) {
  std::vector<double> out;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kPings; ++i) {
    auto r = lab.a.Ping(lab.b.mesh, std::chrono::seconds(2));
    if (r) out.push_back(std::chrono::duration<double, std::micro>(r->Latency).count());
    next += kEvery;
    std::this_thread::sleep_until(next);
  }
  return out;
}

// A blocking UDP socket of the namespace `ns` bound to `addr`:`port`; -1
// on failure.
int UdpSocketIn(const std::string& ns, const std::string& addr, std::uint16_t port) {
  netlab::InNamespace in(ns);
  if (!in.ok()) return -1;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  timeval tv{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Microseconds of `kPings` round trips of a plain UDP echo from A to B at
// the engines' pace, over their underlay.
std::vector<double> UdpEchoes(testing::RelayLab& lab) {
  std::vector<double> out;
  constexpr std::uint16_t kEchoPort = 7777;
  const int server = UdpSocketIn(lab.b.ns, lab.b.underlay, kEchoPort);
  const int client = UdpSocketIn(lab.a.ns, lab.a.underlay, 0);
  if (server < 0 || client < 0) return out;
  std::thread echo([server] {
    char buf[64];
    sockaddr_in from{};
    for (;;) {
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;  // a second with nothing: the client is done
      if (n == 1 && buf[0] == 'q') return;
      ::sendto(server, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kEchoPort);
  ::inet_pton(AF_INET, lab.b.underlay.c_str(), &to.sin_addr);
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kPings; ++i) {
    char buf[64] = "echo";
    const auto t0 = std::chrono::steady_clock::now();
    ::sendto(client, buf, 8, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (::recv(client, buf, sizeof buf, 0) > 0)
      out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    next += kEvery;
    std::this_thread::sleep_until(next);
  }
  ::sendto(client, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  echo.join();
  ::close(server);
  ::close(client);
  return out;
}

void BM_PingBesideICMP(benchmark::State& state) {
  if (!netlab::Unavailable({"nft", "ping"}).empty()) {
    state.SkipWithError("no lab here: needs root, nft and ping");
    return;
  }
  auto made = bench::StartRelayLabWithProcess();
  if (!made) {
    state.SkipWithError(made.error().message().c_str());
    return;
  }
  testing::RelayLab& lab = *made->lab;
  for (auto _ : state) {
    base::Result<PingResult> got = base::Fail("not pinged");
    if (!lab.PingUntil(lab.a, lab.b, [](const PingResult& p) { return p.Relay == testing::kLabRegion; }, &got)) {
      state.SkipWithError("no relayed path");
      break;
    }
    const auto relayed = EnginePings(lab);
    state.counters["relayed_p50_us"] = Median(relayed);
    state.counters["relayed_answered"] = static_cast<double>(relayed.size());
    if (!lab.DropUDP(false) ||
        !lab.PingUntil(lab.a, lab.b, [&](const PingResult& p) { return p.Endpoint == lab.b.Direct(); }, &got)) {
      state.SkipWithError("no direct path");
      break;
    }
    const auto direct = EnginePings(lab);
    state.counters["direct_p50_us"] = Median(direct);
    state.counters["direct_answered"] = static_cast<double>(direct.size());
    const auto icmp = lab.lab->Exec(
        lab.a.ns, fmt::format("ping -n -c {} -i {:.3f} {}", kPings, kEvery.count() / 1000.0, lab.b.underlay));
    std::vector<double> times;
    const std::regex time(R"(time=([0-9.]+) ms)");
    for (std::sregex_iterator it(icmp.out.begin(), icmp.out.end(), time), end; it != end; ++it)
      times.push_back(std::stod((*it)[1]) * 1000);
    state.counters["icmp_p50_us"] = Median(times);
    state.counters["icmp_answered"] = static_cast<double>(times.size());
    state.counters["direct_minus_icmp_us"] = state.counters["direct_p50_us"] - state.counters["icmp_p50_us"];
    const auto udp = UdpEchoes(lab);
    state.counters["udp_echo_p50_us"] = Median(udp);
    state.counters["udp_echo_answered"] = static_cast<double>(udp.size());
  }
  lab.Close();
}
BENCHMARK(BM_PingBesideICMP)->Name("PingBesideICMP")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestramar::dataplane

BENCHMARK_MAIN();
