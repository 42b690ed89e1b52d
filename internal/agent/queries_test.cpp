// The node's queries: dialling into the mesh, DNS questions, pings, the
// owner of an address, the application API and jump-host names.

#include <gtest/gtest.h>

#include <atomic>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/dns.h"
#include "internal/control/peer_testing.h"
#include "internal/control/server.h"
#include "internal/controlclient/client.h"
#include "internal/controlclient/http_client.h"
#include "platform/http/runtime.h"
#include "internal/localapi/error.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;
using testing::Access;

// Drives the agent's query methods against a fake engine, a scripted DNS resolver and a hand-made
// network map, and checks both results and error codes. The fixture builds the agent and installs
// map and resolver before each test; the engine is started only by tests that need one, so the
// "not connected" answers can be checked first. Counters and call records on the fakes show which
// path a request took, or that nothing was asked. The API mapping test instead runs a real control
// server over loopback TLS.
netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

using Err = std::pair<std::string, std::string>;

// The code and text of a local failure.
template <class T>
std::pair<std::string, std::string> Failure(const base::Result<T>& r) {
  // Success gives two empty strings, so comparing with an expected failure also fails when the
  // call unexpectedly succeeded.
  if (r) return {"", ""};
  const localapi::Error* e = localapi::AsError(r.error());
  // An error without a local record shows up as "(no code)", which cannot be mistaken for a real
  // code.
  return {e ? e->Code : "(no code)", r.error().message()};
}

// Holds one agent with a map but neither engine nor client. The map and the resolver's answers are
// fixed here, and the tables in the tests depend on their exact names and addresses.
class QueriesTest : public AgentTest {
 protected:
  void SetUp() override {
    a = NewAgent(MakeConfig());
    ASSERT_TRUE(a);
    auto m = std::make_shared<controlproto::Netmap>();
    m->self = {.id = "self", .name = "me", .addresses = {IP("100.64.0.1"), IP("fd7a:6b6d:7273::1")}};
    m->peers = {
        controlproto::Node{.id = "n2", .name = "HOST-B", .addresses = {IP("100.64.0.3"), IP("fd7a:6b6d:7273::3")},
                           .routes = {*netip::Prefix::Parse("10.9.0.0/16")}},
        controlproto::Node{.id = "n3", .name = "bare"},
        controlproto::Node{.id = "n4", .name = "twin-1", .addresses = {IP("100.64.0.4")}},
        controlproto::Node{.id = "n5", .name = "twin-2", .addresses = {IP("100.64.0.4")}},
    };
    Access::SetServer(*a, "https://s.test", m);
    // The DNS stand-in: "web.example." has one address, "gone.example."
    // does not exist, anything else fails.
    Access::DNS(*a).setResolver([this](std::shared_ptr<flight>, std::string name, std::uint16_t qtype, bool,
                                       dns::Message request, const cacheEntry*) -> base::Task<dns::Message> {
      // Counted before any answer is chosen, so failing questions count too. Tests compare this
      // counter to prove that a bad request never got as far as the resolver.
      asked.fetch_add(1);
      lastType.store(qtype);
      dns::Message reply;
      dns::StartReply(request, reply);
      reply.ra = true;
      if (dns::EqualNames(name, "web.example.") && qtype == dns::kTypeA) {
        reply.answer.Add(dns::MakeA("web.example.", 60, {192, 0, 2, 7}));
      } else if (dns::EqualNames(name, "web.example.") && qtype == dns::kTypeAAAA) {
        reply.answer.Add(dns::MakeAAAA("web.example.", 60, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}));
      } else if (dns::EqualNames(name, "gone.example.")) {
        reply.rcode = dns::kNXDomain;
      } else {
        reply.rcode = dns::kServFail;
      }
      co_return reply;
    });
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped at a fatal assertion, in which case there may be no
    // agent to close.
    if (a) a->Close();
  }
  // Call it inside ASSERT_NO_FATAL_FAILURE: a failed assertion here only leaves this helper, and
  // the test would otherwise carry on without an engine.
  void StartEngine() {
    auto started = engine.Starter(std::make_shared<testHooks>())("privkey:" + std::string(63, '1') + "2", {});
    ASSERT_TRUE(started);
    Access::SetEngine(*a, *started);
  }

  std::unique_ptr<Agent> a;
  std::atomic<int> asked{0};
  std::atomic<std::uint16_t> lastType{0};
};

// Covers the choice between engine, tunnel and refusal. Each row gives the expected error and
// whether the engine was to be asked at all.
TEST_F(QueriesTest, DialReachesPeersNamesAndTheTunnel) {
  // Without an engine nothing is dialled, whatever the host.
  EXPECT_EQ(Failure(Run(a->Dial(base::Context::Background(), "tcp", "host-b", 22))),
            Err("failed", "not connected; run kestramar up"));

  ASSERT_NO_FATAL_FAILURE(StartEngine());
  // The engine's dial answers with where it was asked to go.
  engine.SetDial([](base::Context, std::string network, netip::AddrPort dst) -> base::Task<base::Result<packet::Conn>> {
    co_return base::Fail(network + " to " + dst.ToString());
  });
  struct Case {
    std::string network, host;
    std::uint16_t port;
    std::string code, message;
    bool engineDial;
  } cases[] = {
      {"tcp", "host-b.", 22, "failed", "tcp to 100.64.0.3:22", true},
      {"udp", "HOST-B", 53, "failed", "udp to 100.64.0.3:53", true},
      {"tcp", "fd7a:6b6d:7273::3", 443, "failed", "tcp to [fd7a:6b6d:7273::3]:443", true},
      {"tcp", "web.example", 80, "failed", "tcp to 192.0.2.7:80", true},
      // The identity provider's addresses go through the tunnel (here: no
      // control client yet), never the engine; UDP to them is an engine dial.
      {"tcp", "100.100.100.101", 80, "failed", "not connected", false},
      {"tcp", "fd7a:6b6d:7273::101", 8080, "failed", "not connected", false},
      {"udp", "100.100.100.101", 53, "failed", "udp to 100.100.100.101:53", true},
      {"sctp", "host-b", 1, "bad_request", "network must be tcp or udp", false},
      // Not a peer, and DNS fails (SERVFAIL) or has nothing: the peer failure.
      {"tcp", "x", 1, "not_found", "no peer named \"x\"", false},
      {"tcp", "gone.example", 1, "not_found", "no peer named \"gone.example\"", false},
      {"tcp", "bare", 1, "not_found", "no peer named \"bare\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network + " " + c.host);
    // Taken before each dial because the engine's record grows over the whole table; only the
    // difference of one or zero belongs to this row.
    const std::size_t before = engine.Dials().size();
    auto got = Run(a->Dial(base::Context::Background(), c.network, c.host, c.port));
    EXPECT_EQ(Failure(got), std::pair(c.code, c.message));
    EXPECT_EQ(engine.Dials().size(), before + (c.engineDial ? 1 : 0));
  }

  // A dialled connection comes back as the engine made it.
  engine.SetDial([](base::Context, std::string, netip::AddrPort) -> base::Task<base::Result<packet::Conn>> {
    // A datagram connection is used so that IsStream tells it apart from the stream that the
    // tunnel path would wrap.
    co_return packet::Conn::Datagram(nullptr);
  });
  auto conn = Run(a->Dial(base::Context::Background(), "udp", "host-b", 53));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_FALSE(conn->IsStream());
}

// Checks that the type is matched without regard to case, that an empty type means A, and that the
// final dot is optional. DNS failures count as answered queries here: NXDOMAIN and SERVFAIL arrive
// in Rcode with no error code.
TEST_F(QueriesTest, DNSQueryTypesNamesAndReplies) {
  struct Case {
    std::string name, type;
    std::string code;  // empty: answered
    std::string rcode;
    std::vector<std::string> answers;
    std::uint16_t askedType;
  } cases[] = {
      {"web.example", "aaaa", "", "NOERROR", {"web.example.\t60\tIN\tAAAA\t2001:db8::7"}, dns::kTypeAAAA},
      {"web.example.", "", "", "NOERROR", {"web.example.\t60\tIN\tA\t192.0.2.7"}, dns::kTypeA},
      {"gone.example", "A", "", "NXDOMAIN", {}, dns::kTypeA},
      {"other.example", "mx", "", "SERVFAIL", {}, dns::kTypeMX},
      {"web.example", "FOO", "bad_request", "", {}, 0},
      {"", "A", "bad_request", "", {}, 0},
      {std::string(64, 'a') + ".example", "A", "bad_request", "", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.type);
    // Rows with a bad type, an empty name or a 64-byte label must leave this count unchanged,
    // which shows they were refused before the query was sent.
    const int before = asked.load();
    auto got = Run(a->DNSQuery(base::Context::Background(), c.name, c.type));
    if (!c.code.empty()) {
      EXPECT_EQ(Failure(got), Err(c.code, "invalid name or type"));
      EXPECT_EQ(asked.load(), before) << "nothing asked";
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Rcode, c.rcode);
    EXPECT_EQ(got->Answers, c.answers);
    // The type seen by the resolver is checked separately, since an MX question gets the same
    // SERVFAIL as other unknown names.
    EXPECT_EQ(lastType.load(), c.askedType);
  }
}

// The first two expectations fix the order of the checks: with no engine running, an unknown name
// still gives "not_found", and only a resolvable one gives "not connected".
TEST_F(QueriesTest, PingResolvesThenAsksTheEngine) {
  EXPECT_EQ(Failure(Run(a->Ping(base::Context::Background(), "nobody"))),
            Err("not_found", "no peer named \"nobody\""));
  EXPECT_EQ(Failure(Run(a->Ping(base::Context::Background(), "host-b"))),
            Err("failed", "not connected; run kestramar up"));

  ASSERT_NO_FATAL_FAILURE(StartEngine());
  // No ping function has been set yet, so the fake's own failure comes back, wrapped with the
  // local code "failed".
  EXPECT_EQ(Failure(Run(a->Ping(base::Context::Background(), "100.64.0.3"))),
            Err("failed", "fake engine: no ping"));
  // Echoing the address it was given lets the test see which of the peer's two addresses was
  // chosen.
  engine.SetPing([](base::Context, netip::Addr addr) -> base::Task<base::Result<dataplane::PingResult>> {
    co_return dataplane::PingResult{.Peer = "HOST-B", .IP = addr, .Relay = 3, .Latency = 12ms};
  });
  auto got = Run(a->Ping(base::Context::Background(), "Host-B."));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Peer, "HOST-B");
  EXPECT_EQ(got->IP, "100.64.0.3") << "the peer's first address";
  EXPECT_EQ(got->Endpoint, "");
  EXPECT_EQ(got->Relay, 3);
  EXPECT_EQ(got->RelayName, "") << "left empty";
  EXPECT_EQ(got->Latency, 12ms);
  EXPECT_EQ(engine.Pings().back(), IP("100.64.0.3"));
}

// Lookup is by exact address. The same agent is used throughout, so later steps also test that the
// index built by the first call does not outlive its map.
TEST_F(QueriesTest, WhoIsFindsSelfThenTheFirstPeer) {
  struct Case {
    std::string addr;
    std::string id;  // empty: not found
  } cases[] = {
      {"fd7a:6b6d:7273::1", "self"},
      {"fd7a:6b6d:7273::3", "n2"},
      {"100.64.0.4", "n4"},  // two peers hold it: the first in map order
      {"10.9.0.1", ""},      // inside a peer's routed subnet, not its address
      {"100.64.0.99", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto got = a->WhoIs(IP(c.addr));
    if (c.id.empty()) {
      EXPECT_EQ(Failure(got), Err("not_found", "no peer has address " + c.addr));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Node.id, c.id);
    }
  }
  // The result carries the peer's whole record, routes included, not just its identity.
  EXPECT_EQ(a->WhoIs(IP("fd7a:6b6d:7273::3"))->Node.routes.size(), 1u) << "the full node";

  // A new map is looked up afresh.
  auto moved = std::make_shared<controlproto::Netmap>(*Access::Current(*a));
  std::vector<controlproto::Node> peers(moved->peers.begin(), moved->peers.end());
  peers[0].addresses = {IP("100.64.0.77")};
  const std::string firstID = peers[0].id;
  moved->peers = std::move(peers);
  Access::SetServer(*a, "https://s.test", moved);
  ASSERT_TRUE(a->WhoIs(IP("100.64.0.77")));
  EXPECT_EQ(a->WhoIs(IP("100.64.0.77"))->Node.id, firstID);

  Access::SetServer(*a, "https://s.test", nullptr);
  EXPECT_EQ(Failure(a->WhoIs(IP("100.64.0.1"))).first, "not_found") << "no map";
}

// The same error is expected twice for different reasons: first there is no client, then there is
// one but the state is not "running".
TEST_F(QueriesTest, APINeedsARunningAgentWithAClient) {
  EXPECT_EQ(Failure(Run(a->API(base::Context::Background(), "/api/v1/me"))),
            Err("failed", "not connected"));
  // A client exists, but the agent is stopped.
  auto c = std::make_shared<controlclient::Client>(loop.io.get_executor(), counting);
  Access::SetClient(*a, c);
  Access::SetState(*a, "stopped");
  EXPECT_EQ(Failure(Run(a->API(base::Context::Background(), "/api/v1/me"))),
            Err("failed", "not connected"));
  // The client is taken away again before TearDown closes the agent.
  Access::SetClient(*a, nullptr);
}

// The relay part of the status must appear and disappear with the service handed to SyncRelay. A
// second agent is used because the fixture's was built without this test's relay settings.
TEST_F(QueriesTest, StatusShowsTheHostedRelay) {
  EXPECT_FALSE(a->Status().Relay);
  testing::FakeRelay relays;
  Config cfg = MakeConfig();
  // The second agent gets a state directory of its own within the test's temporary one.
  cfg.StateDir = dir.File("relay-node");
  cfg.RelayCertSHA256 = "sha256:pin";
  auto r = NewAgent(std::move(cfg));
  ASSERT_TRUE(r);
  Access::UseRelay(*r, relays);
  Access::SyncRelay(*r, nullptr, controlproto::RelayService{.regionId = 7, .hostName = "relay.test", .relayPort = 443,
                                                            .stunPort = 3478});
  const localapi::Status st = r->Status();
  ASSERT_TRUE(st.Relay);
  EXPECT_EQ(st.Relay->RegionID, 7);
  EXPECT_EQ(st.Relay->HostName, "relay.test");
  EXPECT_EQ(st.Relay->RelayAddr, "embedded") << "no listener of its own";
  // The port is the 3478 given to SyncRelay above.
  EXPECT_EQ(st.Relay->STUNAddr, "127.0.0.1:3478");
  EXPECT_EQ(st.Relay->Admitted, 0);
  EXPECT_FALSE(st.Relay->CertSHA256.empty());
  // Handing over no service withdraws the relay, and the status loses its relay part again.
  Access::SyncRelay(*r, nullptr, std::nullopt);
  EXPECT_FALSE(r->Status().Relay);
  // TearDown only closes the fixture's agent, so this one is closed by hand.
  r->Close();
}

// A control server with nothing behind its channel but the API paths:
// "/api/v1/ok" answers, "/api/v1/<code>" refuses with that code, and
// "/api/v1/broken" fails without an error record.
TEST_F(QueriesTest, APIMapsTheServersRefusals) {
  http::Runtime rt{2, 1};
  const controlproto::MachinePrivate priv = controlproto::NewMachinePrivate();
  base::SystemClock srvClock;
  base::Context root = base::Context::Background().WithCancel();
  http::Handler routes = [](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    // Whatever follows the eight characters of "/api/v1/" picks the behaviour, so
    // "/api/v1/forbidden" yields the code "forbidden". This lets the table below choose a refusal
    // through the path alone.
    const std::string code = r.Path().substr(std::string_view("/api/v1/").size());
    if (code == "ok") {
      w.Header().Set("Content-Type", "application/json");
      w.Write("{\"ok\":true}");
      co_return;
    }
    // An HTML body carries no code and message, so the client has no server error record to build
    // from it.
    if (code == "broken") {
      w.Header().Set("Content-Type", "text/html");
      w.WriteHeader(502);
      w.Write("<html>bad gateway</html>");
      co_return;
    }
    w.Header().Set("Content-Type", "application/json");
    // Every code except "not_found" shares status 403, "rate_limited" included. Since that one
    // must still map to "failed", the result has to come from the code in the body, not from the
    // HTTP status.
    w.WriteHeader(code == "not_found" ? 404 : 403);
    w.Write("{\"code\":\"" + code + "\",\"message\":\"refused: " + code + "\"}");
    co_return;
  };
  auto srv = std::make_unique<control::Server>(rt.io(), priv, routes, base::Logger(), root, srvClock);
  control::LoopbackTLS tls;
  auto inner = srv->Handler();
  ASSERT_NO_FATAL_FAILURE(tls.Serve(
      rt.io(),
      [&priv, inner](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
        // The key request is answered here, outside the server's own handler; all other paths are
        // passed through to it.
        if (r.Path() == "/ctrl/v1/key") {
          w.Header().Set("Content-Type", "application/json");
          w.Write("{\"publicKey\":\"" + priv.Public().String() + "\",\"version\":1}\n");
          co_return;
        }
        co_await inner(w, r);
      },
      "agent-queries-api"));
  auto c = std::make_shared<controlclient::Client>(loop.io.get_executor(), clock);
  c->Server = tls.Base();
  c->Machine = controlproto::NewMachinePrivate();
  // Must be the public half of the key the server was built with.
  c->ServerKey = priv.Public();
  c->OS = "linux";
  // The loopback server's own CA file is added as a root, so the client can verify its
  // certificate.
  c->HTTP = std::make_shared<controlclient::HTTPClient>(
      controlclient::HTTPOptions{.extra_roots_pem = ReadAll(tls.CAFile())});
  // Client and state are set together, because API refuses unless both are in place.
  Access::SetClient(*a, c);
  Access::SetState(*a, "running");

  auto ok = Run(a->API(base::Context::Background(), "/api/v1/ok"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->type, "application/json");
  EXPECT_EQ(ok->body, "{\"ok\":true}");
  struct Case {
    std::string server, local;
  } cases[] = {
      {"forbidden", "forbidden"},         {"not_found", "not_found"},
      {"org_suspended", "forbidden"},     {"device_inactive", "forbidden"},
      {"account_suspended", "forbidden"}, {"rate_limited", "failed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.server);
    auto got = Run(a->API(base::Context::Background(), "/api/v1/" + k.server));
    // The local code may differ from the server's, but the message has to come through word for
    // word.
    EXPECT_EQ(Failure(got), std::pair(k.local, "refused: " + k.server));
  }
  auto broken = Run(a->API(base::Context::Background(), "/api/v1/broken"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(localapi::AsError(broken.error()), nullptr) << "passed on as it is";
  // The same request made directly on the client gives the reference text, so the test needs no
  // fixed wording for this failure.
  auto direct = Run(c->API(base::Context::Background(), "/api/v1/broken"));
  ASSERT_FALSE(direct);
  EXPECT_EQ(broken.error().message(), direct.error().message());

  // The agent lets go of the client before it is closed, and the server side is shut down last,
  // once nothing is using it any more.
  Access::SetClient(*a, nullptr);
  c->Close();
  c.reset();
  root.Cancel();
  tls.Close();
}

TEST_F(QueriesTest, JumpHostNames) {
  // This list hides the fixture's counter of the same name and records host names in the order
  // they were looked up.
  std::vector<std::string> asked;
  Access::Hooks(*a).systemLookup = [&](base::Context, std::string host) -> base::Task<std::vector<netip::Addr>> {
    asked.push_back(host);
    if (host == "jump.example") co_return std::vector{IP("192.0.2.5")};
    // An empty list is how the system lookup says that it found nothing; jumpResolve has to turn
    // it into an error.
    co_return std::vector<netip::Addr>{};
  };
  auto found = Run(Access::JumpResolve(*a, base::Context::Background(), "jump.example"));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, std::vector{IP("192.0.2.5")});
  auto none = Run(Access::JumpResolve(*a, base::Context::Background(), "nowhere.example"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the name does not resolve");
  EXPECT_EQ(asked, (std::vector<std::string>{"jump.example", "nowhere.example"}));

  // A configured resolver replaces the system's, its answer passed as it is.
  Config cfg = MakeConfig();
  cfg.StateDir = dir.File("other");
  cfg.Resolver = [](base::Context, std::string host) -> base::Task<base::Result<std::vector<netip::Addr>>> {
    // An empty but successful answer, which must stay a success here, unlike the same answer from
    // the system lookup.
    if (host == "empty.example") co_return std::vector<netip::Addr>{};
    co_return base::Fail("resolver down");
  };
  auto b = NewAgent(std::move(cfg));
  ASSERT_TRUE(b);
  auto empty = Run(Access::JumpResolve(*b, base::Context::Background(), "empty.example"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The name is one the first agent resolved through its hook, so "resolver down" shows that a
  // failing configured resolver is not followed by a second attempt elsewhere.
  auto down = Run(Access::JumpResolve(*b, base::Context::Background(), "jump.example"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "resolver down");
  b->Close();
  EXPECT_EQ(asked.size(), 2u) << "the system resolver was not asked";
}

}  // namespace
}  // namespace kestramar::agent
