// Fragmentation and reassembly: large datagrams both ways over a pipe that
// reorders and duplicates, a lost fragment timing out on the manual clock,
// overlaps, and the bounds under a flood of first fragments.

#include <gtest/gtest.h>

#include "platform/packet/packets_test.h"
#include "platform/packet/views.h"
#include "platform/ustack/queue_link.h"
#include "platform/ustack/testing.h"

namespace kestramar::ustack {
namespace {

using namespace testutil;

base::Context Within20s() {
  return base::Context::Background().WithDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
}

std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return v;
}

TEST(Fragments, LargeDatagramsCrossAReorderingDuplicatingPipeWithinItsMtu) {
  Loop loop;
  std::atomic<std::size_t> longest{0}, seen{0};
  packet::PacketPipeOptions pipe;
  pipe.mtu = 1280;
  pipe.queue = 1024;
  auto decide = [&](std::span<const std::uint8_t> p) {
    longest = std::max<std::size_t>(longest, p.size());
    const auto n = seen++;
    return n % 5 == 1 ? packet::PacketFate::kDuplicate : n % 7 == 3 ? packet::PacketFate::kReorder
                                                                   : packet::PacketFate::kDeliver;
  };
  pipe.a_to_b.decide = decide;
  pipe.b_to_a.decide = decide;
  Pair pair(loop, pipe);
  const auto data = Pattern(60000);
  for (const char* server_addr : {"100.64.0.2", "fd00::2"}) {
    SCOPED_TRACE(server_addr);
    auto server = pair.b->ListenUdp({A(server_addr), 8000});
    auto client = pair.a->DialUdp({}, {A(server_addr), 8000});
    ASSERT_TRUE(server && client);
    auto echoed = RunTask(loop.io.get_executor(), [&]() -> base::Task<base::Result<std::vector<std::uint8_t>>> {
      auto ctx = Within20s();
      if (auto st = co_await (*client)->Write(ctx, data); !st) co_return base::Fail(st.error());
      std::vector<std::uint8_t> buf(65536);
      auto from = co_await (*server)->ReadFrom(ctx, buf);
      if (!from) co_return base::Fail(from.error());
      if (auto st = co_await (*server)->WriteTo(ctx, std::span(buf).first(from->size), from->source); !st) {
        co_return base::Fail(st.error());
      }
      auto n = co_await (*client)->Read(ctx, buf);
      if (!n) co_return base::Fail(n.error());
      buf.resize(*n);
      co_return buf;
    }());
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(*echoed, data);
  }
  EXPECT_LE(longest.load(), 1280u);
  EXPECT_GT(pair.a->counters().fragments_sent, 90u);
  EXPECT_EQ(pair.b->counters().reassembled, 2u);
}

// A sender and a receiver on queue links, so a test hands fragments over
// in the order and shape it chooses.
struct Manual {
  Manual()
      : clock(std::chrono::system_clock::now()),
        sender(loop.io.get_executor(), clock, base::Logger()),
        receiver(loop.io.get_executor(), clock, base::Logger()) {
    for (auto [s, l, v4, v6] : {std::tuple{&sender, &out, "100.64.0.1/24", "fd00::1/64"},
                                std::tuple{&receiver, &in, "100.64.0.2/24", "fd00::2/64"}}) {
      if (!s->CreateNic(1, *l) || !s->AddAddress(1, P(v4)) || !s->AddAddress(1, P(v6)) ||
          !s->SetRoutes({{P("0.0.0.0/0"), 1}, {P("::/0"), 1}})) {
        std::abort();
      }
    }
  }
  // The fragments of one datagram of `n` bytes to `to`.
  std::vector<PacketBuf> Fragments(const char* to, std::size_t n) {
    auto c = sender.DialUdp({}, {A(to), 9});
    if (!c || !(*c)->Send(Pattern(n))) std::abort();
    std::vector<PacketBuf> v;
    while (auto p = out->ReadOutbound()) v.push_back(std::move(*p));
    return v;
  }
  void Inject(const PacketBuf& p) { in->Inject(p.bytes()[0] >> 4 == 4 ? kIpv4 : kIpv6, p.bytes()); }

  Loop loop;
  base::ManualClock clock;
  std::shared_ptr<QueueLink> out = std::make_shared<QueueLink>(1024, 1280);
  std::shared_ptr<QueueLink> in = std::make_shared<QueueLink>(1024, 1280);
  Stack sender, receiver;
};

TEST(Fragments, ALostFragmentDiscardsTheRestAfterThirtySeconds) {
  for (const char* to : {"100.64.0.2", "fd00::2"}) {
    SCOPED_TRACE(to);
    Manual m;
    auto server = m.receiver.ListenUdp({A(to), 9});
    ASSERT_TRUE(server);
    auto frags = m.Fragments(to, 60000);
    ASSERT_GT(frags.size(), 40u);
    for (std::size_t i = 0; i < frags.size(); ++i) {
      if (i != 17) m.Inject(frags[i]);
    }
    Settle(m.receiver);
    EXPECT_EQ(m.receiver.counters().reassembly_datagrams, 1u);
    EXPECT_EQ(m.clock.ArmedTimers(), 1u);
    m.clock.Advance(std::chrono::seconds(29));
    Settle(m.receiver);
    EXPECT_EQ(m.receiver.counters().reassembly_datagrams, 1u);
    m.clock.Advance(std::chrono::seconds(1));
    Settle(m.receiver);
    const auto c = m.receiver.counters();
    EXPECT_EQ(c[Drop::kReassemblyTimeout], 1u);
    EXPECT_EQ(c.reassembly_datagrams, 0u);
    EXPECT_EQ(c.reassembly_bytes, 0u);
    EXPECT_EQ(m.clock.ArmedTimers(), 0u);
    std::uint8_t buf[8];
    EXPECT_FALSE((*(*server)->TryReadFrom(buf)).has_value());
    // The late fragment alone starts a datagram of its own, which times out too.
    m.Inject(frags[17]);
    Settle(m.receiver);
    EXPECT_EQ(m.clock.ArmedTimers(), 1u);
    m.clock.Advance(std::chrono::seconds(30));
    Settle(m.receiver);
    EXPECT_EQ(m.receiver.counters()[Drop::kReassemblyTimeout], 2u);
    EXPECT_EQ(m.clock.ArmedTimers(), 0u);
  }
}

// Moves a fragment's offset back by 8 bytes, into its predecessor.
void OverlapPrevious(PacketBuf& p) {
  auto b = p.bytes();
  if ((b[0] >> 4) == 4) {
    const std::uint16_t field = packet::Load16(b.data() + 6);
    packet::Store16(b.data() + 6, static_cast<std::uint16_t>(field - 1));
    packet::Ipv4View::Parse(b)->FillChecksum();
  } else {
    const std::uint16_t field = packet::Load16(b.data() + 42);
    packet::Store16(b.data() + 42, static_cast<std::uint16_t>(field - 8));
  }
}

TEST(Fragments, OverlapsDiscardTheDatagramAndDuplicatesDoNot) {
  for (const char* to : {"100.64.0.2", "fd00::2"}) {
    SCOPED_TRACE(to);
    Manual m;
    auto server = m.receiver.ListenUdp({A(to), 9});
    ASSERT_TRUE(server);
    auto frags = m.Fragments(to, 20000);
    OverlapPrevious(frags[5]);
    for (const auto& f : frags) m.Inject(f);
    Settle(m.receiver);
    auto c = m.receiver.counters();
    EXPECT_EQ(c[Drop::kFragmentOverlap], 1u);
    EXPECT_EQ(c.delivered, 0u);

    // The same datagram again, each fragment twice and in reverse: whole.
    frags = m.Fragments(to, 20000);
    for (std::size_t i = frags.size(); i-- > 0;) {
      m.Inject(frags[i]);
      m.Inject(frags[i]);
    }
    Settle(m.receiver);
    std::vector<std::uint8_t> buf(65536);
    auto got = (*server)->TryReadFrom(buf);
    ASSERT_TRUE(got && got->has_value());
    buf.resize((*got)->size);
    EXPECT_EQ(buf, Pattern(20000));
  }
}

TEST(Fragments, ReassemblyBoundsHoldUnderAFloodOfFirstFragments) {
  Manual m;
  auto server = m.receiver.ListenUdp({A("100.64.0.2"), 9});
  ASSERT_TRUE(server);
  // Each datagram's first three fragments only, under a new id each time.
  for (int round = 0; round < 20; ++round) {
    for (int d = 0; d < 40; ++d) {
      auto frags = m.Fragments("100.64.0.2", 8000);
      for (int i = 0; i < 3; ++i) m.Inject(frags[i]);
    }
    Settle(m.receiver);
    const auto c = m.receiver.counters();
    EXPECT_LE(c.reassembly_datagrams, 64u);
    EXPECT_LE(c.reassembly_bytes, 1u << 20);
  }
  EXPECT_GT(m.receiver.counters()[Drop::kReassemblyEvicted], 700u);
  // Large datagrams without their last fragment: the bound on bytes, not
  // the one on datagrams, pushes the older ones out.
  const auto evicted = m.receiver.counters()[Drop::kReassemblyEvicted];
  for (int d = 0; d < 20; ++d) {
    auto frags = m.Fragments("100.64.0.2", 60000);
    frags.pop_back();
    for (const auto& f : frags) m.Inject(f);
    Settle(m.receiver);
    EXPECT_LE(m.receiver.counters().reassembly_bytes, 1u << 20);
  }
  EXPECT_LT(m.receiver.counters().reassembly_datagrams, 20u);
  EXPECT_GE(m.receiver.counters()[Drop::kReassemblyEvicted] - evicted, 9u);
  // A whole datagram still gets through, and only one timer is armed.
  for (const auto& f : m.Fragments("100.64.0.2", 60000)) m.Inject(f);
  Settle(m.receiver);
  std::vector<std::uint8_t> buf(65536);
  auto got = (*server)->TryReadFrom(buf);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->size, 60000u);
  EXPECT_EQ(m.clock.ArmedTimers(), 1u);
}

// Each fragment keeps within 65,535 bytes, but the first one's header is
// 40 bytes longer than the last one's: together they would be longer.
TEST(Fragments, ADatagramThatReassemblesPast65535BytesIsDropped) {
  namespace pt = packet::testutil;
  Manual m;
  const auto peer = A("100.64.0.1"), own = A("100.64.0.2");
  const pt::Packet options(40, 1);  // no-operation options
  m.Inject(PacketBuf::Copy(pt::Ipv4(packet::kProtoUdp, peer, own, pt::Packet(32768, 7), 0x2000, options)));
  m.Inject(PacketBuf::Copy(pt::Ipv4(packet::kProtoUdp, peer, own, pt::Packet(32747, 7), 32768 / 8)));
  Settle(m.receiver);
  const auto c = m.receiver.counters();
  EXPECT_EQ(c[Drop::kFragmentTooLong], 1u);
  EXPECT_EQ(c.reassembled, 1u);
  EXPECT_EQ(c.reassembly_datagrams, 0u);
}

}  // namespace
}  // namespace kestramar::ustack
