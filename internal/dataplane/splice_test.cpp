// The TCP splice and the UDP relay over loopback sockets, on virtual time.

#include "internal/dataplane/splice.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "platform/base/asio_context.h"
#include "platform/base/testing/io_loop.h"
#include "platform/http/byte_stream.h"
#include "platform/netip/netip.h"

namespace kestramar::dataplane {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
// Wall-clock limit for waits on futures, counters and armed timers, separate from the virtual time
// of ManualClock. A passing run goes on as soon as the awaited state comes; the limit only turns a
// hang into a failure.
constexpr auto kSpliceWait = std::chrono::seconds(10);

// Passes everything through and notes when it is closed.
class Noted final : public http::ByteStream {
 public:
  // The list and its mutex are shared by the two wrappers of one splice, so both names land in one
  // list in the order of the Close calls.
  Noted(http::ByteStreamPtr s, std::string name, std::shared_ptr<std::vector<std::string>> closes,
        std::shared_ptr<std::mutex> mu)
      : s_(std::move(s)), name_(std::move(name)), closes_(std::move(closes)), mu_(std::move(mu)) {}
  // Splice hops to the executor a stream reports, so the wrapper must name the one the inner
  // stream lives on.
  executor_type get_executor() override { return s_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override { s_->AsyncReadSome(b, std::move(h)); }
  void AsyncWriteSome(asio::const_buffer b, IoHandler h) override { s_->AsyncWriteSome(b, std::move(h)); }
  void AsyncWaitRead(WaitHandler h) override { s_->AsyncWaitRead(std::move(h)); }
  void AsyncShutdownWrite(WaitHandler h) override { s_->AsyncShutdownWrite(std::move(h)); }
  // A second Close would add the name again, so a test that compares the whole list also checks
  // that each stream is closed exactly once.
  void Close() override {
    {
      std::lock_guard lock(*mu_);
      closes_->push_back(name_);
    }
    s_->Close();
  }

 private:
  http::ByteStreamPtr s_;
  std::string name_;
  std::shared_ptr<std::vector<std::string>> closes_;
  std::shared_ptr<std::mutex> mu_;
};

// The code under test runs on `loop` while the test thread blocks on its own sockets. The strand
// is built from `loop.io`, so `loop` has to be declared before it.
struct Loopback {
  base::testutil::IoLoop loop;
  asio::io_context plain;  // the test's own sockets, used synchronously
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(loop.io);

  // A stream of ours and the test's socket at its far end.
  std::pair<http::ByteStreamPtr, tcp::socket> Pair() {
    // Port 0 lets the kernel choose a free port. The acceptor listens once it is constructed, so
    // the dial can complete from the backlog before accept() is called, and one thread can do both
    // in turn.
    tcp::acceptor acc(plain, {asio::ip::make_address("127.0.0.1"), 0});
    auto s = loop.Run(http::DialTcp(strand, "127.0.0.1:" + std::to_string(acc.local_endpoint().port())));
    EXPECT_TRUE(s);
    return {std::move(*s), acc.accept()};
  }
};

// The read has no length limit and stops only on an error. An end of stream is the expected one; a
// reset gives another code and fails the check.
std::string ReadToEnd(tcp::socket& s) {
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  EXPECT_EQ(ec, asio::error::eof);
  return out;
}

TEST(Splice, HalfClosesPassEitherWayAndBIsClosedBeforeA) {
  for (const bool clientFirst : {true, false}) {
    SCOPED_TRACE(clientFirst ? "the client ends first" : "the upstream ends first");
    Loopback lb;
    auto [a, x1] = lb.Pair();
    auto [b, x2] = lb.Pair();
    auto closes = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    auto pool = std::make_shared<BufferPool>();
    auto done = asio::co_spawn(lb.strand,
                               Splice(http::ByteStreamPtr(new Noted(std::move(a), "a", closes, mu)),
                                      http::ByteStreamPtr(new Noted(std::move(b), "b", closes, mu)), pool),
                               asio::use_future);
    tcp::socket& first = clientFirst ? x1 : x2;
    tcp::socket& second = clientFirst ? x2 : x1;
    asio::write(first, asio::buffer(std::string("request")));
    // Ends only the sending side. Copy sees the end of `first` and half closes the other stream,
    // without which the ReadToEnd below would not return.
    first.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(ReadToEnd(second), "request");
    // The other direction still flows after the end of the first.
    const std::string answer(200'000, 'z');
    // 200,000 bytes do not fit in three buffers of 65,536 (196,608), so this direction goes round
    // the copy loop at least four times.
    asio::write(second, asio::buffer(answer));
    second.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(ReadToEnd(first), answer);
    // The future becomes ready only after Splice has closed both streams, so the list and the pool
    // count below are final.
    ASSERT_EQ(done.wait_for(kSpliceWait), std::future_status::ready);
    done.get();
    std::lock_guard lock(*mu);
    // Two entries also show that both half closes worked: after a failed one, Copy closes its
    // destination itself and adds a further entry.
    EXPECT_EQ(*closes, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(pool->InUse().Load(), 0u);
  }
}

TEST(Splice, AResetOnOneSideEndsBothWhileTheOtherIsIdle) {
  Loopback lb;
  auto [a, x1] = lb.Pair();
  auto [b, x2] = lb.Pair();
  auto done = asio::co_spawn(lb.strand, Splice(std::move(a), std::move(b), std::make_shared<BufferPool>()),
                             asio::use_future);
  // Lingering for zero seconds makes close() send a reset. The direction reading from b then gets
  // an error other than eof and closes both streams, which wakes the direction that is waiting on
  // a.
  x2.set_option(asio::socket_base::linger(true, 0));
  x2.close();  // a reset, not an end of stream
  ASSERT_EQ(done.wait_for(kSpliceWait), std::future_status::ready);
  char c;
  boost::system::error_code ec;
  // Either an end of stream or a reset is accepted here; what counts is that x1 does not stay
  // open.
  EXPECT_EQ(x1.read_some(asio::buffer(&c, 1), ec), 0u);
  EXPECT_TRUE(ec);
}

TEST(Splice, IdleSplicesHoldNoBuffer) {
  Loopback lb;
  // One pool serves all 50 splices, so a single count covers every one of them.
  auto pool = std::make_shared<BufferPool>();
  std::vector<tcp::socket> ends;
  std::vector<std::future<void>> flows;
  for (int i = 0; i < 50; ++i) {
    auto [a, x1] = lb.Pair();
    auto [b, x2] = lb.Pair();
    flows.push_back(asio::co_spawn(lb.strand, Splice(std::move(a), std::move(b), pool), asio::use_future));
    ends.push_back(std::move(x1));
    ends.push_back(std::move(x2));
  }
  // One exchange on each, then quiet.
  for (std::size_t i = 0; i < ends.size(); i += 2) {
    // The sockets lie in pairs, x1 at an even index and its x2 right after it, hence the step of
    // two.
    asio::write(ends[i], asio::buffer(std::string("x")));
    char c;
    // The byte can arrive before Copy has put its buffer back on the loop's side, so the check
    // below waits for zero instead of loading the count once.
    asio::read(ends[i + 1], asio::buffer(&c, 1));
  }
  // Each splice gave its buffer back once its byte had moved.
  EXPECT_TRUE(pool->InUse().WaitFor(0, kSpliceWait));
  for (auto& s : ends) s.close();
  for (auto& f : flows) ASSERT_EQ(f.wait_for(kSpliceWait), std::future_status::ready);
}

TEST(ProxyTCP, ADialSlowerThanTenSecondsClosesTheClient) {
  Loopback lb;
  base::ManualClock clock{base::FromUnixMillis(1'700'000'000'000)};
  auto [client, x1] = lb.Pair();
  proxyEnv env{.clock = &clock, .pool = std::make_shared<BufferPool>()};
  streamDial slow = [](base::Context ctx) -> base::Task<base::Result<http::ByteStreamPtr>> {
    // The dial's ten-second deadline on `ctx` cuts this hour short. The error goes back to
    // proxyTCPVia, which closes the client without starting a splice.
    auto st = co_await base::Sleep(ctx, std::chrono::hours(1));
    if (!st) co_return base::Fail(st.error());
    co_return base::Fail("never");
  };
  auto done = asio::co_spawn(lb.strand, proxyTCPVia(env, std::move(client), slow), asio::use_future);
  // The clock may move only once the dial has armed its deadline. Advanced earlier, the deadline
  // would be counted from the new time and would not be reached.
  ASSERT_TRUE(clock.WaitArmedTimers(1, kSpliceWait));
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(ReadToEnd(x1), "");
  ASSERT_EQ(done.wait_for(kSpliceWait), std::future_status::ready);
}

// Passes everything through and notes, at each Read, how many pooled
// buffers are out.
class PoolWatch final : public packet::DatagramConn {
 public:
  PoolWatch(packet::DatagramConnPtr c, std::shared_ptr<BufferPool> pool, std::vector<std::size_t>& seen)
      : c_(std::move(c)), pool_(std::move(pool)), seen_(seen) {}
  // The count is taken when Read is called, after Pump has taken its buffer, so a lone active pump
  // sees 1.
  base::Task<base::Result<std::size_t>> Read(base::Context ctx, std::span<std::uint8_t> buf) override {
    seen_.push_back(pool_->InUse().Load());
    return c_->Read(std::move(ctx), buf);
  }
  base::Task<base::Status> Write(base::Context ctx, std::span<const std::uint8_t> d) override {
    return c_->Write(std::move(ctx), d);
  }
  base::Task<base::Status> WaitReadable(base::Context ctx) override { return c_->WaitReadable(std::move(ctx)); }
  std::string RemoteAddress() const override { return c_->RemoteAddress(); }
  std::string LocalAddress() const override { return c_->LocalAddress(); }
  void Close() override { c_->Close(); }

 private:
  packet::DatagramConnPtr c_;
  std::shared_ptr<BufferPool> pool_;
  std::vector<std::size_t>& seen_;
};

// Datagrams go from `user` to the relay's client connection at `clientEnd`, and from its upstream
// connection at `upstreamEnd` to `server`; replies take the same way back.
struct UdpRelay {
  Loopback lb;
  std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();
  std::vector<std::size_t> readsHolding;  // only touched on the relay's strand
  base::ManualClock clock{base::FromUnixMillis(1'700'000'000'000)};
  udp::socket user{lb.plain, {asio::ip::make_address("127.0.0.1"), 0}};
  udp::socket server{lb.plain, {asio::ip::make_address("127.0.0.1"), 0}};
  udp::endpoint clientEnd, upstreamEnd;
  std::future<void> done;

  static std::string Addr(const udp::socket& s) { return "127.0.0.1:" + std::to_string(s.local_endpoint().port()); }

  UdpRelay() {
    auto a = lb.loop.Run(packet::DialUdp(lb.strand, Addr(user)));
    EXPECT_TRUE(a);
    clientEnd = udp::endpoint(asio::ip::make_address("127.0.0.1"),
                              static_cast<unsigned short>(netip::AddrPort::Parse((*a)->LocalAddress())->port()));
    const std::string to = Addr(server);
    auto ex = lb.strand;
    // Dials on the strand the relay itself runs on, as proxyUDPVia requires of both connections.
    datagramDial dial = [ex, to](base::Context) -> base::Task<base::Result<packet::DatagramConnPtr>> {
      co_return co_await packet::DialUdp(ex, to);
    };
    proxyEnv env{.clock = &clock, .pool = pool};
    // Only the client side is wrapped, so `readsHolding` gets one entry for each request and none
    // for replies.
    packet::DatagramConnPtr client(new PoolWatch(std::move(*a), pool, readsHolding));
    done = asio::co_spawn(lb.strand, proxyUDPVia(env, std::move(client), dial), asio::use_future);
  }
  std::string Receive(udp::socket& s, udp::endpoint* from = nullptr) {
    char buf[64];
    udp::endpoint f;
    const std::size_t n = s.receive_from(asio::buffer(buf), f);
    if (from) *from = f;
    return std::string(buf, n);
  }
  // The user's request reaches the server (and, with `reply`, the answer
  // comes back); then both pumps wait on fresh deadlines.
  void Exchange(bool reply) {
    user.send_to(asio::buffer(std::string("q")), clientEnd);
    // Also learns the address the relay sends from, which a reply needs as its target.
    EXPECT_EQ(Receive(server, &upstreamEnd), "q");
    if (reply) {
      server.send_to(asio::buffer(std::string("r")), upstreamEnd);
      EXPECT_EQ(Receive(user), "r");
    }
    // One idle deadline for each pump. Both must be armed before the clock moves, or the late one
    // would be counted from the advanced time.
    ASSERT_TRUE(clock.WaitArmedTimers(2, kSpliceWait));
  }
  bool Running() { return done.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }
};

TEST(ProxyUDP, ASilentDirectionEndsTheFlowAtOneHundredTwentySeconds) {
  {
    SCOPED_TRACE("only the client sends");
    UdpRelay r;
    r.Exchange(false);
    r.clock.Advance(std::chrono::seconds(60));
    r.Exchange(false);
    // Now at 120 seconds. The request pump was armed afresh at 60 and could wait until 180, but
    // the reply pump has waited since 0, and its end closes both connections.
    r.clock.Advance(std::chrono::seconds(60));  // the reply direction was silent from the start
    ASSERT_EQ(r.done.wait_for(kSpliceWait), std::future_status::ready);
  }
  {
    SCOPED_TRACE("a request and a reply every 60 seconds");
    UdpRelay r;
    // The exchanges happen at 0, 60, 120 and 180 seconds, and the loop leaves the clock at 240.
    for (int i = 0; i < 4; ++i) {
      r.Exchange(true);
      // Each datagram was read into a buffer from the pool, given back
      // once it was passed on: both directions wait holding none.
      EXPECT_TRUE(r.pool->InUse().WaitFor(0, kSpliceWait));
      r.clock.Advance(std::chrono::seconds(60));
    }
    // At 240 seconds the last datagrams are 60 seconds old, although the flow has outlived a
    // single 120-second limit.
    EXPECT_TRUE(r.Running());
    // This reaches 300, which is 120 seconds after the last exchange at 180.
    r.clock.Advance(std::chrono::seconds(60));
    ASSERT_EQ(r.done.wait_for(kSpliceWait), std::future_status::ready);
    // Four requests give four reads: the final wait times out and Pump returns before it calls
    // Read. The finished future makes the vector readable from this thread.
    ASSERT_EQ(r.readsHolding.size(), 4u);
    for (std::size_t held : r.readsHolding) EXPECT_EQ(held, 1u);
  }
}

}  // namespace
}  // namespace kestramar::dataplane
