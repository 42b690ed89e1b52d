// Routes, names and sources of the entry proxy, with stand-in engines whose
// dial reaches a loopback application.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <mutex>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/entry.h"
#include "internal/agent/testing.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"
#include "platform/http/testing/close_server.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/testing/self_signed.h"
#include "platform/http/tls.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"

namespace kestramar::agent {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

// An engine whose Dial opens TCP on loopback to the target, until closed.
class LoopbackEngine final : public dataplane::Engine {
 public:
  explicit LoopbackEngine(asio::io_context& io) : io_(io) {}
  void Close() override { closed_ = true; }
  // Uses nothing but dst; the context and the string are ignored. The closed check comes before
  // any socket is opened, and its text, "engine closed", is what a test below looks for in the
  // log.
  base::Task<base::Result<packet::Conn>> Dial(base::Context, std::string, netip::AddrPort dst) override {
    if (closed_) co_return base::Fail("engine closed");
    auto s = co_await http::DialTcp(asio::make_strand(io_), dst.ToString());
    if (!s) co_return base::Fail(s.error());
    co_return packet::Conn::Stream(std::move(*s));
  }
  base::Status Apply(const controlproto::Netmap&) override { return base::Ok(); }
  dataplane::LiveState Live() const override { return {}; }
  std::vector<dataplane::PeerStatus> Status() const override { return {}; }
  std::string TUNName() const override { return {}; }
  std::vector<netip::Prefix> LocalNets() const override { return {}; }
  void NetworkChanged() override {}
  bool Routed(netip::Addr) const override { return false; }
  base::Task<base::Result<dataplane::PingResult>> Ping(base::Context, netip::Addr) override {
    co_return base::Fail("no ping");
  }
  base::Task<base::Result<packet::Conn>> DialNamed(base::Context, netip::AddrPort) override {
    co_return base::Fail("no dial");
  }
  base::Task<base::Result<packet::Conn>> SystemDial(base::Context, std::string, std::string) override {
    co_return base::Fail("no dial");
  }
  void SetIntercept(std::vector<netip::AddrPort>, InterceptHandler) override {}
  base::Status SetExitRoutes(std::map<std::string, std::vector<netip::Prefix>>, std::vector<netip::Prefix>,
                             bool) override {
    return base::Ok();
  }
  base::Status SetDNS(const dataplane::DNSSettings&) override { return base::Ok(); }
  std::vector<netip::Addr> BaseNameservers() const override { return {}; }

 private:
  asio::io_context& io_;
  std::atomic<bool> closed_{false};
};

// The target must parse, as the result is dereferenced without a check. The default port is for
// tests that never dial.
controlproto::EntryDomain Domain(std::string fqdn, std::string target = "127.0.0.1:1") {
  controlproto::EntryDomain d;
  d.id = "id-" + fqdn;
  d.fqdn = std::move(fqdn);
  d.target = *netip::AddrPort::Parse(target);
  // A path such as "/p" begins with "/", so the whole domain is public and its requests pass
  // without a session.
  d.publicPaths = {"/"};
  return d;
}

class EntryProxyTest : public ::testing::Test {
 protected:
  // Sets neither checkSession nor redeem, so a request that reaches the session check or redeems a
  // code has nothing to call. The proxy keeps pointers into the fixture (the clock, and this in
  // logf) and must not be used after it.
  std::shared_ptr<entryProxy> Make() {
    entryEnv env;
    env.logf = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(l);
    };
    env.clock = &clock_;
    env.executor = asio::make_strand(rt_.io());
    return std::make_shared<entryProxy>(env);
  }
  // Runs one request through a handler and returns what was recorded. The two handlers differ only
  // in the case of the first letter: plain picks serveHTTP, which redirects to HTTPS, and
  // otherwise ServeHTTP proxies. No TLS state is set here, so routing goes by the Host header.
  http::Recorder Get(entryProxy& p, std::string host, std::string target, bool plain = false) {
    http::Request r("GET", target);
    r.SetHost(host);
    r.SetRemoteAddr("192.0.2.1:1000");
    http::Recorder w;
    auto* pp = &p;
    http::ServeRecorded(
        [pp, plain](http::ResponseWriter& w, http::Request& r) { return plain ? pp->serveHTTP(w, r) : pp->ServeHTTP(w, r); },
        r, w);
    return w;
  }

  http::Runtime rt_{2, 2};
  base::SystemClock clock_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

// update returns only names it newly asks to be managed: magic for names handled one by one, dns
// for wildcards. The first call shows order and coverage, the later ones what carries over between
// calls.
TEST_F(EntryProxyTest, UpdateKeepsEqualRoutesAndManagesEachNameOnce) {
  auto p = Make();
  auto e1 = std::make_shared<LoopbackEngine>(rt_.io());
  auto e2 = std::make_shared<LoopbackEngine>(rt_.io());
  std::map<std::string, controlproto::EntryDomain> routes = {{"a.example", Domain("a.example")},
                                                             {"b.example", Domain("b.example")},
                                                             {"x.zone.test", Domain("x.zone.test")},
                                                             {"y.x.zone.test", Domain("y.x.zone.test")}};
  std::map<std::string, std::shared_ptr<dataplane::Engine>> engines = {
      {"a.example", e1}, {"b.example", e1}, {"x.zone.test", e1}, {"y.x.zone.test", e1}};
  auto m = p->update(routes, engines, {"only.example"}, {"*.zone.test"});
  // "*.zone.test" covers x.zone.test, which is therefore missing from magic. y.x.zone.test has one
  // label more and would need "*.x.zone.test", so it is listed by itself. Routed names come first,
  // then the certificate-only name.
  EXPECT_EQ(m.magic, (std::vector<std::string>{"a.example", "b.example", "y.x.zone.test", "only.example"}));
  EXPECT_EQ(m.dns, (std::vector<std::string>{"*.zone.test"}));
  // Holding both records keeps them alive, so the pointer comparisons after the next update cannot
  // be fooled by a reused address.
  auto a = p->route("a.example");
  auto b = p->route("b.example");

  // Coverage reaches one label; decide in any letter case.
  EXPECT_TRUE(p->decide(base::Context::Background(), "A.Example"));
  EXPECT_TRUE(p->decide(base::Context::Background(), "ONLY.example"));
  EXPECT_TRUE(p->decide(base::Context::Background(), "y.x.zone.test"));
  // Routed, yet refused because the wildcard covers it. The message shows the lowered name.
  auto covered = p->decide(base::Context::Background(), "X.Zone.Test");
  ASSERT_FALSE(covered);
  EXPECT_EQ(covered.error().message(), "x.zone.test is not served here");
  EXPECT_EQ(p->decide(base::Context::Background(), "nope.example").error().message(),
            "nope.example is not served here");
  EXPECT_TRUE(p->serves("only.example"));
  EXPECT_FALSE(p->serves("Only.example"));  // callers give it lower case

  // An equal route stays the same record; a change of strict or engine
  // makes a new one; a name that leaves stays managed.
  routes["b.example"].strict = true;
  engines["x.zone.test"] = e2;
  routes.erase("y.x.zone.test");
  m = p->update(routes, engines, {}, {"*.zone.test"});
  EXPECT_TRUE(m.magic.empty());
  EXPECT_TRUE(m.dns.empty());
  EXPECT_EQ(p->route("a.example"), a);
  EXPECT_NE(p->route("b.example"), b);
  EXPECT_EQ(p->route("b.example")->dom.strict, true);
  EXPECT_EQ(p->route("y.x.zone.test"), nullptr);
  EXPECT_FALSE(p->serves("only.example"));
  routes["y.x.zone.test"] = Domain("y.x.zone.test");
  m = p->update(routes, engines, {}, {"*.zone.test"});
  EXPECT_TRUE(m.magic.empty());  // managed once, for the proxy's life
  // Without the wildcard the name below the zone is no longer covered.
  m = p->update(routes, engines, {}, {});
  // x.zone.test was covered in the earlier calls and so not yet managed by itself; the other
  // routed names already were, so it is the only one reported.
  EXPECT_EQ(m.magic, (std::vector<std::string>{"x.zone.test"}));
  p->close();
}

// Drives the whole dial path, from proxy through engine to a real server on loopback, then shows
// that one dead engine costs only its own request a 502.
TEST_F(EntryProxyTest, ARouteDialsThroughItsEngineAndAClosedEngineFailsTheRequestOnly) {
  http::Server app(rt_.io(), http::ServerOptions{.handler = http::Plain([](http::ResponseWriter& w, http::Request& r) {
                     w.Write("app " + r.Host() + " " + std::string(r.Header().Get("X-Forwarded-Host")));
                   })});
  auto ln = http::ListenTcp(rt_.io(), "127.0.0.1:0");
  ASSERT_TRUE(ln);
  // Read before the listener is moved into Serve. Port 0 lets the system choose a free port, so
  // the address is known only now.
  const auto addr = (*ln)->Addr();
  app.Serve(std::move(*ln), [](base::Status) {});

  auto p = Make();
  auto eng = std::make_shared<LoopbackEngine>(rt_.io());
  p->update({{"app.example", Domain("app.example", addr)}}, {{"app.example", eng}}, {}, {});
  auto w = Get(*p, "App.Example.", "/p");
  EXPECT_EQ(w.status(), 200);
  // Only the route lookup uses the normalised name, app.example. The application receives the host
  // as the client wrote it, in Host and in X-Forwarded-Host.
  EXPECT_EQ(w.body(), "app App.Example. App.Example.");

  // A stack whose engine stopped: its dial fails, the request gets 502.
  auto down = std::make_shared<LoopbackEngine>(rt_.io());
  down->Close();
  // app.example is listed again because update takes the complete table, not additions.
  p->update({{"app.example", Domain("app.example", addr)}, {"down.example", Domain("down.example", addr)}},
            {{"app.example", eng}, {"down.example", down}}, {}, {});
  w = Get(*p, "down.example", "/p");
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body(), "the resource is not reachable\n");
  {
    std::lock_guard lock(mu_);
    ASSERT_FALSE(logs_.empty());
    EXPECT_EQ(logs_.back(), fmt::format("proxy {}: engine closed", addr));
  }
  p->close();
  EXPECT_TRUE(http::testing::CloseAndWait(app));
}

// Passes no engines: a route record exists without one, and the redirect needs only the record.
TEST_F(EntryProxyTest, ThePlainHandlerRedirectsRoutedNamesOnly) {
  auto p = Make();
  p->update({{"app.example", Domain("app.example")}}, {}, {"only.example"}, {});
  auto w = Get(*p, "App.Example:8080", "/p?q=1", true);
  EXPECT_EQ(w.status(), 301);
  // The port 8080 and the capitals are gone because the host is normalised; path and query are
  // kept as sent.
  EXPECT_EQ(w.headers().Get("Location"), "https://app.example/p?q=1");
  // The proxy knows only.example as a certificate-only name, but without a route it is not found,
  // just like an unknown name.
  for (const std::string host : {"only.example", "nope.example"}) {
    w = Get(*p, host, "/", true);
    EXPECT_EQ(w.status(), 404) << host;
    EXPECT_EQ(w.body(), "404 page not found\n") << host;
  }
  p->close();
}

class EntrySourcesTest : public AgentTest {};

// Own domains are entered first and stacks after them, each stack filtered by service name, map
// state and engine. The agent's own map decides whether there is a result at all.
TEST_F(EntrySourcesTest, OwnDomainsNeedAnActiveMapAndAnEngineAndStacksNeedTheOwnService) {
  auto a = NewAgent(MakeConfig());
  ASSERT_TRUE(a);
  asio::io_context io;
  auto own = std::make_shared<LoopbackEngine>(io);
  auto stackEng = std::make_shared<LoopbackEngine>(io);
  auto mapWith = [](std::string state, std::vector<controlproto::EntryDomain> doms) {
    auto m = std::make_shared<controlproto::Netmap>();
    m->status.state = std::move(state);
    controlproto::EntryService svc;
    svc.domains = std::move(doms);
    svc.acmeEmail = "ops@example.com";
    // Each map built here carries the same certificate-only name, so the count of c.example in a
    // result tells how many maps were used.
    svc.certOnly = {"c.example"};
    m->services.entry = svc;
    return m;
  };
  // Only the first stack passes. The second has a map that is not active, the third another
  // service name, the fourth no engine.
  const std::vector<entryStack> stacks = {
      {"entry", mapWith("active", {Domain("s.example"), Domain("a.example", "127.0.0.2:80")}), stackEng},
      {"entry", mapWith("key_expired", {Domain("late.example")}), stackEng},
      {"shared_vpn", mapWith("active", {Domain("vpn.example")}), stackEng},
      {"entry", mapWith("active", {Domain("noeng.example")}), nullptr},
  };
  auto keys = [](const entrySources& s) {
    std::vector<std::string> out;
    for (const auto& [k, _] : s.routes) out.push_back(k);
    return out;
  };

  testing::Access::SetEngine(*a, own);
  testing::Access::SetServer(*a, "https://ctl.example", mapWith("active", {Domain("a.example")}));
  auto s = testing::Access::EntrySources(*a, stacks);
  ASSERT_TRUE(s.svc);
  EXPECT_EQ(s.svc->acmeEmail, "ops@example.com");
  EXPECT_EQ(keys(s), (std::vector<std::string>{"a.example", "s.example"}));
  EXPECT_EQ(s.engines["a.example"], stackEng);  // entered twice: the last one holds
  EXPECT_EQ(s.routes["a.example"].target.ToString(), "127.0.0.2:80");
  EXPECT_EQ(s.certOnly, (std::vector<std::string>{"c.example", "c.example"}));

  // Without an own engine the own domains are skipped.
  testing::Access::SetEngine(*a, nullptr);
  s = testing::Access::EntrySources(*a, {stacks[0]});
  EXPECT_EQ(keys(s), (std::vector<std::string>{"a.example", "s.example"}));
  EXPECT_EQ(s.engines["a.example"], stackEng);
  s = testing::Access::EntrySources(*a, {});
  EXPECT_TRUE(s.svc);
  EXPECT_TRUE(s.routes.empty());

  // Not active, or no entry service: nothing, stacks included.
  testing::Access::SetEngine(*a, own);
  // The first stack still qualifies by itself, so an empty result shows that the own map gates the
  // stacks too.
  testing::Access::SetServer(*a, "https://ctl.example", mapWith("key_expired", {Domain("a.example")}));
  s = testing::Access::EntrySources(*a, stacks);
  EXPECT_FALSE(s.svc);
  EXPECT_TRUE(s.routes.empty());
  auto bare = std::make_shared<controlproto::Netmap>();
  bare->status.state = "active";
  testing::Access::SetServer(*a, "https://ctl.example", bare);
  s = testing::Access::EntrySources(*a, stacks);
  EXPECT_FALSE(s.svc);
  EXPECT_TRUE(s.routes.empty());
  testing::Access::SetEngine(*a, nullptr);
  a->Close();
}


// The own listener: passthrough names, the fallback, and termination.
namespace listener {

using base::testutil::Sh;

// Tells who terminated a handshake by the subject of the certificate it met: the proxy and each
// target server have their own.
class EntryListenerTest : public EntryProxyTest {
 protected:
  // Starts a TLS server whose certificate carries cn and returns its address. The checks are
  // EXPECT because ASSERT works only in functions that return void.
  std::string TlsServer(const std::string& cn) {
    auto cert = http::testing::SelfSigned(dir_.File(cn), cn);
    EXPECT_TRUE(cert);
    http::TlsServerOptions to;
    to.default_certificate = *cert;
    auto tls = http::TlsContext::NewServer(to);
    EXPECT_TRUE(tls);
    http::ServerOptions o;
    o.handler = http::Plain([](http::ResponseWriter& w, http::Request&) { w.Write("x"); });
    o.tls = *tls;
    servers_.push_back(std::make_unique<http::Server>(rt_.io(), o));
    auto ln = http::ListenTcp(rt_.io(), "127.0.0.1:0");
    EXPECT_TRUE(ln);
    auto addr = (*ln)->Addr();
    servers_.back()->Serve(std::move(*ln), [](base::Status) {});
    return addr;
  }
  // A proxy with its own listener on loopback, terminating with the
  // certificate "entry-proxy".
  std::shared_ptr<entryProxy> Listening(std::string fallback) {
    auto p = Make();
    // both.example is a passthrough and a route at once, so the test shows that the passthrough
    // wins.
    p->passthroughs = {{"both.example", passAddr_}};
    p->fallback = std::move(fallback);
    p->update({{"app.example", Domain("app.example")}, {"both.example", Domain("both.example")}}, {}, {}, {});
    auto cert = http::testing::SelfSigned(dir_.File("entry"), "entry-proxy");
    EXPECT_TRUE(cert);
    http::TlsServerOptions to;
    to.default_certificate = *cert;
    p->tls = *http::TlsContext::NewServer(to);
    http::ServerOptions so;
    // A raw pointer, since the proxy owns srv and srv holds this handler: a shared_ptr here would
    // form a cycle and keep the proxy alive.
    so.handler = [p = p.get()](http::ResponseWriter& w, http::Request& r) { return p->ServeHTTP(w, r); };
    so.tls = p->tls;
    p->srv = std::make_unique<http::Server>(rt_.io(), so);
    auto strand = asio::make_strand(rt_.io());
    auto ln = http::ListenTcp(rt_.io(), "127.0.0.1:0");
    EXPECT_TRUE(ln);
    p->ln = std::move(*ln);
    p->conns = std::make_shared<connListener>(strand, p->ln->Addr());
    // srv is served from conns, not from the socket; the accept task takes the socket's
    // connections and passes on those to be terminated here.
    p->srv->Serve(connListener::serving(p->conns), [](base::Status) {});
    p->tasks = std::make_unique<base::TaskGroup>(strand, base::Logger());
    // Started last, once ln, conns and the name tables are in place.
    EXPECT_TRUE(p->tasks->Spawn("accept", p->accept()));
    return p;
  }
  // The subject of the certificate that a handshake with `name` meets.
  std::string Subject(const entryProxy& p, const std::string& name) {
    // The echo gives s_client an input that ends, so it quits after the handshake; timeout bounds
    // a hang. grep yields the first subject line or nothing, so a failed handshake gives an empty
    // string.
    auto r = Sh(fmt::format("echo | timeout 10 openssl s_client -connect {} -servername {} 2>&1 | "
                            "grep -m1 '^subject='",
                            *p.Addr(), name));
    return r.out;
  }
  // Runs before the fixture's members are destroyed, so the runtime is still there to finish the
  // closing.
  void TearDown() override {
    for (auto& s : servers_) EXPECT_TRUE(http::testing::CloseAndWait(*s));
  }

  // Order matters: the initialisers of passAddr_ and fallbackAddr_ call TlsServer, which uses dir_
  // and servers_, so these two must be declared above them.
  base::testutil::TempDir dir_{"km-entry-"};
  std::vector<std::unique_ptr<http::Server>> servers_;
  std::string passAddr_ = TlsServer("passthrough-target");
  std::string fallbackAddr_ = TlsServer("fallback-target");
};

TEST_F(EntryListenerTest, PassthroughNamesTheFallbackAndTermination) {
  auto p = Listening(fallbackAddr_);
  EXPECT_NE(Subject(*p, "both.example").find("CN = passthrough-target"), std::string::npos);
  EXPECT_NE(Subject(*p, "app.example").find("CN = entry-proxy"), std::string::npos);
  EXPECT_NE(Subject(*p, "other.example").find("CN = fallback-target"), std::string::npos);
  p->close();

  // Without a fallback an unserved name is terminated here too.
  auto q = Listening("");
  EXPECT_NE(Subject(*q, "other.example").find("CN = entry-proxy"), std::string::npos);
  // A closed hand-over closes the connection: no certificate is seen.
  q->conns->Close();
  EXPECT_EQ(Subject(*q, "app.example"), "");
  q->close();
}

}  // namespace listener

}  // namespace
}  // namespace kestramar::agent
