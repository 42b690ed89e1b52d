// TCP between two stacks over an in-memory packet pipe in virtual time:
// transfers both ways under loss, reordering and duplication with each
// congestion control, many connections at once, refused and reset
// connections, and the forwarder.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <future>

#include "platform/base/asio_context.h"
#include "platform/http/server.h"
#include "platform/http/testing/close_server.h"
#include "platform/packet/packets_test.h"
#include "platform/ustack/queue_link.h"
#include "platform/ustack/tcp_conn.h"
#include "platform/ustack/tcp_congestion.h"
#include "platform/ustack/tcp_endpoint.h"
#include "platform/ustack/tcp_options.h"
#include "platform/ustack/testing.h"
#include "platform/ustack/transfer_testing.h"

namespace kestramar::ustack {
namespace {

using namespace testutil;
namespace asio = boost::asio;

Options TcpOptions() {
  Options o;
  o.tcp = true;
  return o;
}

TEST(Tcp, TransfersBothWaysUnderImpairment) {
  constexpr std::size_t kBig = 64u << 20, kImpaired = 8u << 20;
  const TransferCase cases[] = {
      {"clean cubic", 0, 0, 0, CongestionControl::kCubic, kBig},
      {"clean newreno", 0, 0, 0, CongestionControl::kNewReno, kImpaired},
      {"1% loss cubic", 0.01, 0, 0, CongestionControl::kCubic, kImpaired},
      {"1% loss newreno", 0.01, 0, 0, CongestionControl::kNewReno, kImpaired},
      {"5% loss cubic", 0.05, 0, 0, CongestionControl::kCubic, kImpaired},
      {"5% loss newreno", 0.05, 0, 0, CongestionControl::kNewReno, kImpaired},
      {"10% reordering, 1% duplication cubic", 0, 0.10, 0.01, CongestionControl::kCubic, kImpaired},
      {"10% reordering, 1% duplication newreno", 0, 0.10, 0.01, CongestionControl::kNewReno, kImpaired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTransfer(c);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kestramar::ustack

namespace kestramar::ustack {
namespace {

namespace pt = packet::testutil;
using packet::TcpView;

base::Task<void> Echo(std::unique_ptr<TcpConn> conn, netip::AddrPort, netip::AddrPort) {
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(*conn, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
    if (ec) break;
  }
  co_await conn->async_shutdown_write(asio::as_tuple(asio::use_awaitable));
  // Waits for the peer's end before letting go.
  co_await conn->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
}

// Dials `to`, sends `text`, ends its side and reads everything back.
base::Task<base::Result<std::string>> Roundtrip(Stack* stack, netip::AddrPort to, std::string text) {
  auto conn = co_await stack->DialTcp(base::Context::Background(), {}, to);
  if (!conn) co_return base::Fail(conn.error());
  auto [wec, wn] = co_await asio::async_write(**conn, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return base::Fail("write: " + wec.message());
  co_await (*conn)->async_shutdown_write(asio::as_tuple(asio::use_awaitable));
  std::string got;
  std::vector<char> buf(4096);
  for (;;) {
    auto [ec, n] = co_await (*conn)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got.append(buf.data(), n);
    if (ec == asio::error::eof) break;
    if (ec) co_return base::Fail("read: " + ec.message());
  }
  co_return got;
}

TEST(Tcp, ForwarderRefusesHandlesOrPasses) {
  Loop loop;
  // Both stacks see every destination; only b has a forwarder.
  Options promiscuous = TcpOptions();
  promiscuous.promiscuous = true;
  Pair pair(loop, {}, promiscuous);
  Stack& b = *pair.b;
  std::vector<TcpFlowId> asked;
  b.SetTcpForwarder([&](const TcpFlowId& id) {
    asked.push_back(id);
    switch (id.destination.port()) {
      case 1: return TcpForward::Refuse();
      case 2: return TcpForward::Handle(Echo);
      default: return TcpForward::Pass();
    }
  });
  auto handled = loop.Run(Roundtrip(pair.a.get(), {A("198.51.100.7"), 2}, "through the flow"));
  ASSERT_TRUE(handled) << handled.error().message();
  EXPECT_EQ(*handled, "through the flow");
  for (std::uint16_t port : {1, 3}) {
    auto refused = loop.Run(Roundtrip(pair.a.get(), {A("198.51.100.7"), port}, "x"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(kConnectionRefused)) << refused.error().message();
  }
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].destination, (netip::AddrPort{A("198.51.100.7"), 2}));
  EXPECT_EQ(asked[0].source.addr(), A("100.64.0.1"));
  // A listener takes its flows before the forwarder is asked.
  auto listener = b.ListenTcp({A("198.51.100.7"), 3});
  ASSERT_TRUE(listener);
  auto listened = asio::co_spawn(loop.io, Roundtrip(pair.a.get(), {A("198.51.100.7"), 3}, "y"), asio::use_future);
  std::unique_ptr<TcpConn> accepted;
  while (!(accepted = (*listener)->TryAccept())) Settle(b);
  accepted->Close();
  static_cast<void>(listened.get());
  EXPECT_EQ(asked.size(), 3u);
}

TEST(Tcp, DialFailures) {
  Loop loop;
  Pair pair(loop, {}, TcpOptions());
  // No listener: the peer's reset refuses the dial.
  auto refused = loop.Run(pair.a->DialTcp(base::Context::Background(), {}, {A("100.64.0.2"), 9}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "connection refused");
  ASSERT_TRUE(pair.a->SetRoutes({}));
  auto unroutable = loop.Run(pair.a->DialTcp(base::Context::Background(), {}, {A("100.64.0.2"), 9}));
  ASSERT_FALSE(unroutable);
  EXPECT_EQ(unroutable.error().message(), "no route to host");
  // A context that ends first ends the dial with its failure.
  ASSERT_TRUE(pair.a->SetRoutes({{P("0.0.0.0/0"), 1}}));
  ASSERT_TRUE(pair.b->RemoveAddress(1, A("100.64.0.2")));  // the SYN goes unanswered
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(3), pair.clock);
  auto pending = asio::co_spawn(loop.io, pair.a->DialTcp(ctx, {}, {A("100.64.0.2"), 9}), asio::use_future);
  while (pending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    pair.clock.Advance(std::chrono::milliseconds(100));
  }
  auto timed_out = pending.get();
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(base::kDeadlineExceeded)) << timed_out.error().message();
  EXPECT_EQ(pair.a->counters()[Drop::kTcpNoEndpoint], 0u);
}

base::Task<std::tuple<boost::system::error_code, std::size_t>> ReadOne(TcpConn* conn, char* c) {
  auto got = co_await conn->async_read_some(asio::buffer(c, 1), asio::as_tuple(asio::use_awaitable));
  co_return got;
}

// A silent peer: a read bounded by a context ends when the context does,
// and the connection still serves the reads after it.
base::Task<base::Result<std::string>> ReadTwice(TcpConn* conn, base::Context ctx, std::promise<void>* first_ended) {
  char c = 0;
  auto read = ReadOne(conn, &c);
  auto first = co_await base::WithContext(ctx, std::move(read));
  first_ended->set_value();
  if (first && !std::get<0>(*first)) co_return base::Fail("the bounded read did not wait for its context");
  auto [ec, n] = co_await conn->async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::Fail("read after the bounded one: " + ec.message());
  co_return std::string(1, c);
}

TEST(Tcp, ReadEndsWithItsContext) {
  Loop loop;
  Pair pair(loop, {}, TcpOptions());
  auto listener = pair.b->ListenTcp({A("100.64.0.2"), 7});
  ASSERT_TRUE(listener);
  auto dialled = asio::co_spawn(loop.io, pair.a->DialTcp(base::Context::Background(), {}, {A("100.64.0.2"), 7}),
                                asio::use_future);
  std::unique_ptr<TcpConn> accepted;
  while (!(accepted = (*listener)->TryAccept())) Settle(*pair.b);
  auto conn = dialled.get();
  ASSERT_TRUE(conn) << conn.error().message();
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(3), pair.clock);
  std::promise<void> first_ended;
  auto first = first_ended.get_future();
  auto pending = asio::co_spawn(loop.io, ReadTwice(conn->get(), ctx, &first_ended), asio::use_future);
  while (!ctx.Done()) pair.clock.Advance(std::chrono::milliseconds(500));
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the bounded read never ended";
  // The second read waits for the peer's byte.
  std::size_t written = 0;
  const std::uint8_t x = 'x';
  while (written == 0) {
    ASSERT_FALSE(accepted->TryWrite({&x, 1}, written));
    if (written == 0) Settle(*pair.b);
  }
  auto got = pending.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "x");
}

TEST(Tcp, ManyConnectionsAtOnceAndIdleBuffersGoBack) {
  Loop loop;
  packet::PacketPipeOptions pipe;
  pipe.queue = 4096;
  Pair pair(loop, pipe, TcpOptions());
  auto listener = pair.b->ListenTcp({A("100.64.0.2"), 8080});
  ASSERT_TRUE(listener);
  constexpr int kConns = 1000;
  constexpr std::size_t kEach = 64 * 1024;
  std::atomic<std::size_t> progress{0};
  std::vector<Sides> client(kConns), server(kConns);
  using Future = std::future<base::Status>;
  std::vector<Future> futures;
  futures.reserve(kConns);
  for (int i = 0; i < kConns; ++i) client[i].progress = server[i].progress = &progress;
  // Dials go out 100 at a time, the next ones once those are accepted (a
  // listener's backlog is 128).
  auto launch = [&] {
    const std::size_t from = futures.size();
    for (std::size_t i = from; i < std::min<std::size_t>(from + 100, kConns); ++i) {
      futures.push_back(asio::co_spawn(loop.io, Client(pair.a.get(), {A("100.64.0.2"), 8080}, kEach, &client[i]),
                                       asio::use_future));
    }
  };
  launch();
  // The server side: every accepted connection exchanges as well.
  std::vector<std::unique_ptr<TcpConn>> accepted;
  std::vector<Future> served;
  served.reserve(kConns);  // `all` points into it
  std::vector<Future*> all;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  std::size_t last = 0;
  for (auto& f : futures) all.push_back(&f);
  while (served.size() < kConns || std::any_of(all.begin(), all.end(), [](Future* f) {
           return f->wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
         })) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "stalled at " << progress.load();
    while (auto c = (*listener)->TryAccept()) {
      const std::size_t i = served.size();
      accepted.push_back(std::move(c));
      served.push_back(asio::co_spawn(loop.io, Exchange(accepted.back().get(), kEach, 3, &server[i]), asio::use_future));
      all.push_back(&served.back());
    }
    if (accepted.size() == futures.size() && futures.size() < kConns) {
      const std::size_t from = futures.size();
      launch();
      for (std::size_t i = from; i < futures.size(); ++i) all.push_back(&futures[i]);
    }
    // Both stacks' queued work done: what did not move by now waits on
    // a timer.
    Settle(*pair.a);
    Settle(*pair.b);
    if (progress.load() == last) pair.clock.Advance(std::chrono::milliseconds(10));
    last = progress.load();
  }
  for (auto& f : futures) ASSERT_TRUE(f.get());
  for (auto& f : served) ASSERT_TRUE(f.get());
  // Every server side hashed 64 KiB of the same stream.
  for (int i = 0; i < kConns; ++i) EXPECT_EQ(server[i].received, client[0].sent);
  // Drained connections hold no buffers once their last data are
  // acknowledged: a write completes when the stack took it, so the final
  // acknowledgements (delayed up to 40 ms) may still be on their way.
  auto buffered = [&] {
    std::size_t n = 0;
    for (auto& c : accepted) n += c->BufferedBytes();
    return n;
  };
  for (int i = 0; i < 100 && buffered() != 0; ++i) {
    Settle(*pair.a);
    Settle(*pair.b);
    pair.clock.Advance(std::chrono::milliseconds(10));
  }
  for (auto& c : accepted) EXPECT_EQ(c->BufferedBytes(), 0u);
}

// The stack's bound on what all its connections buffer: once unread data
// pass it, a new connection is offered no window; once readers drain, its
// data flow.
TEST(Tcp, StackBufferBoundShutsWindowsUntilReadersDrain) {
  Loop loop;
  Options options = TcpOptions();
  options.tcp_buffer_limit = 128 * 1024;
  Pair pair(loop, {}, options);
  auto listener = pair.b->ListenTcp({A("100.64.0.2"), 8080});
  ASSERT_TRUE(listener);
  constexpr std::size_t kEach = 64 * 1024;
  // Moves virtual time on while `done` is false, for at most five minutes
  // (persist probes back off to two minutes apart).
  auto drive = [&](auto done) {
    for (int i = 0; i < 3000 && !done(); ++i) {
      Settle(*pair.a);
      Settle(*pair.b);
      if (!done()) pair.clock.Advance(std::chrono::milliseconds(100));
    }
    return done();
  };
  auto read_all = [](TcpConn& c, std::size_t& got) {
    std::vector<std::uint8_t> buf(16 * 1024);
    for (;;) {
      std::size_t n = 0;
      if (c.TryRead(buf, n) || n == 0) return;
      got += n;
    }
  };
  struct Side {
    std::unique_ptr<TcpConn> client, server;
    std::size_t read = 0;
  };
  std::vector<Side> sides;
  auto open = [&] {
    auto dial = asio::co_spawn(loop.io, pair.a->DialTcp(base::Context::Background(), {}, {A("100.64.0.2"), 8080}),
                               asio::use_future);
    Side s;
    ASSERT_TRUE(drive([&] { return (s.server = s.server ? std::move(s.server) : (*listener)->TryAccept()) &&
                                   dial.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
    auto conn = dial.get();
    ASSERT_TRUE(conn) << conn.error().message();
    s.client = std::move(*conn);
    std::vector<std::uint8_t> data(kEach, 'd');
    std::size_t n = 0;
    ASSERT_FALSE(s.client->TryWrite(data, n));
    ASSERT_EQ(n, kEach);
    sides.push_back(std::move(s));
  };
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(open());
  drive([&] { return pair.b->counters().tcp_buffer_limit_reached > 0; });
  const auto over = pair.b->counters();
  ASSERT_EQ(over.tcp_buffer_limit_reached, 1u);
  ASSERT_GT(over.tcp_buffered_bytes, options.tcp_buffer_limit);

  // Over the bound, a new connection gets no window: its data wait.
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_FALSE(drive([&] {
    read_all(*sides.back().server, sides.back().read);
    return sides.back().read > 0;
  }));

  // Readers drain the first three; the fourth's data then arrive whole.
  EXPECT_TRUE(drive([&] {
    std::size_t total = 0;
    for (auto& s : sides) {
      read_all(*s.server, s.read);
      total += s.read;
    }
    return total == sides.size() * kEach;
  }));
  EXPECT_LE(pair.b->counters().tcp_buffered_bytes, options.tcp_buffer_limit);
}

// A stack with a listener on a QueueLink, and SYNs or handshakes injected
// from many source ports.
struct Raw {
  Raw() : clock(std::chrono::system_clock::now()) {
    link = std::make_shared<QueueLink>(8192, 1280);
    Options o = TcpOptions();
    o.promiscuous = true;
    stack = std::make_unique<Stack>(loop.io.get_executor(), clock, base::Logger(), o);
    if (!stack->CreateNic(1, link) || !stack->AddAddress(1, P("192.0.2.1/24")) ||
        !stack->SetRoutes({{P("0.0.0.0/0"), 1}})) {
      std::abort();
    }
  }
  ~Raw() {
    stack->Close();
    link->Close();
  }
  void Send(std::uint16_t sport, std::uint16_t dport, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack,
            const netip::Addr& dst) {
    pt::Packet tcp = pt::Tcp(sport, dport, flags, {}, {});
    packet::Store32(tcp.data() + 4, seq);
    packet::Store32(tcp.data() + 8, ack);
    link->Inject(kIpv4, pt::Ipv4(packet::kProtoTcp, A("192.0.2.2"), dst, tcp));
  }
  // What came back, as (destination port, flags, seq).
  std::vector<std::tuple<std::uint16_t, std::uint8_t, std::uint32_t>> Drain() {
    Settle(*stack);
    std::vector<std::tuple<std::uint16_t, std::uint8_t, std::uint32_t>> out;
    while (auto p = link->ReadOutbound()) {
      auto ip = packet::Ipv4View::Parse(p->bytes());
      auto t = TcpView::Parse(p->bytes().subspan(ip->HeaderLen()));
      out.emplace_back(t->DstPort(), t->Flags(), t->Seq());
    }
    return out;
  }
  // Completes handshakes from ports [first, first + n) to `dst`:`dport`.
  std::size_t Handshakes(std::uint16_t first, int n, const netip::Addr& dst, std::uint16_t dport,
                         std::size_t* resets = nullptr) {
    std::size_t done = 0;
    for (int at = 0; at < n; at += 500) {
      const int batch = std::min(500, n - at);
      for (int i = 0; i < batch; ++i) Send(static_cast<std::uint16_t>(first + at + i), dport, TcpView::kSyn, 100, 0, dst);
      for (auto [port, flags, seq] : Drain()) {
        if (flags == (TcpView::kSyn | TcpView::kAck)) {
          Send(port, dport, TcpView::kAck, 101, seq + 1, dst);
          iss[port] = seq;
          ++done;
        } else if ((flags & TcpView::kRst) && resets) {
          ++*resets;
        }
      }
      Drain();
    }
    return done;
  }

  Loop loop;
  base::ManualClock clock;
  std::shared_ptr<QueueLink> link;
  std::unique_ptr<Stack> stack;
  std::map<std::uint16_t, std::uint32_t> iss;
};

TEST(Tcp, HalfOpenBoundDropsFurtherSyns) {
  Raw raw;
  auto listener = raw.stack->ListenTcp({A("192.0.2.1"), 80});
  ASSERT_TRUE(listener);
  // One connection is established before the flood.
  ASSERT_EQ(raw.Handshakes(2000, 1, A("192.0.2.1"), 80), 1u);
  auto conn = (*listener)->TryAccept();
  ASSERT_TRUE(conn);
  // The flood: SYNs that never complete, from 1,100 ports, in batches the
  // inbound queue holds. A backlog of 128 would stop them first, so the
  // flood goes to the forwarder's flows.
  raw.stack->SetTcpForwarder([](const TcpFlowId&) { return TcpForward::Handle(Echo); });
  for (int at = 0; at < 1100; at += 500) {
    for (int i = 0; i < std::min(500, 1100 - at); ++i) {
      raw.Send(static_cast<std::uint16_t>(10000 + at + i), 81, TcpView::kSyn, 100, 0, A("203.0.113.5"));
    }
    raw.Drain();
  }
  EXPECT_EQ(raw.stack->counters()[Drop::kTcpHalfOpenLimit], 1100u - 1024u);
  // The established connection still carries data.
  pt::Packet tcp = pt::Tcp(2000, 80, TcpView::kAck | TcpView::kPsh, {}, pt::Packet(10, 'd'));
  packet::Store32(tcp.data() + 4, 101);
  packet::Store32(tcp.data() + 8, raw.iss[2000] + 1);
  raw.link->Inject(kIpv4, pt::Ipv4(packet::kProtoTcp, A("192.0.2.2"), A("192.0.2.1"), tcp));
  raw.Drain();
  std::uint8_t buf[16];
  std::size_t n = 0;
  EXPECT_FALSE(conn->TryRead(buf, n));
  EXPECT_EQ(n, 10u);
}

// TIME_WAIT keeps at most its bound of entries: the stack ends each
// handled flow first, the peer answers its FIN with its own, and past the
// bound the oldest entry gives way, counted. Flows in TIME_WAIT no longer
// count as handled: more of them than the handled-flow bound end this way.
TEST(Tcp, TimeWaitStaysAtItsBound) {
  Raw raw;
  raw.stack->SetTcpForwarder([](const TcpFlowId&) {
    return TcpForward::Handle([](std::unique_ptr<TcpConn> conn, netip::AddrPort, netip::AddrPort) -> base::Task<void> {
      conn->Close();
      co_return;
    });
  });
  constexpr std::size_t kPast = 8;
  constexpr int kTotal = static_cast<int>(internal::kTcpMaxTimeWait + kPast);
  const auto dst = A("203.0.113.5");
  std::size_t closed = 0;
  for (int at = 0; at < kTotal; at += 500) {
    const int batch = std::min(500, kTotal - at);
    for (int i = 0; i < batch; ++i) raw.Send(static_cast<std::uint16_t>(1024 + at + i), 443, TcpView::kSyn, 100, 0, dst);
    // Each SYN-ACK acknowledged; each handler then closes, and its FIN is
    // answered with the peer's FIN.
    std::size_t fins = 0;
    for (int round = 0; fins < static_cast<std::size_t>(batch); ++round) {
      ASSERT_LT(round, 1000) << fins << " of " << batch << " FINs";
      for (auto [port, flags, seq] : raw.Drain()) {
        if (flags == (TcpView::kSyn | TcpView::kAck)) {
          raw.Send(port, 443, TcpView::kAck, 101, seq + 1, dst);
        } else if (flags & TcpView::kFin) {
          raw.Send(port, 443, TcpView::kFin | TcpView::kAck, 101, seq + 1, dst);
          ++fins;
        }
      }
    }
    raw.Drain();
    closed += fins;
  }
  EXPECT_EQ(closed, static_cast<std::size_t>(kTotal));
  EXPECT_EQ(raw.stack->counters()[Drop::kTcpTimeWaitEvicted], kPast);
}

TEST(Tcp, HandledFlowBoundResetsTheNext) {
  Raw raw;
  raw.stack->SetTcpForwarder([](const TcpFlowId&) { return TcpForward::Handle(Echo); });
  std::size_t resets = 0;
  const std::size_t done = raw.Handshakes(1024, 16385, A("203.0.113.5"), 443, &resets);
  EXPECT_EQ(done, 16384u);
  EXPECT_EQ(resets, 1u);
  EXPECT_EQ(raw.stack->counters()[Drop::kTcpFlowLimit], 1u);
}

}  // namespace
}  // namespace kestramar::ustack
namespace kestramar::ustack {
namespace {
TEST(Tcp, SynAckAnswersTheKernelsOptionLayout) {
  Raw raw;
  auto listener = raw.stack->ListenTcp({A("192.0.2.1"), 80});
  ASSERT_TRUE(listener);
  // As a kernel lays them out: MSS, SACK permitted, timestamps, NOP, scale.
  const pt::Packet opts = {2, 4, 4, 0xd8, 4, 2, 8, 10, 0, 0, 0, 9, 0, 0, 0, 0, 1, 3, 3, 10};
  pt::Packet tcp = pt::Tcp(3000, 80, TcpView::kSyn, opts, {});
  raw.link->Inject(kIpv4, pt::Ipv4(packet::kProtoTcp, A("192.0.2.2"), A("192.0.2.1"), tcp));
  Settle(*raw.stack);
  auto p = raw.link->ReadOutbound();
  ASSERT_TRUE(p);
  auto ip = packet::Ipv4View::Parse(p->bytes());
  auto t = TcpView::Parse(p->bytes().subspan(ip->HeaderLen()));
  internal::TcpOptions got;
  ASSERT_TRUE(internal::ParseTcpOptions(t->Options(), got));
  EXPECT_TRUE(got.has_ts);
  EXPECT_EQ(got.ts_ecr, 9u);
  EXPECT_TRUE(got.sack_permitted);
  EXPECT_EQ(got.wscale.value_or(0), 7);
}
}  // namespace
}  // namespace kestramar::ustack
namespace kestramar::ustack {
namespace {

base::Task<base::Result<std::string>> Get(Stack* stack, netip::AddrPort to) {
  auto conn = co_await stack->DialTcp(base::Context::Background(), {}, to);
  if (!conn) co_return base::Fail(conn.error());
  const std::string request = "GET /hello HTTP/1.1\r\nHost: stack\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(**conn, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  std::string got;
  char buf[1024];
  for (;;) {
    auto [ec, n] = co_await (*conn)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got.append(buf, n);
    if (ec) break;
  }
  co_return got;
}

TEST(Tcp, HttpServerServesAListener) {
  Loop loop;
  Pair pair(loop, {}, TcpOptions());
  auto listener = pair.b->ListenTcp({A("100.64.0.2"), 80});
  ASSERT_TRUE(listener);
  http::ServerOptions opts;
  opts.handler = [](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    w.Write("hello over the stack");
    co_return;
  };
  http::Server server(loop.io, std::move(opts));
  std::promise<base::Status> served;
  server.Serve(std::move(*listener), [&](base::Status st) { served.set_value(std::move(st)); });
  for (int i = 0; i < 3; ++i) {
    auto got = loop.Run(Get(pair.a.get(), {A("100.64.0.2"), 80}));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->rfind("HTTP/1.1 200", 0), 0u) << *got;
    EXPECT_NE(got->find("hello over the stack"), std::string::npos) << *got;
  }
  EXPECT_TRUE(http::testing::CloseAndWait(server));
  served.get_future().wait();
}

}  // namespace
}  // namespace kestramar::ustack
