// km-wgdev: a test program that runs one WireGuard device on a new TUN
// interface with the UDP bind and the control socket, in the foreground.
//
//   km-wgdev [-f] [--time-scale N] [--force-under-load] [--threads N] [--no-offload] NAME
//
// The interface NAME is made with MTU 1420 and left down; bringing it up
// (ip link set NAME up) brings the device up. It is configured through
// /var/run/wireguard/NAME.sock. --time-scale N runs the device's clock N
// times as fast as the wall clock (its timers fire N times as soon);
// --force-under-load makes every handshake need a cookie; --no-offload
// opens the TUN interface without offloads, so that every read gives one
// packet. SIGINT or SIGTERM ends it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/logger.h"
#include "platform/packet/tun.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/uapi_server.h"
#include "platform/wireguard/udp_bind.h"

namespace kestramar::wireguard {
namespace {

// The wall clock sped up `scale` times from the moment it is made.
class ScaledClock final : public base::Clock {
 public:
  explicit ScaledClock(double scale) : scale_(scale), start_(real_.Now()) {}
  base::TimePoint Now() const override {
    const auto real = real_.Now() - start_;
    return start_ + std::chrono::duration_cast<base::TimePoint::duration>(real * scale_);
  }
  base::Timer After(std::chrono::nanoseconds d, std::move_only_function<void()> fn) const override {
    return real_.After(std::chrono::duration_cast<std::chrono::nanoseconds>(d / scale_), std::move(fn));
  }

 private:
  base::SystemClock real_;
  double scale_;
  base::TimePoint start_;
};

int Usage() {
  std::fprintf(stderr,
               "usage: km-wgdev [-f] [--time-scale N] [--force-under-load] [--threads N] [--no-offload] NAME\n");
  return 2;
}

int Run(int argc, char** argv) {
  std::string name;
  double scale = 1;
  bool force = false;
  bool offload = true;
  int threads = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-f" || a == "--foreground") continue;
    if (a == "--force-under-load") {
      force = true;
    } else if (a == "--no-offload") {
      offload = false;
    } else if ((a == "--time-scale" || a == "--threads") && i + 1 < argc) {
      const std::string_view v = argv[++i];
      double d = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
      if (ec != std::errc() || end != v.data() + v.size() || d < 1) return Usage();
      if (a == "--threads") {
        threads = static_cast<int>(d);
      } else {
        scale = d;
      }
    } else if (!a.empty() && a[0] != '-' && name.empty()) {
      name = a;
    } else {
      return Usage();
    }
  }
  if (name.empty()) return Usage();

  base::Logger log(std::make_shared<base::FdLogSink>(2), base::LogLevel::kInfo);
  boost::asio::io_context io;
  auto tun = packet::TunDevice::Create(io.get_executor(), name, 1420, {.offload = offload, .log = log});
  if (!tun) {
    std::fprintf(stderr, "km-wgdev: %s\n", tun.error().message().c_str());
    return 1;
  }
  std::unique_ptr<base::Clock> clock;
  if (scale != 1) {
    clock = std::make_unique<ScaledClock>(scale);
  } else {
    clock = std::make_unique<base::SystemClock>();
  }
  UdpBind bind(io.get_executor());
  DeviceOptions opts;
  opts.clock = clock.get();
  opts.force_under_load = force;
  const std::string prefix = "wireguard device " + name + ": ";
  DeviceLogger dlog{[&](std::string_view l) { log.Debug(prefix + std::string(l)); },
                    [&](std::string_view l) { log.Error(prefix + std::string(l)); }};
  Device device(io.get_executor(), **tun, bind, dlog, opts);
  UapiServer uapi(io.get_executor(), device, UapiSocketPath(name), *clock, log);
  if (auto st = uapi.Start(base::Context::Background()); !st) {
    std::fprintf(stderr, "km-wgdev: %s\n", st.error().message().c_str());
    device.Close();
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  auto work = boost::asio::make_work_guard(io);
  std::promise<void> stop;
  signals.async_wait([&](const boost::system::error_code&, int) { stop.set_value(); });
  log.Info("km-wgdev running", {{"interface", (*tun)->Name()}});
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  // The main thread waits for the signal, then closes from outside the
  // loop's threads, as Close asks.
  std::thread waiter([&] { io.run(); });
  stop.get_future().wait();
  // What was dropped and why, for whoever reads the log.
  std::string drops;
  for (std::size_t i = 0; i < static_cast<std::size_t>(Drop::kCount); ++i) {
    const auto n = device.CoreDrops(static_cast<Drop>(i));
    if (n) drops += fmt::format(" {}={}", DropName(static_cast<Drop>(i)), n);
  }
  const auto c = device.Counters();
  std::fprintf(stderr,
               "km-wgdev: drops:%s rx_too_long=%lu handshake_queue_full=%lu inbound_queue_full=%lu "
               "outbound_queue_full=%lu no_route=%lu bad_source=%lu\n",
               drops.c_str(), static_cast<unsigned long>(c.rx_too_long),
               static_cast<unsigned long>(c.handshake_queue_full), static_cast<unsigned long>(c.inbound_queue_full),
               static_cast<unsigned long>(c.outbound_queue_full), static_cast<unsigned long>(c.no_route),
               static_cast<unsigned long>(c.bad_source));
  uapi.Close();
  device.Close();
  work.reset();
  io.stop();
  waiter.join();
  for (auto& t : pool) t.join();
  return 0;
}

}  // namespace
}  // namespace kestramar::wireguard

int main(int argc, char** argv) { return kestramar::wireguard::Run(argc, argv); }
