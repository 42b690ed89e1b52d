// The UDP forwarder of promiscuous stacks: refuse, handle and pass, the
// flow bound, and a flow ending with its connection.

#include <gtest/gtest.h>

#include "platform/packet/packets_test.h"
#include "platform/packet/views.h"
#include "platform/ustack/queue_link.h"
#include "platform/ustack/testing.h"

namespace kestramar::ustack {
namespace {

namespace pt = packet::testutil;
using testutil::A;
using testutil::P;

struct Promiscuous {
  Promiscuous()
      : clock(std::chrono::system_clock::now()),
        log(std::make_shared<base::MemoryLogSink>()),
        stack(loop.io.get_executor(), clock, base::Logger(log, base::LogLevel::kInfo),
              Options{.promiscuous = true, .spoofing = true}) {
    if (!stack.CreateNic(1, link) || !stack.SetRoutes({{P("0.0.0.0/0"), 1}, {P("::/0"), 1}})) std::abort();
  }
  void Inject(netip::AddrPort from, netip::AddrPort to, const pt::Packet& data = {7}) {
    link->Inject(kIpv4, pt::Ipv4(packet::kProtoUdp, from.addr(), to.addr(), pt::Udp(from.port(), to.port(), data)));
  }
  testutil::Loop loop;
  std::size_t Warnings() const {
    std::size_t n = 0;
    for (const auto& line : log->Lines()) n += line.find("reason=udp_flow_limit") != std::string::npos;
    return n;
  }
  base::ManualClock clock;
  std::shared_ptr<base::MemoryLogSink> log;
  std::shared_ptr<QueueLink> link = std::make_shared<QueueLink>(1024, 1280);
  Stack stack;
};

const netip::AddrPort kClient(netip::Addr::V4(100, 64, 0, 9), 5000);
const netip::AddrPort kService(netip::Addr::V4(10, 1, 2, 3), 53);

TEST(Forwarder, RefuseHandleAndPass) {
  Promiscuous p;
  std::vector<UdpFlowId> asked;
  UdpForward::Kind answer = UdpForward::Kind::kRefuse;
  std::mutex mu;
  std::vector<std::unique_ptr<UdpConn>> handled;
  std::promise<void> got_one;
  p.stack.SetUdpForwarder([&](const UdpFlowId& id) {
    asked.push_back(id);
    if (answer != UdpForward::Kind::kHandle) return UdpForward{answer, nullptr};
    return UdpForward::Handle([&](std::unique_ptr<UdpConn> conn) -> base::Task<void> {
      std::lock_guard lock(mu);
      handled.push_back(std::move(conn));
      got_one.set_value();
      co_return;
    });
  });

  p.Inject(kClient, kService);
  testutil::Settle(p.stack);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].source, kClient);
  EXPECT_EQ(asked[0].destination, kService);
  EXPECT_EQ(p.stack.counters()[Drop::kUdpFlowRefused], 1u);

  // Pass: a bound endpoint takes it, else it is dropped (no error from a
  // promiscuous stack).
  answer = UdpForward::Kind::kPass;
  p.Inject(kClient, kService);
  testutil::Settle(p.stack);
  EXPECT_EQ(p.stack.counters()[Drop::kUdpNoEndpoint], 1u);
  auto listener = p.stack.ListenUdp({kService.addr(), 53});
  ASSERT_TRUE(listener) << listener.error().message();
  p.Inject(kClient, kService);
  testutil::Settle(p.stack);
  std::uint8_t buf[16];
  auto passed = (*listener)->TryReadFrom(buf);
  ASSERT_TRUE(passed && passed->has_value());
  EXPECT_EQ((*passed)->source, kClient);
  EXPECT_FALSE(p.link->ReadOutbound());

  // Handle: the connection holds the first datagram; the pair's next ones
  // go to it without asking; its answers leave from the service's address.
  answer = UdpForward::Kind::kHandle;
  p.Inject(kClient, kService, {1});
  got_one.get_future().wait();
  p.Inject(kClient, kService, {2});
  testutil::Settle(p.stack);
  EXPECT_EQ(asked.size(), 4u);
  std::unique_ptr<UdpConn> conn;
  {
    std::lock_guard lock(mu);
    conn = std::move(handled.at(0));
  }
  EXPECT_EQ(conn->Local(), kService);
  EXPECT_EQ(conn->Remote(), kClient);
  for (std::uint8_t want : {1, 2}) {
    auto r = conn->TryReadFrom(buf);
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(buf[0], want);
  }
  const std::uint8_t reply = 9;
  ASSERT_TRUE(conn->Send({&reply, 1}));
  auto out = p.link->ReadOutbound();
  ASSERT_TRUE(out);
  auto ip = packet::Ipv4View::Parse(out->bytes());
  EXPECT_EQ(ip->Src(), kService.addr());
  EXPECT_EQ(ip->Dst(), kClient.addr());

  // Closing the connection ends the flow: the next datagram asks again.
  conn->Close();
  answer = UdpForward::Kind::kRefuse;
  p.Inject(kClient, kService);
  testutil::Settle(p.stack);
  EXPECT_EQ(asked.size(), 5u);
}

TEST(Forwarder, TheFlowAfterTheBoundIsDropped) {
  Promiscuous p;
  std::mutex mu;
  std::vector<std::unique_ptr<UdpConn>> flows;
  std::size_t asked = 0;
  p.stack.SetUdpForwarder([&](const UdpFlowId&) {
    ++asked;
    return UdpForward::Handle([&](std::unique_ptr<UdpConn> conn) -> base::Task<void> {
      std::lock_guard lock(mu);
      flows.push_back(std::move(conn));
      co_return;
    });
  });
  constexpr std::uint32_t kFlows = 65536;
  for (std::uint32_t i = 0; i <= kFlows; ++i) {
    const netip::AddrPort from(netip::Addr::V4(100, 64, static_cast<std::uint8_t>(i >> 14), 1),
                               static_cast<std::uint16_t>(1024 + (i & 0x3FFF)));
    p.Inject(from, kService);
    if (i % 512 == 511) testutil::Settle(p.stack);
  }
  testutil::Settle(p.stack);
  EXPECT_EQ(asked, kFlows);
  EXPECT_EQ(p.stack.counters()[Drop::kUdpFlowLimit], 1u);
  EXPECT_EQ(p.stack.counters()[Drop::kInboundQueueFull], 0u);
  // One warning a minute, however many flows are dropped.
  EXPECT_EQ(p.Warnings(), 1u);
  p.Inject({kClient.addr(), 1}, kService);
  p.clock.Advance(std::chrono::seconds(59));
  p.Inject({kClient.addr(), 2}, kService);
  testutil::Settle(p.stack);
  EXPECT_EQ(p.Warnings(), 1u);
  p.clock.Advance(std::chrono::seconds(1));
  p.Inject({kClient.addr(), 3}, kService);
  testutil::Settle(p.stack);
  EXPECT_EQ(p.Warnings(), 2u);
  EXPECT_EQ(p.stack.counters()[Drop::kUdpFlowLimit], 4u);
  p.stack.Close();  // waits for the flows' tasks
  std::lock_guard lock(mu);
  EXPECT_EQ(flows.size(), kFlows);
}

}  // namespace
}  // namespace kestramar::ustack
