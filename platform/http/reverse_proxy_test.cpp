// The client transport and the reverse proxy together: a client transport
// talks to a proxy server whose handler forwards over a second transport to
// an upstream server, all on loopback.
#include "platform/http/reverse_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/http/byte_stream.h"
#include "platform/http/h2_client.h"
#include "platform/http/handler.h"
#include "platform/http/listener.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include "platform/http/testing/close_server.h"
#include "platform/http/transport.h"

namespace kestramar::http {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

// The upstream: says what it got.
Task<void> Upstream(ResponseWriter& w, Request& r) {
  auto body = co_await r.ReadBody(1 << 20);
  // A hop-by-hop field in the answer, which the proxy has to remove before the client sees it.
  w.Header().Set("Proxy-Authenticate", "Basic");
  w.Header().Set("X-Seen-Host", r.Host());
  w.Header().Set("X-Seen-Keep", std::string(r.Header().Get("X-Keep")));
  // The condition groups as (X-Drop or Keep-Alive) ? "yes" : "no", so either field slipping
  // through the proxy shows up as "yes".
  w.Header().Set("X-Seen-Drop", r.Header().Has("X-Drop") || r.Header().Has("Keep-Alive") ? "yes" : "no");
  w.Header().Set("X-Seen-Target", r.Target());
  // Method, body length and the first eight bytes: "hello world" sent by POST reads "POST 11:hello
  // wo".
  w.Write(r.Method() + " " + (body ? std::to_string(body->size()) + ":" + body->substr(0, 8) : "fail"));
}

// A byte echo after the 101, written by hand on the hijacked stream.
Task<void> EchoAfterSwitch(ByteStreamPtr s, std::string buffered) {
  // Whatever the client sent right behind its request is echoed too, placed after the head.
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n" + buffered;
  co_await asio::async_write(*s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  char buf[256];
  for (;;) {
    // as_tuple returns the error as a value instead of throwing, so the end of the stream leaves
    // the loop and Close below is reached.
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [wec, m] = co_await asio::async_write(*s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  s->Close();
}

// Runs the chain client_ -> front_ (the proxy) -> upstream_ -> up_ on one runtime. Tests send
// through Do and judge connection reuse by dials_ and by the idle count of upstream_.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The upstream listens first because this fills up_addr_, which the rewrite hook needs for the
    // proxied requests.
    up_ = Listen([](ResponseWriter& w, Request& r) -> Task<void> {
      if (r.Path() == "/ws") {
        auto hj = w.Hijack();
        if (hj) co_await EchoAfterSwitch(std::move(hj->stream), std::move(hj->buffered));
        co_return;
      }
      if (r.Path() == "/chunks") {  // no length: chunked, each piece sent by itself
        static constexpr std::string_view kPieces[] = {"one ", "two ", "three"};
        for (std::string_view piece : kPieces) {
          w.Write(piece);
          // Flushing after each piece streams the answer; without it the three pieces would go out
          // as one body with a Content-Length.
          if (auto st = co_await w.FlushAsync(); !st) co_return;
        }
        co_return;
      }
      if (r.Path() == "/long") {  // larger than one read of the body
        w.Header().Set("Content-Length", "102400");
        w.Write(std::string(102400, 'l'));
        co_return;
      }
      co_await Upstream(w, r);
    }, up_addr_);
    TransportOptions to;
    // The proxy's transport measures idle time on the manual clock, so a test can expire
    // connections without waiting.
    to.clock = &clock_;
    to.dial = [this](base::Context, std::string, std::string address) -> Task<base::Result<ByteStreamPtr>> {
      // Counts just the proxy's connections to the upstream; the client's transport below has a
      // dial function of its own that does not count.
      ++dials_;
      co_return co_await DialTcp(asio::make_strand(rt_.io()), address);
    };
    upstream_ = std::make_shared<Transport>(to);
    ReverseProxyOptions po;
    po.transport = upstream_;
    po.rewrite = [this](OutboundRequest& out, const Request&) {
      out.scheme = "http";
      // Read anew for each request, so a test can set up_target_ after SetUp and still redirect
      // the proxy.
      out.authority = up_target_.empty() ? up_addr_ : up_target_;
    };
    po.error = [this](ResponseWriter& w, Request&, const base::Failure& f) {
      // Stored before the answer is written, so it is in place by the time the client has read
      // that answer.
      last_error_ = f.message();
      WriteError(w, 502, "unreachable");
    };
    ReverseProxy proxy(po);
    front_ = Listen(proxy, front_addr_);
    TransportOptions co;
    co.dial = [this](base::Context, std::string, std::string address) -> Task<base::Result<ByteStreamPtr>> {
      co_return co_await DialTcp(asio::make_strand(rt_.io()), address);
    };
    client_ = std::make_shared<Transport>(co);
  }
  void TearDown() override {
    // The fixture lets go of its transports before the servers are closed, and the proxy server is
    // closed ahead of the upstream it forwards to.
    client_.reset();
    upstream_.reset();
    for (auto* s : {front_.get(), up_.get()}) EXPECT_TRUE(testing::CloseAndWait(*s));
  }

  std::unique_ptr<Server> Listen(Handler h, std::string& addr) {
    ServerOptions o;
    o.handler = std::move(h);
    // Lets a client open with HTTP/2 directly on the plain TCP port, as the H2Client test does;
    // the other tests speak HTTP/1.1 to the same port.
    o.h2_prior_knowledge = true;
    auto s = std::make_unique<Server>(rt_.io(), o);
    // Port 0 makes the system pick a free one, so the real address is known only from the listener
    // and is handed back through `addr`.
    auto ln = ListenTcp(rt_.io(), "127.0.0.1:0");
    EXPECT_TRUE(ln);
    addr = (*ln)->Addr();
    s->Serve(std::move(*ln), [](base::Status) {});
    return s;
  }

  struct Got {
    int status = 0;
    Headers headers;
    std::string body;
  };
  // One request through the proxy, its answer read whole.
  Got Do(OutboundRequest req) {
    // Sets where to connect, whatever the caller put there; the Host field comes from req.host and
    // stays independent of it.
    req.authority = front_addr_;
    // The coroutine gets its own reference to the transport instead of reaching through the
    // fixture.
    auto t = client_;
    auto fut = asio::co_spawn(
        asio::make_strand(rt_.io()),
        [t, req = std::move(req)]() mutable -> Task<base::Result<Got>> {
          auto resp = co_await t->RoundTrip(base::Context::Background(), std::move(req));
          if (!resp) co_return base::Fail(resp.error());
          Got g{(*resp)->status, (*resp)->headers, {}};
          char buf[4096];
          for (;;) {
            auto n = co_await (*resp)->ReadSome(buf, sizeof buf);
            if (!n) co_return base::Fail(n.error());
            // A read of zero bytes is the end of the body; a failed read turns the whole exchange
            // into a failure, so a partial body is not returned as a result.
            if (*n == 0) break;
            g.body.append(buf, *n);
          }
          co_return g;
        },
        asio::use_future);
    // Blocks the test's thread while the coroutine runs on the runtime's threads, so Do must not
    // be called from one of those.
    auto got = fut.get();
    EXPECT_TRUE(got) << got.error().message();
    // After a failure the caller gets status 0 and an empty body, so its own expectations fail
    // without reading a missing value.
    return got ? *got : Got{};
  }

  // Declared first and therefore destroyed last: the servers and connections below work on its io
  // context.
  Runtime rt_{2, 2};
  base::ManualClock clock_{base::FromUnixMillis(0)};
  // Incremented on the runtime's threads and read by the test's thread, hence atomic.
  std::atomic<int> dials_{0};
  std::string up_addr_, front_addr_, up_target_, last_error_;
  std::unique_ptr<Server> up_, front_;
  std::shared_ptr<Transport> upstream_, client_;
};

// A request body that arrives in the given parts. One call returns bytes from a single part, and a
// part larger than the buffer is spread over several calls. Parts must not be empty: an empty one
// would return 0, which means the end of the body.
BodyReader Chunks(std::vector<std::string> parts) {
  auto left = std::make_shared<std::vector<std::string>>(std::move(parts));
  // The position is shared by pointer, so copies of the reader continue the same body instead of
  // starting over.
  auto at = std::make_shared<std::size_t>(0);
  return [left, at](char* buf, std::size_t size) -> Task<base::Result<std::size_t>> {
    if (*at == left->size()) co_return 0;
    auto& p = (*left)[*at];
    std::size_t n = std::min(size, p.size());
    std::memcpy(buf, p.data(), n);
    p.erase(0, n);
    if (p.empty()) ++*at;
    co_return n;
  };
}

TEST_F(ProxyTest, ForwardsBothWaysWithoutHopByHopFieldsAndKeepsTheUpstreamConnection) {
  struct Case {
    std::string name, method, target;
    std::vector<std::string> body;
    std::optional<std::uint64_t> length;
    std::string want;
  };
  // 200 * 1024 is 204800 bytes, the count expected below; it is sent as parts of 70000 and 134800
  // bytes.
  const std::string big(200 * 1024, 'b');
  const std::vector<Case> cases = {
      {"get with a query", "GET", "/p?q=1&r=%2F", {}, std::nullopt, "GET 0:"},
      {"chunked body", "POST", "/up", {"hello ", "world"}, std::nullopt, "POST 11:hello wo"},
      {"sized body", "PUT", "/up", {"abc"}, 3, "PUT 3:abc"},
      {"large streamed body", "POST", "/big", {big.substr(0, 70000), big.substr(70000)}, big.size(),
       "POST 204800:bbbbbbbb"},
      {"empty post", "POST", "/e", {}, 0, "POST 0:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundRequest req;
    req.method = c.method;
    req.target = c.target;
    req.host = "app.example";
    // X-Drop is not in the proxy's fixed list and has to go only because it is named here; X-Keep
    // is not named and has to arrive.
    req.headers.Add("Connection", "X-Drop, keep-alive");
    req.headers.Add("X-Drop", "1");
    req.headers.Add("Keep-Alive", "timeout=5");
    req.headers.Add("X-Keep", "kept");
    if (!c.body.empty()) req.body = Chunks(c.body);
    // No length together with a body makes the request chunked, while a given length is declared
    // to the receiver.
    req.content_length = c.length;
    auto got = Do(std::move(req));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, c.want);
    EXPECT_EQ(got.headers.Get("X-Seen-Host"), "app.example");
    EXPECT_EQ(got.headers.Get("X-Seen-Keep"), "kept");
    EXPECT_EQ(got.headers.Get("X-Seen-Drop"), "no");
    EXPECT_EQ(got.headers.Get("X-Seen-Target"), c.target);
    EXPECT_FALSE(got.headers.Has("Proxy-Authenticate"));
  }
  // One upstream connection served every request in turn.
  EXPECT_EQ(dials_.load(), 1);
  // The connection is back in the pool, which shows that the last answer was read to its end as
  // well.
  EXPECT_EQ(upstream_->Idle(), 1u);
}

// Answers whose body does not all come with the head: part of it is taken
// from what was read with the head, the rest read from the connection.
TEST_F(ProxyTest, ChunkedAndLongAnswersArriveWholeAndKeepTheConnection) {
  // The second round starts on the connection that just carried the long answer, so leftover bytes
  // of that body would spoil the next exchange.
  for (int i = 0; i < 2; ++i) {
    OutboundRequest chunks;
    chunks.target = "/chunks";
    auto got = Do(std::move(chunks));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "one two three");
    OutboundRequest long_one;
    long_one.target = "/long";
    got = Do(std::move(long_one));
    EXPECT_EQ(got.status, 200);
    // 102400 bytes are three full 32768-byte pieces of the proxy plus 4096, so the copy loop has
    // to run at least four times.
    EXPECT_EQ(got.body, std::string(102400, 'l'));
  }
  EXPECT_EQ(dials_.load(), 1);
  EXPECT_EQ(upstream_->Idle(), 1u);
}

TEST_F(ProxyTest, IdleConnectionsCloseAfterTheirTimeAndOnRequest) {
  Do(OutboundRequest{});
  ASSERT_EQ(upstream_->Idle(), 1u);
  // One second short of the limit the connection is kept; the next step reaches exactly 90 seconds
  // and drops it.
  clock_.Advance(seconds(89));
  EXPECT_EQ(upstream_->Idle(), 1u);
  clock_.Advance(seconds(1));
  EXPECT_EQ(upstream_->Idle(), 0u);
  Do(OutboundRequest{});
  EXPECT_EQ(dials_.load(), 2);
  // Empties the pool without moving the clock, so the request after it has to dial a third time.
  upstream_->CloseIdle();
  EXPECT_EQ(upstream_->Idle(), 0u);
  // A connection the upstream closed while idle is noticed and replaced.
  Do(OutboundRequest{});
  EXPECT_EQ(dials_.load(), 3);
}

TEST_F(ProxyTest, AnUnreachableUpstreamGoesToTheErrorHook) {
  // Nothing is expected to listen on port 1, so the dial fails and RoundTrip returns an error
  // instead of an answer.
  up_target_ = "127.0.0.1:1";
  auto got = Do(OutboundRequest{});
  EXPECT_EQ(got.status, 502);
  // WriteError ends the message with a newline, which the hook's text does not contain.
  EXPECT_EQ(got.body, "unreachable\n");
  EXPECT_FALSE(last_error_.empty());
}

TEST_F(ProxyTest, AnHTTP2ClientReachesTheHTTP1Upstream) {
  auto strand = asio::make_strand(rt_.io());
  auto addr = front_addr_;
  auto fut = asio::co_spawn(
      strand,
      [strand, addr]() -> Task<base::Result<std::pair<int, std::string>>> {
        // The socket uses the same strand the coroutine runs on, which keeps the connection's work
        // from running in parallel with it.
        auto raw = co_await DialTcp(strand, addr);
        if (!raw) co_return base::Fail(raw.error());
        ClientOptions o;
        o.scheme = "http";
        H2Client c(std::move(*raw), o);
        auto resp = co_await c.Request("POST", "/h2?x=1", "app.example", {}, "over h2");
        if (!resp) co_return base::Fail(resp.error());
        auto body = co_await resp->body->ReadAll();
        if (!body) co_return base::Fail(body.error());
        auto seen = std::string(resp->headers.Get("X-Seen-Host")) + " " +
                    std::string(resp->headers.Get("X-Seen-Target")) + " " + *body;
        c.Close();
        // Waits for the connection to finish, because `c` is a local of this coroutine and is
        // destroyed when it returns.
        co_await c.Ended();
        co_return std::pair{resp->status, seen};
      },
      asio::use_future);
  auto got = fut.get();
  // Must stop the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first, 200);
  // Host, target with its query, and the upstream's own report; "over h2" is seven bytes long.
  EXPECT_EQ(got->second, "app.example /h2?x=1 POST 7:over h2");
}

// A blocking client on a plain socket, for the upgrade.
class RawConn {
 public:
  explicit RawConn(const std::string& addr) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // A read that gets nothing for ten seconds fails, so a stalled upgrade ends the test instead
    // of hanging it.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { close(fd_); }
  bool ok() const { return ok_; }
  void Send(std::string_view s) { ASSERT_EQ(write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Reads until `until` has arrived (or the peer stops).
  std::string ReadUntil(std::string_view until) {
    std::string got;
    char buf[1024];
    while (got.find(until) == std::string::npos) {
      auto n = read(fd_, buf, sizeof buf);
      // Zero is a closed peer and a negative value an error or the timeout; what arrived so far is
      // returned for the caller to compare.
      if (n <= 0) break;
      got.append(buf, n);
    }
    return got;
  }

 private:
  int fd_;
  bool ok_ = false;
};

TEST_F(ProxyTest, AnUpgradeIsPassedThroughAndTheStreamsJoined) {
  RawConn c(front_addr_);
  ASSERT_TRUE(c.ok());
  c.Send("GET /ws HTTP/1.1\r\nHost: app.example\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
  auto head = c.ReadUntil("\r\n\r\n");
  // rfind with position 0 can match only at the start, so this checks the prefix of the status
  // line.
  EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
  EXPECT_NE(head.find("Upgrade: echo"), std::string::npos) << head;
  c.Send("ping");
  // The bytes cross the proxy twice, to the upstream and back. Comparing for equality also shows
  // that nothing stray followed the head.
  EXPECT_EQ(c.ReadUntil("ping"), "ping");
  // A second exchange shows that the joined streams stay open after the first one.
  c.Send("pong");
  EXPECT_EQ(c.ReadUntil("pong"), "pong");
}

}  // namespace
}  // namespace kestramar::http
