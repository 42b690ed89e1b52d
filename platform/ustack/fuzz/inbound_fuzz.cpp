// libFuzzer target: any bytes injected as IPv4 or IPv6 into a stack with a
// UDP endpoint and fragments in flight, or into a promiscuous stack with a
// UDP flow hook. The first byte chooses (bit 0: the promiscuous stack;
// bit 1: IPv6; bit 2: the clock moves 31 s first). Nothing may crash, leak
// or read outside the input, and the reassembly bounds must hold.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/ustack/queue_link.h"
#include "platform/ustack/stack.h"
#include "platform/ustack/udp_conn.h"

// The netip code pulls in fmt's floating-point formatting, whose comparisons
// g++ traces with hooks that clang's libFuzzer runtime does not define.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

using namespace kestramar;
using namespace kestramar::ustack;

namespace {

netip::Prefix P(const char* text) { return *netip::Prefix::Parse(text); }

struct World {
  World() {
    for (auto* s : {&plain, &promiscuous}) {
      auto& link = s == &plain ? plain_link : promiscuous_link;
      if (!s->CreateNic(1, link) || !s->AddAddress(1, P("100.64.0.1/24")) || !s->AddAddress(1, P("fd00::1/64")) ||
          !s->SetRoutes({{P("0.0.0.0/0"), 1}, {P("::/0"), 1}})) {
        std::abort();
      }
    }
    endpoint4 = std::move(*plain.ListenUdp({netip::Addr::V4(100, 64, 0, 1), 53}));
    endpoint6 = std::move(*plain.ListenUdp({*netip::Addr::Parse("fd00::1"), 53}));
    // Flows on even ports are handled (and read once, then closed), on odd
    // ports refused; port 7 passes to a listener.
    listener = std::move(*promiscuous.ListenUdp({netip::Addr::V4(10, 1, 2, 3), 7}));
    promiscuous.SetUdpForwarder([](const UdpFlowId& id) {
      if (id.destination.port() == 7) return UdpForward::Pass();
      if (id.destination.port() % 2) return UdpForward::Refuse();
      return UdpForward::Handle([](std::unique_ptr<UdpConn> conn) -> base::Task<void> {
        std::uint8_t buf[64];
        static_cast<void>(conn->TryReadFrom(buf));
        static_cast<void>(conn->Send({buf, 8}));
        co_return;
      });
    });
    promiscuous.SetEchoHook([](std::span<const std::uint8_t>) {});
  }

  // Keeps one datagram's first fragment waiting in the plain stack.
  void KeepFragmentInFlight() {
    if (plain.counters().reassembly_datagrams > 0) return;
    std::vector<std::uint8_t> data(3000, 0x5A);
    auto c = plain.DialUdp({}, {netip::Addr::V4(100, 64, 0, 1), 53});
    if (!c) return;
    static_cast<void>((*c)->Send(data));
    io.poll();
    // Loop the first fragment back in; drop the rest.
    std::optional<PacketBuf> first;
    while (auto p = plain_link->ReadOutbound()) {
      if (!first) first = std::move(p);
    }
    if (first) plain_link->Inject(kIpv4, first->bytes());
    io.poll();
  }

  boost::asio::io_context io;
  base::ManualClock clock{std::chrono::system_clock::now()};
  std::shared_ptr<QueueLink> plain_link = std::make_shared<QueueLink>(1024, 1280);
  std::shared_ptr<QueueLink> promiscuous_link = std::make_shared<QueueLink>(1024, 1280);
  Stack plain{io.get_executor(), clock, base::Logger()};
  Stack promiscuous{io.get_executor(), clock, base::Logger(), Options{.promiscuous = true, .spoofing = true}};
  std::unique_ptr<UdpConn> endpoint4, endpoint6, listener;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World();
  if (size == 0) return 0;
  World& w = *world;
  w.KeepFragmentInFlight();
  const std::uint8_t select = data[0];
  if (select & 4) w.clock.Advance(std::chrono::seconds(31));
  auto& link = (select & 1) ? w.promiscuous_link : w.plain_link;
  link->Inject((select & 2) ? kIpv6 : kIpv4, std::span(data + 1, size - 1));
  w.io.poll();
  std::uint8_t buf[2048];
  for (auto* c : {w.endpoint4.get(), w.endpoint6.get(), w.listener.get()}) {
    for (;;) {
      auto r = c->TryReadFrom(buf);
      if (!r || !r->has_value()) break;
    }
  }
  while (w.plain_link->ReadOutbound()) {
  }
  while (w.promiscuous_link->ReadOutbound()) {
  }
  for (auto* s : {&w.plain, &w.promiscuous}) {
    const auto c = s->counters();
    if (c.reassembly_datagrams > 64 || c.reassembly_bytes > (1u << 20)) std::abort();
  }
  return 0;
}
