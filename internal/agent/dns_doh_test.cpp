/*
 * Runs the HTTP client end to end against a real HTTP/2 server on loopback, first on its own and
 * lastly through the agent's DNS stub. The fixture's dialler counts the client's connections while
 * the server counts what reaches it, so a test can tell a reused connection from a fresh one, and
 * a failed handshake from a failed request. The client works on the fixture's event loop and the
 * test thread blocks on futures. Time limits follow a manual clock, so a test moves time itself
 * and never sleeps to reach a deadline.
 */
#include "internal/agent/dns_doh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "internal/agent/agent.h"
#include "internal/agent/dns.h"
#include "internal/agent/testing.h"
#include "platform/base/asio_context.h"
#include "platform/base/read_file.h"
#include "platform/base/testing/io_loop.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/base/worker_pool.h"
#include "platform/dns/resolver_fixture.h"
#include "platform/http/dial.h"
#include "platform/http/listener.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;

// The id is fixed so that a test can check that the answer comes back under the id the question
// was asked with.
dns::Message DohQuestion(std::string name) {
  dns::Message q;
  q.id = 4242;
  q.rd = true;
  q.question.Add(dns::Question{.name = std::move(name), .type = dns::kTypeA, .klass = dns::kClassIN});
  return q;
}

// A DNS-over-HTTPS server of the test's own on loopback: HTTP/2 over TLS
// with a certificate of the test's CA for 127.0.0.1. It answers every
// question with 192.0.2.53, counts connections and requests, and holds
// requests while `hold` is set.
class LocalDoH {
 public:
  // Failures are recorded without throwing, so a failed certificate load returns early and leaves
  // `server` null, which the destructor allows for. Port 0 lets the system choose a free port, and
  // the URL is therefore built only after listening, from the listener's own address.
  explicit LocalDoH(const std::string& dir) {
    std::filesystem::create_directories(dir);
    auto made = dns::testing::MakeTestCA(dir);
    EXPECT_EQ(made.status, 0) << made.out;
    auto ca = base::ReadWholeFile(dir + "/ca.crt");
    EXPECT_TRUE(ca);
    if (ca) caPEM = *ca;
    auto cert = http::Certificate::LoadFiles(dir + "/tls.crt", dir + "/tls.key");
    if (!cert) {
      ADD_FAILURE() << cert.error().message();
      return;
    }
    http::TlsServerOptions tls;
    tls.default_certificate = *cert;
    auto ctx = http::TlsContext::NewServer(std::move(tls));
    EXPECT_TRUE(ctx);
    auto ln = http::ListenTcp(rt, "127.0.0.1:0");
    EXPECT_TRUE(ln);
    addr = (*ln)->Addr();
    url = "https://" + addr + "/dns-query";
    http::ServerOptions o;
    o.tls = *ctx;
    // Counts the connection and hands its context on unchanged.
    o.conn_context = [this](base::Context c, const http::ConnInfo&) {
      ++conns;
      return c;
    };
    o.handler = [this](http::ResponseWriter& w, http::Request& r) { return Serve(w, r); };
    server = std::make_unique<http::Server>(rt.io(), std::move(o));
    server->Serve(std::move(*ln), nullptr);
  }
  // Lets the connections end before the loops stop: a connection still
  // open when they stop would be dropped with its coroutines.
  ~LocalDoH() {
    // Held handlers sleep on `release`, so it is cancelled first; otherwise the graceful shutdown
    // could spend its 10 s waiting for them.
    release.Cancel();
    if (!server) return;
    base::IgnoreFailure(server->Shutdown(std::chrono::steady_clock::now() + 10s), "closed below");
    server->Close();
  }

  http::Task<void> Serve(http::ResponseWriter& w, http::Request& r) {
    auto body = co_await r.ReadBody(65535);
    {
      // The request line and headers are stored before the request is counted, so a test that has
      // seen the count reach n can rely on n entries here.
      std::lock_guard lock(mu);
      seen.push_back(r.Method() + " " + r.Target() + " " + std::string(r.Header().Get("Content-Type")) + " " +
                     std::string(r.Header().Get("Accept")));
    }
    {
      // The counter is atomic for tests that read it without the lock, yet it is raised under the
      // mutex: WaitRequests checks it under the same one, and a rise between its check and its
      // sleep would otherwise miss the notification.
      std::lock_guard lock(mu);
      ++requests;
    }
    arrived.notify_all();
    // `hold` is read once per request, after the request is counted. Clearing it lets later
    // requests through but does not wake one already asleep here; cancelling `release` does that.
    if (hold) base::IgnoreFailure(co_await base::Sleep(release, 1h), "released at the end of the test");
    dns::Message q;
    // An unreadable body, a malformed message or any number of questions other than one gets a
    // 400; the answer below relies on question[0] being there.
    if (!body || !dns::Parse(std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()), q) ||
        q.question.size() != 1) {
      w.WriteHeader(400);
      co_return;
    }
    // Starting from a copy keeps the id and the question, which lets a test match each reply to
    // what was asked.
    dns::Message a = q;
    a.qr = true;
    a.answer.Add(dns::MakeA(q.question[0].name, 60, {192, 0, 2, 53}));
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(dns::Pack(a, out));
    w.Header().Set("Content-Type", "application/dns-message");
    w.Write(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
  }

  // Declared before `server` so that it is destroyed after it: the server runs on this runtime's
  // loops.
  http::Runtime rt{1, 1};
  std::string caPEM;
  std::string addr;
  std::string url;
  std::atomic<int> conns{0};
  std::atomic<int> requests{0};
  std::atomic<bool> hold{false};
  base::Context release = base::Context::Background().WithCancel();
  // Until `n` requests have arrived (bounded, to fail rather than hang).
  bool WaitRequests(int n) {
    std::unique_lock lock(mu);
    return arrived.wait_for(lock, 30s, [&] { return requests >= n; });
  }
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<std::string> seen;
  std::unique_ptr<http::Server> server;
};

class DohHTTPTest : public ::testing::Test {
 protected:
  // `roots` is the extra PEM the client trusts beside the system's. The dialler opens the socket
  // on the executor of the coroutine that calls it, which is the strand made for that dial, so the
  // stream and the HTTP/2 client over it stay on one strand.
  std::shared_ptr<dohHTTP> NewHTTP(const std::string& roots) {
    http::DialFunc dial = [this](base::Context, std::string network,
                                 std::string address) -> http::Task<base::Result<http::ByteStreamPtr>> {
      EXPECT_EQ(network, "tcp");
      ++dials;
      co_return co_await http::DialTcp(co_await boost::asio::this_coro::executor, address);
    };
    auto made = dohHTTP::New(loop.io.get_executor(), clock, std::move(dial), roots);
    EXPECT_TRUE(made) << made.error().message();
    return *made;
  }
  std::unique_ptr<doh::Client> NewClient(std::shared_ptr<dohHTTP> http) {
    auto c = std::make_unique<doh::Client>(std::move(http), pool, clock);
    c->Stagger = 0s;
    return c;
  }
  // Starts the exchange on the loop and returns at once, so several can be in flight together.
  // `name` is copied into the coroutine, but `c` is held by reference and must outlive the future.
  std::future<base::Result<dns::Message>> ExchangeLater(doh::Client& c, std::string name) {
    return boost::asio::co_spawn(loop.io,
                                 [this, &c, name]() -> base::Task<base::Result<dns::Message>> {
                                   std::vector<std::string> urls{server.url};
                                   co_return co_await c.Exchange(base::Context::Background(), DohQuestion(name),
                                                                 std::move(urls));
                                 },
                                 boost::asio::use_future);
  }

  base::testutil::TempDir dir{"km-doh-"};
  // Needs `dir` built before it, as its certificates are written there.
  LocalDoH server{dir.File("tls")};
  // Outlives the clients, which are locals of the tests: their destructor waits for connections to
  // end on this loop.
  base::testutil::IoLoop loop;
  base::ManualClock clock{base::FromUnixMillis(1'800'000'000'000)};
  base::WorkerPool pool{1};
  std::atomic<int> dials{0};
};

// The first question marks the host as dialling; the others either wait for that dial or find its
// connection live. Five questions and a later one thus give 6 requests over 1 dial. Comparing
// names shows that replies sharing the connection are not mixed up.
TEST_F(DohHTTPTest, QuestionsShareOneKeptConnectionUntilReset) {
  auto http = NewHTTP(server.caPEM);
  auto c = NewClient(http);
  // Questions asked at once wait for the one connection being made.
  std::vector<std::future<base::Result<dns::Message>>> asked;
  for (int i = 0; i < 5; ++i) asked.push_back(ExchangeLater(*c, "n" + std::to_string(i) + ".example."));
  for (int i = 0; i < 5; ++i) {
    base::Result<dns::Message> r = asked[i].get();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->answer.size(), 1u);
    EXPECT_EQ(r->answer[0].rdata.ip[3], 53);
    EXPECT_EQ(r->question[0].name, "n" + std::to_string(i) + ".example.");
  }
  ASSERT_TRUE(ExchangeLater(*c, "later.example.").get());
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(server.conns, 1);
  EXPECT_EQ(server.requests, 6);
  {
    std::lock_guard lock(server.mu);
    EXPECT_EQ(server.seen[0], "POST /dns-query application/dns-message application/dns-message");
  }
  // Reset closes the kept connection; the next question makes a new one.
  c->Reset();
  ASSERT_TRUE(ExchangeLater(*c, "after.example.").get());
  EXPECT_EQ(dials, 2);
  EXPECT_EQ(server.conns, 2);
}

// The server's CA is not given to the client, so the TLS set-up fails before any HTTP request is
// sent and the server counts none. The dial still counts as 1, since the counter rises before
// connecting, and a failed connection ends the request without a second attempt.
TEST_F(DohHTTPTest, AServerOutsideTheTrustedRootsIsRefused) {
  auto http = NewHTTP("");
  auto c = NewClient(http);
  base::Result<dns::Message> r = ExchangeLater(*c, "a.example.").get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  EXPECT_EQ(server.requests, 0);
  EXPECT_EQ(http->Dials(), 1u);
}

TEST_F(DohHTTPTest, ARequestEndsAfterEightSecondsOnTheClock) {
  auto http = NewHTTP(server.caPEM);
  server.hold = true;
  netguard::Request req;
  req.method = "POST";
  req.url = server.url;
  std::vector<std::uint8_t> packed;
  ASSERT_TRUE(dns::Pack(DohQuestion("held.example."), packed));
  req.body.assign(packed.begin(), packed.end());
  auto pending = boost::asio::co_spawn(loop.io, http->DoAsync(base::Context::Background(), req, pool),
                                       boost::asio::use_future);
  // The limit is armed when the request starts. Advancing before that would move its deadline
  // along with the clock, and advancing before the request arrived would test the set-up instead
  // of a held response.
  ASSERT_TRUE(clock.WaitArmedTimers(1, 30s));
  ASSERT_TRUE(server.WaitRequests(1)) << "the connection is up and the request is held";
  // At 7,999 ms the request must still be pending; the next millisecond brings it to exactly 8,000
  // and ends it.
  clock.Advance(kDoHRequestLimit - 1ms);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  clock.Advance(1ms);
  base::Result<netguard::Response> r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
  // The context's own error replaces whatever the stream reported, and the method and URL are put
  // in front of it.
  EXPECT_EQ(r.error().message(), "POST " + server.url + ": context deadline exceeded");
  // The connection outlives the request that made it.
  server.hold = false;
  // The first request stays held at the server, so success here also shows that its timeout ended
  // one stream and not the connection carrying it.
  pending = boost::asio::co_spawn(loop.io, http->DoAsync(base::Context::Background(), req, pool),
                                  boost::asio::use_future);
  base::Result<netguard::Response> again = pending.get();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(dials, 1);
}

// The agent's own stub: with the control server away, a public name goes
// to the map's upstream over the agent's bypass dialling (here the fake
// engine's system dialler); a network change drops the kept connection.
TEST_F(DohHTTPTest, TheAgentsStubReachesTheMapsUpstreamsByBypassDialling) {
  testing::FakeEngine engine;
  Config cfg;
  cfg.StateDir = dir.File("node");
  cfg.Executor = loop.io.get_executor();
  cfg.Pool = &pool;
  cfg.Clock = &clock;
  cfg.Posture = controlproto::Posture{};
  auto a = Agent::New(std::move(cfg));
  ASSERT_TRUE(a) << a.error().message();
  auto started = engine.Starter(std::make_shared<testHooks>())("privkey:" + std::string(63, '1') + "2", {});
  ASSERT_TRUE(started);
  testing::Access::SetEngine(**a, *started);
  packet::ConnDialFunc plain = testing::Access::PlainDialer(**a);
  std::atomic<int> systemDials{0};
  // Counts the dials the agent makes through the engine, then connects with the agent's plain
  // dialler. The fixture's own `dials` plays no part here, because the agent builds its own
  // client.
  engine.SetSystemDial([&](base::Context ctx, std::string network, std::string address) {
    ++systemDials;
    return plain(std::move(ctx), std::move(network), std::move(address));
  });
  testing::Access::TrustDNSRoots(**a, server.caPEM);
  auto m = std::make_shared<controlproto::Netmap>();
  m->status.state = "active";
  m->dns.zones = {"corp.example"};
  m->dns.upstreams = {server.url};
  m->dns.version = "v1";
  testing::Access::ApplyDNS(**a, m);

  dnsStub& stub = testing::Access::DNS(**a);
  auto ask = [&](std::string name) { return loop.Run(stub.Query(base::Context::Background(), DohQuestion(name))); };
  const dns::Message r = ask("shop.example.");
  EXPECT_EQ(r.rcode, dns::kNoError);
  ASSERT_EQ(r.answer.size(), 1u);
  EXPECT_EQ(r.answer[0].rdata.ip[3], 53);
  EXPECT_EQ(r.id, 4242);
  EXPECT_EQ(ask("corp.example.").rcode, dns::kServFail) << "a zone name never goes to the upstreams";
  EXPECT_EQ(ask("second.example.").answer.size(), 1u);
  EXPECT_EQ(server.conns, 1);
  EXPECT_EQ(systemDials, 1);
  // Without this the third question would reuse the kept connection and the server's count would
  // stay at 1.
  stub.networkChanged();
  EXPECT_EQ(ask("third.example.").answer.size(), 1u);
  EXPECT_EQ(server.conns, 2);
  // The questions for shop, second and third; the one for corp.example never arrived.
  EXPECT_EQ(server.requests, 3);
}

}  // namespace
}  // namespace kestramar::agent
