/*
 * Drives DnsManager from outside: tests pass it query packets and read back the reply packets,
 * while an io_context runs on a thread of its own. Upstream resolvers are either a scripted
 * exchange function, which picks its behaviour from the server address, or real UDP sockets
 * answered by hand on loopback. Replies and asked servers are gathered under one mutex, and a
 * condition variable wakes the waiting test. Query timeouts and stream idling follow a manual
 * clock, so they pass only when a test advances it, and a test first waits until the timer or
 * query it depends on is in place.
 */
#include "platform/mesh/dns_manager.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "platform/base/asio_context.h"
#include "platform/http/byte_stream.h"
#include "platform/mesh/mesh_packets_test.h"
#include "platform/mesh/wrapper.h"
#include "platform/netip/sockaddr.h"

namespace kestramar::mesh {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

netip::AddrPort AP(std::string_view s) { return *netip::AddrPort::Parse(s); }

// Routes become match domains only when the host can split DNS: with the same corp route, the
// split row expects corp.example. as a match domain, and the row without split expects only the
// service address, so every name comes to the node. A service address is expected only for a
// family the node has.
TEST(DnsConfigTest, HostConfigurationFollowsTheForwarding) {
  const DnsRoute corp{"corp.example.", {AP("10.0.0.53:53")}};
  struct Case {
    const char* name;
    DnsConfig config;
    bool v4, v6, split;
    OsDnsConfig want;
  } cases[] = {
      {"nothing configured", {}, true, true, true, {}},
      {"default resolver, IPv4 node", {{AP("10.0.0.1:53")}, {}, {"corp.example"}}, true, false, true,
       {{}, {kDnsServiceV4}, {"corp.example"}, {}, {}}},
      {"default resolver, both families", {{AP("10.0.0.1:53")}, {corp}, {}}, true, true, true,
       {{}, {kDnsServiceV4, kDnsServiceV6}, {}, {}, {}}},
      {"routes only, split DNS", {{}, {corp}, {}}, false, true, true, {{}, {kDnsServiceV6}, {}, {"corp.example."}, {}}},
      {"routes only, no split DNS", {{}, {corp}, {}}, true, false, false, {{}, {kDnsServiceV4}, {}, {}, {}}},
      {"search domains alone", {{}, {}, {"a.example"}}, true, false, true, {{}, {kDnsServiceV4}, {"a.example"}, {}, {}}},
  };
  // The row's name is printed on a mismatch, since the loop gives all rows the same source line.
  for (const auto& c : cases) EXPECT_EQ(DeriveOsDnsConfig(c.config, c.v4, c.v6, c.split), c.want) << c.name;
}

// Stands in for the host's DNS settings and keeps each configuration it is given, so the size of
// the list shows whether an unchanged one was handed over again.
class FakeOsDns : public OsDns {
 public:
  base::Status SetDNS(const OsDnsConfig& c) override {
    set.push_back(c);
    return base::Ok();
  }
  base::Result<OsDnsConfig> BaseConfig() override {
    OsDnsConfig c;
    c.nameservers = {kDnsServiceV4, A("192.0.2.53")};  // ours is never a fallback
    return c;
  }
  bool SupportsSplitDNS() const override { return split; }
  void Close() override {}
  // False means the host cannot send only some names to the service, so the manager also has to
  // resolve names that match no route.
  bool split = false;
  std::vector<OsDnsConfig> set;
};

// The default ID 7 is what tests expect back in the reply, whatever ID the query carried upstream.
dns::Message Query(std::string name, std::uint16_t id = 7) {
  dns::Message q;
  q.id = id;
  q.rd = true;
  q.question.Add() = dns::Question{std::move(name), dns::kTypeA, dns::kClassIN};
  return q;
}

Packet QueryPacket(const dns::Message& q, std::string_view client = "100.64.0.1") {
  std::vector<std::uint8_t> wire;
  EXPECT_TRUE(dns::Pack(q, wire).has_value());
  return UdpPacket(client, 40000, A(client).Is4() ? "100.100.100.100" : "fd7a:115c:a1e0::53", 53, wire);
}

class DnsManagerTest : public ::testing::Test {
 protected:
  // The work guard keeps run() from returning while nothing is queued. The thread starts before
  // the members declared below it are built, which holds because the loop has nothing to run until
  // Make creates a manager.
  DnsManagerTest() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  // The order matters: the manager closes while the loop still runs, then the guard is dropped so
  // run() can return, and the join comes before any member is destroyed. A test that never called
  // Make has no manager to close.
  ~DnsManagerTest() override {
    if (mgr_) mgr_->Close();
    work_.reset();
    thread_.join();
  }

  void Replied(std::span<const std::span<std::uint8_t>> packets) {
    std::lock_guard lock(mu_);
    // The spans only view the caller's memory, so the bytes are copied into packets that the test
    // thread can read later.
    for (const auto& p : packets) replies_.emplace_back(p.begin(), p.end());
    cv_.notify_all();
  }

  // With `own_upstream`, no exchange function: queries go out over UDP.
  void Make(std::shared_ptr<OsDns> os, bool own_upstream = false) {
    if (own_upstream) {
      mgr_ = std::make_unique<DnsManager>(io_.get_executor(), clock_, std::move(os),
                                          [this](std::span<const std::span<std::uint8_t>> packets) {
                                            Replied(packets);
                                          });
      ASSERT_TRUE(mgr_->Start(base::Context::Background()).has_value());
      return;
    }
    // The scripted upstream: it notes the server, then answers with one record, with sixty, or not
    // at all, depending on the address.
    mgr_ = std::make_unique<DnsManager>(
        io_.get_executor(), clock_, std::move(os),
        [this](std::span<const std::span<std::uint8_t>> packets) { Replied(packets); },
        [this](base::Context ctx, const dns::Message& q, std::string server) -> base::Task<base::Result<dns::Message>> {
          {
            // The lock ends with this block, before the coroutine can suspend. Held across the
            // sleep below, it would block Replied and the waiting test. Noting the server before
            // answering also means LastAsked is up to date once NextReply returns.
            std::lock_guard lock(mu_);
            asked_.push_back(server);
            cv_.notify_all();
          }
          if (server == "10.9.9.9:53") {  // a resolver that never answers
            // The manual clock is not moved an hour by these tests, so the sleep ends through the
            // query's context.
            IgnoreFailure(co_await base::Sleep(ctx, clock_, 1h), "the query's time runs out first");
            co_return base::Fail("timed out");
          }
          dns::Message r;
          dns::StartReply(q, r);
          // Sixty A records take at least 60 x 16 = 960 bytes even with compressed names, past the
          // 512 bytes a UDP client without EDNS accepts.
          const int n = server == "10.0.0.99:53" ? 60 : 1;  // a large answer
          for (int i = 0; i < n; ++i) r.answer.Add() = dns::MakeA(q.question[0].name, 60, {10, 1, 2, static_cast<std::uint8_t>(i)});
          co_return r;
        });
    ASSERT_TRUE(mgr_->Start(base::Context::Background()).has_value());
  }

  // With hold set, a query stays with the manager until SendHeld or a full batch; by default it
  // goes out at once.
  void Send(const Packet& p, bool hold = false) { mgr_->HandlePacket(p, Info(p), hold); }

  // The DNS message of the next reply packet.
  dns::Message NextReply() {
    std::unique_lock lock(mu_);
    // This limit is real time, not the manual clock, so a missing reply fails the test after ten
    // seconds instead of hanging it. The check below then returns an empty message, since front()
    // on an empty vector is undefined.
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return !replies_.empty(); }));
    if (replies_.empty()) return {};
    Packet p = std::move(replies_.front());
    replies_.erase(replies_.begin());
    const PacketInfo info = Info(p);
    // A reply swaps the query's ports: 40000 to 53 becomes 53 to 40000.
    EXPECT_EQ(info.src_port, 53);
    EXPECT_EQ(info.dst_port, 40000);
    dns::Message m;
    // The UDP header takes 8 bytes, so the DNS message starts that far past the transport offset.
    EXPECT_TRUE(dns::Parse(std::span(p).subspan(info.transport_offset + 8), m).has_value());
    return m;
  }
  std::string LastAsked() {
    // Only the scripted exchange fills this list; with real UDP upstreams it stays empty.
    std::lock_guard lock(mu_);
    return asked_.empty() ? "" : asked_.back();
  }
  void WaitAsked(std::size_t n) {
    std::unique_lock lock(mu_);
    // A failed ASSERT returns from this helper only, so the test goes on after the failure is
    // recorded.
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return asked_.size() >= n; }));
  }

  // Declaration order counts here: the guard takes its executor from the context, and the thread
  // runs it.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  // Stands still until a test calls Advance.
  base::ManualClock clock_{base::TimePoint(std::chrono::hours(1000))};
  std::unique_ptr<DnsManager> mgr_;
  // Guards replies_ and asked_, which the loop thread and the test thread share; cv_ is notified
  // when either grows.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Packet> replies_;
  std::vector<std::string> asked_;
};

TEST_F(DnsManagerTest, NamesGoToTheLongestRouteThenTheDefaultThenTheHost) {
  auto os = std::make_shared<FakeOsDns>();
  Make(os);
  // Nothing configured: SERVFAIL.
  Send(QueryPacket(Query("www.example.")));
  EXPECT_EQ(NextReply().rcode, dns::kServFail);

  DnsConfig c{{AP("10.0.0.1:53")},
              {{"example.", {AP("10.0.0.2:53")}}, {"corp.example.", {AP("10.0.0.3:53")}}},
              {}};
  ASSERT_TRUE(mgr_->Set(c, true, true).has_value());
  ASSERT_TRUE(mgr_->Set(c, true, true).has_value());
  EXPECT_EQ(os->set.size(), 1u);  // unchanged: handed over once
  struct Case {
    const char* name;
    // a.corp.example. lies under both routes and goes to the longer one, b.example. matches only
    // example., and other.test. matches neither and takes the default.
    const char* want;
  } cases[] = {{"a.corp.example.", "10.0.0.3:53"}, {"b.example.", "10.0.0.2:53"}, {"other.test.", "10.0.0.1:53"}};
  for (const auto& k : cases) {
    Send(QueryPacket(Query(k.name)));
    const auto reply = NextReply();
    EXPECT_EQ(reply.answer.size(), 1u) << k.name;
    EXPECT_EQ(reply.id, 7);
    EXPECT_EQ(LastAsked(), k.want) << k.name;
  }
  // Routes without a default on a host without split DNS: other names go to
  // the host's own nameservers.
  c.default_resolvers.clear();
  // The last two arguments are the node's address families, IPv4 and IPv6. That the host cannot
  // split DNS comes from the fake's split flag.
  ASSERT_TRUE(mgr_->Set(c, true, false).has_value());
  Send(QueryPacket(Query("other.test."), "fd7a::1"));
  EXPECT_EQ(NextReply().answer.size(), 1u);
  // The host lists the node's own service address first. Forwarding there would bring the query
  // straight back, so it is skipped and the next nameserver is asked on port 53.
  EXPECT_EQ(LastAsked(), "192.0.2.53:53");
  EXPECT_EQ(os->set.size(), 2u);
}

TEST_F(DnsManagerTest, LargeAnswersAreTruncatedForUdp) {
  Make(nullptr);
  ASSERT_TRUE(mgr_->Set(DnsConfig{{AP("10.0.0.99:53")}, {}, {}}, true, false).has_value());
  Send(QueryPacket(Query("big.example.")));
  const auto reply = NextReply();
  // The TC bit tells the client to ask again over TCP. The answers are dropped altogether rather
  // than cut partway, while the question stays so the client can match the reply.
  EXPECT_TRUE(reply.tc);
  EXPECT_EQ(reply.answer.size(), 0u);
  EXPECT_EQ(reply.question.size(), 1u);
}

TEST_F(DnsManagerTest, UnansweredAndMalformedQueriesGetNothing) {
  Make(nullptr);
  ASSERT_TRUE(mgr_->Set(DnsConfig{{AP("10.9.9.9:53")}, {}, {}}, true, false).has_value());
  // Three bytes cannot hold the 12-byte DNS header, so parsing fails.
  Send(UdpPacket("100.64.0.1", 40000, "100.100.100.100", 53, {1, 2, 3}));
  dns::Message response = Query("x.example.");
  // A well-formed message with QR set is a response; it counts as malformed too, and answering it
  // could set two servers replying to each other.
  response.qr = true;
  Send(QueryPacket(response));
  // Read without waiting, so the count must be made before HandlePacket returns. The overflow
  // count below relies on the same.
  EXPECT_EQ(Read(mgr_->stats().malformed), 2u);

  // One query more than the limit: the first kMaxInFlight are taken and the last is dropped and
  // counted as overflow.
  for (std::size_t i = 0; i < DnsManager::kMaxInFlight + 1; ++i) Send(QueryPacket(Query("slow.example.", static_cast<std::uint16_t>(i))));
  EXPECT_EQ(Read(mgr_->stats().overflow), 1u);
  // Each accepted query must have reached the silent resolver before the clock moves; one that
  // started later would set its deadline from the advanced time and not run out.
  WaitAsked(DnsManager::kMaxInFlight);
  EXPECT_EQ(mgr_->InFlight(), DnsManager::kMaxInFlight);
  clock_.Advance(DnsManager::kQueryTimeout);
  EXPECT_TRUE(mgr_->WaitInFlight(0, 10s)) << mgr_->InFlight();
  std::lock_guard lock(mu_);
  EXPECT_TRUE(replies_.empty());
}

}  // namespace
}  // namespace kestramar::mesh

namespace kestramar::mesh {
namespace {

TEST_F(DnsManagerTest, StreamsCarrySeveralQueriesAndCloseWhenIdle) {
  Make(nullptr);
  ASSERT_TRUE(mgr_->Set(DnsConfig{{AP("10.0.0.99:53")}, {}, {}}, true, false).has_value());
  // Two connected in-memory ends: the test keeps the client, and the manager owns the server end
  // from the next call on.
  auto [client, server] = http::MakePipe(io_.get_executor());
  mgr_->ServeStream(std::move(server));
  // Two queries on one connection; the large answer comes whole over TCP.
  std::vector<std::uint8_t> sent;
  for (std::uint16_t id : {1, 2}) {
    std::vector<std::uint8_t> wire;
    ASSERT_TRUE(dns::Pack(Query("big.example.", id), wire).has_value());
    // DNS over TCP puts a two-byte length, high byte first, before each message: 300 bytes are
    // announced as 1, 44.
    sent.push_back(static_cast<std::uint8_t>(wire.size() >> 8));
    sent.push_back(static_cast<std::uint8_t>(wire.size()));
    sent.insert(sent.end(), wire.begin(), wire.end());
  }
  // The coroutine refers to sent and to the lambda itself rather than copying them. Both stay
  // alive because the test blocks on the future until it has finished.
  auto read_all = [&](http::ByteStream& c) -> base::Task<std::vector<dns::Message>> {
    namespace asio = boost::asio;
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    auto [wec, wn] = co_await asio::async_write(c, asio::buffer(sent), kTuple);
    EXPECT_FALSE(wec);
    std::vector<dns::Message> got;
    for (int i = 0; i < 2; ++i) {
      std::uint8_t len[2];
      auto [ec, n] = co_await asio::async_read(c, asio::buffer(len), kTuple);
      // A stream that ends early returns the messages read so far, and the size check after the
      // future then fails.
      if (ec) break;
      // The prefix 1, 44 gives (1 << 8) | 44 = 300, and async_read completes only once the whole
      // body has arrived or the stream fails.
      std::vector<std::uint8_t> body((len[0] << 8) | len[1]);
      auto [ec2, n2] = co_await asio::async_read(c, asio::buffer(body), kTuple);
      if (ec2) break;
      dns::Message m;
      EXPECT_TRUE(dns::Parse(body, m).has_value());
      got.push_back(std::move(m));
    }
    co_return got;
  };
  auto fut = boost::asio::co_spawn(io_, read_all(*client), boost::asio::use_future);
  const auto got = fut.get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, 1);
  EXPECT_EQ(got[1].id, 2);
  // The resolver that leads to an empty, truncated reply over UDP gives all sixty records here,
  // since a TCP message may hold up to 65535 bytes.
  EXPECT_EQ(got[1].answer.size(), 60u);
  EXPECT_FALSE(got[1].tc);

  // The idle timer must be armed before the clock moves; armed afterwards, it would count from the
  // new time and not fire.
  ASSERT_TRUE(clock_.WaitArmedTimers(1, 10s));
  clock_.Advance(DnsManager::kStreamIdle);
  EXPECT_TRUE(mgr_->WaitStreams(0, 10s)) << mgr_->Streams();
  // The client end is closed and freed on the loop thread, where its reads and writes ran. The
  // destructor's join lets this queued handler run first.
  boost::asio::post(io_, [c = std::move(client)]() mutable { c->Close(); c.reset(); });
}

}  // namespace
}  // namespace kestramar::mesh

namespace kestramar::mesh {
namespace {

// A resolver on a loopback port that the test answers by hand.
class HandResolver {
 public:
  // Binding to port 0 lets the kernel pick a free port, and getsockname then reads which one it
  // was.
  HandResolver() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage ss{};
    const socklen_t len = netip::ToSockaddr(AP("127.0.0.1:0"), ss);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0);
    socklen_t got = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &got);
    addr_ = netip::FromSockaddr(ss);
    // A query that never comes makes Next fail after ten seconds instead of blocking for good.
    const timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~HandResolver() { ::close(fd_); }
  netip::AddrPort addr() const { return addr_; }
  // Whether a query has come and waits to be read.
  bool Waiting() const {
    std::uint8_t b;
    // MSG_PEEK leaves the datagram for Next to read, and MSG_DONTWAIT gives -1 at once when there
    // is none.
    return ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
  }

  // The next query and where it came from.
  std::pair<dns::Message, netip::AddrPort> Next() {
    std::uint8_t b[1500];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
    dns::Message m;
    EXPECT_GT(n, 0);
    // On a timeout n is -1, which as a size_t would become a huge length.
    if (n > 0) {
      EXPECT_TRUE(dns::Parse({b, static_cast<std::size_t>(n)}, m).has_value());
    }
    return {m, netip::FromSockaddr(from)};
  }
  // Sends `m` to `to`, from this resolver's port or from `fd`.
  void Send(const dns::Message& m, netip::AddrPort to, int fd = -1) {
    std::vector<std::uint8_t> wire;
    ASSERT_TRUE(dns::Pack(m, wire).has_value());
    SendRaw(wire, to, fd);
  }
  void SendRaw(std::span<const std::uint8_t> wire, netip::AddrPort to, int fd = -1) {
    sockaddr_storage ss{};
    const socklen_t len = netip::ToSockaddr(to, ss);
    // Passing another descriptor changes the source port the manager sees, as the test with a
    // stranger's answer needs.
    ASSERT_EQ(::sendto(fd < 0 ? fd_ : fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
              static_cast<ssize_t>(wire.size()));
  }

 private:
  int fd_;
  netip::AddrPort addr_;
};

// The last byte ends up in the address 10.1.2.x, so a test can tell which of several answers came
// through.
dns::Message AnswerOf(const dns::Message& q, std::uint8_t last) {
  dns::Message r;
  dns::StartReply(q, r);
  r.answer.Add() = dns::MakeA(q.question[0].name, 60, {10, 1, 2, last});
  return r;
}

TEST_F(DnsManagerTest, UdpQueriesShareASocketAndOnlyTheirAnswersComeBack) {
  Make(nullptr, true);
  HandResolver resolver;
  ASSERT_TRUE(mgr_->Set(DnsConfig{{resolver.addr()}, {}, {}}, true, false).has_value());
  // Three queries, two of them with the same client ID: one socket, IDs of
  // its own for each.
  const char* names[] = {"a.example.", "b.example.", "c.example."};
  const std::uint16_t client_ids[] = {7, 7, 8};
  std::vector<dns::Message> asked;
  netip::AddrPort from;
  for (int i = 0; i < 3; ++i) {
    Send(QueryPacket(Query(names[i], client_ids[i])));
    // Each query is read before the next is sent, so asked[i] belongs to names[i].
    auto [q, src] = resolver.Next();
    if (i > 0) {
      EXPECT_EQ(src, from);
    }
    from = src;
    asked.push_back(q);
  }
  EXPECT_NE(asked[0].id, asked[1].id);
  EXPECT_NE(asked[1].id, asked[2].id);
  EXPECT_NE(asked[0].id, asked[2].id);
  EXPECT_EQ(asked[0].question[0].name, "a.example.");

  // What must not pass: an unknown ID, the right ID with another question,
  // a datagram too short for a header, an answer from another port.
  dns::Message unknown = AnswerOf(asked[0], 1);
  unknown.id = static_cast<std::uint16_t>(asked[0].id ^ asked[1].id ^ asked[2].id ^ 0x5a5a);
  resolver.Send(unknown, from);
  dns::Message other = AnswerOf(Query("evil.example.", asked[0].id), 1);
  resolver.Send(other, from);
  const std::uint8_t runt[] = {1, 2, 3};
  resolver.SendRaw(runt, from);
  const int stranger = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Right ID and question, but the wrong source port. Had it been accepted, the address would end
  // in 66 and the check on the last byte below would fail.
  resolver.Send(AnswerOf(asked[0], 66), from, stranger);
  ::close(stranger);
  // The answers, last first.
  for (int i = 2; i >= 0; --i) resolver.Send(AnswerOf(asked[i], static_cast<std::uint8_t>(i)), from);
  for (int i = 2; i >= 0; --i) {
    const auto r = NextReply();
    // The upstream ID is swapped back for the client's own, so the two queries that share ID 7 are
    // told apart by their names.
    EXPECT_EQ(r.id, client_ids[i]);
    ASSERT_EQ(r.question.size(), 1u);
    EXPECT_EQ(r.question[0].name, names[i]);
    ASSERT_EQ(r.answer.size(), 1u);
    EXPECT_EQ(r.answer[0].rdata.ip[3], i);
  }
  EXPECT_TRUE(mgr_->WaitInFlight(0, 10s));
  // Four datagrams had to be kept out, and three of them count as stray.
  EXPECT_EQ(Read(mgr_->forwarder()->stats().stray), 3u);
  EXPECT_EQ(Read(mgr_->stats().answered), 3u);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(replies_.empty());
}

TEST_F(DnsManagerTest, HeldUdpQueriesWaitForTheirSendAndAFullBatchGoesAtOnce) {
  Make(nullptr, true);
  HandResolver resolver;
  ASSERT_TRUE(mgr_->Set(DnsConfig{{resolver.addr()}, {}, {}}, true, false).has_value());
  // One held query whose time runs out before its send: it ends, and the
  // send leaves it out (its place is taken by the next query).
  Send(QueryPacket(Query("late.example.", 1)), true);
  // Time may move only after the held query has armed its timeout, or the advance would come too
  // early to end it.
  ASSERT_TRUE(clock_.WaitArmedTimers(1, 10s));
  clock_.Advance(DnsManager::kQueryTimeout);
  ASSERT_TRUE(mgr_->WaitInFlight(0, 10s));
  EXPECT_EQ(Read(mgr_->stats().timed_out), 1u);
  // Three held: nothing goes out until they are sent, then all three from
  // one socket, each answered.
  for (std::uint16_t i = 0; i < 3; ++i) Send(QueryPacket(Query("a.example.", 10 + i)), true);
  // Without the hold, these queries would already be on the resolver's socket.
  EXPECT_FALSE(resolver.Waiting());
  mgr_->SendHeld();
  std::set<std::uint16_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto [q, from] = resolver.Next();
    EXPECT_EQ(q.question[0].name, "a.example.");
    resolver.Send(AnswerOf(q, 1), from);
    ids.insert(NextReply().id);
  }
  EXPECT_EQ(ids, (std::set<std::uint16_t>{10, 11, 12}));
  // Had the expired query still been sent, it would be a fourth datagram waiting here.
  EXPECT_FALSE(resolver.Waiting());
  // A full batch goes out without waiting for the send.
  for (std::uint16_t i = 0; i < UdpForwarder::kBatch; ++i) Send(QueryPacket(Query("b.example.", 100 + i)), true);
  for (std::size_t i = 0; i < UdpForwarder::kBatch; ++i) {
    auto [q, from] = resolver.Next();
    ASSERT_EQ(q.question[0].name, "b.example.");
    resolver.Send(AnswerOf(q, 2), from);
  }
  ASSERT_TRUE(mgr_->WaitInFlight(0, 10s)) << mgr_->InFlight();
  // The three held queries and the full batch; late.example. ended as timed out and is not among
  // them.
  EXPECT_EQ(Read(mgr_->stats().answered), 3u + UdpForwarder::kBatch);
  EXPECT_EQ(Read(mgr_->forwarder()->stats().opened), 1u);
}

TEST_F(DnsManagerTest, UdpQueriesMoveToAnotherSourcePortAfterEachSocketsShare) {
  Make(nullptr, true);
  HandResolver resolver;
  ASSERT_TRUE(mgr_->Set(DnsConfig{{resolver.addr()}, {}, {}}, true, false).has_value());
  netip::AddrPort first;
  // One round more than a socket's share: with a share of 4, rounds 0 to 3 would use the first
  // port and round 4 a new one.
  for (std::size_t i = 0; i <= mesh::UdpForwarder::kMaxUses; ++i) {
    Send(QueryPacket(Query("a.example.", static_cast<std::uint16_t>(i))));
    auto [q, src] = resolver.Next();
    if (i == 0) first = src;
    if (i < mesh::UdpForwarder::kMaxUses) {
      ASSERT_EQ(src, first) << "query " << i;
    } else {
      EXPECT_NE(src.port(), first.port()) << "the query past the share goes out from a fresh socket";
    }
    // Answering before the next round keeps one query in flight at a time, so the port changes
    // because of the number of uses and not the load.
    resolver.Send(AnswerOf(q, 1), src);
    EXPECT_EQ(NextReply().id, static_cast<std::uint16_t>(i));
  }
  EXPECT_EQ(Read(mgr_->forwarder()->stats().opened), 2u);
}

TEST_F(DnsManagerTest, UdpQueriesPassOverARefusingResolverAndEndAtTheirTime) {
  Make(nullptr, true);
  HandResolver resolver;
  netip::AddrPort closed;
  {
    // The kernel chose this port as free, so after the close a datagram to it is refused over
    // loopback.
    HandResolver gone;  // a port with nobody behind it once this closes
    closed = gone.addr();
  }
  // The refusing resolver comes first, so the query reaches the working one only if the manager
  // moves on.
  ASSERT_TRUE(mgr_->Set(DnsConfig{{closed, resolver.addr()}, {}, {}}, true, false).has_value());
  Send(QueryPacket(Query("a.example.")));
  auto [q, from] = resolver.Next();
  resolver.Send(AnswerOf(q, 1), from);
  EXPECT_EQ(NextReply().answer.size(), 1u);
  EXPECT_GE(Read(mgr_->forwarder()->stats().refused), 1u);

  // Unanswered: nothing until its time is up, then it ends.
  Send(QueryPacket(Query("slow.example.")));
  (void)resolver.Next();
  ASSERT_TRUE(clock_.WaitArmedTimers(1, 10s));
  // One millisecond short of the limit the query must still be in flight; the next step reaches
  // the limit exactly.
  clock_.Advance(DnsManager::kQueryTimeout - 1ms);
  EXPECT_EQ(mgr_->InFlight(), 1u);
  clock_.Advance(1ms);
  EXPECT_TRUE(mgr_->WaitInFlight(0, 10s)) << mgr_->InFlight();
  EXPECT_EQ(Read(mgr_->stats().timed_out), 1u);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(replies_.empty());
}

TEST_F(DnsManagerTest, UdpAnswersTooLargeToReadAtOnceAreFetchedAgainWhole) {
  Make(nullptr, true);
  HandResolver resolver;
  ASSERT_TRUE(mgr_->Set(DnsConfig{{resolver.addr()}, {}, {}}, true, false).has_value());
  dns::Message query = Query("many.example.");
  dns::Record& opt = query.additional.Add();
  opt.name = ".";
  opt.type = dns::kTypeOPT;
  opt.rdata.opt.udp_size = 65000;
  // An OPT record carries the sender's UDP payload size in its class field, so both fields hold
  // the same 65000.
  opt.klass = 65000;
  Send(QueryPacket(query));
  // The same large answer to the forwarded query and to the one asked again.
  for (int round = 0; round < 2; ++round) {
    // The second round reads the query asked again after the first answer proved too large to read
    // at once.
    auto [q, from] = resolver.Next();
    dns::Message big;
    dns::StartReply(q, big);
    // 400 records take at least 400 x 16 = 6400 bytes. The index is split over two bytes to keep
    // the addresses distinct: record 300 is 10.1.1.44.
    for (int i = 0; i < 400; ++i) big.answer.Add() = dns::MakeA(q.question[0].name, 60, {10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
    resolver.Send(big, from);
  }
  const auto r = NextReply();
  EXPECT_EQ(r.id, 7);
  // The client announced 65000 bytes, so the whole answer fits in one UDP reply and TC stays
  // clear.
  EXPECT_FALSE(r.tc);
  EXPECT_EQ(r.answer.size(), 400u);
  EXPECT_TRUE(mgr_->WaitInFlight(0, 10s));
}

}  // namespace
}  // namespace kestramar::mesh

