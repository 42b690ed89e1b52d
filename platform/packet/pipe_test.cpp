#include "platform/packet/pipe.h"

#include <boost/asio/io_context.hpp>
#include <optional>

#include <gtest/gtest.h>

namespace kestramar::packet {
namespace {

// Reads on one device, driven by polling the test's own io_context.
class Reader {
 public:
  Reader(boost::asio::io_context& io, PacketDevice& dev) : io_(io), dev_(dev) {}
  // Starts a read; Poll() then says what it gave.
  void Start() {
    result_.reset();
    slot_ = PacketSlot{};
    dev_.AsyncRead(buf_, std::span(&slot_, 1), [this](base::Result<std::size_t> r) { result_ = std::move(r); });
  }
  const std::optional<base::Result<std::size_t>>& Poll() {
    io_.poll();
    io_.restart();
    return result_;
  }
  // The first byte of the packet read.
  int Tag() const { return buf_[slot_.offset]; }
  std::size_t Size() const { return slot_.size; }

 private:
  boost::asio::io_context& io_;
  PacketDevice& dev_;
  std::array<std::uint8_t, kBufferSize> buf_{};
  PacketSlot slot_;
  std::optional<base::Result<std::size_t>> result_;
};

void WriteTagged(PacketDevice& dev, int tag, std::size_t size = 100) {
  std::vector<std::uint8_t> p(4 + size, 0);
  p[4] = static_cast<std::uint8_t>(tag);
  std::span<std::uint8_t> one(p);
  ASSERT_EQ(dev.Write(std::span(&one, 1), 4).value_or(0), 1u);
}

// The tags that arrive, in order, of `n` packets written into a fresh pipe.
std::vector<int> Arrivals(PacketPipeOptions options, int n) {
  boost::asio::io_context io;
  auto [a, b] = MakePacketPipe(io.get_executor(), std::move(options));
  for (int i = 0; i < n; ++i) WriteTagged(*a, i);
  Reader r(io, *b);
  std::vector<int> got;
  for (;;) {
    r.Start();
    if (!r.Poll()) break;
    got.push_back(r.Tag());
  }
  return got;
}

TEST(PacketPipe, KeepsOrderAndDropsTheNewestWhenFull) {
  std::vector<int> want(200);
  for (int i = 0; i < 200; ++i) want[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(Arrivals({}, 200), want);

  boost::asio::io_context io;
  auto [a, b] = MakePacketPipe(io.get_executor());
  for (int i = 0; i < 257; ++i) WriteTagged(*a, i % 256);
  EXPECT_EQ(b->Inbound().queue_drops, 1u);
  Reader r(io, *b);
  for (int i = 0; i < 256; ++i) {
    r.Start();
    ASSERT_TRUE(r.Poll() && r.Poll()->has_value()) << i;
    EXPECT_EQ(r.Tag(), i);
  }
  r.Start();
  EXPECT_FALSE(r.Poll());  // the 257th is gone
}

TEST(PacketPipe, SeededImpairmentRepeats) {
  auto lossy = [](std::uint64_t seed) {
    PacketPipeOptions o;
    o.a_to_b.drop = 0.3;
    o.a_to_b.duplicate = 0.05;
    o.a_to_b.reorder = 0.05;
    o.a_to_b.seed = seed;
    return o;
  };
  const auto first = Arrivals(lossy(42), 200);
  EXPECT_EQ(Arrivals(lossy(42), 200), first);
  EXPECT_NE(Arrivals(lossy(43), 200), first);
  EXPECT_GT(first.size(), 100u);
  EXPECT_LT(first.size(), 180u);

  PacketPipeOptions every_third;
  int n = 0;
  every_third.a_to_b.decide = [&n](std::span<const std::uint8_t>) {
    return ++n % 3 == 0 ? PacketFate::kDrop : PacketFate::kDeliver;
  };
  EXPECT_EQ(Arrivals(std::move(every_third), 6), (std::vector<int>{0, 1, 3, 4}));
}

TEST(PacketPipe, DelayFollowsTheManualClock) {
  base::ManualClock clock(base::TimePoint{});
  boost::asio::io_context io;
  PacketPipeOptions o;
  o.a_to_b.delay = std::chrono::milliseconds(10);
  o.a_to_b.clock = &clock;
  auto [a, b] = MakePacketPipe(io.get_executor(), std::move(o));
  Reader r(io, *b);
  r.Start();
  WriteTagged(*a, 7);
  EXPECT_FALSE(r.Poll());
  clock.Advance(std::chrono::milliseconds(9));
  EXPECT_FALSE(r.Poll());
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(r.Poll());
  EXPECT_EQ(r.Tag(), 7);
  WriteTagged(*a, 8);  // closing drops what is still on its way
  a->Close();
  clock.Advance(std::chrono::milliseconds(10));
  r.Start();
  EXPECT_FALSE(r.Poll());
}

TEST(PacketPipe, OversizedPacketCloseAndEvents) {
  boost::asio::io_context io;
  auto [a, b] = MakePacketPipe(io.get_executor());
  Reader r(io, *b);
  WriteTagged(*a, 1, kBufferSize - kHeadroom - kTailroom + 1);
  WriteTagged(*a, 2, kBufferSize - kHeadroom - kTailroom);
  r.Start();
  ASSERT_TRUE(r.Poll());
  ASSERT_FALSE(r.Poll()->has_value());
  EXPECT_TRUE(r.Poll()->error().Is(kTooManySegments));
  r.Start();
  ASSERT_TRUE(r.Poll() && r.Poll()->has_value());
  EXPECT_EQ(r.Tag(), 2);
  EXPECT_EQ(r.Size(), kBufferSize - kHeadroom - kTailroom);

  r.Start();
  EXPECT_FALSE(r.Poll());
  b->Close();
  b->Close();
  ASSERT_TRUE(r.Poll());
  EXPECT_TRUE(r.Poll()->error().Is(kFileAlreadyClosed));
  std::vector<std::string> events;
  for (int i = 0; i < 2; ++i) {
    b->AsyncNextEvent([&](base::Result<DeviceEvent> e) {
      events.push_back(e ? (*e == DeviceEvent::kUp ? "up" : "other") : e.error().message());
    });
    io.poll();
    io.restart();
  }
  EXPECT_EQ(events, (std::vector<std::string>{"up", "file already closed"}));
  std::span<std::uint8_t> none;
  EXPECT_FALSE(b->Write(std::span(&none, 1), 0).has_value());
  EXPECT_TRUE(a->Write(std::span(&none, 1), 0).has_value());  // to a closed peer: lost, not an error
  EXPECT_EQ(b->BatchSize(), 1);
  EXPECT_FALSE(b->File().has_value());
}

}  // namespace
}  // namespace kestramar::packet
