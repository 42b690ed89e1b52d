// Round trips of 1,280-byte packets between an engine under test and a
// netstack peer engine of the same namespace (the two meet over its
// loopback): ICMP echo requests, which the peer's stack answers. The
// engine under test runs three ways in one run:
//
//   pipe   a pipe-mode engine: requests go in with FromClient, replies
//          come out of its client function; no kernel on the client side
//   tun    the engine on a kernel TUN: requests from a raw socket, replies
//          to a raw socket
//   vpn    a VPN-mode engine on a TUN its host built and handed over (the
//          host is this program), with the same raw sockets
//
// each with 1 and 8 flows (ICMP identifiers), 32 requests in flight per
// flow, for 3 s each. Printed per run: round trips per second, Mbit/s each
// way, requests lost, and heap allocations per round trip of the whole
// process (both engines) once warm.
//
// Aims: the pipe at least as fast as the kernel TUN, with no allocation
// per packet of its own; the VPN path at least 90 % of the kernel TUN.
//
// Needs root and /dev/net/tun: the program runs itself again inside a lab
// namespace of its own (pin it with taskset; the child inherits the CPUs).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/alloc_counter.h"
#include "internal/dataplane/pipe.h"
#include "internal/dataplane/testing/loopback_mesh.h"
#include "internal/dataplane/testing/namespace_vpn_host.h"
#include "platform/packet/checksum.h"
#include "tests/netlab/lab.h"

namespace kestramar::dataplane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPacket = 1280;
constexpr int kInFlightPerFlow = 32;
constexpr auto kRun = 3s;
constexpr const char* kSelf = "100.64.0.1";
constexpr const char* kPeer = "100.64.0.2";

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "pipe_engine_bench: %s\n", why.c_str());
  std::exit(1);
}
void Check(const base::Status& st, const char* what) {
  if (!st) Die(std::string(what) + ": " + st.error().message());
}

// The replies seen so far, and a wake-up for a sender that waits on them.
class Replies {
 public:
  void Seen(std::span<const std::uint8_t> ip) {
    if (ip.size() < 28 || (ip[0] >> 4) != 4) return;
    const std::size_t ihl = (ip[0] & 0x0f) * 4u;
    if (ip[9] != 1 || ip.size() < ihl + 8 || ip[ihl] != 0) return;  // an echo reply
    n_.fetch_add(1, std::memory_order_release);
    if (waiting_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu_);
      cv_.notify_one();
    }
  }
  std::uint64_t count() const { return n_.load(std::memory_order_acquire); }
  // Waits until the count passes `n` or `limit` passes; whether it did.
  bool WaitPast(std::uint64_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    waiting_.store(true, std::memory_order_release);
    const bool ok = cv_.wait_for(lock, limit, [&] { return count() > n; });
    waiting_.store(false, std::memory_order_release);
    return ok;
  }

 private:
  std::atomic<std::uint64_t> n_{0};
  std::atomic<bool> waiting_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// 1,280-byte IPv4 echo requests from kSelf to kPeer, one template per flow.
class Requests {
 public:
  explicit Requests(int flows) {
    in_addr src{}, dst{};
    ::inet_pton(AF_INET, kSelf, &src);
    ::inet_pton(AF_INET, kPeer, &dst);
    for (int f = 0; f < flows; ++f) {
      std::vector<std::uint8_t> p(kPacket, 0x5a);
      p[0] = 0x45;
      p[1] = 0;
      p[2] = kPacket >> 8;
      p[3] = kPacket & 0xff;
      p[4] = p[5] = p[6] = p[7] = 0;
      p[8] = 64;
      p[9] = 1;
      p[10] = p[11] = 0;
      std::memcpy(&p[12], &src, 4);
      std::memcpy(&p[16], &dst, 4);
      const std::uint16_t hc = packet::Checksum(std::span(p.data(), 20));
      p[10] = hc >> 8;
      p[11] = hc & 0xff;
      p[20] = 8;  // echo request
      p[21] = 0;
      p[24] = static_cast<std::uint8_t>(0x40 + f);
      p[25] = 0x4b;
      packets_.push_back(std::move(p));
    }
  }
  // Flow `f`'s request with sequence number `seq`, checksummed.
  std::span<const std::uint8_t> Next(int f, std::uint16_t seq) {
    auto& p = packets_[f];
    p[26] = seq >> 8;
    p[27] = seq & 0xff;
    p[22] = p[23] = 0;
    const std::uint16_t c = packet::Checksum(std::span(p.data() + 20, kPacket - 20));
    p[22] = c >> 8;
    p[23] = c & 0xff;
    return p;
  }

 private:
  std::vector<std::vector<std::uint8_t>> packets_;
};

// How requests leave and replies come back.
class Path {
 public:
  virtual ~Path() = default;
  virtual void Send(std::span<const std::uint8_t> ip) = 0;
  Replies replies;
};

// The pipe: FromClient in, the client function out.
class PipePath final : public Path {
 public:
  explicit PipePath(std::shared_ptr<Pipe> p) : pipe_(std::move(p)) {
    pipe_->SetClient([this](std::span<const std::uint8_t> ip) { replies.Seen(ip); });
  }
  ~PipePath() override { pipe_->SetClient(nullptr); }
  void Send(std::span<const std::uint8_t> ip) override { pipe_->FromClient(ip); }

 private:
  std::shared_ptr<Pipe> pipe_;
};

// The kernel: whole IP packets out of a raw socket, the replies into an
// ICMP raw socket read by a thread of its own.
class KernelPath final : public Path {
 public:
  KernelPath() {
    out_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    in_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (out_ < 0 || in_ < 0) Die(std::string("raw socket: ") + std::strerror(errno));
    const int big = 8 << 20;
    ::setsockopt(in_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(out_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (::pipe2(stop_, O_CLOEXEC) != 0) Die("pipe");
    ::inet_pton(AF_INET, kPeer, &to_.sin_addr);
    to_.sin_family = AF_INET;
    reader_ = std::thread([this] { Read(); });
  }
  ~KernelPath() override {
    const char x = 0;
    if (::write(stop_[1], &x, 1) < 0) std::perror("stop");
    reader_.join();
    for (int fd : {out_, in_, stop_[0], stop_[1]}) ::close(fd);
  }
  void Send(std::span<const std::uint8_t> ip) override {
    ::sendto(out_, ip.data(), ip.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }

 private:
  void Read() {
    std::vector<std::uint8_t> buf(65536);
    pollfd fds[2] = {{in_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      for (;;) {
        const ssize_t n = ::recv(in_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        replies.Seen(std::span(buf.data(), static_cast<std::size_t>(n)));
      }
    }
  }
  int out_ = -1, in_ = -1, stop_[2] = {-1, -1};
  sockaddr_in to_{};
  std::thread reader_;
};

struct Figures {
  double roundTrips = 0;  // per second
  std::uint64_t lost = 0;
  double allocsPerRoundTrip = 0;
};

// Once one request came back (the path between the engines stands).
void WarmUp(Path& path) {
  Requests req(1);
  for (int i = 0; i < 60; ++i) {
    const std::uint64_t before = path.replies.count();
    path.Send(req.Next(0, static_cast<std::uint16_t>(i)));
    if (path.replies.WaitPast(before, 500ms)) return;
  }
  Die("no reply through the engine within 30 s");
}

// `flows` flows with kInFlightPerFlow requests in flight each, for kRun.
Figures Measure(Path& path, int flows) {
  Requests req(flows);
  const std::uint64_t window = static_cast<std::uint64_t>(kInFlightPerFlow) * flows;
  const std::uint64_t got0 = path.replies.count();
  std::uint64_t sent = 0, lost = 0;
  const std::uint64_t allocs0 = benchutil::allocations.load();
  const auto start = Clock::now();
  const auto end = start + kRun;
  while (Clock::now() < end) {
    const std::uint64_t got = path.replies.count() - got0;
    if (sent - got - lost < window) {
      path.Send(req.Next(static_cast<int>(sent % flows), static_cast<std::uint16_t>(sent / flows)));
      ++sent;
      continue;
    }
    // A full window: wait for a reply; none in 200 ms counts what is in
    // flight as lost.
    if (!path.replies.WaitPast(got0 + got, 200ms)) lost = sent - (path.replies.count() - got0);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const std::uint64_t got = path.replies.count() - got0;
  const std::uint64_t allocs = benchutil::allocations.load() - allocs0;
  // Stragglers of this run must not count in the next.
  path.replies.WaitPast(got0 + sent - 1, 500ms);
  return {static_cast<double>(got) / secs, sent - std::min(sent, path.replies.count() - got0),
          got ? static_cast<double>(allocs) / static_cast<double>(got) : 0};
}

void Report(const char* mode, int flows, const Figures& f) {
  const double mbits = f.roundTrips * kPacket * 8 / 1e6;
  std::printf("%-5s %d flow%s  %9.0f round trips/s  %7.0f Mbit/s each way  lost %-6llu  %.2f allocs/round trip\n",
              mode, flows, flows == 1 ? " " : "s", f.roundTrips, mbits, static_cast<unsigned long long>(f.lost),
              f.allocsPerRoundTrip);
  std::fflush(stdout);
}

// One engine under test beside a fresh peer; `make` starts it.
template <class MakePath>
void RunMode(const char* mode, const base::Clock& clock, Options o, MakePath makePath) {
  testing::LoopbackNode peer(kPeer), node(kSelf);
  Check(peer.Start(Options{.Netstack = true, .Hosted = true, .Clock = &clock}), "peer");
  o.Clock = &clock;
  Check(node.Start(std::move(o)), mode);
  Check(node.e->Apply(testing::LoopbackMap(node, {peer.Record()})), "apply");
  Check(peer.e->Apply(testing::LoopbackMap(peer, {node.Record()}, {netip::Prefix::Parse("100.64.0.1/32").value()})),
        "apply");
  {
    std::unique_ptr<Path> path = makePath();
    WarmUp(*path);
    for (int flows : {1, 8}) Report(mode, flows, Measure(*path, flows));
  }
  node.e->Close();
  peer.e->Close();
}

// Runs every mode, or only `only` ("pipe", "tun" or "vpn") when given.
int Child(const std::string& only) {
  const auto wanted = [&](const char* mode) { return only.empty() || only == mode; };
  base::SystemClock clock;
  std::printf("%zu-byte ICMP echo round trips through the engine under test to a netstack peer, %d in flight per flow\n",
              kPacket, kInFlightPerFlow);
  auto pipe = NewPipe();
  if (wanted("pipe"))
    RunMode("pipe", clock, Options{.Hosted = true, .Pipe = pipe}, [&] { return std::make_unique<PipePath>(pipe); });
  if (wanted("tun")) RunMode("tun", clock, Options{.TUNName = "kmbench0"}, [] { return std::make_unique<KernelPath>(); });
  if (wanted("vpn"))
    RunMode("vpn", clock, Options{.VPN = std::make_shared<testing::NamespaceHost>()},
            [] { return std::make_unique<KernelPath>(); });
  return 0;
}

}  // namespace
}  // namespace kestramar::dataplane

// pipe_engine_bench [pipe|tun|vpn]
int main(int argc, char** argv) {
  using namespace kestramar;
  const std::string only = argc > 1 ? argv[1] : "";
  if (only != "" && only != "pipe" && only != "tun" && only != "vpn") {
    std::fprintf(stderr, "usage: pipe_engine_bench [pipe|tun|vpn]\n");
    return 2;
  }
  if (std::getenv("KM_BENCH_NETNS")) return dataplane::Child(only);
  if (auto why = netlab::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "pipe_engine_bench: %s\n", why.c_str());
    return 1;
  }
  auto lab = netlab::Lab::Create();
  if (!lab) dataplane::Die(lab.error().message());
  auto ns = (*lab)->AddNamespace("pb");
  if (!ns) dataplane::Die(ns.error().message());
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const auto r = (*lab)->Exec(*ns, "KM_BENCH_NETNS=1 exec " + self + " " + only + " 2>&1");
  std::fputs(r.out.c_str(), stdout);
  return r.status;
}
