// The server over real sockets on 127.0.0.1, exercised with curl and
// openssl as independent clients.

#include "platform/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/read.hpp>
#include <cstdio>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/base/asio_context.h"
#include "platform/base/clock.h"
#include "platform/base/event_count.h"
#include "platform/base/encoding.h"
#include "platform/base/logger.h"
#include "platform/base/testing/shell.h"
#include "platform/http/testing/self_signed.h"
#include "platform/http/byte_stream.h"
#include "platform/http/dial.h"
#include "platform/http/h2_client.h"
#include "platform/http/router.h"
#include "platform/http/runtime.h"
#include "platform/http/testing/close_server.h"

namespace kestramar::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using base::testutil::Sh;

int Port(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// A raw TCP client for what curl cannot do (silence, hijacked streams).
class RawClient {
 public:
  // A `receive_buffer` (bytes) is set before connecting, so that the
  // window the client offers stays that small.
  explicit RawClient(int port, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(fd_); }
  int fd() const { return fd_; }
  bool connected() const { return connected_; }
  void Send(std::string_view s) { (void)!write(fd_, s.data(), s.size()); }
  // Ends what we send; the server reads its end.
  void CloseWrite() { shutdown(fd_, SHUT_WR); }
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
  // With `loops`, accepted connections are served on the runtime's
  // connection loops.
  void Start(ServerOptions opts, bool loops = false) {
    opts.pool = &rt_.pool();
    server_ = std::make_unique<Server>(rt_.io(), std::move(opts));
    auto ln = loops ? ListenTcp(rt_, "127.0.0.1:0") : ListenTcp(rt_.io(), "127.0.0.1:0");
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
    if (server_) {
      EXPECT_TRUE(http::testing::CloseAndWait(*server_)) << "connections still open";
    }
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
  r->Get("/hello", hello);  // HEAD too
  r->Post("/echo", [](ResponseWriter& w, Request& req) -> Task<void> {
    auto body = co_await ReadBodyOrAnswer(w, req);
    if (!body) co_return;
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Write(*body);
  }, RouteOptions{.max_body_bytes = 1 << 20});
  // Streams the body through a small buffer and answers its length.
  r->Post("/count", [](ResponseWriter& w, Request& req) -> Task<void> {
    char buf[8192];
    std::size_t total = 0;
    for (;;) {
      auto n = co_await req.ReadSomeBody(buf, sizeof buf);
      if (!n) co_return WriteBodyFailure(w, n.error());
      if (*n == 0) break;
      total += *n;
    }
    w.Write(std::to_string(total));
  }, RouteOptions{.max_body_bytes = std::size_t{1} << 40});
  // Takes a body and leaves it unread.
  r->Post("/ignore", Plain([](ResponseWriter& w, Request&) { w.Write("ignored"); }),
          RouteOptions{.max_body_bytes = 1 << 20});
  // Refuse a body before reading any of it, as a failed sign-in, an
  // overloaded service or a route's size limit does.
  r->Post("/refuse/401", Plain([](ResponseWriter& w, Request&) { WriteError(w, 401, "unauthorized"); }),
          RouteOptions{.max_body_bytes = 1 << 20});
  r->Post("/refuse/503", Plain([](ResponseWriter& w, Request&) { WriteError(w, 503, "busy"); }),
          RouteOptions{.max_body_bytes = 1 << 20});
  r->Post("/refuse/413", Plain([](ResponseWriter& w, Request&) { w.Write("read"); }),
          RouteOptions{.max_body_bytes = 1024});
  r->Get("/stream", Streamed);
  r->Get("/big", Blocking([](ResponseWriter& w, Request&) {
    std::string block(1000, 'x');
    for (int i = 0; i < 300; ++i) w.Write(block);  // crosses the auto-flush size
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
  // Fields whose line breaks (or a colon in the name) would end them early,
  // at either end of a value, inside one and in its last bytes, beside
  // fields that are fine.
  r->Get("/unsafe-fields", Plain([](ResponseWriter& w, Request&) {
    auto& h = w.Header();
    h.Set("X-Safe", "a value long enough: to be read in several words");
    h.Set("X-Cr-Start", "\rInjected: 1");
    h.Set("X-Lf-Middle", "a value long enough\nInjected: 2 to be read in words");
    h.Set("X-Lf-Tail", "sixteen bytes!!\n");
    h.Set("X-Colon:Injected", "3");
    h.Set("X-Safe-Short", "ok");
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

// An HTTP/2 connection takes the server's stream limit until a handler
// raises it, and never past ServerOptions::max_raised_streams; clients are
// told the raised bound, and a stream past the connection's own limit is
// refused without reaching a handler.
TEST_F(ServerTest, Http2StreamLimitIsRaisedByAHandlerWithinItsBound) {
  auto holding = std::make_shared<base::EventCount>();
  auto router = std::make_shared<Router>();
  router->Get("/hold", [holding](ResponseWriter& w, Request& r) -> Task<void> {
    // Counted before the answer goes, so that a client holding the answer
    // always finds its handler counted.
    holding->Add();
    w.Write("held");
    if (!co_await w.FlushAsync()) co_return;
    co_await base::Sleep(r.Context(), std::chrono::hours(1));  // until the stream or connection ends
  });
  router->Get("/raise", [](ResponseWriter& w, Request& r) -> Task<void> {
    w.Write(w.RaiseStreamLimit(static_cast<std::uint32_t>(std::stoul(r.QueryValue("to").value_or("0")))) ? "raised"
                                                                                                         : "capped");
    co_return;
  });
  ServerOptions o;
  o.handler = AsHandler(router);
  o.h2_prior_knowledge = true;
  o.max_concurrent_streams = 2;
  o.max_raised_streams = 4;
  Start(std::move(o));

  auto strand = asio::make_strand(rt_.io());
  // Opens `holds` held streams one after another, then either one more or
  // asks `then` and opens three more; what each answered. (A client holds
  // back a stream past the limit it was told: the server's bound.)
  auto run = [&](int holds, std::string then) -> Task<std::string> {
    auto s = co_await DialTcp(strand, "127.0.0.1:" + std::to_string(port_));
    if (!s) co_return "dial: " + s.error().message();
    auto c = std::make_shared<H2Client>(std::move(*s), ClientOptions{});
    std::string log;
    std::vector<std::shared_ptr<ClientResponse>> held;
    const std::uint64_t base = holding->Load();
    auto hold = [&]() -> Task<std::string> {
      auto r = co_await c->Request("GET", "/hold", "x");
      if (!r) co_return NeverReachedServer(r.error()) ? "refused" : r.error().message();
      held.push_back(std::make_shared<ClientResponse>(std::move(*r)));
      co_return "held";
    };
    for (int i = 0; i < holds; ++i) {
      std::string got = co_await hold();
      log += got + " ";
    }
    if (!then.empty()) {
      auto r = co_await c->Request("GET", then, "x");
      if (!r) co_return log + r.error().message();
      auto body = co_await r->body->ReadAll();
      log += (body ? *body : body.error().message()) + " ";
      for (int i = 0; i < 3; ++i) {
        std::string got = co_await hold();
        log += got + " ";
      }
    }
    if (then.empty()) {
      std::string last = co_await hold();
      log += last;
    }
    const bool counted = holding->Load() - base == held.size();
    c->Close();
    co_await c->Ended();
    co_return counted ? log : log + " (handler count differs)";
  };
  struct Case {
    int holds;
    std::string then;
    std::string want;
  };
  const std::vector<Case> cases = {
      {2, "", "held held refused"},                                  // the server's limit
      {1, "/raise?to=4", "held raised held held held "},        // raised to the bound
      {1, "/raise?to=8", "held capped held held held "},        // capped at the bound
      {1, "/raise?to=1", "held raised held refused refused "},  // never lowered, not raised
  };
  for (const Case& c : cases) {
    auto fut = asio::co_spawn(strand, run(c.holds, c.then), asio::use_future);
    ASSERT_EQ(fut.wait_for(30s), std::future_status::ready) << c.then;
    EXPECT_EQ(fut.get(), c.want) << c.holds << " " << c.then;
  }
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
      {"/unsafe-fields",
       {"x-safe: a value long enough: to be read in several words\r\n", "x-safe-short: ok\r\n"},
       {"injected", "x-cr-start", "x-lf-middle", "x-lf-tail", "x-colon"}},
      {h2 + "/unsafe-fields",
       {"x-safe: a value long enough: to be read in several words\r\n", "x-safe-short: ok\r\n"},
       {"injected", "x-cr-start", "x-lf-middle", "x-lf-tail", "x-colon"}},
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

using http::testing::SelfSigned;

TEST_F(ServerTest, TlsNegotiatesProtocolsAndRefusesOldVersions) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("km-http-{}", getpid());
  auto cert = SelfSigned(dir);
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
  silent.ReadUntil("", 20s, &closed);
  EXPECT_TRUE(closed);

  auto r = Sh("curl -sk --http2 " + Url("/hello", "https") + " " + Url("/stream", "https"));
  EXPECT_EQ(r.out, "hello HTTP/2.0first\nsecond\n");
  r = Sh("curl -sk --http1.1 " + Url("/hello", "https"));
  EXPECT_EQ(r.out, "hello HTTP/1.1");
  // A body the handler leaves unread: the answer ends with a close_notify
  // while the server goes on reading what curl still sends.
  r = Sh("head -c 900000 /dev/zero | curl -sSk --http1.1 --data-binary @- -w ' %{http_code}' " +
         Url("/ignore", "https") + " 2>&1");
  EXPECT_EQ(r.out, "ignored 200");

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

// A listener that gives every connection a TLS context of its own.
class OwnTlsListener final : public Listener {
 public:
  OwnTlsListener(std::unique_ptr<Listener> ln, std::shared_ptr<TlsContext> tls)
      : ln_(std::move(ln)), tls_(std::move(tls)) {}
  void Accept(std::function<void(base::Result<Conn>)> done) override {
    ln_->Accept([this, done = std::move(done)](base::Result<Conn> c) {
      if (c) c->tls = tls_;
      done(std::move(c));
    });
  }
  void Close() override { ln_->Close(); }
  std::string Addr() const override { return ln_->Addr(); }

 private:
  std::unique_ptr<Listener> ln_;
  std::shared_ptr<TlsContext> tls_;
};

// A connection that brings its own TLS is terminated with it, on a server
// that has another (or none); its requests see the handshake's state.
TEST_F(ServerTest, ConnectionsMayBringTheirOwnTls) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("km-http-own-tls-{}", getpid());
  auto own = SelfSigned(dir / "own", "own.test");
  auto server = SelfSigned(dir / "server", "server.test");
  ASSERT_TRUE(own && server);
  auto context = [](std::shared_ptr<const Certificate> c) {
    TlsServerOptions t;
    t.default_certificate = std::move(c);
    return TlsContext::NewServer(std::move(t));
  };
  auto ownTls = context(*own);
  auto serverTls = context(*server);
  ASSERT_TRUE(ownTls && serverTls);
  for (bool serverHasTls : {false, true}) {
    SCOPED_TRACE(serverHasTls);
    ServerOptions o;
    o.handler = Plain([](ResponseWriter& w, Request& r) {
      w.Write(fmt::format("{} sni={}", r.Proto(), r.Tls() ? r.Tls()->server_name : "none"));
    });
    if (serverHasTls) o.tls = *serverTls;
    server_ = std::make_unique<Server>(rt_.io(), std::move(o));
    auto ln = ListenTcp(rt_.io(), "127.0.0.1:0");
    ASSERT_TRUE(ln);
    port_ = Port((*ln)->Addr());
    server_->Serve(std::make_unique<OwnTlsListener>(std::move(*ln), *ownTls), [](base::Status) {});
    auto r = Sh(fmt::format("curl -sSvk --http2 --resolve x.test:{0}:127.0.0.1 https://x.test:{0}/ 2>&1", port_));
    EXPECT_NE(r.out.find("subject: CN=own.test"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("HTTP/2.0 sni=x.test"), std::string::npos) << r.out;
    ASSERT_TRUE(http::testing::CloseAndWait(*server_));
    server_.reset();
  }
  std::filesystem::remove_all(dir);
}

// A body refused before any of it was read, while curl is still sending
// all of it at once (no 100-continue): curl reads the answer, over TCP and
// over TLS alike, instead of failing its send on a reset connection.
TEST_F(ServerTest, EarlyRefusalsReachAClientStillSendingItsBody) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("km-http-refusals-{}", getpid());
  auto cert = SelfSigned(dir);
  ASSERT_TRUE(cert) << cert.error().message();
  const std::string body = (dir / "body").string();
  ASSERT_EQ(Sh("head -c 600000 /dev/zero > " + body).status, 0);
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    ServerOptions o;
    o.handler = AsHandler(TestRouter());
    if (std::string_view(scheme) == "https") {
      TlsServerOptions t;
      t.default_certificate = *cert;
      auto tls = TlsContext::NewServer(t);
      ASSERT_TRUE(tls);
      o.tls = *tls;
    }
    Start(std::move(o));
    for (const char* status : {"401", "413", "503"}) {
      auto r = Sh(fmt::format("curl -sSk --http1.1 -H 'Expect:' --data-binary @{} -o /dev/null -w '%{{http_code}}' {} 2>&1",
                              body, Url(std::string("/refuse/") + status, scheme)));
      EXPECT_EQ(r.out, status);
      EXPECT_EQ(r.status, 0) << r.out;
    }
    ASSERT_TRUE(http::testing::CloseAndWait(*server_));
    server_.reset();
  }
  std::filesystem::remove_all(dir);
}

// Served on the runtime's connection loops, each with a TLS library
// context of its own: a session resumes on whichever loop the next
// connection lands, in TLS 1.3 and 1.2 alike.
TEST_F(ServerTest, TlsSessionsResumeOnEveryConnectionLoop) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("km-http-resume-{}", getpid());
  auto cert = SelfSigned(dir);
  ASSERT_TRUE(cert) << cert.error().message();
  TlsServerOptions t;
  t.default_certificate = *cert;
  auto tls = TlsContext::NewServer(t);
  ASSERT_TRUE(tls);
  ServerOptions o;
  o.handler = AsHandler(TestRouter());
  o.tls = *tls;
  Start(std::move(o), /*loops=*/true);
  ASSERT_GE(rt_.ConnectionLoops(), 2u);

  for (std::string version : {"-tls1_3", "-tls1_2"}) {
    const std::string sess = (dir / "sess").string();
    auto s_client = [&](const std::string& args) {
      // A request answered with a close, so that the TLS 1.3 tickets,
      // sent after the handshake, are in before the client ends.
      return Sh(fmt::format("printf 'GET /hello HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | "
                            "timeout 10 openssl s_client -ign_eof -connect 127.0.0.1:{} {} {} 2>&1",
                            port_, version, args));
    };
    auto first = s_client("-sess_out " + sess);
    ASSERT_NE(first.out.find("New, TLS"), std::string::npos) << first.out;
    // The kernel spreads connections over the loops' sockets by their
    // ports: a dozen land on both loops all but surely.
    for (int i = 0; i < 12; ++i) {
      auto again = s_client("-sess_in " + sess);
      EXPECT_NE(again.out.find("Reused, TLS"), std::string::npos) << version << " connection " << i << "\n" << again.out;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST_F(ServerTest, ReadHeaderAndIdleLimitsCloseConnections) {
  ServerOptions o;
  o.handler = AsHandler(TestRouter());
  o.read_header_timeout = 300ms;
  o.idle_timeout = 600ms;
  Start(std::move(o));

  // Bounds from below only: the limits are armed after these clocks start.
  auto t0 = std::chrono::steady_clock::now();
  RawClient silent(port_);
  ASSERT_TRUE(silent.connected());
  bool closed = false;
  silent.ReadUntil("", 20s, &closed);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 290ms);

  // Headers that never end are cut at the same limit.
  RawClient partial(port_);
  partial.Send("GET /hello HTTP/1.1\r\nHost: x\r\n");
  closed = false;
  partial.ReadUntil("", 20s, &closed);
  EXPECT_TRUE(closed);

  // After an answered request, the idle limit applies.
  RawClient keep(port_);
  t0 = std::chrono::steady_clock::now();
  keep.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = keep.ReadUntil("hello HTTP/1.1", 20s);
  EXPECT_NE(got.find("200 OK"), std::string::npos);
  closed = false;
  keep.ReadUntil("", 20s, &closed);
  took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 590ms);
}

// With a clock, the header limit runs on it: a request whose headers come
// just before the limit is answered, one whose headers are still coming
// at the limit is cut, and real time moves neither.
TEST_F(ServerTest, ReadHeaderLimitRunsOnTheServersClock) {
  base::ManualClock clock(std::chrono::system_clock::now());
  ServerOptions o;
  o.handler = AsHandler(TestRouter());
  o.read_header_timeout = 10s;
  o.clock = &clock;
  Start(std::move(o));

  RawClient early(port_);
  ASSERT_TRUE(clock.WaitArmedTimers(1, 20s));
  clock.Advance(10s - 1ms);
  early.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(early.ReadUntil("\r\n\r\nhello", 20s).find("200 OK"), std::string::npos);
  // Answered and idle: the idle limit is not on the clock.
  EXPECT_EQ(clock.ArmedTimers(), 0u);

  RawClient partial(port_);
  ASSERT_TRUE(clock.WaitArmedTimers(1, 20s));
  partial.Send("GET /hello HTTP/1.1\r\nHost: x\r\n");
  clock.Advance(10s);
  bool closed = false;
  partial.ReadUntil("", 20s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(clock.ArmedTimers(), 0u);
}

// Lets a handler tell that its request arrived and wait until the test
// lets it finish; lets it go on destruction, so a failed test cannot hang.
struct Gate {
  std::promise<void> arrived;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> opened{false};
  void Open() {
    if (!opened.exchange(true)) release.set_value();
  }
  ~Gate() { Open(); }
};

TEST_F(ServerTest, GracefulShutdownFinishesOpenRequests) {
  auto gate = std::make_shared<Gate>();
  auto router = std::make_shared<Router>();
  router->Get("/wait", Blocking([gate](ResponseWriter& w, Request&) {
    gate->arrived.set_value();
    gate->released.wait();
    w.Write("slow done");
  }));
  router->Get("/hello", Plain([](ResponseWriter& w, Request&) { w.Write("hello"); }));
  ServerOptions o;
  o.handler = AsHandler(router);
  Start(std::move(o));

  RawClient idle(port_);
  auto slow = std::async(std::launch::async, [&] { return Sh("curl -s " + Url("/wait")); });
  ASSERT_EQ(gate->arrived.get_future().wait_for(60s), std::future_status::ready);
  std::promise<base::Status> down;
  server_->Shutdown(std::chrono::steady_clock::now() + 60s, [&down](base::Status st) { down.set_value(std::move(st)); });
  gate->Open();
  auto st = down.get_future().get();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(slow.get().out, "slow done");
  bool closed = false;
  idle.ReadUntil("", 10s, &closed);
  EXPECT_TRUE(closed);
  auto served = serve_result_.get();
  EXPECT_TRUE(!served && served.error().Is(kServerClosed));
  EXPECT_NE(Sh("curl -s " + Url("/hello")).status, 0);
}

TEST_F(ServerTest, ShutdownDeadlineClosesWhatIsLeft) {
  auto arrived = std::make_shared<std::promise<void>>();
  auto router = std::make_shared<Router>();
  // Waits until the request's context ends.
  router->Get("/forever", [arrived](ResponseWriter& w, Request& r) -> Task<void> {
    arrived->set_value();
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
  auto hang = std::async(std::launch::async, [&] { return Sh("curl -s -m 30 " + Url("/forever")); });
  ASSERT_EQ(arrived->get_future().wait_for(60s), std::future_status::ready);
  auto st = server_->Shutdown(std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kDeadlineExceeded));
  EXPECT_NE(hang.get().status, 0);
}

// Hostile and malformed requests, one raw connection each: the answer's
// status line, whether the server then closes, and what must not appear
// (a smuggled request served). A connection left open must still serve a
// plain request, which shows its framing was not thrown off.
TEST_F(ServerTest, MalformedAndHostileRequestsGetTheirAnswer) {
  ServerOptions o;
  o.handler = AsHandler(TestRouter());
  o.max_header_bytes = 256 * 1024;
  Start(std::move(o));

  const std::string big(65534, 'a');
  const std::string fits(65533, 'a');
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  auto post = [](std::string_view headers, std::string_view body) {
    return fmt::format("POST /echo HTTP/1.1\r\nHost: x\r\n{}\r\n{}", headers, body);
  };
  struct Case {
    std::string name;
    std::string request;
    std::string status;  // the start of the answer
    bool closes;
    std::string absent = "hello HTTP";
  };
  const std::vector<Case> cases = {
      {"long header value", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 431", true},
      {"long header name", "GET /hello HTTP/1.1\r\nHost: x\r\nX" + big + ": v\r\n\r\n", "HTTP/1.1 431", true},
      {"longest header value", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + fits + "\r\n\r\n", "HTTP/1.1 200", false,
       "none"},
      {"header past the limit", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(300000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431", true},
      {"long trailer", post("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\nX-T: " + big + "\r\n\r\n"),
       "HTTP/1.1 400", true},
      {"chunked body", post("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), "HTTP/1.1 200", false,
       "none"},
      {"bad chunk size", post("Transfer-Encoding: chunked\r\n", "zz\r\nhello\r\n0\r\n\r\n"), "HTTP/1.1 400", true},
      {"xchunked", post("Transfer-Encoding: xchunked\r\n", smuggled), "HTTP/1.1 501", true},
      {"identity", post("Transfer-Encoding: identity\r\n", smuggled), "HTTP/1.1 501", true},
      {"gzip", post("Transfer-Encoding: gzip\r\n", smuggled), "HTTP/1.1 501", true},
      {"chunked, gzip", post("Transfer-Encoding: chunked, gzip\r\n", smuggled), "HTTP/1.1 501", true},
      {"length and chunked", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggled),
       "HTTP/1.1 400", true},
      {"two lengths", post("Content-Length: 5\r\nContent-Length: 6\r\n", "hello!" + smuggled), "HTTP/1.1 400", true},
      {"negative length", post("Content-Length: -5\r\n", smuggled), "HTTP/1.1 400", true},
      {"no host", "GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400", true},
      {"two hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400", true},
      {"obs-fold", "GET /hello HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n", "HTTP/1.1 400", true},
      {"HTTP/1.0 without host", "GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.1 200", true, "none"},
      {"body to a route without one", "GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 413", true},
      {"no 100-continue for a refused body",
       "GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", "HTTP/1.1 413", true,
       "100 Continue"},
      {"body over the route limit", post("Content-Length: 2000000\r\n", ""), "HTTP/1.1 413", true},
      {"small unread body is dropped", "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200", false, "none"},
      {"HEAD as GET", "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", false, "hello HTTP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    client.Send(c.request);
    bool closed = false;
    std::string got;
    if (c.closes) {
      client.CloseWrite();
      got = client.ReadUntil("", 20s, &closed);
      EXPECT_TRUE(closed);
    } else {
      got = client.ReadUntil("\r\n\r\n", 20s);
      if (c.request.starts_with("HEAD")) {
        EXPECT_NE(got.find("Content-Length: 14\r\n"), std::string::npos) << got;
      }
      client.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
      std::string next = client.ReadUntil("hello HTTP/1.1", 20s);
      EXPECT_NE(next.find("hello HTTP/1.1"), std::string::npos) << next.substr(0, 300);
      // The answer to the probe itself ends before the next one starts.
      got += next.substr(0, next.find("HTTP/1.1 200 OK\r\nDate"));
    }
    EXPECT_TRUE(got.starts_with(c.status)) << got.substr(0, 300);
    EXPECT_EQ(got.find(c.absent), std::string::npos) << got.substr(0, 300);
  }
}

// A child started while the server listens and serves a connection holds
// none of the server's sockets.
TEST_F(ServerTest, ChildProcessesHoldNoServerSockets) {
  ServerOptions o;
  o.handler = AsHandler(TestRouter());
  Start(std::move(o));
  RawClient client(port_);
  client.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(client.ReadUntil("hello HTTP/1.1", 10s).find("hello"), std::string::npos);

  auto sockets_of = [](const std::string& listing) {
    std::set<std::string> out;
    for (std::size_t p = listing.find("socket:["); p != std::string::npos; p = listing.find("socket:[", p + 1)) {
      out.insert(listing.substr(p, listing.find(']', p) - p + 1));
    }
    return out;
  };
  std::set<std::string> ours;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:[")) ours.insert(target.string());
  }
  ASSERT_GE(ours.size(), 3u);  // the listener, the served connection, our client
  auto child = Sh("ls -l /proc/self/fd");
  ASSERT_EQ(child.status, 0) << child.out;
  for (const auto& s : sockets_of(child.out)) EXPECT_EQ(ours.count(s), 0u) << s << "\n" << child.out;
}

// Bodies are read by the handler: streamed without being held, or read
// whole within the process's budget (503 past it); over HTTP/2 too.
TEST_F(ServerTest, BodiesAreReadByTheirHandlers) {
  auto budget = std::make_shared<BodyBudget>(512 * 1024);
  ServerOptions o;
  o.handler = AsHandler(TestRouter());
  o.h2_prior_knowledge = true;
  o.body_budget = budget;
  Start(std::move(o));

  const std::string h2 = "--http2-prior-knowledge ";
  struct Case {
    std::string curl;
    std::size_t bytes;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"/count", 3'000'000, "3000000 200"},
      {h2 + "/count", 3'000'000, "3000000 200"},
      {"/echo", 400'000, "400000 200"},
      {h2 + "/echo", 400'000, "400000 200"},
      {"/echo", 600'000, "23 503"},  // "server busy, try again" past the budget
      {h2 + "/echo", 600'000, "23 503"},
      {"-H 'Transfer-Encoding: chunked' /echo", 600'000, "23 503"},
      {h2 + "-X GET /hello", 10, "27 413"},
      {"-X GET /hello", 10, "27 413"},
  };
  for (const auto& c : cases) {
    auto space = c.curl.rfind(' ');
    std::string args = space == std::string::npos ? "" : c.curl.substr(0, space);
    std::string path = space == std::string::npos ? c.curl : c.curl.substr(space + 1);
    auto r = Sh(fmt::format("head -c {} /dev/zero | curl -sS {} --data-binary @- -o /tmp/km-body-{} "
                            "-w '%{{size_download}} %{{http_code}}' {} && cat /tmp/km-body-{} | head -c 20 >/dev/null",
                            c.bytes, args, getpid(), Url(path), getpid()));
    std::string out = r.out;
    if (c.curl.find("/count") != std::string::npos) out = Sh(fmt::format("cat /tmp/km-body-{}", getpid())).out + " " + out.substr(out.find(' ') + 1);
    EXPECT_EQ(out, c.out) << c.curl << " " << c.bytes;
  }
  std::filesystem::remove(fmt::format("/tmp/km-body-{}", getpid()));
  EXPECT_EQ(budget->InUse(), 0u);

  // With the budget spent, new HTTP/2 streams are refused.
  ASSERT_TRUE(budget->TryReserve(budget->Capacity()));
  auto r = Sh("curl -sS --http2-prior-knowledge " + Url("/hello"));
  EXPECT_NE(r.status, 0) << r.out;
  budget->Release(budget->Capacity());
  EXPECT_EQ(Sh("curl -s --http2-prior-knowledge " + Url("/hello")).out, "hello HTTP/2.0");
}

// Waits until the server serves no connection, or `limit` passes.
bool WaitNoConnections(Server& s, std::chrono::seconds limit) {
  auto drained = std::make_shared<std::promise<void>>();
  s.WhenNoConnections([drained] { drained->set_value(); });
  return drained->get_future().wait_for(limit) == std::future_status::ready;
}

// Sends all of `data` on a blocking socket; false once the connection fails.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// After answering a request whose body it left unread, the server ends its
// side and reads and drops what the client still sends before it closes:
// a client that writes the rest of its body after the answer has read the
// whole answer and then sees a clean end, not a reset; a client that never
// stops sending is cut once the server dropped its bound of bytes; one
// that stops sending without closing is cut when the linger time is up.
TEST_F(ServerTest, UnreadBodiesGetALingeringClose) {
  base::ManualClock clock(std::chrono::system_clock::now());
  ServerOptions o;
  o.handler = AsHandler(TestRouter());
  o.clock = &clock;
  Start(std::move(o));
  constexpr std::size_t kBody = 900'000;  // past what is drained to keep the connection
  const std::string head = fmt::format("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", kBody);
  // The answer, read to the end of the stream the server ended.
  auto answer = [](RawClient& c) {
    bool closed = false;
    std::string got = c.ReadUntil("", 20s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n") && got.ends_with("\r\n\r\nignored")) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  };
  auto ended_cleanly = [](RawClient& c) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(c.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    char b;
    return err == 0 && recv(c.fd(), &b, 1, MSG_DONTWAIT) == 0;
  };

  {
    RawClient late(port_);
    ASSERT_TRUE(SendAll(late.fd(), head + std::string(10'000, 'a')));
    answer(late);
    EXPECT_TRUE(SendAll(late.fd(), std::string(kBody - 10'000, 'a')));
    late.CloseWrite();
    ASSERT_TRUE(WaitNoConnections(*server_, 20s));
    EXPECT_TRUE(ended_cleanly(late));
  }
  {
    RawClient endless(port_);
    ASSERT_TRUE(SendAll(endless.fd(), fmt::format("POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")));
    answer(endless);
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 64 * 1024, std::string(64 * 1024, 'b'));
    std::size_t sent = 0;
    while (sent < (std::size_t{256} << 20) && SendAll(endless.fd(), chunk)) sent += chunk.size();
    EXPECT_GE(sent, std::size_t{1} << 20);  // the server took at least its bound
    EXPECT_LT(sent, std::size_t{256} << 20);
    EXPECT_TRUE(WaitNoConnections(*server_, 20s));
  }
  {
    RawClient stopped(port_);
    ASSERT_TRUE(SendAll(stopped.fd(), head + std::string(10'000, 'c')));
    answer(stopped);
    EXPECT_EQ(server_->ActiveConnections(), 1u);
    ASSERT_TRUE(clock.WaitArmedTimers(1, 20s));
    clock.Advance(2s);
    ASSERT_TRUE(WaitNoConnections(*server_, 20s));
  }
}

// A stalled body, a client that never reads, and an HTTP/2 client that
// opens no window are each cut.
TEST_F(ServerTest, StalledBodiesWritesAndWindowsAreCut) {
  ServerOptions o;
  o.handler = AsHandler(TestRouter());
  o.h2_prior_knowledge = true;
  o.body_read_timeout = 300ms;
  o.write_timeout = 300ms;
  o.idle_timeout = 300ms;
  Start(std::move(o));

  {
    RawClient stall(port_);
    stall.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello");
    bool closed = false;
    stall.ReadUntil("", 20s, &closed);
    EXPECT_TRUE(closed);
  }
  {
    RawClient deaf(port_);
    int small = 4096;
    setsockopt(deaf.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string many;
    for (int i = 0; i < 200; ++i) many += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
    deaf.Send(many);
    // Served (so counted) before the server is watched for none.
    ASSERT_NE(deaf.ReadUntil("HTTP/1.1 200", 20s).find("HTTP/1.1 200"), std::string::npos);
    EXPECT_TRUE(WaitNoConnections(*server_, 30s));
  }
  {
    // Preface, SETTINGS with INITIAL_WINDOW_SIZE 0, then GET / with
    // :authority x (a 404 with a body that may not flow).
    RawClient h2(port_);
    std::string frames("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
    frames += std::string("\x00\x00\x06\x04\x00\x00\x00\x00\x00", 9) + std::string("\x00\x04\x00\x00\x00\x00", 6);
    frames += std::string("\x00\x00\x06\x01\x05\x00\x00\x00\x01", 9) + std::string("\x82\x84\x86\x41\x01x", 6);
    h2.Send(frames);
    bool closed = false;
    std::string got = h2.ReadUntil("", 20s, &closed);
    EXPECT_TRUE(closed);
    // The response head came (HEADERS on stream 1 without END_STREAM): the
    // stream was served and then stalled on its window.
    EXPECT_NE(got.find(std::string("\x01\x04\x00\x00\x00\x01", 6)), std::string::npos) << base::HexEncode(got);
  }
}

// A client that stops reading while the server has nothing more to write:
// the response fitted into the socket's buffers, so no write waits and the
// idle limit is far off, yet the connection is reset once the client has
// taken nothing for the send timeout.
TEST_F(ServerTest, AClientThatStopsReadingIsCutAfterTheSendTimeout) {
  auto r = std::make_shared<Router>();
  r->Get("/fits", Plain([](ResponseWriter& w, Request&) { w.Write(std::string(256 * 1024, 'x')); }));
  ServerOptions o;
  o.handler = AsHandler(r);
  o.write_timeout = 500ms;
  o.idle_timeout = 600s;
  Start(std::move(o));

  RawClient deaf(port_, 4096);
  deaf.Send("GET /fits HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(deaf.ReadUntil("HTTP/1.1 200", 20s).find("HTTP/1.1 200"), std::string::npos);
  // From here on the client reads nothing.
  EXPECT_TRUE(WaitNoConnections(*server_, 30s));
}

// A stream over another, as a peeked TLS hello's replay is: everything
// passes through.
class Wrapped final : public ByteStream {
 public:
  explicit Wrapped(ByteStreamPtr s) : s_(std::move(s)) {}
  executor_type get_executor() override { return s_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override { s_->AsyncReadSome(b, std::move(h)); }
  void AsyncWriteSome(asio::const_buffer b, IoHandler h) override { s_->AsyncWriteSome(b, std::move(h)); }
  void Close() override { s_->Close(); }
  std::string RemoteAddress() const override { return s_->RemoteAddress(); }
  int SocketHandle() const override { return s_->SocketHandle(); }

 private:
  ByteStreamPtr s_;
};

class WrappingListener final : public Listener {
 public:
  explicit WrappingListener(std::unique_ptr<Listener> l) : l_(std::move(l)) {}
  void Accept(std::function<void(base::Result<Conn>)> done) override {
    l_->Accept([done = std::move(done)](base::Result<Conn> c) {
      if (c) c->stream = ByteStreamPtr(new Wrapped(std::move(c->stream)));
      done(std::move(c));
    });
  }
  void Close() override { l_->Close(); }
  std::string Addr() const override { return l_->Addr(); }

 private:
  std::unique_ptr<Listener> l_;
};

// The send timeout is set on the socket under a wrapped stream too: the
// handler reads it back from the hijacked connection's socket.
TEST_F(ServerTest, TheSendTimeoutReachesTheSocketUnderAWrappedStream) {
  ServerOptions o;
  o.handler = [](ResponseWriter& w, Request&) -> Task<void> {
    auto h = w.Hijack();
    if (!h) co_return;
    unsigned int ms = 0;
    socklen_t len = sizeof ms;
    const int fd = h->stream->SocketHandle();
    std::string answer = "fd " + std::to_string(fd >= 0) + " timeout ";
    answer += ::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, &len) == 0 ? std::to_string(ms) : "none";
    co_await asio::async_write(*h->stream, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    h->stream->Close();
  };
  o.write_timeout = 1234ms;
  o.pool = &rt_.pool();
  server_ = std::make_unique<Server>(rt_.io(), std::move(o));
  auto ln = ListenTcp(rt_.io(), "127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().message();
  port_ = Port((*ln)->Addr());
  server_->Serve(std::make_unique<WrappingListener>(std::move(*ln)), nullptr);

  RawClient c(port_);
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(c.ReadUntil("never", 20s, &closed), "fd 1 timeout 1234");
  EXPECT_TRUE(closed);
}

// A body must keep up a minimum rate, not merely keep coming: a trickle
// that sends a little well within every read time-out is cut once a
// window of waiting brings less than the rate; a client above the rate is
// never cut, however long its body takes in all.
TEST_F(ServerTest, TricklingBodiesAreCutAtTheMinimumRate) {
  ServerOptions o;
  o.handler = AsHandler(TestRouter());
  o.h2_prior_knowledge = true;
  o.body_read_timeout = 1000ms;
  o.min_body_rate = 1000;  // 1000 bytes a window
  Start(std::move(o));

  // Sends `chunk` every 100 ms, `total` bytes in all, until the server
  // answers `want` or closes, then waits for the answer; `early` tells
  // whether that came before everything was sent.
  struct Trickled {
    std::string got;
    bool closed = false;
    bool early = false;
  };
  auto trickle = [](RawClient& c, const std::string& chunk, std::size_t total, std::string_view want) {
    Trickled t;
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
      c.Send(chunk);
      t.got += c.ReadUntil(want, 100ms, &t.closed);
      if (t.closed || t.got.find(want) != std::string::npos) {
        t.early = sent + chunk.size() < total;
        return t;
      }
    }
    t.got += c.ReadUntil(want, 20s, &t.closed);
    return t;
  };
  {
    // 100 bytes a second, each byte well within the read time-out: cut
    // after about one window, long before the 10 seconds of trickle.
    RawClient slow(port_);
    slow.Send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
    auto t = trickle(slow, std::string(10, 'a'), 1000, "HTTP/1.1");
    EXPECT_TRUE(t.closed && t.early) << t.got;
  }
  {
    RawClient steady(port_);
    steady.Send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 22500\r\n\r\n");
    auto t = trickle(steady, std::string(1500, 'a'), 22500, "\r\n\r\n22500");
    EXPECT_NE(t.got.find("HTTP/1.1 200"), std::string::npos) << t.got;
    EXPECT_FALSE(t.closed);
  }
  {
    // HTTP/2: preface, empty SETTINGS, HEADERS for POST /count with
    // :authority x on stream 1, then DATA frames of 10 bytes: the stream
    // is reset.
    RawClient h2(port_);
    std::string frames("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
    frames += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
    const std::string block = std::string("\x83\x86\x44\x06/count\x41\x01x", 13);
    frames += std::string("\x00\x00\x0d\x01\x04\x00\x00\x00\x01", 9) + block;
    h2.Send(frames);
    const std::string data = std::string("\x00\x00\x0a\x00\x00\x00\x00\x00\x01", 9) + std::string(10, 'a');
    const std::string reset("\x00\x00\x04\x03\x00\x00\x00\x00\x01", 9);
    auto t = trickle(h2, data, 100 * data.size(), reset);
    EXPECT_TRUE(t.early) << base::HexEncode(t.got);
    EXPECT_NE(t.got.find(reset), std::string::npos) << base::HexEncode(t.got);
  }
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


// A handler that throws ends its own exchange only; the record of it names
// the request and its request id, over both protocols.
TEST_F(ServerTest, AHandlerFaultIsLoggedWithItsRequestId) {
  auto lines = std::make_shared<base::MemoryLogSink>();
  auto router = std::make_shared<Router>();
  router->Use([](Handler next) -> Handler {
    return [next](ResponseWriter& w, Request& r) -> Task<void> {
      if (auto id = r.Header().Get("X-Request-Id"); !id.empty()) {
        r.SetContext(r.Context().WithValue(kRequestIDKey, std::string(id)));
      }
      co_await next(w, r);
    };
  });
  router->Get("/boom", Plain([](ResponseWriter&, Request&) { throw std::runtime_error("disk on fire"); }));
  router->Get("/hello", Plain([](ResponseWriter& w, Request&) { w.Write("hello"); }));
  ServerOptions o;
  o.handler = AsHandler(router);
  o.h2_prior_knowledge = true;
  o.error_log = [lines](std::string_view line) { lines->Write(line); };
  Start(std::move(o));

  EXPECT_NE(Sh("curl -s -H 'X-Request-Id: req-h1' " + Url("/boom")).status, 0);
  EXPECT_NE(Sh("curl -s --http2-prior-knowledge -H 'X-Request-Id: req-h2' " + Url("/boom")).status, 0);
  EXPECT_NE(Sh("curl -s " + Url("/boom")).status, 0);
  EXPECT_EQ(Sh("curl -s " + Url("/hello")).out, "hello");
  auto logged = lines->Lines();
  auto has = [&](std::string_view text) {
    return std::any_of(logged.begin(), logged.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  EXPECT_TRUE(has("http: panic serving GET /boom request_id=req-h1 for 127.0.0.1:")) << fmt::format("{}", fmt::join(logged, "\n"));
  EXPECT_TRUE(has("http2: panic serving GET /boom request_id=req-h2 for 127.0.0.1:")) << fmt::format("{}", fmt::join(logged, "\n"));
  // Without an id the request is still named.
  EXPECT_TRUE(has("http: panic serving GET /boom for 127.0.0.1:")) << fmt::format("{}", fmt::join(logged, "\n"));
}

// A wait on an accepted socket reads ahead what has come: the reads that
// follow get those bytes first, in order and in pieces of any size, then
// what comes later; a wait before any bytes come waits for them; a wait at
// the peer's end fails with eof, and so does the read after it.
TEST(ListenTcp, AWaitsBytesReadAheadComeFirstAndItsEndIsTheReadsToo) {
  Runtime rt{1, 1};
  auto ln = ListenTcp(rt.io(), "127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().message();
  std::promise<base::Result<Conn>> accepted;
  (*ln)->Accept([&](base::Result<Conn> c) { accepted.set_value(std::move(c)); });
  RawClient client(std::stoi((*ln)->Addr().substr((*ln)->Addr().rfind(':') + 1)));
  ASSERT_TRUE(client.connected());
  auto conn = accepted.get_future().get();
  ASSERT_TRUE(conn) << conn.error().message();
  ByteStream& s = *conn->stream;
  auto on_stream = [&](auto fn) {
    return asio::co_spawn(s.get_executor(), fn(), asio::use_future).get();
  };
  auto wait = [&]() -> asio::awaitable<boost::system::error_code> {
    auto [ec] = co_await s.async_wait_read(asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  auto read = [&](std::size_t size) {
    return on_stream([&]() -> asio::awaitable<std::pair<boost::system::error_code, std::string>> {
      std::string buf(size, '\0');
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      buf.resize(n);
      co_return std::pair{ec, buf};
    });
  };

  client.Send("first request");
  EXPECT_FALSE(on_stream(wait));
  std::string got;
  for (std::size_t size : {3, 1, 4}) {
    auto [ec, bytes] = read(size);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(bytes.size(), size);
    got += bytes;
  }
  client.Send(" and more");
  // The rest of what the wait took, then the socket's own bytes.
  while (got.size() < std::string_view("first request and more").size()) {
    auto [ec, bytes] = read(64);
    ASSERT_FALSE(ec) << ec.message();
    got += bytes;
  }
  EXPECT_EQ(got, "first request and more");

  // More than the wait takes at once comes through whole.
  const std::string big(5000, 'x');
  client.Send(big);
  EXPECT_FALSE(on_stream(wait));
  std::string all;
  while (all.size() < big.size()) {
    auto [ec, bytes] = read(4096);
    ASSERT_FALSE(ec) << ec.message();
    all += bytes;
  }
  EXPECT_EQ(all, big);

  // A wait begun before anything has come waits for it.
  auto pending = asio::co_spawn(s.get_executor(), wait(), asio::use_future);
  client.Send("late");
  EXPECT_FALSE(pending.get());
  auto [late_ec, late] = read(64);
  ASSERT_FALSE(late_ec) << late_ec.message();
  EXPECT_EQ(late, "late");

  client.CloseWrite();
  EXPECT_EQ(on_stream(wait), asio::error::eof);
  EXPECT_EQ(read(16).first, asio::error::eof);
  asio::post(s.get_executor(), asio::use_future([&] { s.Close(); })).get();
}

// Ports are digits only, within 0..65535: no sign, blank or trailing text.
TEST(ListenTcp, RefusesMalformedPorts) {
  Runtime rt{1, 1};
  for (std::string_view port : {"", "+80", " 80", "80 ", "-1", "65536", "99999999999999999999", "80x", "0x50"}) {
    auto ln = ListenTcp(rt.io(), fmt::format("127.0.0.1:{}", port));
    ASSERT_FALSE(ln) << "port '" << port << "'";
    EXPECT_EQ(ln.error().message(), fmt::format("listen tcp 127.0.0.1:{}: invalid port {}", port, port));
  }
}
}  // namespace
}  // namespace kestramar::http

namespace kestramar::http {
namespace {

// A listener on the runtime accepts on every connection loop, the kernel
// spreading connections over them, and all of one connection's requests
// run on its loop's thread.
TEST_F(ServerTest, ConnectionLoopsKeepEachConnectionOnOneThread) {
  auto r = std::make_shared<Router>();
  r->Get("/thread", Plain([](ResponseWriter& w, Request&) {
    w.Write(std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())));
  }));
  ServerOptions o;
  o.handler = AsHandler(r);
  Start(std::move(o), /*loops=*/true);
  ASSERT_EQ(rt_.ConnectionLoops(), 2u);

  auto body_of = [](const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); };
  std::vector<std::unique_ptr<RawClient>> clients;
  std::set<std::string> threads;
  // 16 connections all hashed to one of two loops: one run in 30000.
  for (int i = 0; i < 16; ++i) {
    auto& c = *clients.emplace_back(std::make_unique<RawClient>(port_));
    std::set<std::string> seen;
    for (int j = 0; j < 3; ++j) {
      c.Send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n");
      // The body follows its head in the same write.
      std::string got = c.ReadUntil("\r\n\r\n", 5s);
      ASSERT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
      seen.insert(body_of(got));
    }
    ASSERT_EQ(seen.size(), 1u) << "connection " << i << " moved between threads";
    threads.insert(*seen.begin());
  }
  EXPECT_EQ(threads.size(), 2u);
  clients.clear();
  EXPECT_TRUE(WaitNoConnections(*server_, 10s));
}

// A peer that sends more SETTINGS or PING frames than it could need is cut
// with GOAWAY (ENHANCE_YOUR_CALM), also when it reads every answer in time,
// so that no answer ever waits unsent; a moderate number is answered.
TEST_F(ServerTest, Http2ControlFrameFloodsAreCut) {
  ServerOptions o;
  o.handler = AsHandler(TestRouter());
  o.h2_prior_knowledge = true;
  Start(std::move(o), /*loops=*/true);

  const std::string ping_ack("\x00\x00\x08\x06\x01\x00\x00\x00\x00", 9);
  const std::string goaway("\x00\x00\x08\x07\x00\x00\x00\x00\x00", 9);
  const std::string ping = std::string("\x00\x00\x08\x06\x00\x00\x00\x00\x00", 9) + std::string(8, 'p');
  const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  for (const std::string& frame : {ping, settings}) {
    RawClient c(port_);
    c.Send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24) + settings);
    std::string got;
    bool closed = false;
    auto count = [&](const std::string& what) {
      std::size_t n = 0;
      for (auto at = got.find(what); at != std::string::npos; at = got.find(what, at + 1)) ++n;
      return n;
    };
    // Batches of 400, each read back before the next goes out.
    const std::string& answer = frame == ping ? ping_ack : settings.substr(0, 4) + std::string("\x01", 1);
    const std::size_t before = count(answer);
    for (int batch = 1; batch <= 3 && !closed; ++batch) {
      std::string frames;
      for (int i = 0; i < 400; ++i) frames += frame;
      c.Send(frames);
      auto end = std::chrono::steady_clock::now() + 10s;
      while (!closed && count(answer) < before + 400u * batch && got.find(goaway) == std::string::npos &&
             std::chrono::steady_clock::now() < end) {
        got += c.ReadUntil(answer, 1s, &closed);
      }
      if (batch < 3) {
        ASSERT_GE(count(answer), before + 400u * batch) << "batch " << batch << " unanswered";
      }
    }
    if (!closed) got += c.ReadUntil("", 10s, &closed);
    auto at = got.find(goaway);
    ASSERT_NE(at, std::string::npos) << base::HexEncode(got.substr(0, 64));
    EXPECT_EQ(got.substr(at + 13, 4), std::string("\x00\x00\x00\x0b", 4));
    EXPECT_TRUE(closed);
  }
}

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

inline const base::ContextKey<std::string> kWho;

// Sends the HTTP/2 preface (when `first`) and GET `path` (shorter than 128
// bytes) on stream `id`, ended, and reads until `want` came: "answered",
// or "read: ..." when the connection ends first.
Task<std::string> H2Get(ByteStream& c, std::uint8_t id, bool first, std::string path, std::string want) {
  std::string out = first ? std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24) +
                                std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9)
                          : std::string();
  const std::string block =
      std::string("\x82\x86\x44", 3) + static_cast<char>(path.size()) + path + std::string("\x41\x01x", 3);
  out += std::string("\x00\x00", 2) + static_cast<char>(block.size()) +
         std::string("\x01\x05\x00\x00\x00", 5) + static_cast<char>(id) + block;
  co_await asio::async_write(c, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  std::string got;
  char buf[1024];
  while (got.find(want) == std::string::npos) {
    auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return "read: " + ec.message();
    got.append(buf, n);
  }
  co_return "answered";
}

// Reads until `want` came ("seen") or, with `want` empty, until the
// connection ends ("closed").
Task<std::string> H2ReadUntil(ByteStream& c, std::string want) {
  std::string got;
  char buf[1024];
  while (want.empty() || got.find(want) == std::string::npos) {
    auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return "closed";
    got.append(buf, n);
  }
  co_return "seen";
}

// One server, two connections: one given its own context, health-check
// interval and end notice, one that takes the server's (no health check).
// Cancelling the first one's context ends it alone, and its notice runs
// once it is over.
TEST_F(ServerTest, ServedConnectionsCarryTheirOwnContextPingAndEndNotice) {
  base::ManualClock clock{base::TimePoint{}};
  ServerOptions o;
  o.h2_prior_knowledge = true;
  o.clock = &clock;
  o.handler = [](ResponseWriter& w, Request& r) -> Task<void> {
    const std::string* who = r.Context().Value(kWho);
    w.Write("ctx=" + (who ? *who : std::string("none")));
    co_return;
  };
  Start(std::move(o));
  auto run = [](ByteStream& c, Task<std::string> t) {
    return asio::co_spawn(c.get_executor(), std::move(t), asio::use_future);
  };

  base::Context own = base::Context::Background().WithCancel();
  auto ended = std::make_shared<std::promise<std::size_t>>();
  auto ends = std::make_shared<std::atomic<int>>(0);
  auto [a, a_end] = MakePipe(asio::make_strand(rt_.io()));
  Conn ca{std::move(a_end), "192.0.2.1:1", "pipe"};
  ca.context = own.WithValue(kWho, std::string("own"));
  ca.ping_interval = 10s;
  Server* server = server_.get();
  ca.on_end = [ended, ends, server] {
    if (ends->fetch_add(1) == 0) ended->set_value(server->ActiveConnections());
  };
  server_->ServeConn(std::move(ca));
  auto [b, b_end] = MakePipe(asio::make_strand(rt_.io()));
  server_->ServeConn(Conn{std::move(b_end), "192.0.2.1:2", "pipe"});

  auto fa = run(*a, H2Get(*a, 1, true, "/who", "ctx=own"));
  auto fb = run(*b, H2Get(*b, 1, true, "/who", "ctx=none"));
  ASSERT_EQ(fa.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fa.get(), "answered");
  EXPECT_EQ(fb.get(), "answered");
  // The health check runs on the first connection only; once a no-op
  // posted after its start has run on its strand, its timer is armed.
  asio::post(a->get_executor(), asio::use_future).get();
  EXPECT_EQ(clock.ArmedTimers(), 1u);
  auto ping = run(*a, H2ReadUntil(*a, std::string("\x00\x00\x08\x06\x00", 5)));
  clock.Advance(10s);
  ASSERT_EQ(ping.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ping.get(), "seen");
  EXPECT_EQ(clock.ArmedTimers(), 2u);  // the next check and the PING's time-out

  EXPECT_EQ(ends->load(), 0);
  auto closed_a = run(*a, H2ReadUntil(*a, ""));
  own.Cancel();
  ASSERT_EQ(closed_a.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(closed_a.get(), "closed");
  auto ended_f = ended->get_future();
  ASSERT_EQ(ended_f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ended_f.get(), 1u);  // no longer counted when its notice runs
  EXPECT_EQ(clock.ArmedTimers(), 0u);
  // The other connection goes on.
  auto fb2 = run(*b, H2Get(*b, 3, false, "/who", "ctx=none"));
  ASSERT_EQ(fb2.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fb2.get(), "answered");
  EXPECT_TRUE(http::testing::CloseAndWait(*server_));
  EXPECT_EQ(ends->load(), 1);
}

// A stopped loop runs nothing posted to it, so a connection there would
// never report its end: Close drops those it holds, and a connection
// handed over after Close is dropped at once, each end notice running on
// the caller's thread.
TEST(ServerLoops, ConnectionsOfAStoppedLoopEndWithClose) {
  asio::io_context io{1};
  Server server(io, ServerOptions{.handler = NotFoundHandler()});
  int ends = 0;
  auto serve = [&] {
    auto [client, end] = MakePipe(asio::make_strand(io));
    Conn c{std::move(end), "192.0.2.1:1", "pipe"};
    c.on_end = [&ends] { ++ends; };
    server.ServeConn(std::move(c));
    return std::move(client);
  };
  io.stop();
  auto before = serve();
  server.Close();
  EXPECT_EQ(ends, 1);
  auto after = serve();
  EXPECT_EQ(ends, 2) << "a connection handed over after Close waits on its stopped loop";
  EXPECT_EQ(server.ActiveConnections(), 0u);
}

// A stream that passes everything on to the one below and records the
// buffer hints it is given: 'k' keep, 'q' quiet.
class HintRecorder final : public ByteStream {
 public:
  explicit HintRecorder(ByteStreamPtr s) : s_(std::move(s)) {}
  executor_type get_executor() override { return s_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override { s_->AsyncReadSome(b, std::move(h)); }
  void AsyncWriteSome(asio::const_buffer b, IoHandler h) override { s_->AsyncWriteSome(b, std::move(h)); }
  void AsyncWaitRead(WaitHandler h) override { s_->AsyncWaitRead(std::move(h)); }
  void KeepBuffers(bool keep) override {
    std::lock_guard lock(mu_);
    hints_ += keep ? 'k' : 'q';
    if (!keep && quiet_) {
      quiet_->set_value(hints_);
      quiet_.reset();
    }
  }
  void Close() override { s_->Close(); }
  // Resolves with the hints so far at the next 'q'.
  std::future<std::string> NextQuiet() {
    std::lock_guard lock(mu_);
    quiet_.emplace();
    return quiet_->get_future();
  }

 private:
  ByteStreamPtr s_;
  std::mutex mu_;
  std::string hints_;
  std::optional<std::promise<std::string>> quiet_;
};

// A connection answering small requests is busy too: the stream below is
// told to keep its buffers from its first answer on, and told it went
// quiet once nothing more came for a while; the next request makes it busy
// again.
TEST_F(ServerTest, Http2SmallAnswersKeepTheStreamsBuffersUntilQuiet) {
  ServerOptions o;
  o.h2_prior_knowledge = true;
  o.handler = AsHandler(TestRouter());
  Start(std::move(o));
  auto [client, end] = MakePipe(asio::make_strand(rt_.io()));
  auto* recorder = new HintRecorder(std::move(end));
  auto quiet = recorder->NextQuiet();
  Conn conn;
  conn.stream = ByteStreamPtr(recorder);
  server_->ServeConn(std::move(conn));

  for (std::uint8_t id : {1, 3}) {
    auto answered = asio::co_spawn(client->get_executor(),
                                   H2Get(*client, id, id == 1, "/hello", "hello HTTP/2.0"), asio::use_future);
    ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answered.get(), "answered");
    ASSERT_EQ(quiet.wait_for(10s), std::future_status::ready) << "never told quiet after stream " << int{id};
    const std::string hints = quiet.get();
    // Busy, then quiet, once per request at least (the server's SETTINGS
    // may have made it busy before the first).
    EXPECT_TRUE(hints.ends_with("kq")) << hints;
    EXPECT_EQ(hints.find("kk"), std::string::npos) << hints;
    EXPECT_EQ(hints.find("qq"), std::string::npos) << hints;
    if (id == 1) quiet = recorder->NextQuiet();
  }
  client.reset();
}

// Deadlines of one HTTP/2 stream, for handlers that hold a stream open in
// both directions: a read deadline replaces the body pace (a quiet body is
// not cut at body_read_timeout) and ends a read still waiting at it; a
// write deadline ends a flush that waits for a closed window.
TEST_F(ServerTest, Http2StreamDeadlinesReplaceThePaceAndEndWaits) {
  std::promise<std::string> outcome, paced;
  std::atomic<int> mode{0};
  ServerOptions o;
  o.h2_prior_knowledge = true;
  o.body_read_timeout = 200ms;
  o.handler = [&](ResponseWriter& w, Request& r) -> Task<void> {
    char buf[16];
    if (r.Path() == "/index.html") {
      // A stream beside it that keeps the pace: its read is cut.
      auto read = co_await r.ReadSomeBody(buf, sizeof buf);
      paced.set_value(read ? "read" : read.error().message());
    } else if (mode == 0) {
      // No deadline: the body may take its time; then a short one ends
      // the next read.
      (void)w.SetReadDeadline(std::chrono::steady_clock::time_point::max());
      auto first = co_await r.ReadSomeBody(buf, sizeof buf);
      (void)w.SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
      auto second = co_await r.ReadSomeBody(buf, sizeof buf);
      outcome.set_value(fmt::format("{}|{}", first ? std::string(buf, *first) : first.error().message(),
                                    second ? "read" : second.error().message()));
    } else {
      w.Write(std::string(100, 'x'));
      (void)w.SetWriteDeadline(std::chrono::steady_clock::now() + 100ms);
      auto flushed = co_await w.FlushAsync();
      outcome.set_value(flushed ? "flushed" : flushed.error().message());
    }
  };
  Start(std::move(o));
  const std::string preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
  const std::string settings = std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  // POST / on stream 1, the stream left open.
  const std::string post = std::string("\x00\x00\x06\x01\x04\x00\x00\x00\x01", 9) + std::string("\x83\x84\x86\x41\x01x", 6);
  {
    RawClient h2(port_);
    // POST /index.html on stream 3, opened after stream 1 and left to the
    // pace: once its read is cut, stream 1 has waited longer than the
    // pace allows.
    const std::string paced_post =
        std::string("\x00\x00\x06\x01\x04\x00\x00\x00\x03", 9) + std::string("\x83\x85\x86\x41\x01x", 6);
    h2.Send(preface + settings + post + paced_post);
    auto cut = paced.get_future();
    ASSERT_EQ(cut.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(cut.get(), "http: request body read timed out");
    h2.Send(std::string("\x00\x00\x01\x00\x00\x00\x00\x00\x01", 9) + "a");
    auto f = outcome.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), "a|http: request body read timed out");
  }
  outcome = {};
  mode = 1;
  {
    // INITIAL_WINDOW_SIZE 0: no response byte may flow.
    RawClient h2(port_);
    h2.Send(preface + std::string("\x00\x00\x06\x04\x00\x00\x00\x00\x00", 9) +
            std::string("\x00\x04\x00\x00\x00\x00", 6) + post);
    auto f = outcome.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), "http: response write timed out");
  }
}

// A client that reuses one HTTP/2 connection for request after request, as
// libcurl does with one easy handle, and resets each stream it is done with:
// however many streams it goes through, every one is answered on the same
// connection (a reset of a stream that was already answered is no flood).
TEST_F(ServerTest, Http2ConnectionServesThousandsOfSequentialStreams) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("km-http-seq-{}", getpid());
  auto cert = SelfSigned(dir);
  ASSERT_TRUE(cert) << cert.error().message();
  TlsServerOptions t;
  t.default_certificate = *cert;
  t.alpn = {"h2", "http/1.1"};
  auto tls = TlsContext::NewServer(t);
  ASSERT_TRUE(tls);
  auto router = TestRouter();
  // A body flushed whole before the handler returns: its stream ends with
  // an empty DATA frame, after the client has had every declared byte.
  router->Get("/flushed", [](ResponseWriter& w, Request&) -> Task<void> {
    w.Header().Set("Content-Length", "5");
    w.Write("fresh");
    (void)co_await w.FlushAsync();
  });
  ServerOptions o;
  o.handler = AsHandler(router);
  o.tls = *tls;
  Start(std::move(o));

  // Plain, streamed, declared, flushed and empty answers, in turn.
  const char* paths[] = {"/hello", "/stream", "/declared", "/flushed", "/nocontent", "/big"};
  constexpr int kRequests = 3000;
  {
    std::FILE* cfg = std::fopen((dir / "urls").c_str(), "w");
    ASSERT_NE(cfg, nullptr);
    for (int i = 0; i < kRequests; ++i) {
      std::fprintf(cfg, "url = \"%s\"\noutput = \"/dev/null\"\n",
                   Url(paths[i % std::size(paths)], "https").c_str());
    }
    std::fclose(cfg);
  }
  auto r = Sh(fmt::format("timeout 120 curl -sk --http2 -K {} -w '%{{http_code}} %{{num_connects}}\\n'",
                          (dir / "urls").string()));
  std::filesystem::remove_all(dir);
  int answered = 0, connects = 0, reconnected_at = -1;
  std::size_t at = 0;
  for (std::size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    int code = 0, conns = 0;
    if (std::sscanf(r.out.c_str() + at, "%d %d", &code, &conns) == 2 && (code == 200 || code == 204)) ++answered;
    if (conns > 0 && connects > 0 && reconnected_at < 0) reconnected_at = answered;
    connects += conns;
  }
  EXPECT_EQ(answered, kRequests) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
  EXPECT_EQ(connects, 1) << "a new connection at request " << reconnected_at;
}

// Rapid reset: streams opened and reset at once, each starting a handler
// for nothing, are cut with GOAWAY ENHANCE_YOUR_CALM.
TEST_F(ServerTest, Http2RapidResetsAreCut) {
  ServerOptions o;
  o.handler = AsHandler(TestRouter());
  o.h2_prior_knowledge = true;
  Start(std::move(o));
  RawClient c(port_);
  c.Send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24) + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9));
  auto id = [](std::uint32_t sid) {
    return std::string{static_cast<char>(sid >> 24), static_cast<char>(sid >> 16), static_cast<char>(sid >> 8),
                       static_cast<char>(sid)};
  };
  std::string got;
  bool closed = false;
  const std::string goaway("\x00\x00\x08\x07\x00\x00\x00\x00\x00", 9);
  for (std::uint32_t sid = 1; sid < 2 * 3000 && !closed && got.find(goaway) == std::string::npos;) {
    std::string batch;
    for (int i = 0; i < 500; ++i, sid += 2) {
      // GET / with END_STREAM, then RST_STREAM CANCEL.
      batch += std::string("\x00\x00\x06\x01\x05", 5) + id(sid) + std::string("\x82\x84\x86\x41\x01x", 6);
      batch += std::string("\x00\x00\x04\x03\x00", 5) + id(sid) + std::string("\x00\x00\x00\x08", 4);
    }
    c.Send(batch);
    got += c.ReadUntil(goaway, 200ms, &closed);
  }
  if (!closed) got += c.ReadUntil("", 10s, &closed);
  auto at = got.find(goaway);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(got.substr(at + 13, 4), std::string("\x00\x00\x00\x0b", 4));
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace kestramar::http
