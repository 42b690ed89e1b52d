// The pooled UDP exchanges against a scripted server on loopback: the test
// thread plays the server with blocking sockets, the exchanges run on a
// loop thread of their own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/dns/client.h"
#include "platform/dns/test_messages.h"

namespace kestramar::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A UDP socket bound to a free loopback port, blocking with a receive
// limit, so that a broken run fails instead of hanging.
int BoundSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

std::uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

struct Received {
  Message query;
  sockaddr_in from{};
};

// The scripted server: takes one query at a time, answers as told.
class FakeServer {
 public:
  FakeServer() : fd_(BoundSocket()) {}
  ~FakeServer() { ::close(fd_); }
  std::string address() const { return fmt::format("127.0.0.1:{}", PortOf(fd_)); }

  Received Take() {
    Received r;
    std::uint8_t buf[1500];
    socklen_t len = sizeof r.from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&r.from), &len);
    EXPECT_GT(n, 0) << "no query came";
    if (n > 0) {
      EXPECT_TRUE(Parse({buf, static_cast<std::size_t>(n)}, r.query));
    }
    return r;
  }
  // The answer to `q` (one A record, first byte `mark`).
  static Message Answer(const Message& q, std::uint8_t mark) {
    Message r = q;
    r.qr = true;
    r.answer.Add(MakeA(q.question[0].name, 60, {mark, 0, 0, 1}));
    return r;
  }
  void Send(const Received& to, const Message& m, int from_fd = -1) {
    std::vector<std::uint8_t> w;
    ASSERT_TRUE(Pack(m, w));
    ::sendto(from_fd < 0 ? fd_ : from_fd, w.data(), w.size(), 0, reinterpret_cast<const sockaddr*>(&to.from),
             sizeof to.from);
  }

 private:
  int fd_;
};

std::uint8_t Mark(const base::Result<Message>& r) {
  EXPECT_TRUE(r) << r.error().message();
  if (!r || r->answer.empty()) return 0;
  return r->answer[0].rdata.ip[0];
}

// The query and the server's text live in this frame for as long as the
// exchange reads them.
base::Task<base::Result<Message>> Ask(UdpExchanger& x, base::Context ctx, Message q, std::string server) {
  auto r = co_await x.Exchange(std::move(ctx), q, server);
  co_return r;
}

class Exchanger : public ::testing::Test {
 protected:
  Exchanger() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Exchanger() override {
    guard_.reset();
    thread_.join();
  }

  std::future<base::Result<Message>> Start(UdpExchanger& x, const Message& q, std::chrono::nanoseconds limit = 10s) {
    auto ctx = base::Context::Background().WithTimeout(limit, clock_);
    return asio::co_spawn(io_, Ask(x, ctx, q, server_.address()), asio::use_future);
  }
  // One exchange that the server answers at once with `mark`; the source
  // port it came from.
  std::uint16_t Answered(UdpExchanger& x, const Message& q, std::uint8_t mark) {
    auto f = Start(x, q);
    const Received got = server_.Take();
    server_.Send(got, FakeServer::Answer(got.query, mark));
    EXPECT_EQ(Mark(f.get()), mark);
    return ntohs(got.from.sin_port);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  base::SystemClock clock_;
  FakeServer server_;
};

TEST_F(Exchanger, QueriesReuseOneSocketUntilItsUsesRunOut) {
  UdpExchanger x(io_.get_executor());
  std::set<std::uint16_t> ids, ports;
  for (int i = 0; i < 20; ++i) {
    auto f = Start(x, testing::SampleQuery());
    const Received got = server_.Take();
    ids.insert(got.query.id);
    ports.insert(ntohs(got.from.sin_port));
    server_.Send(got, FakeServer::Answer(got.query, 7));
    auto r = f.get();
    EXPECT_EQ(Mark(r), 7);
    // The caller's ID comes back, whatever went on the wire.
    EXPECT_EQ(r->id, testing::SampleQuery().id);
  }
  EXPECT_EQ(ports.size(), 1u);
  EXPECT_GT(ids.size(), 15u) << "a fresh random ID per query";
  EXPECT_EQ(x.stats().opened, 1u);
  EXPECT_EQ(x.stats().reused, 19u);
  EXPECT_EQ(x.Idle(), 1u);

  // A socket is retired after its uses: 7 exchanges at 3 uses each open 3.
  UdpExchanger limited(io_.get_executor(), {.max_uses = 3});
  for (int i = 0; i < 7; ++i) Answered(limited, testing::SampleQuery(), 1);
  EXPECT_EQ(limited.stats().opened, 3u);
}

// On a reused socket: a late copy of the previous answer (same question,
// old ID), a forgery with the right ID from another port, a wrong ID and
// a wrong question are all passed over for the real answer.
TEST_F(Exchanger, AReusedSocketTakesOnlyTheMatchingAnswerFromTheServer) {
  UdpExchanger x(io_.get_executor());
  const Message q = testing::SampleQuery("same.example.");
  auto first = Start(x, q);
  const Received one = server_.Take();
  server_.Send(one, FakeServer::Answer(one.query, 1));
  EXPECT_EQ(Mark(first.get()), 1);
  server_.Send(one, FakeServer::Answer(one.query, 2));  // a duplicate, arriving late

  auto second = Start(x, q);
  const Received two = server_.Take();
  ASSERT_EQ(ntohs(two.from.sin_port), ntohs(one.from.sin_port));
  ASSERT_NE(two.query.id, one.query.id);
  const int forger = BoundSocket();
  server_.Send(two, FakeServer::Answer(two.query, 3), forger);
  Message wrong_id = FakeServer::Answer(two.query, 4);
  wrong_id.id = static_cast<std::uint16_t>(two.query.id + 1);
  server_.Send(two, wrong_id);
  Message wrong_q = FakeServer::Answer(two.query, 5);
  wrong_q.question[0].name = "other.example.";
  server_.Send(two, wrong_q);
  server_.Send(two, FakeServer::Answer(two.query, 9));
  EXPECT_EQ(Mark(second.get()), 9);
  ::close(forger);
  EXPECT_EQ(x.stats().reused, 1u);
}

// A socket whose exchange failed is closed, never pooled: the answer to a
// timed-out query cannot reach the next one.
TEST_F(Exchanger, ATimedOutExchangeClosesItsSocket) {
  base::ManualClock manual{base::TimePoint{}};
  UdpExchanger x(io_.get_executor());
  auto ctx = base::Context::Background().WithTimeout(5s, manual);
  auto late = asio::co_spawn(io_, Ask(x, ctx, testing::SampleQuery(), server_.address()), asio::use_future);
  const Received unanswered = server_.Take();
  ASSERT_TRUE(manual.WaitArmedTimers(1, 10s));
  manual.Advance(5s);
  auto r = late.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
  EXPECT_EQ(x.Idle(), 0u);

  const std::uint16_t next = Answered(x, testing::SampleQuery(), 8);
  EXPECT_NE(next, ntohs(unanswered.from.sin_port));
  EXPECT_EQ(x.stats().opened, 2u);
}

// Queries in flight at once each have a socket; what comes back is kept up
// to the bounds, per server and over servers, and the rest counted.
TEST_F(Exchanger, ThePoolKeepsItsBounds) {
  UdpExchanger x(io_.get_executor(), {.max_idle = 2, .max_servers = 1});
  std::vector<std::future<base::Result<Message>>> futures;
  std::vector<Received> taken;
  for (int i = 0; i < 4; ++i) futures.push_back(Start(x, testing::SampleQuery()));
  for (int i = 0; i < 4; ++i) taken.push_back(server_.Take());
  std::set<std::uint16_t> ports;
  for (const auto& t : taken) ports.insert(ntohs(t.from.sin_port));
  EXPECT_EQ(ports.size(), 4u);
  for (const auto& t : taken) server_.Send(t, FakeServer::Answer(t.query, 6));
  for (auto& f : futures) EXPECT_EQ(Mark(f.get()), 6);
  EXPECT_EQ(x.stats().opened, 4u);
  EXPECT_EQ(x.Idle(), 2u);
  EXPECT_EQ(x.stats().closed_full, 2u);

  FakeServer other;
  auto f = asio::co_spawn(
      io_, Ask(x, base::Context::Background().WithTimeout(10s, clock_), testing::SampleQuery(), other.address()),
      asio::use_future);
  const Received got = other.Take();
  other.Send(got, FakeServer::Answer(got.query, 4));
  EXPECT_EQ(Mark(f.get()), 4);
  EXPECT_EQ(x.stats().table_full, 1u);
  EXPECT_EQ(x.Idle(), 2u);
}

}  // namespace
}  // namespace kestramar::dns
