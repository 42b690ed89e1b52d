// Device tunnels and the merged listener: what the HTTPS server sees of
// tunnelled and TCP connections, and how closing ends them.

#include "internal/server/tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "internal/server/test_util.h"
#include "platform/base/testing/io_loop.h"
#include "platform/http/byte_stream.h"
#include "platform/http/dial.h"
#include "platform/http/server.h"
#include "platform/http/testing/self_signed.h"
#include "platform/http/tls_client.h"

namespace kestramar::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A TCP listener the test drives: it hands out what the test gives and
// fails when told.
class ScriptedListener final : public http::Listener {
 public:
  // Only stores the callback, so the accept stays outstanding until Complete or Close ends it.
  // There is one slot: a second Accept before the first has ended would overwrite the earlier
  // callback, which would then never run.
  void Accept(std::function<void(base::Result<http::Conn>)> done) override {
    std::lock_guard lock(mu_);
    pending_ = std::move(done);
    armed_.notify_all();
  }
  void Close() override {
    // The callback is taken out under the lock but called after it is released, since it may call
    // Accept again on the same thread and mu_ cannot be locked twice.
    std::unique_lock lock(mu_);
    auto done = std::move(pending_);
    // A moved-from std::function is left in an unspecified state, so it is cleared by hand;
    // Complete's wait relies on the null.
    pending_ = nullptr;
    lock.unlock();
    if (done) done(base::Fail(http::kListenerClosed));
  }
  std::string Addr() const override { return "scripted:0"; }
  // Completes the merged listener's pending accept with `r`.
  void Complete(base::Result<http::Conn> r) {
    // The merged listener may not have asked yet, so this waits up to ten seconds for an accept to
    // be pending. On a timeout the ASSERT leaves only this method, and the calling test goes on.
    std::unique_lock lock(mu_);
    ASSERT_TRUE(armed_.wait_for(lock, 10s, [&] { return pending_ != nullptr; }));
    auto done = std::move(pending_);
    pending_ = nullptr;
    lock.unlock();
    done(std::move(r));
  }

 private:
  std::mutex mu_;
  std::condition_variable armed_;
  std::function<void(base::Result<http::Conn>)> pending_;
};

base::Result<http::Conn> AcceptOnce(http::Listener& l) {
  // The promise is shared because std::function needs a copyable callback and because the accept
  // may complete after the timeout below. After such a timeout the accept is still outstanding and
  // would swallow the next connection.
  auto p = std::make_shared<std::promise<base::Result<http::Conn>>>();
  auto f = p->get_future();
  l.Accept([p](base::Result<http::Conn> r) { p->set_value(std::move(r)); });
  if (f.wait_for(10s) != std::future_status::ready) return base::Fail("accept did not complete");
  return f.get();
}

// Reads until the stream ends: true for an end (eof or a reset), false
// when bytes came.
http::Task<bool> Ended(http::ByteStream& s) {
  char c;
  // as_tuple returns the error as a value; with plain use_awaitable an eof would be thrown. When
  // data is there, one byte of it is consumed.
  auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
  co_return ec && n == 0;
}

// One GET over TLS on `raw`; gives the body.
http::Task<std::string> Get(http::ByteStreamPtr raw) {
  // Each failing step returns its error as the text, so the caller's comparison with the expected
  // body prints which step went wrong.
  auto cfg = http::TlsClientConfig::New("");
  if (!cfg) co_return "config: " + cfg.error().message();
  auto tls = co_await http::TlsClientStreamUnverified(**cfg, std::move(raw), "localhost");
  if (!tls) co_return "tls: " + tls.error().message();
  // "Connection: close" has the server end the stream after its response. The read loop below
  // stops only on an error, so on a kept-alive connection it would hang.
  const std::string req = "GET /who HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(**tls, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return "write: " + wec.message();
  std::string got;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await (*tls)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Appended before the error is looked at, so bytes that arrive together with the end are not
    // lost.
    got.append(buf, n);
    if (ec) break;
  }
  // The body starts four bytes after the start of the blank-line mark. Without that mark
  // everything read is returned, which makes a broken response visible in the test's output.
  const auto at = got.find("\r\n\r\n");
  co_return at == std::string::npos ? got : got.substr(at + 4);
}

TEST(TunnelTest, HttpsThroughTunnelCarriesDeviceAndTcpNone) {
  testutil::TempDir dir;
  auto cert = http::testing::SelfSigned(dir.str());
  ASSERT_TRUE(cert) << cert.error().message();
  auto tls = http::TlsContext::NewServer({.default_certificate = *cert});
  ASSERT_TRUE(tls);
  base::testutil::IoLoop loop;
  http::ServerOptions so;
  so.tls = *tls;
  so.handler = http::Plain([](http::ResponseWriter& w, http::Request& r) {
    // The device is found only through the request's context. A plain TCP connection has none, so
    // the pointer is null and the answer is "none".
    const oidcop::Device* d = oidcop::DeviceOf(r.Context());
    w.Write(d ? d->OrgID + "/" + d->DeviceID : std::string("none"));
  });
  http::Server server(loop.io, so);
  auto t = std::make_shared<tunnels>();
  auto tcp = http::ListenTcp(loop.io, "127.0.0.1:0");
  ASSERT_TRUE(tcp);
  auto merged = mergedListener(std::move(*tcp), t, base::Context::Background(), nullptr);
  // Read now, because Serve takes ownership of the merged listener in the next statement.
  const std::string addr = merged->Addr();
  server.Serve(std::move(merged), nullptr);

  auto strand = asio::make_strand(loop.io);
  // Both pipe ends share one strand. The test keeps one end as the client and pushes the other as
  // if a device's tunnel had delivered it.
  auto [mine, theirs] = http::MakePipe(strand);
  t->push(std::move(theirs), "org-1", "dev-1");
  EXPECT_EQ(loop.Run(Get(std::move(mine))), "org-1/dev-1");

  // The lambda captures by reference and its closure is a temporary. That holds because Run gives
  // back the coroutine's result, so the coroutine has ended before the full expression does.
  EXPECT_EQ(loop.Run([&]() -> http::Task<std::string> {
    auto raw = co_await http::DialTcp(asio::make_strand(loop.io), addr);
    if (!raw) co_return raw.error().message();
    co_return co_await Get(std::move(*raw));
  }()),
            "none");
  t->close();
  server.Close();
}

TEST(TunnelTest, CloseEndsWaitingPushesAndEveryLaterOne) {
  base::testutil::IoLoop loop;
  auto t = std::make_shared<tunnels>();
  auto scripted = std::make_unique<ScriptedListener>();
  auto merged = mergedListener(std::move(scripted), t, base::Context::Background(), nullptr);
  auto strand = asio::make_strand(loop.io);

  // Two pushes wait while nobody accepts; one is taken, the other ends
  // with the tunnels' close while the taken one stays open.
  auto [a, a_peer] = http::MakePipe(strand);
  auto [b, b_peer] = http::MakePipe(strand);
  t->push(std::move(a_peer), "o", "a");
  t->push(std::move(b_peer), "o", "b");
  auto taken = AcceptOnce(*merged);
  ASSERT_TRUE(taken) << taken.error().message();
  const oidcop::Device* dev = oidcop::DeviceOf(*taken->context);
  ASSERT_NE(dev, nullptr);
  t->close();
  // The test does not rely on which push is taken first; the device id of the accepted connection
  // tells which pipe must have ended and which must still carry data.
  http::ByteStream& left = dev->DeviceID == "a" ? *b : *a;
  http::ByteStream& kept = dev->DeviceID == "a" ? *a : *b;
  EXPECT_TRUE(loop.Run(Ended(left)));
  // Bytes written to the accepted stream must reach its peer. Ended then reads one byte and gives
  // false, which shows that close left the taken connection alone.
  loop.Run([&]() -> http::Task<void> {
    const std::string hi = "hi";
    co_await asio::async_write(*taken->stream, asio::buffer(hi), asio::use_awaitable);
  }());
  EXPECT_FALSE(loop.Run(Ended(kept)));

  auto [c, c_peer] = http::MakePipe(strand);
  t->push(std::move(c_peer), "o", "c");
  EXPECT_TRUE(loop.Run(Ended(*c)));
  closeConn(std::move(taken->stream));
  // Moves the remaining ends into a handler on their strand, so that they are destroyed there and
  // not on the test's thread.
  asio::post(strand, [a = std::move(a), b = std::move(b), c = std::move(c)] {});
}

TEST(TunnelTest, ListenerFailureIsStickyAcrossTunnelledConnections) {
  base::testutil::IoLoop loop;
  auto t = std::make_shared<tunnels>();
  auto owned = std::make_unique<ScriptedListener>();
  // The merged listener owns the scripted one from here on; this pointer is good only as long as
  // `merged` lives.
  ScriptedListener* tcp = owned.get();
  auto merged = mergedListener(std::move(owned), t, base::Context::Background(), nullptr);
  auto strand = asio::make_strand(loop.io);

  auto [mine, theirs] = http::MakePipe(strand);
  t->push(std::move(theirs), "o", "d");
  auto first = AcceptOnce(*merged);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->context.has_value());
  tcp->Complete(base::Fail("accept: boom"));
  // Repeated to show that the stored failure is not used up by the first Accept that returns it.
  for (int i = 0; i < 3; ++i) {
    auto r = AcceptOnce(*merged);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "accept: boom");
  }
  closeConn(std::move(first->stream));
  closeConn(std::move(mine));
  t->close();
}

// Descriptors short for a moment must not end the HTTPS port for good.
TEST(TunnelTest, PassingAcceptFailureIsReportedOnce) {
  base::testutil::IoLoop loop;
  auto t = std::make_shared<tunnels>();
  auto owned = std::make_unique<ScriptedListener>();
  ScriptedListener* tcp = owned.get();
  auto merged = mergedListener(std::move(owned), t, base::Context::Background(), nullptr);
  // Built like the lasting failure of the previous test; only the text differs.
  tcp->Complete(base::Fail("accept: too many open files"));
  auto first = AcceptOnce(*merged);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "accept: too many open files");
  auto strand = asio::make_strand(loop.io);
  auto [mine, theirs] = http::MakePipe(strand);
  auto p = std::make_shared<std::promise<base::Result<http::Conn>>>();
  // AcceptOnce would block here. The lane asks the TCP listener again only once this Accept is
  // pending, and Complete below waits for exactly that.
  merged->Accept([p](base::Result<http::Conn> r) { p->set_value(std::move(r)); });
  http::Conn c;
  c.stream = std::move(theirs);
  c.remote_addr = "127.0.0.1:5";
  tcp->Complete(std::move(c));
  // Taking the future after the callback may have run is fine: the promise keeps the value until
  // then.
  auto f = p->get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto next = f.get();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->remote_addr, "127.0.0.1:5");
  closeConn(std::move(next->stream));
  closeConn(std::move(mine));
  merged->Close();
  t->close();
}

TEST(TunnelTest, TcpConnectionsComeInAcceptOrderWithoutGateway) {
  base::testutil::IoLoop loop;
  auto t = std::make_shared<tunnels>();
  auto tcp = http::ListenTcp(loop.io, "127.0.0.1:0");
  ASSERT_TRUE(tcp);
  auto merged = mergedListener(std::move(*tcp), t, base::Context::Background(), nullptr);
  const std::string addr = merged->Addr();
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));

  std::vector<int> clients;
  std::vector<std::string> expected;
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each blocking connect returns before the next begins, which fixes the order; the connections
    // queue in the listener's backlog until accepted.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // The kernel picks the client's port during connect. This local address is what the server
    // must report as the remote one.
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    expected.push_back("127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
    clients.push_back(fd);
  }
  for (const auto& want : expected) {
    auto c = AcceptOnce(*merged);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->remote_addr, want);
    closeConn(std::move(c->stream));
  }
  for (int fd : clients) close(fd);
  merged->Close();
  // All four connections were taken above, so this Accept can only report the closed listener.
  auto after = AcceptOnce(*merged);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(http::kListenerClosed));
  t->close();
}

}  // namespace
}  // namespace kestramar::server
