// The server over real sockets on 127.0.0.1, exercised with curl and
// openssl as independent clients.

#include "platform/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/read.hpp>
#include <cstdio>
#include <fmt/format.h>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "platform/http/byte_stream.h"
#include "platform/http/router.h"
#include "platform/http/runtime.h"

namespace kestramar::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using base::testutil::Sh;

int Port(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// A raw TCP client for what curl cannot do (silence, hijacked streams).
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(fd_); }
  bool connected() const { return connected_; }
  void Send(std::string_view s) { (void)!write(fd_, s.data(), s.size()); }
  // Reads until `want` appears, the peer closes or `timeout` passes.
  std::string ReadUntil(std::string_view want, std::chrono::milliseconds timeout, bool* closed = nullptr) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + timeout;
    if (closed) *closed = false;
    while (want.empty() || out.find(want) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions opts) {
    opts.pool = &rt_.pool();
    server_ = std::make_unique<Server>(rt_.io(), std::move(opts));
    auto ln = ListenTcp(rt_.io(), "127.0.0.1:0");
    ASSERT_TRUE(ln) << ln.error().message();
    addr_ = (*ln)->Addr();
    port_ = Port(addr_);
    auto done = std::make_shared<std::promise<base::Status>>();
    serve_result_ = done->get_future().share();
    server_->Serve(std::move(*ln), [done](base::Status st) { done->set_value(std::move(st)); });
  }
  std::string Url(std::string_view path, std::string_view scheme = "http") const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path);
  }
  void TearDown() override {
    if (server_) server_->Close();
    if (serve_result_.valid()) serve_result_.wait_for(5s);
  }

  Runtime rt_{2, 2};
  std::unique_ptr<Server> server_;
  std::string addr_;
  int port_ = 0;
  std::shared_future<base::Status> serve_result_;
};

Task<void> Streamed(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Type", "text/plain");
  w.Write("first\n");
  auto st = co_await w.FlushAsync();
  if (!st) co_return;
  w.Write("second\n");
}

std::shared_ptr<Router> TestRouter() {
  auto r = std::make_shared<Router>();
  auto hello = Plain([](ResponseWriter& w, Request& req) { w.Write("hello " + req.Proto()); });
  r->Get("/hello", hello);
  r->Method("HEAD", "/hello", hello);
  r->Post("/echo", Blocking([](ResponseWriter& w, Request& req) {
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Write(req.Body());
  }));
  r->Get("/stream", Streamed);
  r->Get("/big", Blocking([](ResponseWriter& w, Request&) {
    std::string block(1000, 'x');
    for (int i = 0; i < 300; ++i) w.Write(block);  // crosses the auto-flush size
  }));
  r->Get("/slow", Blocking([](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(400ms);
    w.Write("slow done");
  }));
  r->Get("/cookie", Plain([](ResponseWriter& w, Request& req) { w.Write(std::string(req.Header().Get("Cookie"))); }));
  r->Get("/nocontent", Plain([](ResponseWriter& w, Request&) { w.WriteHeader(204); }));
  r->Get("/declared", [](ResponseWriter& w, Request& req) -> Task<void> {
    w.Header().Set("Content-Length", "13");
    co_await Streamed(w, req);
  });
  r->Get("/own-te", Plain([](ResponseWriter& w, Request&) {
    w.Header().Set("Transfer-Encoding", "chunked");
    w.Write("x");
  }));
  return r;
}

TEST_F(ServerTest, Http11KeepAliveStreamingAndBodies) {
  ServerOptions o;
  o.handler = AsHandler(TestRouter());
  o.max_body_bytes = 1 << 20;
  Start(std::move(o));

  auto r = Sh("curl -s " + Url("/hello") + " " + Url("/hello"));
  EXPECT_EQ(r.out, "hello HTTP/1.1hello HTTP/1.1");
  r = Sh("curl -sv " + Url("/hello") + " " + Url("/hello"));
  EXPECT_NE(r.out.find("Re-using existing connection"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("< Content-Length: 14"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("< Content-Type: text/plain; charset=utf-8"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("< Date: "), std::string::npos) << r.out;

  r = Sh("curl -si " + Url("/stream"));
  EXPECT_NE(r.out.find("Transfer-Encoding: chunked"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("first\nsecond\n"), std::string::npos) << r.out;

  r = Sh("curl -s " + Url("/big") + " | wc -c");
  EXPECT_EQ(r.out, "300000\n");

  // A body large enough for curl to ask for 100-continue, echoed back.
  r = Sh("head -c 200000 /dev/zero | tr '\\0' 'a' | curl -s --data-binary @- " + Url("/echo") + " | wc -c");
  EXPECT_EQ(r.out, "200000\n");
  r = Sh("head -c 2000000 /dev/zero | curl -s -o /dev/null -w '%{http_code}' --data-binary @- " + Url("/echo"));
  EXPECT_EQ(r.out, "413");

  r = Sh("curl -sI " + Url("/hello"));
  EXPECT_NE(r.out.find("Content-Length: 14"), std::string::npos) << r.out;
  r = Sh("curl -si " + Url("/nocontent"));
  EXPECT_NE(r.out.find("HTTP/1.1 204 No Content"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Content-Length"), std::string::npos) << r.out;

  r = Sh("curl -s -o /dev/null -w '%{http_code}' '" + Url("/bad%zzpath") + "'");
  EXPECT_EQ(r.out, "400");
}

TEST_F(ServerTest, CleartextHttp2WithPriorKnowledge) {
  ServerOptions o;
  o.handler = AsHandler(TestRouter());
  o.h2_prior_knowledge = true;
  Start(std::move(o));

  auto r = Sh("curl -si --http2-prior-knowledge " + Url("/hello"));
  EXPECT_NE(r.out.find("HTTP/2 200"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("hello HTTP/2.0"), std::string::npos) << r.out;
  // One URL per run: curl 7.88 does not send a second request on a reused
  // prior-knowledge connection.
  r = Sh("curl -s --http2-prior-knowledge " + Url("/stream"));
  EXPECT_EQ(r.out, "first\nsecond\n");
  r = Sh("curl -s --http2-prior-knowledge " + Url("/big") + " | wc -c");
  EXPECT_EQ(r.out, "300000\n");
  r = Sh("head -c 300000 /dev/zero | curl -s --http2-prior-knowledge --data-binary @- " + Url("/echo") + " | wc -c");
  EXPECT_EQ(r.out, "300000\n");
  r = Sh("curl -s --http2-prior-knowledge -H 'cookie: a=1' -H 'cookie: b=2' " + Url("/cookie"));
  EXPECT_EQ(r.out, "a=1; b=2");
  // The same listener still speaks HTTP/1.1.
  r = Sh("curl -s " + Url("/hello"));
  EXPECT_EQ(r.out, "hello HTTP/1.1");
}

// How each protocol frames a body: complete before the head, streamed with
// or without a declared length, none at all.
TEST_F(ServerTest, ResponseFramingFollowsTheBodyAndTheProtocol) {
  ServerOptions o;
  o.handler = AsHandler(TestRouter());
  o.h2_prior_knowledge = true;
  Start(std::move(o));

  struct Case {
    std::string curl;  // options and path
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  const std::string h2 = "--http2-prior-knowledge ";
  const std::vector<Case> cases = {
      {"/declared", {"content-length: 13\r\n", "\r\n\r\nfirst\nsecond\n"}, {"transfer-encoding"}},
      {"-0 /stream", {"connection: close", "\r\n\r\nfirst\nsecond\n"}, {"transfer-encoding", "content-length"}},
      {"/own-te", {"content-length: 1\r\n"}, {"transfer-encoding"}},
      {h2 + "/declared", {"content-length: 13\r\n", "first\nsecond\n"}, {}},
      {h2 + "/stream", {"first\nsecond\n"}, {"content-length"}},
      {h2 + "/own-te", {"content-length: 1\r\n"}, {"transfer-encoding"}},
      {h2 + "/nocontent", {"http/2 204"}, {"content-length"}},
      {h2 + "-I /hello", {"http/2 200", "content-length: 14\r\n"}, {"hello"}},
  };
  for (const auto& c : cases) {
    auto space = c.curl.rfind(' ');
    std::string args = space == std::string::npos ? "" : c.curl.substr(0, space);
    std::string path = space == std::string::npos ? c.curl : c.curl.substr(space + 1);
    auto r = Sh("curl -sS -D - " + args + " " + Url(path));
    std::string out = base::ToLower(r.out);
    EXPECT_EQ(r.status, 0) << c.curl << "\n" << out;
    for (const auto& want : c.has) EXPECT_NE(out.find(want), std::string::npos) << c.curl << "\n" << out;
    for (const auto& bad : c.lacks) EXPECT_EQ(out.find(bad), std::string::npos) << c.curl << "\n" << out;
  }
}

TEST_F(ServerTest, TlsNegotiatesProtocolsAndRefusesOldVersions) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("km-http-{}", getpid());
  std::filesystem::create_directories(dir);
  auto gen = Sh(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                            "-subj /CN=localhost -keyout {0}/k.pem -out {0}/c.pem",
                            dir.string()));
  ASSERT_EQ(gen.status, 0) << gen.out;
  auto cert = Certificate::LoadFiles((dir / "c.pem").string(), (dir / "k.pem").string());
  ASSERT_TRUE(cert) << cert.error().message();
  TlsServerOptions t;
  t.default_certificate = *cert;
  t.alpn = {"h2", "http/1.1", "acme-tls/1"};
  std::atomic<int> selections{0};
  t.select = [&](const ClientHello& hello) -> base::Result<std::shared_ptr<const Certificate>> {
    ++selections;
    if (hello.server_name == "refused.test") return base::Fail("no certificate");
    return std::shared_ptr<const Certificate>();
  };
  auto tls = TlsContext::NewServer(t);
  ASSERT_TRUE(tls);
  ServerOptions o;
  o.handler = AsHandler(TestRouter());
  o.tls = *tls;
  o.read_header_timeout = 500ms;
  Start(std::move(o));

  // A client that never starts its handshake is cut at the header limit.
  RawClient silent(port_);
  bool closed = false;
  auto t0 = std::chrono::steady_clock::now();
  silent.ReadUntil("", 3s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  auto r = Sh("curl -sk --http2 " + Url("/hello", "https") + " " + Url("/stream", "https"));
  EXPECT_EQ(r.out, "hello HTTP/2.0first\nsecond\n");
  r = Sh("curl -sk --http1.1 " + Url("/hello", "https"));
  EXPECT_EQ(r.out, "hello HTTP/1.1");

  auto s_client = [&](std::string args) {
    return Sh(fmt::format("echo | timeout 10 openssl s_client -connect 127.0.0.1:{} {}", port_, args));
  };
  r = s_client("-alpn http/1.1");
  EXPECT_NE(r.out.find("ALPN protocol: http/1.1"), std::string::npos) << r.out;
  r = s_client("-alpn h2,http/1.1");
  EXPECT_NE(r.out.find("ALPN protocol: h2"), std::string::npos) << r.out;
  r = s_client("-tls1_1");
  EXPECT_NE(r.status, 0) << r.out;
  r = s_client("-tls1_2 -cipher AES128-SHA256");  // not an AEAD suite
  EXPECT_NE(r.status, 0) << r.out;
  // s_client's exit status after a completed handshake depends on how the
  // server ends the connection, so judge the handshake by what it printed.
  r = s_client("-tls1_2");
  EXPECT_NE(r.out.find("Protocol  : TLSv1.2"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Cipher is (NONE)"), std::string::npos) << r.out;
  r = s_client("-servername refused.test");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_GE(selections.load(), 5);
  std::filesystem::remove_all(dir);
}

TEST_F(ServerTest, ReadHeaderAndIdleLimitsCloseConnections) {
  ServerOptions o;
  o.handler = AsHandler(TestRouter());
  o.read_header_timeout = 300ms;
  o.idle_timeout = 600ms;
  Start(std::move(o));

  RawClient silent(port_);
  ASSERT_TRUE(silent.connected());
  auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  silent.ReadUntil("", 3s, &closed);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1500ms);

  // Headers that never end are cut at the same limit.
  RawClient partial(port_);
  partial.Send("GET /hello HTTP/1.1\r\nHost: x\r\n");
  closed = false;
  partial.ReadUntil("", 3s, &closed);
  EXPECT_TRUE(closed);

  // After an answered request, the idle limit applies.
  RawClient keep(port_);
  keep.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = keep.ReadUntil("hello HTTP/1.1", 2s);
  EXPECT_NE(got.find("200 OK"), std::string::npos);
  t0 = std::chrono::steady_clock::now();
  closed = false;
  keep.ReadUntil("", 3s, &closed);
  took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 500ms);
}

TEST_F(ServerTest, GracefulShutdownFinishesOpenRequests) {
  ServerOptions o;
  o.handler = AsHandler(TestRouter());
  Start(std::move(o));

  RawClient idle(port_);
  auto slow = std::async(std::launch::async, [&] { return Sh("curl -s " + Url("/slow")); });
  std::this_thread::sleep_for(150ms);
  auto t0 = std::chrono::steady_clock::now();
  auto st = server_->Shutdown(std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(slow.get().out, "slow done");
  bool closed = false;
  idle.ReadUntil("", 1s, &closed);
  EXPECT_TRUE(closed);
  auto served = serve_result_.get();
  EXPECT_TRUE(!served && served.error().Is(kServerClosed));
  EXPECT_NE(Sh("curl -s " + Url("/hello")).status, 0);
}

TEST_F(ServerTest, ShutdownDeadlineClosesWhatIsLeft) {
  auto router = std::make_shared<Router>();
  // Waits until the request's context ends.
  router->Get("/forever", [](ResponseWriter& w, Request& r) -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!r.Context().Done()) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    w.Write("cancelled");
  });
  ServerOptions o;
  o.handler = AsHandler(router);
  Start(std::move(o));
  auto hang = std::async(std::launch::async, [&] { return Sh("curl -s -m 10 " + Url("/forever")); });
  std::this_thread::sleep_for(150ms);
  auto st = server_->Shutdown(std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kDeadlineExceeded));
  EXPECT_NE(hang.get().status, 0);
}

Task<void> EchoAfterUpgrade(ResponseWriter& w, Request&) {
  auto h = w.Hijack();
  if (!h) co_return;
  ByteStream& s = *h->stream;
  std::string hello = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n" + h->buffered;
  co_await asio::async_write(s, asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
  char buf[256];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    std::string reply = "echo:" + std::string(buf, n);
    co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  }
}

TEST_F(ServerTest, HijackHandsTheConnectionOver) {
  auto router = std::make_shared<Router>();
  router->Get("/upgrade", EchoAfterUpgrade);
  ServerOptions o;
  o.handler = AsHandler(router);
  Start(std::move(o));
  RawClient c(port_);
  // Bytes sent right behind the request reach the new owner too.
  c.Send("GET /upgrade HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nearly");
  std::string got = c.ReadUntil("early", 2s);
  EXPECT_NE(got.find("101 Switching Protocols"), std::string::npos) << got;
  c.Send("ping");
  EXPECT_EQ(c.ReadUntil("echo:ping", 2s), "echo:ping");
  EXPECT_EQ(server_->ActiveConnections(), 0u);
}

}  // namespace
}  // namespace kestramar::http

namespace kestramar::http {
namespace {

TEST_F(ServerTest, ServesConnectionsOverInMemoryPipes) {
  ServerOptions o;
  o.handler = AsHandler(TestRouter());
  Start(std::move(o));
  auto [client, end] = MakePipe(asio::make_strand(rt_.io()));
  Conn conn;
  conn.stream = std::move(end);
  server_->ServeConn(std::move(conn));

  ByteStream& c = *client;
  auto talk = [&c]() -> Task<std::string> {
    std::string req =
        "GET /hello HTTP/1.1\r\nHost: pipe\r\n\r\n"
        "POST /echo HTTP/1.1\r\nHost: pipe\r\nContent-Length: 5\r\nConnection: close\r\n\r\nabcde";
    co_await asio::async_write(c, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
    std::string got;
    char buf[1024];
    for (;;) {
      auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      got.append(buf, n);
    }
    co_return got;
  };
  std::promise<std::string> done;
  asio::co_spawn(client->get_executor(), talk(), [&](std::exception_ptr, std::string s) { done.set_value(s); });
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  std::string got = fut.get();
  EXPECT_NE(got.find("hello HTTP/1.1"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("Connection: close\r\nContent-Length: 5\r\n\r\nabcde") ||
              got.ends_with("\r\n\r\nabcde"))
      << got;
  client.reset();
}

}  // namespace
}  // namespace kestramar::http
