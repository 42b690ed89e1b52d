// The node's DNS stub among real peers, in a loopback namespace of the
// test's own: unbound as the host's resolver (127.0.0.2:53), unbound's DNS
// over HTTPS as the organisation's upstream (127.0.0.1:8443), and dig, kdig
// and dnspython as the stub's clients. The control server's DNS operation
// is a stand-in that answers the zone corp.test itself and forwards every
// other name to unbound, marking those replies as forwarded.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/bootstrap.h"
#include "internal/agent/dns.h"
#include "internal/agent/dns_doh.h"
#include "internal/doh/doh.h"
#include "platform/base/asio_context.h"
#include "platform/base/read_file.h"
#include "platform/base/testing/io_loop.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/base/worker_pool.h"
#include "platform/dns/client.h"
#include "platform/dns/netns_fixture.h"
#include "platform/dns/resolver_fixture.h"
#include "platform/http/dial.h"
#include "platform/packet/datagram_conn.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;
namespace dt = dns::testing;

// A TXT record of about 1,400 bytes: more than a 512-byte reply holds.
std::string BigTxt() {
  std::string rr = "big.example. 300 IN TXT";
  for (int i = 0; i < 11; ++i) rr += " \"" + std::string(120, static_cast<char>('a' + i)) + "\"";
  return rr;
}

class DnsStubLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0 || !dt::HaveTools({"unbound", "dig", "kdig", "/usr/bin/python3"})) {
      GTEST_SKIP() << "needs root, unbound, dig, kdig and python3";
    }
    if (base::testutil::Sh("/usr/bin/python3 -c 'import dns.asyncquery' 2>&1").status != 0) {
      GTEST_SKIP() << "needs dnspython";
    }
    ASSERT_TRUE(ns.ok()) << ns.error();
    ASSERT_EQ(dt::MakeTestCA(dir.path().string()).status, 0);
    auto ca = base::ReadWholeFile(dir.File("ca.crt"));
    ASSERT_TRUE(ca);
    ASSERT_TRUE(dt::StartUnbound(unbound, ns, dir.path().string(),
                                 {.local_data = {"www.example. 3600 IN A 192.0.2.80", BigTxt(),
                                                 "shop.example. 3600 IN A 192.0.2.81"},
                                  .https = true,
                                  .server_lines = {"interface: 127.0.0.2@53"}}))
        << unbound.Output();
    // Everything from here on (the stub's sockets, the loop's thread) is in
    // the namespace.
    in.emplace(ns);
    ASSERT_TRUE(in->ok());
    loop.emplace();
    NewStub(*ca);
    auto at = stub->listen();
    ASSERT_TRUE(at) << at.error().message();
    port = std::to_string(at->port());
  }
  void TearDown() override {
    stub.reset();
    doh.reset();
    loop.reset();
    in.reset();
  }

  void NewStub(const std::string& caPEM) {
    stub = std::make_unique<dnsStub>(dnsStub::Deps{.executor = loop->io.get_executor(), .clock = &clock});
    packet::ConnDialFunc plain = [](base::Context ctx, std::string network,
                                    std::string address) -> base::Task<base::Result<packet::Conn>> {
      auto ex = co_await boost::asio::this_coro::executor;
      if (network == "udp") {
        auto d = co_await packet::DialUdp(ex, address);
        if (!d) co_return base::Fail(d.error());
        co_return packet::Conn::Datagram(std::move(*d));
      }
      auto s = co_await base::WithContext(ctx, http::DialTcp(ex, address));
      if (!s) co_return base::Fail(s.error());
      co_return packet::Conn::Stream(std::move(*s));
    };
    auto http = dohHTTP::New(
        loop->io.get_executor(), clock,
        [](base::Context ctx, std::string, std::string address) -> http::Task<base::Result<http::ByteStreamPtr>> {
          co_return co_await base::WithContext(ctx, http::DialTcp(co_await boost::asio::this_coro::executor, address));
        },
        caPEM);
    ASSERT_TRUE(http) << http.error().message();
    doh = std::make_shared<doh::Client>(*http, pool, clock);
    doh->Stagger = 0s;
    stub->useSources(dnsSources{
        .client = [this]() -> dnsSources::Exchanger {
          if (!connected) return {};
          return [this](base::Context ctx, std::string packed) { return Control(std::move(ctx), std::move(packed)); };
        },
        .base = [plain] {
          return std::pair<std::vector<netip::AddrPort>, packet::ConnDialFunc>(
              {netip::AddrPort(netip::Addr::V4(127, 0, 0, 2), 53)}, plain);
        },
        .hostExchange = [this](base::Context ctx, packet::ConnDialFunc dial, netip::AddrPort at,
                               dns::Message q) -> base::Task<base::Result<dns::Message>> {
          co_return co_await exchangeVia(std::move(ctx), clock, std::move(dial), at, q);
        },
        .doh = [this](base::Context ctx, std::vector<std::string> urls,
                      dns::Message q) -> base::Task<base::Result<dns::Message>> {
          co_return co_await doh->Exchange(std::move(ctx), q, std::move(urls));
        },
        .dohReset = [this] { doh->Reset(); },
        .upstreams = [] { return std::vector<std::string>{"https://127.0.0.1:8443/dns-query"}; },
        .zones = [] { return std::vector<std::string>{"corp.test"}; },
        .inView = [](const std::string& name) { return under(name, {"corp.test"}); },
    });
  }

  // The control server's DNS operation: corp.test from its own data, the
  // rest forwarded to unbound.
  base::Task<base::Result<std::string>> Control(base::Context ctx, std::string packed) {
    dns::Message q;
    if (!dns::Parse(std::span(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size()), q)) {
      co_return base::Fail("invalid DNS message");
    }
    {
      std::lock_guard lock(mu);
      asked.push_back(q);
    }
    const bool forward = takeOpt(q, kOptForwarded);
    takeOpt(q, kOptDirect);
    dns::Message r;
    std::string name = q.question[0].name;
    dns::LowerInPlace(name);
    if (under(name, {"corp.test"})) {
      r = rcode(q, dns::kNoError);
      r.answer.Add(dns::MakeA(q.question[0].name, 60, {10, 250, 1, 10}));
    } else {
      auto fwd = co_await dns::Exchange(ctx.WithTimeout(2s, clock), q, "127.0.0.1:5353");
      if (!fwd) co_return base::Fail(fwd.error());
      r = std::move(*fwd);
      if (forward) addOpt(r, kOptForwarded);
    }
    std::vector<std::uint8_t> out;
    if (auto st = dns::Pack(r, out); !st) co_return base::Fail(st.error());
    co_return std::string(out.begin(), out.end());
  }
  std::size_t Asked(std::string_view name) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& q : asked) n += q.question[0].name == name;
    return n;
  }
  std::string Dig(const std::string& args) {
    return base::testutil::Sh(ns.Exec() + "dig @127.0.0.1 -p " + port + " +time=5 +tries=1 " + args + " 2>&1").out;
  }

  dt::LoopbackNetns ns;
  base::testutil::TempDir dir{"km-dnslab-"};
  dt::PeerProcess unbound;
  base::SystemClock clock;
  base::WorkerPool pool{1};
  std::optional<dt::InNetns> in;
  std::optional<base::testutil::IoLoop> loop;
  std::shared_ptr<doh::Client> doh;
  std::unique_ptr<dnsStub> stub;
  std::string port;
  std::atomic<bool> connected{true};
  std::mutex mu;
  std::vector<dns::Message> asked;
};

TEST_F(DnsStubLab, DigAndKdigAgainstTheStub) {
  EXPECT_EQ(Dig("+short App.Corp.Test A"), "10.250.1.10\n") << "from the zone";
  const std::string kd = base::testutil::Sh(ns.Exec() + "kdig @127.0.0.1 -p " + port + " +short App.Corp.Test A").out;
  EXPECT_NE(kd.find("10.250.1.10\n"), std::string::npos) << kd;
  EXPECT_EQ(Asked("App.Corp.Test."), 1u) << "the second asker was answered from the cache";
  EXPECT_EQ(Dig("+short www.example A"), "192.0.2.80\n") << "forwarded to unbound";

  // A large answer: cut with TC for a 512-byte buffer, whole over TCP.
  const std::string cut = Dig("+bufsize=512 +ignore big.example TXT");
  EXPECT_NE(cut.find(" tc"), std::string::npos) << cut;
  const std::string whole = Dig("+tcp +short big.example TXT");
  EXPECT_NE(whole.find(std::string(120, 'k')), std::string::npos) << whole;

  // A client's local option changes nothing and does not reach the server.
  EXPECT_EQ(Dig("+short +ednsopt=65301:01 shop.example A"), "192.0.2.81\n");
  std::lock_guard lock(mu);
  for (const auto& q : asked) {
    dns::Message copy = q;
    EXPECT_FALSE(takeOpt(copy, kOptDirect)) << q.question[0].name;
  }
}

TEST_F(DnsStubLab, AThousandIdenticalQuestionsAtOnceAskTheServerOnce) {
  const std::string script = fmt::format(R"PY(
import asyncio, dns.asyncquery, dns.message, dns.rcode
async def main():
    qs = [dns.message.make_query("burst.corp.test.", "A") for _ in range(1000)]
    rs = await asyncio.gather(*[dns.asyncquery.udp(q, "127.0.0.1", port={}, timeout=10) for q in qs])
    print(sum(1 for r in rs if r.rcode() == dns.rcode.NOERROR and len(r.answer) == 1))
asyncio.run(main())
)PY",
                                         port);
  std::ofstream(dir.File("burst.py")) << script;
  auto out = base::testutil::Sh(ns.Exec() + "/usr/bin/python3 " + dir.File("burst.py") + " 2>&1");
  EXPECT_EQ(out.out, "1000\n");
  EXPECT_EQ(Asked("burst.corp.test."), 1u);
}

TEST_F(DnsStubLab, WithoutTheServerPublicNamesComeOverHttpsAndInSplitModeFromTheHost) {
  connected = false;
  EXPECT_NE(Dig("app.corp.test A").find("status: SERVFAIL"), std::string::npos);
  EXPECT_EQ(Dig("+short www.example A"), "192.0.2.80\n");
  EXPECT_EQ(Asked("www.example."), 0u);
  // The split: with the server back and only corp.test routed to the stub,
  // a public name goes to the host's resolver, never to the server.
  connected = true;
  stub->setSplit(true, {"corp.test"});
  EXPECT_EQ(Dig("+short shop.example A"), "192.0.2.81\n");
  EXPECT_EQ(Asked("shop.example."), 0u);
  // (app.corp.test's SERVFAIL is remembered for 2 s: another zone name.)
  EXPECT_EQ(Dig("+short db.corp.test A"), "10.250.1.10\n");
}

}  // namespace
}  // namespace kestramar::agent
