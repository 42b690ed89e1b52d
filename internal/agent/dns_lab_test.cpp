// The node's DNS stub among real peers, in a lab namespace of the test's
// own: the control server on a real database, reached over loopback TLS by
// a real control client, with the organisation's zone corp.test and its
// DNS-over-HTTPS upstream; unbound serving that upstream (127.0.0.1:8443,
// and plain DNS on 5353), a second unbound as the host's resolver
// (127.0.0.2:53) knowing the public names under other addresses, so that
// every answer shows who gave it; dig, kdig and dnspython as the stub's
// clients.
//
// Each case runs again in a child process under `ip netns exec`, so that
// every socket and thread of the fixture (the server's listener, its event
// loop and pool, the stub's loop) belongs to the namespace from the start.
// The stub's clock is a manual one: its cache lifetimes and time limits
// move only when a case moves them.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/bootstrap.h"
#include "internal/agent/dns.h"
#include "internal/agent/dns_doh.h"
#include "internal/control/db_writer.h"
#include "internal/control/peer_testing.h"
#include "internal/control/routes_testing.h"
#include "internal/controlclient/client.h"
#include "internal/dnssrv/doh_upstream.h"
#include "internal/doh/doh.h"
#include "internal/policy/fixture.h"
#include "platform/base/asio_context.h"
#include "platform/base/read_file.h"
#include "platform/base/testing/io_loop.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/base/wakeup.h"
#include "platform/base/worker_pool.h"
#include "platform/dns/resolver_fixture.h"
#include "platform/http/dial.h"
#include "platform/packet/datagram_conn.h"
#include "tests/netlab/lab.h"

namespace kestramar::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace dt = dns::testing;

constexpr std::string_view kOrg = R"({
  "org": {"id": "o1", "slug": "corp", "name": "Corp"},
  "users": [{"id": "u-ann", "email": "ann@corp.test", "name": "Ann"}],
  "devices": [{"id": "app", "owner": "u-ann", "addrs": ["100.64.0.10", "fd7a:6b6d:7273::a"]}],
  "zones": ["corp.test"],
  "upstreams": ["https://127.0.0.1:8443/dns-query"]
})";

// A TXT record of about 1,400 bytes: more than a 512-byte reply holds.
std::string BigTxt() {
  std::string rr = "big.example. 300 IN TXT";
  for (int i = 0; i < 11; ++i) rr += " \"" + std::string(120, static_cast<char>('a' + i)) + "\"";
  return rr;
}

// A DNS-over-HTTPS client of the stub's kind over plain TCP dialling,
// trusting `caPEM`.
std::shared_ptr<doh::Client> NewDoh(asio::any_io_executor ex, const base::Clock& clock, base::WorkerPool& pool,
                                    const std::string& caPEM) {
  auto http = dohHTTP::New(
      ex, clock,
      [](base::Context ctx, std::string, std::string address) -> http::Task<base::Result<http::ByteStreamPtr>> {
        auto here = co_await asio::this_coro::executor;
        co_return co_await base::WithContext(ctx, http::DialTcp(here, address));
      },
      caPEM);
  EXPECT_TRUE(http) << http.error().message();
  if (!http) return nullptr;
  auto c = std::make_shared<doh::Client>(*http, pool, clock);
  c->Stagger = 0s;
  return c;
}

std::string LowerName(const dns::Message& m) {
  std::string name = m.question.empty() ? "" : m.question[0].name;
  dns::LowerInPlace(name);
  return name;
}

// The one name whose forwarding the control server holds.
constexpr std::string_view kHeldName = "slow.example.";

// The organisation's upstream as the control server sees it; forwarding of
// kHeldName is held until released, as a server whose "/dns" route stalls.
class holdingUpstream final : public dnssrv::Upstream {
 public:
  holdingUpstream(std::shared_ptr<doh::Client> doh, asio::any_io_executor ex)
      : inner_(std::move(doh)), release_(std::move(ex)) {}
  base::Task<base::Result<dns::Message>> Exchange(base::Context ctx, const dns::Message& query,
                                                  const std::vector<std::string>& upstreams) override {
    if (LowerName(query) == kHeldName) {
      {
        std::lock_guard lock(mu_);
        entered_ = true;
      }
      cv_.notify_all();
      base::Status waited = co_await release_.Wait(ctx);
      base::IgnoreFailure(waited, "the asker went away: the hold ends");
      co_return base::Fail("held");
    }
    co_return co_await inner_.Exchange(std::move(ctx), query, upstreams);
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [this] { return entered_; });
  }
  void Release() { release_.Notify(); }

 private:
  dnssrv::DohUpstream inner_;
  base::Wakeup release_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
};

class DnsStubLab : public control::testing::RoutesTest {
 protected:
  void SetUp() override {
    if (netlab::ChildNamespace().empty()) {
      // The parent only starts the child.
      if (auto why = netlab::Unavailable({"unbound", "dig", "kdig", "/usr/bin/python3"}); !why.empty()) {
        GTEST_SKIP() << why;
      }
      if (base::testutil::Sh("/usr/bin/python3 -c 'import dns.asyncquery' 2>&1").status != 0) {
        GTEST_SKIP() << "needs dnspython";
      }
      return;
    }
    ASSERT_EQ(dt::MakeTestCA(dohDir.path().string()).status, 0);
    auto ca = base::ReadWholeFile(dohDir.File("ca.crt"));
    ASSERT_TRUE(ca);
    caPEM = *ca;
    ASSERT_TRUE(dt::StartUnboundHere(dohUnbound, dohDir.path().string(),
                                     {.local_data = {"www.example. 3600 IN A 192.0.2.80", BigTxt(),
                                                     "shop.example. 3600 IN A 192.0.2.81",
                                                     "news.example. 3600 IN A 192.0.2.82"},
                                      .https = true}))
        << dohUnbound.Output();
    ASSERT_TRUE(dt::StartUnboundHere(hostUnbound, hostDir.path().string(),
                                     {.local_data = {"www.example. 3600 IN A 192.0.2.90",
                                                     "shop.example. 3600 IN A 192.0.2.91",
                                                     "news.example. 3600 IN A 192.0.2.92"},
                                      .listen = "127.0.0.2@53"}))
        << hostUnbound.Output();

    RoutesTest::SetUp();
    if (HasFatalFailure()) return;
    auto w = control::testing::WriteFixture(ctx_, store(), kOrg, {.now_ms = base::UnixMillis(clock_.Now())});
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_NO_FATAL_FAILURE(tls_.Serve(rt_.io(), srv_->Handler(), "dnslab"));
    ASSERT_NO_FATAL_FAILURE(NewClient());
    ASSERT_NO_FATAL_FAILURE(ReadMap());
    ASSERT_NO_FATAL_FAILURE(NewStub());
    auto at = stub->listen();
    ASSERT_TRUE(at) << at.error().message();
    port = std::to_string(at->port());
  }
  void Configure(control::Options& o) override {
    upstream = std::make_shared<holdingUpstream>(NewDoh(rt_.io().get_executor(), serverDohClock, pool_, caPEM),
                                                 rt_.io().get_executor());
    o.upstream = upstream;
  }
  void TearDown() override {
    if (netlab::ChildNamespace().empty()) return;
    if (upstream) upstream->Release();
    stub.reset();
    stubDoh.reset();
    if (client) client->Close();
    client.reset();
    tls_.Close();
    RoutesTest::TearDown();
  }

  // In the parent: runs this case in a child inside a lab namespace and
  // says so; the case's body then returns. In the child: false.
  bool RanInChild() {
    if (!netlab::ChildNamespace().empty()) return false;
    auto lab = netlab::Lab::Create();
    EXPECT_TRUE(lab) << lab.error().message();
    if (!lab) return true;
    auto ns = (*lab)->AddNamespace("s");
    EXPECT_TRUE(ns) << ns.error().message();
    if (!ns) return true;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto out = netlab::RunTestInNamespace(**lab, *ns, std::string(info->test_suite_name()) + "." + info->name());
    EXPECT_TRUE(out) << out.error().message();
    return true;
  }

  void NewClient() {
    controlclient::HTTPOptions ho;
    auto ca = base::ReadWholeFile(tls_.CAFile());
    ASSERT_TRUE(ca);
    ho.extra_roots_pem = *ca;
    auto http = std::make_shared<controlclient::HTTPClient>(ho);
    client = std::make_shared<controlclient::Client>(rt_.io().get_executor(), clientClock);
    client->Server = tls_.Base();
    client->HTTP = http;
    client->Machine = controlproto::NewMachinePrivate();
    client->ServerKey = srv_->PublicKey();
    client->OS = "linux";
    Exec("UPDATE devices SET machine_key = ?1 WHERE id = 'app'", {client->Machine.Public().String()});
  }

  // The node's first map, for the stub's view: its zones and upstreams.
  void ReadMap() {
    controlproto::MapRequest req;
    req.nodeKey = policy::FixtureKey("app");
    std::optional<controlproto::DNSConfig> got;
    auto ended = asio::co_spawn(rt_.io(),
                                client->Map(base::Context::Background(), req,
                                            [&](controlproto::MapResponse m) -> base::Status {
                                              if (m.full) got = m.full->dns;
                                              if (m.dns) got = m.dns;
                                              if (got) return base::Fail("read");
                                              return base::Ok();
                                            }),
                                asio::use_future)
                     .get();
    ASSERT_TRUE(got) << (ended ? "the map stream ended" : ended.error().message());
    ASSERT_EQ(got->zones, std::vector<std::string>{"corp.test"});
    ASSERT_EQ(got->upstreams, std::vector<std::string>{"https://127.0.0.1:8443/dns-query"});
    view = *got;
  }

  void NewStub() {
    stub = std::make_unique<dnsStub>(dnsStub::Deps{.executor = loop.io.get_executor(), .clock = &stubClock});
    stubDoh = NewDoh(loop.io.get_executor(), stubClock, stubPool, caPEM);
    ASSERT_TRUE(stubDoh);
    packet::ConnDialFunc plain = [](base::Context ctx, std::string network,
                                    std::string address) -> base::Task<base::Result<packet::Conn>> {
      auto ex = co_await asio::this_coro::executor;
      if (network == "udp") {
        auto d = co_await packet::DialUdp(ex, address);
        if (!d) co_return base::Fail(d.error());
        co_return packet::Conn::Datagram(std::move(*d));
      }
      auto s = co_await base::WithContext(ctx, http::DialTcp(ex, address));
      if (!s) co_return base::Fail(s.error());
      co_return packet::Conn::Stream(std::move(*s));
    };
    std::vector<std::string> zones;
    for (std::string z : view.zones) {
      dns::LowerInPlace(z);
      zones.push_back(z);
    }
    stub->useSources(dnsSources{
        .client = [this]() -> dnsSources::Exchanger {
          return [this](base::Context ctx, std::string packed) -> base::Task<base::Result<std::string>> {
            Record(packed);
            auto c = client;
            co_return co_await c->DNS(std::move(ctx), std::move(packed));
          };
        },
        .base = [plain] {
          return std::pair<std::vector<netip::AddrPort>, packet::ConnDialFunc>(
              {netip::AddrPort(netip::Addr::V4(127, 0, 0, 2), 53)}, plain);
        },
        .hostExchange = [this](base::Context ctx, packet::ConnDialFunc dial, netip::AddrPort at,
                               dns::Message q) -> base::Task<base::Result<dns::Message>> {
          co_return co_await exchangeVia(std::move(ctx), stubClock, std::move(dial), at, q);
        },
        .doh = [this](base::Context ctx, std::vector<std::string> urls,
                      dns::Message q) -> base::Task<base::Result<dns::Message>> {
          co_return co_await stubDoh->Exchange(std::move(ctx), q, std::move(urls));
        },
        .dohReset = [this] { stubDoh->Reset(); },
        .upstreams = [this] { return view.upstreams; },
        .zones = [zones] { return zones; },
        .inView = [zones](const std::string& name) { return under(name, zones); },
    });
  }

  // What the stub sent the control server.
  void Record(const std::string& packed) {
    dns::Message q;
    const bool parsed =
        dns::Parse(std::span(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size()), q).has_value();
    EXPECT_TRUE(parsed);
    if (!parsed) return;
    std::lock_guard lock(mu);
    asked.push_back(std::move(q));
  }
  std::size_t Asked(std::string_view name, std::uint16_t qtype = dns::kTypeA) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& q : asked) n += LowerName(q) == name && q.question[0].type == qtype;
    return n;
  }

  std::string Dig(const std::string& args) {
    return base::testutil::Sh("dig @127.0.0.1 -p " + port + " +time=5 +tries=1 " + args + " 2>&1").out;
  }
  // The answer section as "TTL DATA" lines.
  std::string Answers(const std::string& question) {
    std::istringstream in(Dig("+noall +answer " + question));
    std::string out, line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string name, ttl, klass, type, data;
      if (f >> name >> ttl >> klass >> type >> data) out += ttl + " " + data + "\n";
    }
    return out;
  }

  base::testutil::TempDir dohDir{"km-dnslab-doh-"};
  base::testutil::TempDir hostDir{"km-dnslab-host-"};
  dt::PeerProcess dohUnbound, hostUnbound;
  std::string caPEM;
  base::SystemClock serverDohClock;
  std::shared_ptr<holdingUpstream> upstream;
  control::LoopbackTLS tls_;
  base::SystemClock clientClock;
  std::shared_ptr<controlclient::Client> client;
  controlproto::DNSConfig view;

  base::ManualClock stubClock{base::FromUnixMillis(1'700'000'000'000)};
  base::WorkerPool stubPool{1};
  base::testutil::IoLoop loop;
  std::shared_ptr<doh::Client> stubDoh;
  std::unique_ptr<dnsStub> stub;
  std::string port;
  std::mutex mu;
  std::vector<dns::Message> asked;
};

TEST_F(DnsStubLab, ZoneNamesComeFromTheServerAndPublicNamesFromItsUpstream) {
  if (RanInChild()) return;
  EXPECT_EQ(Dig("+short App.Corp.Test A"), "100.64.0.10\n") << "from the zone";
  const std::string kd = base::testutil::Sh("kdig @127.0.0.1 -p " + port + " +short App.Corp.Test A").out;
  EXPECT_NE(kd.find("100.64.0.10\n"), std::string::npos) << kd;
  EXPECT_EQ(Asked("app.corp.test."), 1u) << "the second asker was answered from the cache";
  EXPECT_EQ(Dig("+short www.example A"), "192.0.2.80\n") << "forwarded by the server to its upstream";
  EXPECT_EQ(Asked("www.example."), 1u);

  // A large answer: cut with TC for a 512-byte buffer, whole over TCP.
  const std::string cut = Dig("+bufsize=512 +ignore big.example TXT");
  EXPECT_NE(cut.find(" tc"), std::string::npos) << cut;
  const std::string whole = Dig("+tcp +short big.example TXT");
  EXPECT_NE(whole.find(std::string(120, 'k')), std::string::npos) << whole;

  // A client's local option changes nothing and does not reach the server.
  EXPECT_EQ(Dig("+short +ednsopt=65301:01 shop.example A"), "192.0.2.81\n");
  {
    std::lock_guard lock(mu);
    for (const auto& q : asked) {
      dns::Message copy = q;
      EXPECT_FALSE(takeOpt(copy, kOptDirect)) << q.question[0].name;
    }
  }

  // Split: with only corp.test routed to the stub, a public name goes to
  // the host's resolver and never to the server; zone names still do.
  stub->setSplit(true, {"corp.test"});
  EXPECT_EQ(Dig("+short news.example A"), "192.0.2.92\n");
  EXPECT_EQ(Asked("news.example."), 0u);
  EXPECT_EQ(Dig("+short app.corp.test AAAA"), "fd7a:6b6d:7273::a\n");
  EXPECT_EQ(Asked("app.corp.test.", dns::kTypeAAAA), 1u);
}

TEST_F(DnsStubLab, AThousandIdenticalQuestionsAtOnceAskTheServerOnce) {
  if (RanInChild()) return;
  const std::string script = fmt::format(R"PY(
import asyncio, dns.asyncquery, dns.message, dns.rcode
async def main():
    qs = [dns.message.make_query("app.corp.test.", "AAAA") for _ in range(1000)]
    rs = await asyncio.gather(*[dns.asyncquery.udp(q, "127.0.0.1", port={}, timeout=10) for q in qs])
    print(sum(1 for r in rs if r.rcode() == dns.rcode.NOERROR and len(r.answer) == 1))
asyncio.run(main())
)PY",
                                         port);
  std::ofstream(dohDir.File("burst.py")) << script;
  auto out = base::testutil::Sh("/usr/bin/python3 " + dohDir.File("burst.py") + " 2>&1");
  EXPECT_EQ(out.out, "1000\n");
  EXPECT_EQ(Asked("app.corp.test.", dns::kTypeAAAA), 1u);
}

TEST_F(DnsStubLab, WithoutTheServerOldAnswersStayAndPublicNamesComeFromTheFallbacks) {
  if (RanInChild()) return;
  ASSERT_EQ(Answers("App.Corp.Test A"), "60 100.64.0.10\n");
  tls_.Close();
  srv_->Close();

  EXPECT_NE(Dig("db.corp.test A").find("status: SERVFAIL"), std::string::npos) << "a zone name is never sent out";
  // A public name from the upstream over HTTPS (the host's resolver has
  // other addresses), kept at most 60 s whatever its TTL.
  EXPECT_EQ(Answers("www.example A"), "3600 192.0.2.80\n");
  stubClock.Advance(59s);
  EXPECT_EQ(Answers("www.example A"), "3541 192.0.2.80\n") << "still fresh";
  stubClock.Advance(2s);
  EXPECT_EQ(Answers("www.example A"), "30 192.0.2.80\n") << "expired: the old answer, as stale";
  EXPECT_EQ(Answers("app.corp.test A"), "30 100.64.0.10\n") << "the server's old answer while it is away";

  // With the upstream stopped too, the host's resolver answers.
  dohUnbound.Stop();
  EXPECT_EQ(Answers("shop.example A"), "3600 192.0.2.91\n");
}

TEST_F(DnsStubLab, AStalledServerIsSkippedForTenSecondsOnceItsTimeRunsOut) {
  if (RanInChild()) return;
  dns::Message q;
  q.id = 9;
  q.rd = true;
  q.question.Add(dns::Question{.name = std::string(kHeldName), .type = dns::kTypeA, .klass = dns::kClassIN});
  auto reply = asio::co_spawn(loop.io, stub->Query(base::Context::Background(), q), asio::use_future);
  ASSERT_TRUE(upstream->WaitEntered()) << "the question never reached the server's upstream";
  EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
  stubClock.Advance(2600ms);
  const dns::Message got = reply.get();
  EXPECT_EQ(got.rcode, dns::kNXDomain) << "answered by the upstream over HTTPS after the server's time ran out";

  // For the next 10 s the server is not asked: a zone name fails at once,
  // a public name goes to the upstream.
  EXPECT_NE(Dig("app.corp.test A").find("status: SERVFAIL"), std::string::npos);
  EXPECT_EQ(Dig("+short www.example A"), "192.0.2.80\n");
  EXPECT_EQ(Asked("app.corp.test."), 0u);
  EXPECT_EQ(Asked("www.example."), 0u);

  stubClock.Advance(10s);
  EXPECT_EQ(Dig("+short app.corp.test A"), "100.64.0.10\n");
  EXPECT_EQ(Asked("app.corp.test."), 1u);
}

}  // namespace
}  // namespace kestramar::agent
