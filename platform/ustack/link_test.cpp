// Queue links: the bound of the outbound queue, one notification per
// queued packet on the stack's strand, waiting reads, and injection from
// several threads at once.

#include "platform/ustack/queue_link.h"

#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include "platform/packet/packets_test.h"
#include "platform/ustack/testing.h"

namespace kestramar::ustack {
namespace {

namespace asio = boost::asio;
namespace pt = packet::testutil;
using testutil::A;
using testutil::P;

TEST(QueueLink, AFullQueueDropsTheNewestAndNotifiesOncePerQueuedPacket) {
  testutil::Loop loop;
  base::ManualClock clock(std::chrono::system_clock::now());
  Stack stack(loop.io.get_executor(), clock, base::Logger());
  auto link = std::make_shared<QueueLink>(256, 1280);
  ASSERT_TRUE(stack.CreateNic(1, link));
  ASSERT_TRUE(stack.AddAddress(1, P("100.64.0.1/32")));
  ASSERT_TRUE(stack.AddRoute(P("0.0.0.0/0"), 1));
  std::atomic<int> notified{0}, off_strand{0};
  link->SetNotify([&] {
    ++notified;
    if (!stack.executor().target<asio::strand<asio::any_io_executor>>()->running_in_this_thread()) ++off_strand;
  });
  auto conn = stack.DialUdp({}, {A("100.64.0.2"), 9});
  ASSERT_TRUE(conn);
  for (int i = 0; i < 257; ++i) {
    const auto b = static_cast<std::uint8_t>(i);
    ASSERT_TRUE((*conn)->Send({&b, 1}));
  }
  testutil::Settle(stack);
  EXPECT_EQ(notified.load(), 256);
  EXPECT_EQ(off_strand.load(), 0);
  EXPECT_EQ(link->stats().outbound_drops, 1u);
  for (int i = 0; i < 256; ++i) {
    auto p = link->ReadOutbound();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->bytes().back(), i);  // oldest first; the 257th is the one dropped
  }
  EXPECT_FALSE(link->ReadOutbound());
}

TEST(QueueLink, AWaitingReadTakesTheNextPacketOrEndsWithClose) {
  testutil::Loop loop;
  QueueLink link(16, 1280);
  auto first = asio::co_spawn(loop.io.get_executor(), link.AsyncReadOutbound(base::Context::Background()),
                              asio::use_future);
  link.Send(PacketBuf::Copy(pt::Packet{0x45, 1, 2}));
  auto got = first.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size, 3u);
  auto second = asio::co_spawn(loop.io.get_executor(), link.AsyncReadOutbound(base::Context::Background()),
                               asio::use_future);
  link.Close();
  auto closed = second.get();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(kLinkClosed));
}

TEST(QueueLink, InjectFromFourThreadsAtOnce) {
  testutil::Loop loop;
  base::ManualClock clock(std::chrono::system_clock::now());
  Stack stack(loop.io.get_executor(), clock, base::Logger());
  auto link = std::make_shared<QueueLink>(256, 1280);
  ASSERT_TRUE(stack.CreateNic(1, link));
  ASSERT_TRUE(stack.AddAddress(1, P("100.64.0.1/32")));
  // One endpoint per thread; 4 x 200 stays within every bound.
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::unique_ptr<UdpConn>> servers;
  for (int t = 0; t < kThreads; ++t) {
    auto s = stack.ListenUdp({A("100.64.0.1"), static_cast<std::uint16_t>(53 + t)});
    ASSERT_TRUE(s);
    servers.push_back(std::move(*s));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto p = pt::Ipv4(packet::kProtoUdp, A("100.64.1.1"), A("100.64.0.1"),
                                pt::Udp(static_cast<std::uint16_t>(1000 + i), static_cast<std::uint16_t>(53 + t),
                                        {static_cast<std::uint8_t>(i)}));
        link->Inject(kIpv4, p);
      }
    });
  }
  for (auto& t : threads) t.join();
  testutil::Settle(stack);
  const auto c = stack.counters();
  EXPECT_EQ(c.received, std::uint64_t{kThreads * kEach});
  EXPECT_EQ(c.TotalDrops(), 0u);
  for (auto& s : servers) {
    // Each thread's datagrams arrive in its order.
    std::uint8_t buf[4];
    for (int i = 0; i < kEach; ++i) {
      auto r = s->TryReadFrom(buf);
      ASSERT_TRUE(r && r->has_value());
      EXPECT_EQ(buf[0], static_cast<std::uint8_t>(i));
    }
  }
}

}  // namespace
}  // namespace kestramar::ustack
