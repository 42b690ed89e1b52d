#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/testing/shell.h"
#include "platform/base/testing/signals.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/dns/client.h"
#include "platform/dns/netns_fixture.h"
#include "platform/dns/resolver_fixture.h"
#include "platform/dns/server.h"
#include "platform/dns/test_messages.h"

namespace kestramar::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A blocking socket on loopback with a receive limit, so that a broken run
// fails instead of hanging.
int Socket(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port != 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::uint8_t> Wire(const Message& m) {
  std::vector<std::uint8_t> w;
  EXPECT_TRUE(Pack(m, w));
  return w;
}

// Sends one query datagram per (name, ID) on the connected socket `fd`.
void SendBurst(int fd, std::span<const std::pair<const char*, std::uint16_t>> burst) {
  for (const auto& [name, id] : burst) {
    Message q = testing::SampleQuery(name);
    q.id = id;
    auto w = Wire(q);
    ASSERT_EQ(::send(fd, w.data(), w.size(), 0), static_cast<ssize_t>(w.size()));
  }
}

// The next reply datagram on `fd`, or nothing when none parses.
std::optional<Message> NextReply(int fd) {
  std::uint8_t buf[1500];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  Message r;
  if (n <= 0 || !Parse({buf, static_cast<std::size_t>(n)}, r)) return std::nullopt;
  return r;
}

void SendFramed(int fd, const std::vector<std::uint8_t>& msg) {
  std::vector<std::uint8_t> buf{static_cast<std::uint8_t>(msg.size() >> 8), static_cast<std::uint8_t>(msg.size())};
  buf.insert(buf.end(), msg.begin(), msg.end());
  ASSERT_EQ(::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL), static_cast<ssize_t>(buf.size()));
}

bool ReadFull(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The next framed message, or nothing once the server closed the connection.
std::optional<Message> ReadFramed(int fd) {
  std::uint8_t len[2];
  if (!ReadFull(fd, len, 2)) return std::nullopt;
  std::vector<std::uint8_t> body((len[0] << 8) | len[1]);
  if (!ReadFull(fd, body.data(), body.size())) return std::nullopt;
  Message m;
  if (!Parse(body, m)) return std::nullopt;
  return m;
}

// Whether the peer closed: a read that sees the end.
bool Closed(int fd) {
  std::uint8_t b;
  return ::recv(fd, &b, 1, 0) == 0;
}

std::string BigText() { return std::string(100, 'x'); }

// Answers A queries with 192.0.2.1 and "big." with a TXT set of 1,000 bytes.
base::Task<bool> Answer(base::testutil::Signals& calls, Message& query, Message& reply) {
  calls.Add();
  reply.id = query.id;
  reply.qr = true;
  reply.rd = query.rd;
  reply.ra = true;
  reply.question.Add(query.question[0]);
  const std::string& name = query.question[0].name;
  if (name == "big.") {
    Record& txt = reply.answer.Add();
    txt.name = name;
    txt.type = kTypeTXT;
    txt.ttl = 60;
    for (int i = 0; i < 10; ++i) txt.rdata.strings.Add() = BigText();
  } else {
    reply.answer.Add(MakeA(name, 60, {192, 0, 2, 1}));
  }
  co_return true;
}

class Transport : public ::testing::Test {
 protected:
  Transport() : guard_(asio::make_work_guard(io_)) {}
  ~Transport() override {
    asio::post(io_, [this] { hold_.cancel(); });
    if (srv_) srv_->Close();
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    for (std::thread& t : more_) t.join();
  }

  // Runs the loop on a thread that first enters `ns`, when given, and on
  // `more` threads besides.
  void RunLoop(const testing::LoopbackNetns* ns = nullptr, int more = 0) {
    std::promise<bool> entered;
    thread_ = std::thread([this, ns, &entered] {
      entered.set_value(!ns || ns->Enter());
      io_.run();
    });
    ASSERT_TRUE(entered.get_future().get());
    for (int i = 0; i < more; ++i) more_.emplace_back([this] { io_.run(); });
  }

  // Binds and starts the server; its loop runs once RunLoop is called (at
  // once unless `run` is false).
  // `now`, when given, is the immediate handler in front of the coroutine
  // one.
  void StartServer(ServerOptions opts = {}, const testing::LoopbackNetns* ns = nullptr, bool run = true,
                   ImmediateHandler now = {}, BatchHandler batch = {}) {
    Handlers handlers{
        .now = std::move(now),
        .later = [this](const base::Context&, Message& q, Message& r) -> base::Task<bool> {
          // "hold." waits until the test releases it.
          if (q.question.size() == 1 && q.question[0].name == "hold.") {
            co_await hold_.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          // "block." holds its thread until "free." is answered (at most
          // 10 s, so that a broken run fails rather than hangs).
          if (q.question.size() == 1 && q.question[0].name == "block.") {
            blocking_.set_value();
            freed_in_time_ = freed_.get_future().wait_for(10s) == std::future_status::ready;
          }
          if (q.question.size() == 1 && q.question[0].name == "free.") freed_.set_value();
          co_return co_await Answer(calls_, q, r);
        },
        .batch = std::move(batch),
    };
    srv_ = std::make_unique<Server>(io_, clock_, base::Logger(), std::move(handlers), opts);
    std::optional<testing::InNetns> in;
    if (ns) in.emplace(*ns);
    auto st = srv_->Start(base::Context::Background());
    ASSERT_TRUE(st) << st.error().message();
    if (run) RunLoop(ns);
  }

  base::Result<Message> Ask(const Message& q, std::string_view server, std::chrono::milliseconds limit = 10s) {
    auto ctx = base::Context::Background().WithTimeout(limit, sys_clock_);
    return asio::co_spawn(io_, Exchange(ctx, q, server), asio::use_future).get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::vector<std::thread> more_;
  std::promise<void> blocking_, freed_;
  std::atomic<bool> freed_in_time_{false};
  base::ManualClock clock_{base::TimePoint{}};
  base::SystemClock sys_clock_;
  base::testutil::Signals calls_;
  asio::steady_timer hold_{io_, asio::steady_timer::time_point::max()};
  std::unique_ptr<Server> srv_;
};

TEST_F(Transport, UdpAndTcpShareOnePortAndTruncatedRepliesComeWholeOverTcp) {
  StartServer();
  ASSERT_NE(srv_->Port(), 0);
  auto r = Ask(testing::SampleQuery("www.example.com."), srv_->Addr());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, 0x4242);  // the caller's ID back, whatever went on the wire
  ASSERT_EQ(r->answer.size(), 1u);
  EXPECT_EQ(r->answer[0].rdata.ip[3], 1);

  // Over 512 bytes without EDNS: TC over UDP, then the whole set over TCP.
  Message big;
  big.id = 9;
  big.question.Add() = Question{"big.", kTypeTXT, kClassIN};
  r = Ask(big, srv_->Addr());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->tc);
  ASSERT_EQ(r->answer.size(), 1u);
  EXPECT_EQ(r->answer[0].rdata.strings.size(), 10u);
  EXPECT_EQ(calls_.Count(), 3);  // once over UDP, once again over TCP
}

TEST_F(Transport, TcpServesSeveralQueriesAndClosesOnGarbage) {
  StartServer();
  int fd = Socket(SOCK_STREAM, srv_->Port());
  ASSERT_GE(fd, 0);
  Message a = testing::SampleQuery("a.example.");
  a.id = 1;
  Message b = testing::SampleQuery("b.example.");
  b.id = 2;
  SendFramed(fd, Wire(a));
  SendFramed(fd, Wire(b));
  auto ra = ReadFramed(fd);
  auto rb = ReadFramed(fd);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->id, 1);
  EXPECT_EQ(rb->question[0].name, "b.example.");
  SendFramed(fd, {0x12, 0x34, 0x01});  // shorter than a header
  EXPECT_TRUE(Closed(fd));
  ::close(fd);
}

// The immediate handler answers or drops what it can, over UDP and TCP; a
// query it leaves reaches the coroutine handler unchanged.
TEST_F(Transport, ImmediateHandlerAnswersOrDropsAndLeavesTheRest) {
  StartServer({}, nullptr, true, [](const base::Context&, Message& q, Message& r) {
    const std::string& name = q.question[0].name;
    if (name == "drop.") return Immediate::kNoReply;
    if (name != "now.") {
      r.rcode = kServFail;  // reset before the coroutine handler runs
      return Immediate::kLater;
    }
    StartReply(q, r);
    r.answer.Add(MakeA(name, 60, {192, 0, 2, 9}));
    return Immediate::kReply;
  });
  auto now = Ask(testing::SampleQuery("now."), srv_->Addr());
  ASSERT_TRUE(now) << now.error().message();
  ASSERT_EQ(now->answer.size(), 1u);
  EXPECT_EQ(now->answer[0].rdata.ip[3], 9);
  auto later = Ask(testing::SampleQuery("later."), srv_->Addr());
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->rcode, kNoError);
  ASSERT_EQ(later->answer.size(), 1u);
  EXPECT_EQ(later->answer[0].rdata.ip[3], 1);
  EXPECT_FALSE(Ask(testing::SampleQuery("drop."), srv_->Addr(), 300ms));
  EXPECT_EQ(calls_.Count(), 1);  // only "later." reached the coroutine handler

  int fd = Socket(SOCK_STREAM, srv_->Port());
  ASSERT_GE(fd, 0);
  SendFramed(fd, Wire(testing::SampleQuery("drop.")));
  SendFramed(fd, Wire(testing::SampleQuery("now.")));
  SendFramed(fd, Wire(testing::SampleQuery("later.")));
  auto a = ReadFramed(fd);
  auto b = ReadFramed(fd);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->question[0].name, "now.");
  EXPECT_EQ(b->question[0].name, "later.");
  EXPECT_EQ(calls_.Count(), 2);
  ::close(fd);
}

// With a batch handler, the queries of a UDP batch that the immediate
// handler leaves come to it in one call, which says which replies go out;
// one that throws costs its batch the replies and nothing more. TCP still
// goes to the coroutine handler.
TEST_F(Transport, BatchHandlerTakesTheLeftQueriesOfABatchInOneCall) {
  std::vector<std::vector<std::string>> calls;  // the names of each call
  auto now = [](const base::Context&, Message& q, Message& r) {
    if (q.question[0].name != "now.") return Immediate::kLater;
    StartReply(q, r);
    return Immediate::kReply;
  };
  auto batch = [&calls](const base::Context&, std::span<BatchItem> items, const SendAhead&) -> base::Task<void> {
    auto& names = calls.emplace_back();
    for (BatchItem& item : items) {
      const std::string& name = item.query->question[0].name;
      names.push_back(name);
      if (name == "throw.") throw std::runtime_error("batch handler fault");
      item.send = name != "skip.";
      StartReply(*item.query, *item.reply);
      item.reply->answer.Add(MakeA(name, 60, {192, 0, 2, 7}));
    }
    co_return;
  };
  ServerOptions opts;
  opts.udp_loops = 1;
  opts.udp_batch = 8;
  StartServer(opts, nullptr, /*run=*/false, now, batch);
  int fd = Socket(SOCK_DGRAM, srv_->Port());
  ASSERT_GE(fd, 0);
  const std::pair<const char*, std::uint16_t> burst[] = {{"a.", 1}, {"now.", 2}, {"skip.", 3}, {"b.", 4}};
  SendBurst(fd, burst);
  RunLoop();
  std::set<int> ids;
  for (int k = 0; k < 3; ++k) {
    auto r = NextReply(fd);
    ASSERT_TRUE(r);
    ids.insert(r->id);
    EXPECT_EQ(r->answer.size(), r->id == 2 ? 0u : 1u);
  }
  EXPECT_EQ(ids, (std::set<int>{1, 2, 4}));
  EXPECT_FALSE(Ask(testing::SampleQuery("throw."), srv_->Addr(), 300ms));
  EXPECT_TRUE(Ask(testing::SampleQuery("c."), srv_->Addr()));
  int tcp = Socket(SOCK_STREAM, srv_->Port());
  ASSERT_GE(tcp, 0);
  SendFramed(tcp, Wire(testing::SampleQuery("d.")));
  ASSERT_TRUE(ReadFramed(tcp));
  EXPECT_EQ(calls_.Count(), 1);  // "d.", over TCP
  srv_->Close();  // the handler's record is read after the loop's last use
  using Names = std::vector<std::string>;
  EXPECT_EQ(calls, (std::vector<Names>{{"a.", "skip.", "b."}, {"throw."}, {"c."}}));
  ::close(tcp);
  ::close(fd);
}

// A batch handler may send the replies it has made before it returns,
// from another thread: they arrive while it still waits, and do not go
// again when it returns.
TEST_F(Transport, BatchHandlerSendsAheadWhatIsReady) {
  auto batch = [this](const base::Context&, std::span<BatchItem> items,
                      const SendAhead& send_ahead) -> base::Task<void> {
    auto answer = [](BatchItem& item) {
      item.send = true;
      StartReply(*item.query, *item.reply);
      item.reply->answer.Add(MakeA(item.query->question[0].name, 60, {192, 0, 2, 7}));
    };
    answer(items[0]);
    std::thread([&send_ahead] { send_ahead(); }).join();
    if (items.size() > 1) {
      co_await hold_.async_wait(asio::as_tuple(asio::use_awaitable));
      for (std::size_t i = 1; i < items.size(); ++i) answer(items[i]);
    }
  };
  ServerOptions opts;
  opts.udp_loops = 1;
  opts.udp_batch = 8;
  StartServer(opts, nullptr, /*run=*/false, {}, batch);
  int fd = Socket(SOCK_DGRAM, srv_->Port());
  ASSERT_GE(fd, 0);
  const std::pair<const char*, std::uint16_t> burst[] = {{"a.", 1}, {"b.", 2}, {"c.", 3}};
  SendBurst(fd, burst);
  RunLoop();
  auto next_id = [&]() -> int {
    auto r = NextReply(fd);
    return r ? r->id : -1;
  };
  EXPECT_EQ(next_id(), 1);  // while the handler waits
  asio::post(io_, [this] { hold_.cancel(); });
  std::set<int> rest = {next_id(), next_id()};
  EXPECT_EQ(rest, (std::set<int>{2, 3}));
  const std::pair<const char*, std::uint16_t> last[] = {{"d.", 4}};
  SendBurst(fd, last);
  EXPECT_EQ(next_id(), 4);  // nothing of the first batch came twice
  ::close(fd);
}

TEST_F(Transport, UnparsableDatagramsGetNoReply) {
  StartServer();
  int fd = Socket(SOCK_DGRAM, srv_->Port());
  const std::uint8_t junk[] = {0xde, 0xad};
  ASSERT_EQ(::send(fd, junk, sizeof junk, 0), 2);
  Message q = testing::SampleQuery("a.example.");
  q.id = 77;
  auto w = Wire(q);
  ASSERT_EQ(::send(fd, w.data(), w.size(), 0), static_cast<ssize_t>(w.size()));
  std::uint8_t buf[1500];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  Message r;
  ASSERT_TRUE(Parse({buf, static_cast<std::size_t>(n)}, r));
  EXPECT_EQ(r.id, 77);
  EXPECT_EQ(calls_.Count(), 1);  // the junk never reached the handler
  ::close(fd);
}

// Datagrams queued before the loops first read are taken several per read;
// each reply goes back to its own sender, and junk among them is skipped.
TEST_F(Transport, QueuedDatagramsOfSeveralClientsEachGetTheirReply) {
  ServerOptions opts;
  opts.udp_loops = 2;
  opts.udp_batch = 8;
  StartServer(opts, nullptr, /*run=*/false);
  constexpr int kClients = 3, kEach = 12;
  int fds[kClients];
  for (int& fd : fds) {
    fd = Socket(SOCK_DGRAM, srv_->Port());
    ASSERT_GE(fd, 0);
  }
  const std::uint8_t junk[] = {0xde, 0xad};
  for (int i = 0; i < kClients * kEach; ++i) {
    Message q = testing::SampleQuery("a.example.");
    q.id = static_cast<std::uint16_t>(1000 + i);
    auto w = Wire(q);
    ASSERT_EQ(::send(fds[i % kClients], w.data(), w.size(), 0), static_cast<ssize_t>(w.size()));
    if (i == 7) {
      ASSERT_EQ(::send(fds[1], junk, sizeof junk, 0), 2);
    }
  }
  RunLoop();
  for (int c = 0; c < kClients; ++c) {
    std::set<int> ids;
    for (int k = 0; k < kEach; ++k) {
      std::uint8_t buf[1500];
      const ssize_t n = ::recv(fds[c], buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "client " << c << " reply " << k;
      Message r;
      ASSERT_TRUE(Parse({buf, static_cast<std::size_t>(n)}, r));
      ids.insert(r.id);
    }
    std::set<int> want;
    for (int k = 0; k < kEach; ++k) want.insert(1000 + c + k * kClients);
    EXPECT_EQ(ids, want) << "client " << c;
    ::close(fds[c]);
  }
  EXPECT_EQ(calls_.Count(), kClients * kEach);
}

// The replies of a batch go out together, but none waits for a handler
// that is still busy: the handlers of a batch run side by side, so every
// other reply arrives while it waits, and its own once it is done.
TEST_F(Transport, BatchedRepliesDoNotWaitForABusyHandler) {
  ServerOptions opts;
  opts.udp_loops = 1;
  opts.udp_batch = 8;
  StartServer(opts, nullptr, /*run=*/false);
  int fd = Socket(SOCK_DGRAM, srv_->Port());
  ASSERT_GE(fd, 0);
  const std::pair<const char*, std::uint16_t> burst[] = {{"a.", 1}, {"b.", 2}, {"hold.", 3}, {"c.", 4}};
  SendBurst(fd, burst);
  RunLoop();
  auto next_id = [&]() -> int {
    auto r = NextReply(fd);
    return r ? r->id : -1;
  };
  std::set<int> first;
  for (int k = 0; k < 3; ++k) first.insert(next_id());
  EXPECT_EQ(first, (std::set<int>{1, 2, 4}));  // "hold." is still waiting
  asio::post(io_, [this] { hold_.cancel(); });
  EXPECT_EQ(next_id(), 3);
  EXPECT_EQ(calls_.Count(), 4);
  ::close(fd);
}

// The UDP loops do not take turns at running: with a thread each, one whose
// handler holds its thread leaves the others serving.
TEST_F(Transport, UdpLoopsServeOnThreadsOfTheirOwn) {
  ServerOptions opts;
  opts.udp_loops = 2;
  opts.udp_batch = 1;
  StartServer(opts, nullptr, /*run=*/false);
  RunLoop(nullptr, /*more=*/1);
  int fd = Socket(SOCK_DGRAM, srv_->Port());
  ASSERT_GE(fd, 0);
  auto send_query = [&](const char* name, std::uint16_t id) {
    Message q = testing::SampleQuery(name);
    q.id = id;
    auto w = Wire(q);
    ASSERT_EQ(::send(fd, w.data(), w.size(), 0), static_cast<ssize_t>(w.size()));
  };
  send_query("block.", 1);
  blocking_.get_future().wait();
  send_query("free.", 2);
  std::set<int> ids;
  for (int k = 0; k < 2; ++k) {
    std::uint8_t buf[1500];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    Message r;
    ASSERT_GT(n, 0);
    ASSERT_TRUE(Parse({buf, static_cast<std::size_t>(n)}, r));
    ids.insert(r.id);
  }
  EXPECT_EQ(ids, (std::set<int>{1, 2}));
  EXPECT_TRUE(freed_in_time_.load()) << "the second loop waited for the first one's thread";
  ::close(fd);
}

TEST_F(Transport, IdleConnectionsCloseOnTheClockAndTheCapHolds) {
  ServerOptions opts;
  opts.tcp_idle = 10s;
  opts.max_tcp_connections = 1;
  StartServer(opts);
  int fd = Socket(SOCK_STREAM, srv_->Port());
  SendFramed(fd, Wire(testing::SampleQuery()));
  ASSERT_TRUE(ReadFramed(fd));
  // A second connection beyond the cap is closed at once; the first stays.
  int extra = Socket(SOCK_STREAM, srv_->Port());
  EXPECT_TRUE(Closed(extra));
  ::close(extra);
  // The idle timer is armed after each reply; short of it nothing happens.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (clock_.ArmedTimers() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  clock_.Advance(9s);
  SendFramed(fd, Wire(testing::SampleQuery()));
  ASSERT_TRUE(ReadFramed(fd));
  while (clock_.ArmedTimers() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  clock_.Advance(10s);
  EXPECT_TRUE(Closed(fd));
  ::close(fd);
}

// A fake server that sends three wrong replies before the right one.
TEST_F(Transport, ClientIgnoresRepliesThatDoNotMatch) {
  RunLoop();
  int fd = Socket(SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::thread fake([fd] {
    std::uint8_t buf[1500];
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &plen);
    if (n <= 0) return;
    Message q;
    if (!Parse({buf, static_cast<std::size_t>(n)}, q)) return;
    auto send = [&](Message r) {
      auto w = Wire(r);
      ::sendto(fd, w.data(), w.size(), 0, reinterpret_cast<sockaddr*>(&peer), plen);
    };
    Message r = q;
    r.qr = true;
    r.answer.Add(MakeA(q.question[0].name, 1, {6, 6, 6, 6}));
    Message wrong_id = r;
    wrong_id.id = static_cast<std::uint16_t>(q.id + 1);
    Message wrong_q = r;
    wrong_q.question[0].name = "other.example.";
    Message not_reply = r;
    not_reply.qr = false;
    send(wrong_id);
    send(wrong_q);
    send(not_reply);
    r.answer[0].rdata.ip = {10, 0, 0, 9};
    send(r);
  });
  auto r = Ask(testing::SampleQuery("Q.example."), fmt::format("127.0.0.1:{}", ntohs(sa.sin_port)));
  fake.join();
  ::close(fd);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->answer.size(), 1u);
  EXPECT_EQ(r->answer[0].rdata.ip[0], 10);
}

TEST_F(Transport, ClientTimesOutWithItsContext) {
  RunLoop();
  int fd = Socket(SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto r = Ask(testing::SampleQuery(), fmt::format("127.0.0.1:{}", ntohs(sa.sin_port)), 200ms);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
}

// Real clients and a real server in a namespace of our own with only lo.
TEST_F(Transport, DigAndUnboundInALoopbackNamespace) {
  if (::getuid() != 0 || !testing::HaveTools({"dig", "kdig", "unbound"})) {
    GTEST_SKIP() << "needs root, dig, kdig and unbound";
  }
  testing::LoopbackNetns ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  StartServer({}, &ns);
  const std::string port = std::to_string(srv_->Port());
  for (const char* transport : {"+notcp", "+tcp"}) {
    auto out = base::testutil::Sh(ns.Exec() + "dig @127.0.0.1 -p " + port + " " + transport +
                                  " +time=5 +tries=1 +short www.example.com A");
    EXPECT_EQ(out.out, "192.0.2.1\n") << transport;
  }

  // unbound's TXT set of more than 512 bytes arrives whole through TCP.
  base::testutil::TempDir dir("kmdns-");
  std::string txt = "big.corp.test. 60 IN TXT";
  for (int i = 0; i < 6; ++i) txt += " \"" + std::string(120, static_cast<char>('a' + i)) + "\"";
  testing::PeerProcess unbound;
  ASSERT_TRUE(testing::StartUnbound(unbound, ns, dir.path().string(), {.local_data = {txt}})) << unbound.Output();
  Message q;
  q.id = 5;
  q.rd = true;
  q.question.Add() = Question{"big.corp.test.", kTypeTXT, kClassIN};
  auto r = Ask(q, fmt::format("127.0.0.1:{}", testing::kUnboundPort));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->answer.size(), 1u);
  ASSERT_EQ(r->answer[0].rdata.strings.size(), 6u);
  EXPECT_EQ(r->answer[0].rdata.strings[5], std::string(120, 'f'));
}

}  // namespace
}  // namespace kestramar::dns
