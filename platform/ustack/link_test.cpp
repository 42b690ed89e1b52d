// Queue links: the bound of the outbound queue, one notification per
// queued packet on the stack's strand, waiting reads, and injection from
// several threads at once. Device links: closing one while a read's
// completion is still delivering.

#include "platform/ustack/queue_link.h"

#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "platform/base/testing/signals.h"
#include "platform/packet/packets_test.h"
#include "platform/ustack/device_link.h"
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

// A packet device whose read the test completes on a thread of its own.
// Once the test says it is gone, any use of it is counted: the moment a
// real device would be destroyed.
class HeldDevice final : public packet::PacketDevice {
 public:
  std::string Name() const override { return "held"; }
  std::optional<int> File() const override { return std::nullopt; }
  int Mtu() const override {
    Used();
    return 1280;
  }
  void AsyncRead(std::span<std::uint8_t> buffer, std::span<packet::PacketSlot> slots, ReadHandler done) override {
    Used();
    std::lock_guard lock(mu_);
    buffer_ = buffer;
    slots_ = slots;
    done_ = std::move(done);  // a closed device's read is never completed here
  }
  base::Result<std::size_t> Write(std::span<const std::span<std::uint8_t>> packets, std::size_t) override {
    return packets.size();
  }
  void AsyncNextEvent(EventHandler) override {}
  void Close() override {}

  // Completes the pending read with `p`, on the calling thread.
  void Complete(const pt::Packet& p) {
    ReadHandler done;
    {
      std::lock_guard lock(mu_);
      std::memcpy(buffer_.data() + slots_[0].offset, p.data(), p.size());
      slots_[0].size = p.size();
      done = std::move(done_);
    }
    done(std::size_t{1});
  }
  void Gone() { gone_.store(true); }
  int uses_after_gone() const { return uses_after_gone_.load(); }

 private:
  void Used() const {
    if (gone_.load()) ++uses_after_gone_;
  }
  std::mutex mu_;
  std::span<std::uint8_t> buffer_;
  std::span<packet::PacketSlot> slots_;
  ReadHandler done_;
  std::atomic<bool> gone_{false};
  mutable std::atomic<int> uses_after_gone_{0};
};

// A sink whose delivery runs `during` (when set), or else holds on until
// the test lets it go.
struct HeldSink final : LinkSink {
  base::testutil::Signals entered;
  std::promise<void> release;
  std::function<void()> during;
  void Deliver(std::uint16_t, PacketBuf) override {
    entered.Add();
    if (during) {
      during();
      return;
    }
    release.get_future().wait();
  }
  void OnStrand(std::shared_ptr<const std::function<void()>> fn) override { (*fn)(); }
};

const pt::Packet kPing = pt::Ipv4(packet::kProtoIcmp4, A("100.64.0.2"), A("100.64.0.1"), pt::Icmp(8, 0, 1, 1, {}));

TEST(DeviceLink, CloseReturnsOnlyOnceADeliveringCompletionLetsGoOfTheDevice) {
  HeldDevice dev;
  auto sink = std::make_shared<HeldSink>();
  auto link = std::make_shared<DeviceLink>(dev);
  ASSERT_TRUE(link->Attach(sink));
  std::thread completer([&] { dev.Complete(kPing); });
  ASSERT_TRUE(sink->entered.WaitFor(1));

  // The completion has checked that the link is open and now delivers; after
  // that it reads the device again.
  std::promise<void> closed;
  std::thread closer([&] {
    link->Close();
    dev.Gone();
    closed.set_value();
  });
  auto returned = closed.get_future();
  // The wait's limit bounds only how long an early return has to show.
  EXPECT_EQ(returned.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "Close returned while the completion was still delivering";
  sink->release.set_value();
  completer.join();
  closer.join();
  EXPECT_EQ(dev.uses_after_gone(), 0);
}

TEST(DeviceLink, ACloseFromInsideADeliveryReturnsAtOnce) {
  HeldDevice dev;
  auto sink = std::make_shared<HeldSink>();
  auto link = std::make_shared<DeviceLink>(dev);
  sink->during = [&] { link->Close(); };
  ASSERT_TRUE(link->Attach(sink));
  dev.Complete(kPing);
  EXPECT_EQ(sink->entered.Count(), 1);
  EXPECT_EQ(link->stats().read, 1u);
}

}  // namespace
}  // namespace kestramar::ustack
