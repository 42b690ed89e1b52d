// Two stacks back to back: addresses and routes, UDP both ways in both
// families, dials, isolation of stacks, idle stacks.

#include "platform/ustack/stack.h"

#include <gtest/gtest.h>

#include "platform/packet/views.h"
#include "platform/ustack/queue_link.h"
#include "platform/ustack/testing.h"

namespace kestramar::ustack {
namespace {

using namespace testutil;

base::Context Soon(const base::Clock&) { return base::Context::Background().WithDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10)); }

TEST(Stack, NicsAddressesAndRoutesFailWithTheirTexts) {
  Loop loop;
  base::ManualClock clock(std::chrono::system_clock::now());
  Stack s(loop.io.get_executor(), clock, base::Logger());
  auto link = std::make_shared<QueueLink>(256, 1280);
  ASSERT_TRUE(s.CreateNic(1, link));
  EXPECT_EQ(s.CreateNic(1, std::make_shared<QueueLink>(256, 1280)).error().message(), "duplicate NIC");
  EXPECT_EQ(s.AddAddress(2, P("10.0.0.1/32")).error().message(), "unknown NIC");
  EXPECT_EQ(s.RemoveNic(2).error().message(), "unknown NIC");
  ASSERT_TRUE(s.AddAddress(1, P("10.0.0.1/32")));
  EXPECT_EQ(s.AddAddress(1, P("10.0.0.1/24")).error().message(), "address already present");
  EXPECT_EQ(s.AddRoute(P("0.0.0.0/0"), 3).error().message(), "unknown NIC");

  auto conn = s.DialUdp({}, {A("10.0.0.2"), 53});
  ASSERT_TRUE(conn);
  const std::uint8_t byte = 1;
  EXPECT_EQ((*conn)->Send({&byte, 1}).error().message(), "no route to host");
  // The longest match wins: a /24 through NIC 2 beats the default through 1.
  auto other = std::make_shared<QueueLink>(256, 1280);
  ASSERT_TRUE(s.CreateNic(2, other));
  ASSERT_TRUE(s.SetRoutes({{P("0.0.0.0/0"), 1}, {P("10.0.0.0/24"), 2}}));
  ASSERT_TRUE((*conn)->Send({&byte, 1}));
  EXPECT_FALSE(link->ReadOutbound());
  auto sent = other->ReadOutbound();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->bytes()[8], 64);  // TTL
  EXPECT_EQ(packet::Ipv4View::Parse(sent->bytes())->Src(), A("10.0.0.1"));
  // Removing a NIC removes its routes: the default takes over.
  ASSERT_TRUE(s.RemoveNic(2));
  EXPECT_TRUE((*conn)->Send({&byte, 1}));
  EXPECT_TRUE(link->ReadOutbound());
  ASSERT_TRUE(s.SetRoutes({}));
  EXPECT_EQ((*conn)->Send({&byte, 1}).error().message(), "no route to host");
}

struct EchoCase {
  const char* name;
  const char* server;
  std::uint16_t server_port;
  std::uint16_t client_port;
};

TEST(Stack, UdpEchoBackToBack) {
  Loop loop;
  Pair pair(loop);
  const EchoCase cases[] = {
      {"v4 picked ports", "100.64.0.2", 0, 0},
      {"v4 fixed ports", "100.64.0.2", 5353, 4444},
      {"v6 picked ports", "fd00::2", 0, 0},
      {"v6 fixed ports", "fd00::2", 5353, 4444},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = pair.b->ListenUdp({A(c.server), c.server_port});
    ASSERT_TRUE(server) << server.error().message();
    const auto at = (*server)->Local();
    if (c.server_port == 0) {
      EXPECT_GE(at.port(), 32768);
      EXPECT_LE(at.port(), 60999);
    } else {
      EXPECT_EQ(at.port(), c.server_port);
    }
    const bool v6 = at.addr().Is6();
    auto client = pair.a->DialUdp({v6 ? A("::") : A("0.0.0.0"), c.client_port}, at);
    ASSERT_TRUE(client) << client.error().message();
    if (c.client_port != 0) {
      EXPECT_EQ((*client)->Local().port(), c.client_port);
    }

    const std::vector<std::uint8_t> ping = {'p', 'i', 'n', 'g'};
    auto got = RunTask(loop.io.get_executor(), [&]() -> base::Task<base::Result<std::vector<std::uint8_t>>> {
      auto ctx = Soon(pair.clock);
      if (auto st = co_await (*client)->Write(ctx, ping); !st) co_return base::Fail(st.error());
      std::vector<std::uint8_t> buf(2000);
      auto from = co_await (*server)->ReadFrom(ctx, buf);
      if (!from) co_return base::Fail(from.error());
      if (from->source.port() != (*client)->Local().port()) co_return base::Fail("wrong source port");
      if (auto st = co_await (*server)->WriteTo(ctx, std::span(buf).first(from->size), from->source); !st) {
        co_return base::Fail(st.error());
      }
      auto n = co_await (*client)->Read(ctx, buf);
      if (!n) co_return base::Fail(n.error());
      buf.resize(*n);
      co_return buf;
    }());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, ping);
  }
}

TEST(Stack, DialUdpUsesEachSideThatIsGiven) {
  Loop loop;
  Pair pair(loop);
  auto server = pair.b->ListenUdp({A("100.64.0.2"), 7});
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    netip::AddrPort local, remote;
    bool connected;
    const char* fails;
  } cases[] = {
      {"both", {A("100.64.0.1"), 4000}, {A("100.64.0.2"), 7}, true, nullptr},
      {"remote only", {}, {A("100.64.0.2"), 7}, true, nullptr},
      {"local address only", {A("100.64.0.1"), 0}, {}, false, nullptr},
      {"local port only, remote family", {netip::Addr(), 4001}, {A("100.64.0.2"), 7}, true, nullptr},
      {"neither", {}, {}, false, "dial udp: no address to dial or bind"},
      {"a local address not ours", {A("100.64.0.9"), 0}, {A("100.64.0.2"), 7}, false, "address not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = pair.a->DialUdp(c.local, c.remote);
    if (c.fails) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message(), c.fails);
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().message();
    if (c.local.port() != 0) {
      EXPECT_EQ((*conn)->Local().port(), c.local.port());
    }
    if (c.local.addr().IsValid()) {
      EXPECT_EQ((*conn)->Local().addr(), c.local.addr());
    }
    EXPECT_EQ((*conn)->Remote().IsValid(), c.connected);
    const std::uint8_t byte = 7;
    auto st = c.connected ? (*conn)->Send({&byte, 1}) : (*conn)->SendTo({&byte, 1}, {A("100.64.0.2"), 7});
    ASSERT_TRUE(st) << st.error().message();
    std::uint8_t buf[4];
    auto from = RunTask(loop.io.get_executor(), (*server)->ReadFrom(Soon(pair.clock), buf));
    ASSERT_TRUE(from) << from.error().message();
    EXPECT_EQ(from->source, (*conn)->Local().addr().IsUnspecified()
                                ? netip::AddrPort(A("100.64.0.1"), (*conn)->Local().port())
                                : (*conn)->Local());
  }
}

TEST(Stack, StacksWithTheSameAddressesNeverSeeEachOthersDatagrams) {
  Loop loop;
  Pair one(loop), two(loop);
  auto s1 = one.b->ListenUdp({A("100.64.0.2"), 9});
  auto s2 = two.b->ListenUdp({A("100.64.0.2"), 9});
  auto c1 = one.a->DialUdp({A("100.64.0.1"), 1000}, {A("100.64.0.2"), 9});
  auto c2 = two.a->DialUdp({A("100.64.0.1"), 1000}, {A("100.64.0.2"), 9});
  ASSERT_TRUE(s1 && s2 && c1 && c2);
  for (std::uint8_t i = 0; i < 20; ++i) {
    const std::uint8_t one_byte = i, two_byte = static_cast<std::uint8_t>(100 + i);
    ASSERT_TRUE((*c1)->Send({&one_byte, 1}));
    ASSERT_TRUE((*c2)->Send({&two_byte, 1}));
  }
  for (std::uint8_t i = 0; i < 20; ++i) {
    std::uint8_t b1 = 0, b2 = 0;
    ASSERT_TRUE(RunTask(loop.io.get_executor(), (*s1)->Read(Soon(one.clock), {&b1, 1})));
    ASSERT_TRUE(RunTask(loop.io.get_executor(), (*s2)->Read(Soon(two.clock), {&b2, 1})));
    EXPECT_EQ(b1, i);
    EXPECT_EQ(b2, 100 + i);
  }
  std::uint8_t spare[1];
  EXPECT_FALSE((*(*s1)->TryReadFrom(spare)).has_value());
  EXPECT_FALSE((*(*s2)->TryReadFrom(spare)).has_value());
}

TEST(Stack, IdleStacksArmNoTimer) {
  Loop loop;
  base::ManualClock clock(std::chrono::system_clock::now());
  std::vector<std::unique_ptr<Stack>> stacks;
  std::vector<std::shared_ptr<QueueLink>> links;
  for (int i = 0; i < 1000; ++i) {
    stacks.push_back(std::make_unique<Stack>(loop.io.get_executor(), clock, base::Logger()));
    links.push_back(std::make_shared<QueueLink>(256, 1280));
    ASSERT_TRUE(stacks.back()->CreateNic(1, links.back()));
    ASSERT_TRUE(stacks.back()->AddAddress(1, P("100.64.0.1/32")));
    ASSERT_TRUE(stacks.back()->AddAddress(1, P("fd00::1/128")));
  }
  EXPECT_EQ(clock.ArmedTimers(), 0u);
  for (auto& s : stacks) s->Close();
}

// Waits (at most 10 s) until b has taken in every packet a sent.
bool AllArrived(Pair& pair) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pair.b->counters().received < pair.a->counters().sent) {
    if (std::chrono::steady_clock::now() > until) return false;
    Settle(*pair.b);
  }
  Settle(*pair.b);
  return true;
}

TEST(Stack, AnEndpointHoldsAtMost256DatagramsOr256KiB) {
  Loop loop;
  Pair pair(loop);
  struct Case {
    std::size_t size;
    std::size_t kept;
  } cases[] = {{10, 256}, {1200, 256 * 1024 / 1200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto server = pair.b->ListenUdp({A("100.64.0.2"), 9});
    auto client = pair.a->DialUdp({}, {A("100.64.0.2"), 9});
    ASSERT_TRUE(server && client);
    const auto before = pair.b->counters()[Drop::kUdpQueueFull];
    std::vector<std::uint8_t> data(c.size, 1), buf(2048);
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE((*client)->Send(data));
      // Paced within the pipe's and the inbound queue's bounds.
      if (i % 100 == 99) {
        ASSERT_TRUE(AllArrived(pair));
      }
    }
    std::size_t kept = 0;
    while ((*(*server)->TryReadFrom(buf)).has_value()) ++kept;
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(pair.b->counters()[Drop::kUdpQueueFull] - before, 300 - c.kept);
  }
}

TEST(Stack, HandleLocalAndSpoofing) {
  Loop loop;
  base::ManualClock clock(std::chrono::system_clock::now());
  for (bool handle_local : {false, true}) {
    SCOPED_TRACE(handle_local);
    Stack s(loop.io.get_executor(), clock, base::Logger(), Options{.handle_local = handle_local});
    auto link = std::make_shared<QueueLink>(256, 1280);
    ASSERT_TRUE(s.CreateNic(1, link));
    ASSERT_TRUE(s.AddAddress(1, P("100.64.0.1/32")));
    ASSERT_TRUE(s.AddAddress(1, P("100.64.0.5/32")));
    ASSERT_TRUE(s.AddRoute(P("0.0.0.0/0"), 1));
    auto server = s.ListenUdp({A("100.64.0.5"), 9});
    auto client = s.DialUdp({A("100.64.0.1"), 0}, {A("100.64.0.5"), 9});
    ASSERT_TRUE(server && client);
    const std::uint8_t byte = 3;
    ASSERT_TRUE((*client)->Send({&byte, 1}));
    Settle(s);
    std::uint8_t buf[4];
    auto got = (*server)->TryReadFrom(buf);
    ASSERT_TRUE(got);
    // Without the option the packet leaves on the link like any other.
    EXPECT_EQ(got->has_value(), handle_local);
    EXPECT_EQ(link->ReadOutbound().has_value(), !handle_local);
    s.Close();
  }
  for (bool spoofing : {false, true}) {
    SCOPED_TRACE(spoofing);
    Stack s(loop.io.get_executor(), clock, base::Logger(), Options{.spoofing = spoofing});
    auto link = std::make_shared<QueueLink>(256, 1280);
    ASSERT_TRUE(s.CreateNic(1, link));
    ASSERT_TRUE(s.AddAddress(1, P("100.64.0.1/32")));
    ASSERT_TRUE(s.AddRoute(P("0.0.0.0/0"), 1));
    auto conn = s.DialUdp({A("192.0.2.7"), 53}, {A("100.64.0.9"), 9});
    ASSERT_EQ(conn.has_value(), spoofing);
    if (!spoofing) {
      EXPECT_EQ(conn.error().message(), "address not available");
      continue;
    }
    const std::uint8_t byte = 3;
    ASSERT_TRUE((*conn)->Send({&byte, 1}));
    auto p = link->ReadOutbound();
    ASSERT_TRUE(p);
    EXPECT_EQ(packet::Ipv4View::Parse(p->bytes())->Src(), A("192.0.2.7"));
  }
}

TEST(Stack, CloseFailsPendingReadsAndLaterCalls) {
  Loop loop;
  Pair pair(loop);
  auto server = pair.b->ListenUdp({A("100.64.0.2"), 9});
  ASSERT_TRUE(server);
  std::uint8_t buf[8];
  auto pending = asio::co_spawn(loop.io.get_executor(), (*server)->Read(base::Context::Background(), buf),
                                asio::use_future);
  pair.b->Close();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kConnClosed));
  EXPECT_FALSE(pair.b->ListenUdp({A("100.64.0.2"), 10}));
  EXPECT_FALSE((*server)->Send({buf, 1}));
}

TEST(Stack, AReadEndsWithItsContext) {
  Loop loop;
  Pair pair(loop);
  auto server = pair.b->ListenUdp({A("100.64.0.2"), 9});
  ASSERT_TRUE(server);
  auto ctx = base::Context::Background().WithCancel();
  std::uint8_t buf[8];
  auto pending = asio::co_spawn(loop.io.get_executor(), (*server)->Read(ctx, buf), asio::use_future);
  ctx.Cancel();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled));
}

}  // namespace
}  // namespace kestramar::ustack
