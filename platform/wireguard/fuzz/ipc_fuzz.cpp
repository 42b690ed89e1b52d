// libFuzzer target for the device's text configuration: any text is
// applied line by line without a crash, and whatever the device then
// prints, its settable lines applied to a second device give the same text.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/base/clock.h"
#include "platform/packet/pipe.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/memory_bind.h"

namespace {

using namespace kestramar;

struct One {
  explicit One(boost::asio::io_context& io) : bind(io.get_executor(), *netip::AddrPort::Parse("10.0.0.1:51820")) {
    auto [t, h] = packet::MakePacketPipe(io.get_executor(), {});
    tun = std::move(t);
    host = std::move(h);
    dev = std::make_unique<wireguard::Device>(io.get_executor(), *tun, bind, wireguard::DeviceLogger{},
                                              wireguard::DeviceOptions{.clock = &clock});
  }
  base::ManualClock clock{base::FromUnixMillis(1'700'000'000'000)};
  wireguard::MemoryBind bind;
  std::unique_ptr<packet::PipeDevice> tun, host;
  std::unique_ptr<wireguard::Device> dev;
};

struct World {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  One a{io}, b{io};
};

// The lines a get text holds that a set text may carry.
std::string Settable(const std::string& get) {
  std::string out = "replace_peers=true\n";
  std::size_t at = 0;
  while (at < get.size()) {
    const std::size_t nl = get.find('\n', at);
    const std::string line = get.substr(at, nl - at);
    at = nl == std::string::npos ? get.size() : nl + 1;
    const std::string key = line.substr(0, line.find('='));
    if (key == "last_handshake_time_sec" || key == "last_handshake_time_nsec" || key == "tx_bytes" ||
        key == "rx_bytes") {
      continue;
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World();
  if (size > 64 * 1024) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  static_cast<void>(world->a.dev->IpcSet("replace_peers=true\n"));
  static_cast<void>(world->a.dev->IpcSet(text));
  const std::string got = world->a.dev->IpcGet();
  if (!world->b.dev->IpcSet(Settable(got))) std::abort();
  if (world->b.dev->IpcGet() != got) std::abort();
  return 0;
}

// The compiler traces floating-point comparisons (the pipe's impairment
// rates), which this fuzzer runtime does not take: they are left untraced.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
