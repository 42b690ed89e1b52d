// Mapped exit names: the table's bounds and lifetimes, and resolving a
// mapped address through the table, the server and direct DNS questions.

#include <gtest/gtest.h>

#include <deque>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/scripted_control.h"
#include "internal/agent/exitnames.h"
#include "internal/control/peer_testing.h"
#include "internal/control/server.h"
#include "internal/controlproto/json.h"
#include "platform/base/asio_context.h"
#include "platform/http/runtime.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;
using testing::Access;

netip::Addr ExitAddr(std::string_view s) { return *netip::Addr::Parse(s); }

// The i-th address of 100.80.0.0/12.
netip::Addr Nth(std::uint32_t i) { return netip::Addr::V4((100u << 24) | (80u << 16) | i); }

// Names follow the index, so Pairs(0, 3) maps the first three addresses to n0.test, n1.test and
// n2.test.
std::vector<controlproto::ExitName> Pairs(std::uint32_t from, std::uint32_t n) {
  std::vector<controlproto::ExitName> out;
  for (std::uint32_t i = from; i < from + n; ++i) out.push_back({Nth(i), "n" + std::to_string(i) + ".test"});
  return out;
}

// Every block builds its own table and passes times in by hand, so no clock has to move and no
// state carries over from one block to the next.
TEST(MappedNames, BoundsLifetimesAndTheMapsKey) {
  const base::TimePoint t0 = base::FromUnixMillis(1'800'000'000'000);
  std::string name;
  {
    mappedNames t;
    EXPECT_FALSE(t.get(Nth(1), t0, name));
    t.add({}, t0);
    // Three pairs go in and one stays: a pair with an empty name or an invalid address is dropped.
    t.add({{Nth(1), "a.test"}, {Nth(2), ""}, {netip::Addr(), "b.test"}}, t0);
    EXPECT_EQ(t.size(), 1u);
    // The lifetime is half open: a nanosecond before 30 minutes the name is found, at 30 minutes
    // exactly it is not.
    ASSERT_TRUE(t.get(Nth(1), t0 + 30min - 1ns, name));
    EXPECT_EQ(name, "a.test");
    EXPECT_FALSE(t.get(Nth(1), t0 + 30min, name));
    EXPECT_EQ(t.size(), 1u);  // expired, kept until an add needs the room
  }
  {
    controlproto::Netmap m;
    m.dns.version = "v1";
    m.services.exit = controlproto::ExitService{.blocks = {*netip::Prefix::Parse("100.80.0.0/16")}};
    mappedNames t;
    t.sync(m);
    t.add(Pairs(0, 3), t0);
    t.sync(m);  // the same key keeps the table
    EXPECT_EQ(t.size(), 3u);
    // The key covers both the exit's blocks and the DNS version. Each is changed alone, and each
    // change empties the table.
    m.services.exit->blocks.push_back(*netip::Prefix::Parse("100.81.0.0/16"));
    t.sync(m);
    EXPECT_EQ(t.size(), 0u);
    t.add(Pairs(0, 3), t0);
    m.dns.version = "v2";
    t.sync(m);
    EXPECT_EQ(t.size(), 0u);
  }
  {
    // 10 more than the room: the whole table goes, unless enough expired.
    mappedNames t;
    // After one minute nothing has expired, and 16380 + 10 is over the limit of 16384, so the old
    // entries go and only the ten new ones are left.
    t.add(Pairs(0, 16380), t0);
    t.add(Pairs(20000, 10), t0 + 1min);
    EXPECT_EQ(t.size(), 10u);
    EXPECT_FALSE(t.get(Nth(0), t0 + 1min, name));

    mappedNames u;
    u.add(Pairs(0, 100), t0);
    u.add(Pairs(100, 16280), t0 + 10min);
    // Dropping the 100 expired entries leaves 16280, which makes room for ten more: 16290. The
    // entries added at ten minutes are still valid and stay.
    u.add(Pairs(20000, 10), t0 + 30min);  // the first 100 have expired
    EXPECT_EQ(u.size(), 16290u);
    EXPECT_TRUE(u.get(Nth(100), t0 + 30min, name));
    // Asked at t0, when the entry would still be valid, so a miss shows that it was removed and
    // not just expired.
    EXPECT_FALSE(u.get(Nth(0), t0, name));
  }
  {
    mappedNames t;
    // A single add larger than the table keeps its first 16384 pairs, indexes 0 to 16383, and
    // drops the rest.
    t.add(Pairs(0, 20000), t0);
    EXPECT_EQ(t.size(), kMappedNamesMax);
    EXPECT_TRUE(t.get(Nth(16383), t0, name));
    EXPECT_FALSE(t.get(Nth(16384), t0, name));
  }
}

// Answers direct questions from a table of records by name and type, and
// counts them.
struct FakeDNS {
  std::mutex mu;
  // Keyed by name, with its final dot, and type. CNAMEs are filed under type 0, because they
  // answer a question of either address type.
  std::map<std::pair<std::string, std::uint16_t>, std::vector<dns::Record>> records;
  // Holds each question in order, repeats and NXDOMAIN names included, so its size is the number
  // of questions sent.
  std::vector<std::pair<std::string, std::uint16_t>> asked;
  std::set<std::string> missing;  // NXDOMAIN

  void Add(dns::Record r) {
    std::lock_guard lock(mu);
    records[{r.name, r.type == dns::kTypeCNAME ? std::uint16_t(0) : r.type}].push_back(std::move(r));
  }
  std::function<base::Task<dns::Message>(base::Context, dns::Message)> Query() {
    // The function captures this, so the fake has to outlive every agent that was given it.
    return [this](base::Context, dns::Message q) -> base::Task<dns::Message> {
      dns::Message reply;
      dns::StartReply(q, reply);
      reply.qr = true;
      const auto key = std::pair{q.question[0].name, q.question[0].type};
      std::lock_guard lock(mu);
      asked.push_back(key);
      if (missing.contains(key.first)) reply.rcode = dns::kNXDomain;
      // Looks up the exact type first and then type 0, so one reply can carry both addresses and a
      // CNAME, as the AAAA reply for d0.test. does.
      for (const auto& k : {key, std::pair{key.first, std::uint16_t(0)}}) {
        if (auto it = records.find(k); it != records.end()) {
          for (const auto& r : it->second) reply.answer.Add(r);
        }
      }
      co_return reply;
    };
  }
  std::size_t Asked() {
    std::lock_guard lock(mu);
    return asked.size();
  }
};

class ExitResolveTest : public AgentTest {
 protected:
  // The direct query is replaced right after the agent is built, so lookupType asks the fake and
  // not the agent's DNS stub. The agent is not logged in here and has no client, so a miss in its
  // table fails with "not connected".
  std::unique_ptr<Agent> NewResolveAgent(ResolveFunc resolver = {}) {
    Config c = MakeConfig();
    c.Netstack = true;
    c.Resolver = std::move(resolver);
    auto a = NewAgent(std::move(c));
    Access::SetDirectQuery(*a, dns.Query());
    return a;
  }
  base::Result<netip::Addr> Resolve(Agent& a, netip::Addr mapped, std::string stack = "") {
    return Run(Access::ExitResolveFor(a, base::Context::Background(), mapped, std::move(stack)));
  }
  FakeDNS dns;
};

// The table is filled by hand, so every case but the last gets its name without a server, and the
// number of questions shows which path the lookup took.
TEST_F(ExitResolveTest, FamiliesCNAMEChainsAndFailures) {
  auto a = NewResolveAgent();
  dns.Add(dns::MakeA("both.test.", 60, {192, 0, 2, 1}));
  dns.Add(dns::MakeAAAA("both.test.", 60, ExitAddr("2001:db8::1").As16()));
  dns.Add(dns::MakeAAAA("six.test.", 60, ExitAddr("2001:db8::6").As16()));
  // c0 -> c1 -> c2 -> c3 -> c4 (an address); d0 -> ... -> d5, d0 also AAAA.
  for (int i = 0; i < 4; ++i) {
    dns.Add(dns::MakeName(fmt::format("c{}.test.", i), dns::kTypeCNAME, 60, fmt::format("c{}.test.", i + 1)));
  }
  dns.Add(dns::MakeA("c4.test.", 60, {192, 0, 2, 4}));
  // The A search asks d0 to d4 and stops with d5 known but not asked, so the A record of d5.test.
  // is never reached.
  for (int i = 0; i < 5; ++i) {
    dns.Add(dns::MakeName(fmt::format("d{}.test.", i), dns::kTypeCNAME, 60, fmt::format("d{}.test.", i + 1)));
  }
  dns.Add(dns::MakeA("d5.test.", 60, {192, 0, 2, 5}));
  dns.missing.insert("gone.test.");
  Access::Mapped(*a).add({{ExitAddr("100.80.0.1"), "both.test"},
                          {ExitAddr("fd7a:115c::1"), "both.test"},
                          {ExitAddr("100.80.0.2"), "six.test"},
                          {ExitAddr("100.80.0.3"), "c0.test"},
                          {ExitAddr("100.80.0.4"), "d0.test"},
                          {ExitAddr("100.80.0.5"), "gone.test"},
                          {ExitAddr("::ffff:100.80.0.6"), "both.test"}},
                         clock.Now());
  // With this record the AAAA search ends at its first question, though the reply also holds the
  // CNAME. Five questions for A and one for AAAA make the six expected below.
  dns.Add(dns::MakeAAAA("d0.test.", 60, ExitAddr("2001:db8::d").As16()));

  struct Case {
    const char* name;
    std::string mapped;
    std::string want;  // or the failure
    std::size_t questions;
  };
  // For six.test the A question comes back empty and the AAAA question answers, which makes two.
  // For gone.test the NXDOMAIN stops the search after one.
  const Case cases[] = {
      {"IPv6 mapped, both families", "fd7a:115c::1", "2001:db8::1", 1},
      {"IPv4 mapped, both families", "100.80.0.1", "192.0.2.1", 1},
      {"an IPv4-mapped IPv6 form counts as IPv4", "::ffff:100.80.0.6", "192.0.2.1", 1},
      {"only AAAA records still answer IPv4", "100.80.0.2", "2001:db8::6", 2},
      {"four CNAMEs in five questions", "100.80.0.3", "192.0.2.4", 5},
      {"a fifth CNAME leaves A empty and AAAA is asked", "100.80.0.4", "2001:db8::d", 6},
      {"NXDOMAIN", "100.80.0.5", "the name has no address", 1},
      {"not in the table and no client", "100.80.0.9", "not connected", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake counts across all cases, so each one compares the difference and not the total.
    const std::size_t before = dns.Asked();
    auto got = Resolve(*a, ExitAddr(c.mapped));
    EXPECT_EQ(got ? got->ToString() : got.error().message(), c.want);
    EXPECT_EQ(dns.Asked() - before, c.questions);
  }
  a->Close();
}

TEST_F(ExitResolveTest, AConfiguredResolverReplacesTheDirectLookup) {
  // Declared before the agent, so it outlives the resolver that captures it by reference.
  std::vector<std::string> asked;
  auto a = NewResolveAgent([&](base::Context, std::string host) -> base::Task<base::Result<std::vector<netip::Addr>>> {
    asked.push_back(host);
    // The IPv6 address comes first on purpose: the mapped address is IPv4, so the second entry
    // must be picked.
    co_return std::vector<netip::Addr>{ExitAddr("2001:db8::5"), ExitAddr("198.51.100.5")};
  });
  Access::Mapped(*a).add({{ExitAddr("100.80.0.1"), "www.example.com"}}, clock.Now());
  auto got = Resolve(*a, ExitAddr("100.80.0.1"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, ExitAddr("198.51.100.5"));
  // The resolver gets the name as the table holds it. The final dot is added only in lookupType,
  // which does not run here.
  EXPECT_EQ(asked, std::vector<std::string>{"www.example.com"});
  EXPECT_EQ(dns.Asked(), 0u);
  a->Close();
}

// The same against a scripted control server for "/exit/lookup".
class ExitLookupServerTest : public WithScriptedControl<ExitResolveTest> {
 protected:
  void SetUp() override { StartScripted(Routes(), "agent-exit-lookup"); }
  // The agent is closed and destroyed before the server stops, since its client still points at
  // that server.
  void TearDown() override {
    if (agent_) agent_->Close();
    agent_.reset();
    StopScripted();
  }
  http::Handler Routes() {
    return [this](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
      auto body = co_await r.ReadBody(1 << 20);
      // Any path without a script gets this 404, so a request the test did not expect fails
      // visibly.
      std::string reply = R"({"code":"not_found","message":"unscripted"})";
      int status = 404;
      {
        // Guards the recorded bodies and the reply, which the test reads and changes through
        // Lookups and Reply. The lock ends before the response is written.
        std::lock_guard lk(mu_);
        if (r.Path() == "/register") {
          reply = R"({"state":"registered","device":{"id":"dev-1","name":"node-1"}})";
          status = 200;
        } else if (r.Path() == "/exit/lookup") {
          // Counted even when the body could not be read. It is then kept as an empty string,
          // which Lookups reports as a parse failure.
          lookups_.push_back(body ? *body : "");
          reply = lookupReply_;
          status = 200;
        }
      }
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      w.Write(reply + "\n");
    };
  }
  // An enrolled node whose client reaches the scripted server.
  Agent& Node(ResolveFunc resolver = {}) {
    agent_ = NewResolveAgent(std::move(resolver));
    // The "registered" reply to "/register" completes the login at once, which gives the agent the
    // client that exitResolveFor needs.
    LoginResult r = Run(agent_->Login(base::Context::Background(),
                                      {.Server = tls_.Base(), .ServerCA = ca_, .AuthKey = "key"}));
    // An EXPECT, because a fatal ASSERT needs a function that returns void.
    EXPECT_TRUE(r.status) << r.status.error().message();
    return *agent_;
  }
  std::vector<controlproto::ExitLookupRequest> Lookups() {
    std::lock_guard lk(mu_);
    std::vector<controlproto::ExitLookupRequest> out;
    for (const auto& b : lookups_) {
      controlproto::ExitLookupRequest req;
      EXPECT_TRUE(controlproto::FromJSON(b, req)) << b;
      out.push_back(req);
    }
    return out;
  }
  void Reply(std::string body) {
    std::lock_guard lk(mu_);
    lookupReply_ = std::move(body);
  }

  std::mutex mu_;
  std::vector<std::string> lookups_;
  // A name without addresses: enough for a node that resolves names itself, but a failure for a
  // shared node that leaves this to the server.
  std::string lookupReply_ = R"({"name":"www.example.com"})";
  std::unique_ptr<Agent> agent_;
};

TEST_F(ExitLookupServerTest, AKeepAliveNameSparesTheServerForThirtyMinutes) {
  Agent& a = Node();
  dns.Add(dns::MakeA("www.example.com.", 60, {192, 0, 2, 80}));
  mapStream s{.ctx = base::Context::Background()};
  controlproto::MapResponse keepAlive;
  keepAlive.keepAlive = true;
  keepAlive.exitNames = {{ExitAddr("100.80.0.7"), "www.example.com"}};
  // The names in a keep-alive frame go into the agent's own table, so the first resolve below
  // needs no lookup.
  ASSERT_TRUE(Access::Frame(a, s, keepAlive));
  auto got = Resolve(a, ExitAddr("100.80.0.7"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, ExitAddr("192.0.2.80"));
  EXPECT_TRUE(Lookups().empty());
  // Exactly the lifetime of a table entry, so the same address now has to be looked up at the
  // server.
  clock.Advance(30min);
  got = Resolve(a, ExitAddr("100.80.0.7"));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(Lookups().size(), 1u);
  EXPECT_EQ(Lookups()[0], (controlproto::ExitLookupRequest{.addr = ExitAddr("100.80.0.7")}));
  // The answer is in the table again.
  got = Resolve(a, ExitAddr("100.80.0.7"));
  // Still one request, since the lookup before it put the name back with a new lifetime.
  EXPECT_EQ(Lookups().size(), 1u);

  // A stack key with no stack: the server every time, with the key.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Resolve(a, ExitAddr("100.80.0.7"), "entry:org-1"));
  // One earlier lookup plus two with the stack key. The name held in the agent's own table is not
  // used for a stack.
  ASSERT_EQ(Lookups().size(), 3u);
  EXPECT_EQ(Lookups()[2], (controlproto::ExitLookupRequest{.addr = ExitAddr("100.80.0.7"), .stack = "entry:org-1"}));
}

TEST_F(ExitLookupServerTest, ASharedNodeWithoutAResolverLetsTheServerResolve) {
  Agent& a = Node();
  Access::SetSharedNode(a, controlproto::SharedNode{.id = "sn-1", .name = "shared"});
  Reply(R"({"name":"www.example.com","addrs":["2001:db8::80","192.0.2.80"]})");
  for (int i = 0; i < 2; ++i) {
    auto got = Resolve(a, ExitAddr("100.80.0.7"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, ExitAddr("192.0.2.80"));
  }
  // Two resolves make two requests: with resolve set, the name table is left out and stays empty.
  ASSERT_EQ(Lookups().size(), 2u);
  EXPECT_EQ(Lookups()[1], (controlproto::ExitLookupRequest{.addr = ExitAddr("100.80.0.7"), .resolve = true}));
  EXPECT_EQ(Access::Mapped(a).size(), 0u);
  EXPECT_EQ(dns.Asked(), 0u);
  // With a name but no addresses the agent does not fall back to its own DNS question. The empty
  // list is the failure.
  Reply(R"({"name":"www.example.com"})");
  auto got = Resolve(a, ExitAddr("100.80.0.7"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the name has no address");
}

}  // namespace
}  // namespace kestramar::agent
