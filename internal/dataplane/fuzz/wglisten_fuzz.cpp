// libFuzzer target: datagrams from outside through the shared WireGuard
// listener's routing, and packets through a hosted device's checks in both
// directions (a single client and a router with a LAN), on one listener
// that lives across inputs with both runtimes running and indexes learnt.
// Nothing may crash or read outside a datagram or packet; the router's
// translation table stays consistent.
//
// Input: records of [operation][length][bytes].

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "internal/dataplane/wgdev.h"
#include "internal/dataplane/wglisten.h"

// fmt's floating-point formatting pulls in comparisons that g++ traces with
// hooks clang's libFuzzer runtime does not define.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

using namespace kestramar;
using namespace kestramar::dataplane;

namespace {

struct World {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  base::ManualClock clock{base::FromUnixMillis(1'800'000'000'000)};
  std::unique_ptr<WGListener> l;
  std::shared_ptr<wgDev> plain, router;
  WGSendFunc to_plain, to_router;

  static std::int64_t Ns(base::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  WGSendFunc Add(const std::string& id, std::vector<netip::Prefix> lan) {
    WGDevice d;
    d.ID = id;
    d.ListenerKey = wireguard::Key::GeneratePrivate().Base64();
    d.ClientKey = wireguard::Key::GeneratePrivate().Public()->Base64();
    d.Addrs = {netip::Addr::V4(100, 64, 0, 7), *netip::Addr::Parse("fd7a::7")};
    d.LAN = std::move(lan);
    d.ToEngine = [](std::span<std::uint8_t>) {};
    auto send = l->Set(d);
    if (!send) std::abort();
    return *send;
  }
  World() {
    auto r = listenWG(io.get_executor(), "127.0.0.1:0", nullptr, clock, wgLimits{});
    if (!r) std::abort();
    l = std::move(*r);
    to_plain = Add("plain", {});
    to_router = Add("router", {*netip::Prefix::Parse("192.168.1.0/24")});
    plain = l->device("plain");
    router = l->device("router");
    if (!plain->start(Ns(clock.Now())) || !router->start(Ns(clock.Now()))) std::abort();
    for (std::uint32_t i = 1; i <= 4; ++i) l->learn(i, plain.get(), Ns(clock.Now()));
    l->learn(5, router.get(), Ns(clock.Now()));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* w = new World();  // lives for the whole run
  std::size_t at = 0;
  std::vector<std::uint8_t> buf;
  while (at + 2 <= size) {
    const std::uint8_t op = data[at];
    const std::size_t len = std::min<std::size_t>(data[at + 1] * 8u, size - at - 2);
    buf.assign(data + at + 2, data + at + 2 + len);
    at += 2 + len;
    const std::int64_t now = World::Ns(w->clock.Now());
    switch (op % 6) {
      case 0:
        w->l->demux(buf, netip::AddrPort(netip::Addr::V4(127, 0, 0, 1), 9), now);
        break;
      case 1:
        w->plain->fromClient(buf);
        break;
      case 2:
        w->router->fromClient(buf);
        break;
      case 3:
        w->to_plain(buf);
        break;
      case 4:
        w->to_router(buf);
        break;
      case 5:
        w->clock.Advance(std::chrono::seconds(op >> 3));
        w->l->sweep(World::Ns(w->clock.Now()));
        // Keep both runtimes and their indexes for the next inputs.
        if (!w->plain->run.load()) w->plain->start(World::Ns(w->clock.Now()));
        if (!w->router->run.load()) w->router->start(World::Ns(w->clock.Now()));
        break;
    }
    if (!w->router->cfg.load()->nat->consistent()) {
      std::fprintf(stderr, "invariant broken: the translation maps differ\n");
      std::abort();
    }
  }
  return 0;
}
