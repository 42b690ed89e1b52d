// extexit_download: one HTTP download through an external exit's Dial, in
// the network namespace it runs in (bench/extexit_tunnel.sh starts it with
// ip netns exec).
//
//   extexit_download wireguard CLIENT_FILE IP:PORT PATH
//       starts the WireGuard exit from the client file, then GETs PATH
//   extexit_download openvpn CONFIG DIR DEV IP:PORT PATH
//       starts the OpenVPN exit, waits (at most 30 s) for DEV's address,
//       then GETs PATH, then the same with curl --interface DEV
//
// Prints per download: the bytes of the body, seconds, Gbit/s, and (for
// the Dial download) this process's CPU seconds and CPU seconds per Gbit/s.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/process_cpu.h"
#include "internal/extexit/config.h"
#include "internal/extexit/openvpn.h"
#include "internal/extexit/wireguard_tunnel.h"
#include "platform/base/testing/io_loop.h"
#include "platform/http/byte_stream.h"

namespace asio = boost::asio;
using namespace kestramar;

namespace {

struct Download {
  std::uint64_t bytes = 0;
  double seconds = 0;
  std::string error;
};

base::Task<Download> Get(extexit::Tunnel& t, netip::AddrPort at, std::string path) {
  Download d;
  const auto start = std::chrono::steady_clock::now();
  auto conn = co_await t.Dial(base::Context::Background(), "tcp", at);
  if (!conn) {
    d.error = conn.error().message();
    co_return d;
  }
  auto s = conn->TakeStream();
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: bench\r\n\r\n";
  co_await asio::async_write(*s, asio::buffer(req), asio::use_awaitable);
  std::vector<char> buf(256 * 1024);
  std::string head;
  bool in_body = false;
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (in_body) {
      d.bytes += n;
    } else {
      head.append(buf.data(), n);
      if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
        d.bytes += head.size() - end - 4;
        in_body = true;
        head.clear();
      }
    }
    if (ec) break;
  }
  s->Close();
  d.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return d;
}

void Print(const char* what, const Download& d, double cpu) {
  if (!d.error.empty()) {
    std::printf("%s: failed: %s\n", what, d.error.c_str());
    return;
  }
  const double gbps = static_cast<double>(d.bytes) * 8 / d.seconds / 1e9;
  std::printf("%s: bytes %llu seconds %.3f gbps %.3f", what, static_cast<unsigned long long>(d.bytes), d.seconds, gbps);
  if (cpu >= 0) std::printf(" cpu %.3f cpu_per_gbps %.3f", cpu, cpu / gbps);
  std::printf("\n");
  std::fflush(stdout);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "wireguard" && argc == 5) || (mode == "openvpn" && argc == 7))) {
    std::fprintf(stderr, "usage: extexit_download wireguard CLIENT_FILE IP:PORT PATH\n"
                         "       extexit_download openvpn CONFIG DIR DEV IP:PORT PATH\n");
    return 2;
  }
  base::testutil::IoLoop loop;
  base::SystemClock clock;
  std::unique_ptr<extexit::Tunnel> tunnel;
  const std::string target = argv[argc - 2], path = argv[argc - 1];
  auto at = netip::AddrPort::Parse(target);
  if (!at) return std::fprintf(stderr, "%s\n", at.error().message().c_str()), 1;
  if (mode == "wireguard") {
    auto cfg = extexit::ParseWireGuard(ReadAll(argv[2]));
    if (!cfg) return std::fprintf(stderr, "%s\n", cfg.error().message().c_str()), 1;
    auto t = loop.Run(extexit::StartWireGuard(base::Context::Background(), *cfg,
                                              [](std::string_view l) { std::fprintf(stderr, "%.*s\n", int(l.size()), l.data()); },
                                              extexit::WireGuardEnv{loop.io.get_executor(), &clock, {}, {}}));
    if (!t) return std::fprintf(stderr, "%s\n", t.error().message().c_str()), 1;
    tunnel = std::move(*t);
  } else {
    const std::string dev = argv[4];
    auto t = extexit::StartOpenVPN(ReadAll(argv[2]), argv[3], dev,
                                   [](std::string_view l) { std::fprintf(stderr, "%.*s\n", int(l.size()), l.data()); });
    if (!t) return std::fprintf(stderr, "%s\n", t.error().message().c_str()), 1;
    tunnel = std::move(*t);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!extexit::tunnelLocal(dev) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // A first small exchange settles the handshake outside the measurement.
  auto warm = loop.Run(Get(*tunnel, *at, "/"));
  if (!warm.error.empty()) std::fprintf(stderr, "warm-up: %s\n", warm.error.c_str());
  const double cpu0 = bench::ProcessCpuSeconds();
  const Download d = loop.Run(Get(*tunnel, *at, path));
  Print("dial", d, bench::ProcessCpuSeconds() - cpu0);
  if (mode == "openvpn") {
    const std::string cmd = "curl -s --interface " + std::string(argv[4]) + " -o /dev/null -w '%{size_download} %{time_total}' http://" +
                            target + path;
    FILE* p = ::popen(cmd.c_str(), "r");
    unsigned long long bytes = 0;
    double secs = 0;
    if (p && std::fscanf(p, "%llu %lf", &bytes, &secs) == 2) Print("curl --interface", Download{bytes, secs, ""}, -1);
    if (p) ::pclose(p);
  }
  tunnel->Close();
  return 0;
}
