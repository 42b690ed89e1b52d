// Benchmarks only: a gateway of the shared WireGuard listener on a kernel
// TUN device, for the namespace script (wglisten_lab.sh). What the hosted
// devices hand to the node is written to the TUN device; what the kernel
// sends out of it goes to the device whose client owns the destination.
//
//   wglisten_gateway LISTEN TUN THREADS DEVICE...
//
// DEVICE is "LISTENER_PRIVATE_KEY,CLIENT_PUBLIC_KEY,CLIENT_ADDRESS" (keys in
// standard base64). Runs until SIGTERM or SIGINT; prints "listening on
// ADDR:PORT" once ready.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/dataplane/wgdev.h"
#include "internal/dataplane/wglisten.h"

namespace kd = kestramar::dataplane;
namespace netip = kestramar::netip;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s LISTEN TUN THREADS DEVICE...\n", argv[0]);
    return 2;
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, argv[2], IFNAMSIZ - 1);
  if (tun < 0 || ::ioctl(tun, TUNSETIFF, &ifr) != 0) {
    std::perror("tun");
    return 1;
  }

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < std::max(1, std::atoi(argv[3])); ++i) threads.emplace_back([&] { io.run(); });

  kestramar::base::SystemClock clock;
  auto l = kd::ListenWG(io.get_executor(), argv[1], [](std::string_view s) { std::fprintf(stderr, "%.*s\n", int(s.size()), s.data()); },
                        clock);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().message().c_str());
    return 1;
  }
  std::map<netip::Addr, kd::WGSendFunc> routes;
  for (int i = 4; i < argc; ++i) {
    std::stringstream in(argv[i]);
    std::string priv, pub, addr;
    std::getline(in, priv, ',');
    std::getline(in, pub, ',');
    std::getline(in, addr, ',');
    kd::WGDevice d;
    d.ID = "d" + std::to_string(i - 4);
    d.ListenerKey = priv;
    d.ClientKey = pub;
    auto a = netip::Addr::Parse(addr);
    if (!a) return 2;
    d.Addrs = {*a};
    d.ToEngine = [tun](std::span<std::uint8_t> p) { static_cast<void>(::write(tun, p.data(), p.size())); };
    auto send = (*l)->Set(std::move(d));
    if (!send) {
      std::fprintf(stderr, "%s\n", send.error().message().c_str());
      return 1;
    }
    routes[*a] = *send;
  }
  std::atomic<bool> stop{false};
  std::thread bridge([&] {
    std::vector<std::uint8_t> buf(65536);
    // Read until the device is empty, and wait only then: one system call
    // a packet while packets keep coming.
    ::fcntl(tun, F_SETFL, ::fcntl(tun, F_GETFL) | O_NONBLOCK);
    while (!stop) {
      const ssize_t n = ::read(tun, buf.data(), buf.size());
      if (n <= 0) {
        pollfd p{tun, POLLIN, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      std::span<const std::uint8_t> pkt(buf.data(), static_cast<std::size_t>(n));
      if (auto dst = kd::pktAddr(pkt, false)) {
        if (auto it = routes.find(*dst); it != routes.end()) it->second(pkt);
      }
    }
  });
  std::printf("listening on %s\n", (*l)->Addr().ToString().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&sigs, &sig);
  stop = true;
  bridge.join();
  kestramar::base::IgnoreFailure((*l)->Close(), "exiting");
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  ::close(tun);
  return 0;
}
