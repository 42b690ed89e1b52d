/*
 * Checks the DNS answerer against one fixed organisation, at three depths. The fixture tests run
 * queries through a server whose upstream and name mapper are recorders, so a case can check the
 * reply and also what was asked of the outside. The option tests call the EDNS helper functions
 * directly, with no server at all. The last test puts the same answerer behind a real listening
 * DNS server and reads its replies with kdig. Within a fixture test the recorders keep growing
 * from case to case, so cases compare sizes before and after.
 */
#include "internal/dnssrv/server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "internal/dnssrv/front.h"
#include "internal/policy/test_util.h"
#include "platform/base/testing/shell.h"
#include "platform/dns/netns_fixture.h"

namespace kestramar::dnssrv {
namespace {

namespace asio = boost::asio;
using policy::testing::kNow;

// Zones nested like a real organisation's; "laptop" may use the sign-in
// tunnel, "home" is a WireGuard network device with the capability, "phone"
// lacks it; Ann's devices reach "web" (by name and by alias) and map
// "*.video.test" through the exit.
constexpr std::string_view kOrg = R"({
  "org": {"id": "o1", "slug": "acme"},
  "users": [{"id": "ann"}, {"id": "bob"}],
  "networks": {"n1": "office"},
  "devices": [
    {"id": "laptop", "name": "Laptop", "owner": "ann", "addrs": ["100.64.0.1", "fd7a::1"], "caps": ["idp_tunnel"]},
    {"id": "home", "kind": "stationary_network", "network": "n1", "wireguard": "network", "caps": ["idp_tunnel"]},
    {"id": "phone", "owner": "bob", "addrs": ["100.64.0.2"]},
    {"id": "pending", "owner": "ann", "approved": false, "caps": ["idp_tunnel"]},
    {"id": "srv", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.3"]},
    {"id": "gw-plain", "kind": "stationary_network", "network": "n1", "caps": ["jump"]},
    {"id": "exit1", "kind": "stationary_network", "network": "n1", "flags": ["exit"], "caps": ["exit"]}
  ],
  "routes": [{"device": "gw-plain", "cidr": "10.9.0.0/24"}],
  "apps": [
    {"id": "web", "hostDevice": "srv", "ports": ["http=tcp/80:http"]},
    {"id": "alias", "gateway": "gw-plain", "host": "db.lan", "ports": ["tcp/5432"]},
    {"id": "stream", "kind": "internet", "gateway": "exit1", "failure": "direct", "patterns": ["*.video.test"]}
  ],
  "domains": [
    {"id": "d-web", "fqdn": "web.corp.internal", "app": "web"},
    {"id": "d-alias", "fqdn": "alias.corp.internal", "app": "alias"}
  ],
  "rules": [
    {"id": "r-web", "subject": "user:ann", "app": "web"},
    {"id": "r-alias", "subject": "user:ann", "app": "alias"},
    {"id": "r-stream", "subject": "user:ann", "app": "stream"}
  ],
  "zones": ["corp.internal", "eu.corp.internal"],
  "upstreams": ["https://dns.example/dns-query"],
  "dnsRules": {"ann": [{"pattern": "ads.example"}]}
})";

// Answers every query with a fixed RCODE (or fails), keeping what it saw.
class RecordingUpstream : public Upstream {
 public:
  // The reply starts as a copy of the query, so the question and the remaining header bits carry
  // over, and what is set below is the whole difference.
  base::Task<base::Result<dns::Message>> Exchange(base::Context, const dns::Message& query,
                                                  const std::vector<std::string>& upstreams) override {
    {
      // Recording comes before the failure check, so an exchange that fails still counts as one
      // that reached the upstream.
      std::lock_guard lock(mu);
      seen.push_back(query);
      // Replaced on each call, unlike seen: afterwards it holds the list passed with the last
      // query.
      urls = upstreams;
    }
    if (fail) co_return base::Fail("upstream down");
    dns::Message r = query;
    r.id = 0x7777;  // the answerer puts the query's ID back
    r.qr = true;
    r.ra = true;
    r.rcode = rcode;
    // The record is TXT whatever type was asked. An A query that was forwarded therefore shows
    // type 16 in its summary, which no local address answer would.
    if (rcode == dns::kNoError) r.answer.Add(dns::MakeTXT(query.question[0].name, 30, {"from upstream"}));
    co_return r;
  }
  // Guards seen and urls while exchanges run. Tests read them without it, once the event loop that
  // ran the exchange has returned.
  std::mutex mu;
  std::vector<dns::Message> seen;
  std::vector<std::string> urls;
  std::uint16_t rcode = dns::kNoError;
  // Takes precedence over rcode, because Exchange returns before it looks at the code.
  bool fail = false;
};

// Bits for the opts argument of Query, so they can be combined: kNoMap | kTell is 3 and adds both
// private options.
constexpr int kNoMap = 1;
constexpr int kTell = 2;

// Sets RD and CD and a fixed ID so that tests can tell whether a reply echoes them. With opts 0
// the query has no OPT record at all, which is a case of its own for addOpt.
dns::Message Query(std::string_view name, std::uint16_t type, int opts = 0) {
  dns::Message q;
  q.id = 0x1234;
  q.rd = true;
  q.cd = true;
  q.question.Add() = dns::Question{std::string(name), type, dns::kClassIN};
  if (opts) {
    dns::Record& opt = q.additional.Add();
    opt.name = ".";
    opt.type = dns::kTypeOPT;
    opt.rdata.opt.udp_size = 1232;
    // An ordinary option next to the private ones. Tests count on it being the one left after the
    // private options are taken out.
    opt.rdata.opt.options.Add() = dns::Option{10, "cookie12"};
    if (opts & kNoMap) opt.rdata.opt.options.Add() = dns::Option{kOptNoMapping, ""};
    // The data differs from the single byte 1 expected in a reply, so a server that merely echoed
    // the query's option would show as fwd=bad in Summary.
    if (opts & kTell) opt.rdata.opt.options.Add() = dns::Option{kOptTellForwarded, "x"};
  }
  return q;
}

std::string RecordText(const dns::Record& r) {
  std::string data;
  switch (r.type) {
    case dns::kTypeA: data = fmt::format("{}.{}.{}.{}", r.rdata.ip[0], r.rdata.ip[1], r.rdata.ip[2], r.rdata.ip[3]); break;
    case dns::kTypeAAAA: data = netip::Addr::V6(r.rdata.ip).ToString(); break;
    case dns::kTypeCNAME: data = r.rdata.target; break;
    case dns::kTypeSOA: data = fmt::format("{} {} {} {} {} {} {}", r.rdata.target, r.rdata.mailbox, r.rdata.serial,
                                           r.rdata.refresh, r.rdata.retry, r.rdata.expire, r.rdata.minimum); break;
    // Shows just the first string, and guards against a TXT record that has none.
    case dns::kTypeTXT: data = r.rdata.strings.empty() ? "" : r.rdata.strings[0]; break;
    default: data = "?";
  }
  return fmt::format("{} {} {} {}", r.name, r.type == dns::kTypeSOA ? "SOA" : std::to_string(r.type), r.ttl, data);
}

// One line that tells what a reply says: RCODE, flags, sections, option 65302.
std::string Summary(const dns::Message& m) {
  std::vector<std::string> an, ns;
  for (const auto& r : m.answer) an.push_back(RecordText(r));
  // An SOA is cut down to its owner name, since the tables care which zone was chosen. Its full
  // values are checked once, at the end of Table.
  for (const auto& r : m.authority) ns.push_back(r.type == dns::kTypeSOA ? r.name + " SOA" : RecordText(r));
  std::string tell;
  if (const dns::Record* opt = m.FindOpt()) {
    for (const auto& o : opt->rdata.opt.options) {
      // Adds one mark per matching option, so a reply carrying it twice would print it twice and
      // fail the comparison.
      if (o.code == kOptTellForwarded) tell += fmt::format(" fwd={}", o.data == "\x01" ? "1" : "bad");
    }
  }
  return fmt::format("{}{} an=[{}] ns=[{}]{}", dns::RcodeName(m.rcode), m.aa ? " aa" : "", fmt::join(an, "; "),
                     fmt::join(ns, "; "), tell);
}

// GoogleTest builds a new fixture for each test, so recorded queries, mappings and changed hooks
// do not carry over from one test to another.
class AnswerTest : public ::testing::Test {
 protected:
  AnswerTest() {
    snap = policy::testing::Load(kOrg);
    upstream = std::make_shared<RecordingUpstream>();
    // The fixture keeps its own pointer, so a test can clear srv.Upstream and later put the same
    // recorder back.
    srv.Upstream = upstream;
    srv.TunnelHost = [] { return std::string("ctrl.acme.test"); };
    // A coroutine lambda reads its captures from the closure object, which must outlive the call;
    // here srv holds it. The strings are taken by value so that the coroutine owns them.
    srv.MapName = [this](base::Context, std::string org, std::string app,
                         std::string name) -> base::Task<base::Result<MappedAddrs>> {
      {
        std::lock_guard lock(mu);
        mapped.push_back(fmt::format("{} {} {}", org, app, name));
      }
      // The call is logged before this check, so a failed mapping counts in mapped too. The table
      // uses it for fail.video.test., which must become SERVFAIL.
      if (name.starts_with("fail.")) co_return base::Fail("no block left");
      // The second address is left unset, so an AAAA query for a mapped name has nothing to give
      // and the table expects an empty NOERROR.
      co_return MappedAddrs{netip::Addr::V4(100, 80, 0, 7), netip::Addr{}};
    };
  }

  // Runs one query to its end on an event loop of its own and returns the reply, which makes the
  // coroutine look like a plain call. An exception thrown in Answer comes out of get().
  dns::Message Ask(std::string_view device, dns::Message q) {
    {
      // Every case here asks the upstream afresh; the cache has tests of its own.
      std::lock_guard lock(srv.mu);
      // Cleared before the query and not after it, so the answer just fetched stays in the cache.
      // The AnswerNow test depends on that.
      srv.cache.clear();
    }
    asio::io_context io;
    auto fut = asio::co_spawn(io, srv.Answer(base::Context::Background(), *snap, "o1", device, q, kNow),
                              asio::use_future);
    // Returns once the coroutine has finished and no work is left, so the future is ready when it
    // is read below.
    io.run();
    return fut.get();
  }

  std::shared_ptr<policy::OrgState> snap;
  std::shared_ptr<RecordingUpstream> upstream;
  Server srv;
  std::mutex mu;
  // One "org app name" line per MapName call, such as "o1 stream cdn.video.test.".
  std::vector<std::string> mapped;
};

// Each row checks the reply's text, whether the upstream was asked, the echoed header and whether
// a name was mapped. Checking the side effects separately catches a reply that looks right but
// took the wrong path.
TEST_F(AnswerTest, Table) {
  struct Case {
    const char* device;
    const char* name;
    std::uint16_t type;
    int opts;
    const char* want;
    bool forwarded;
  };
  const Case cases[] = {
      // The tunnel host, across case and with or without the trailing dot.
      {"laptop", "CTRL.Acme.Test.", dns::kTypeA, 0, "NOERROR an=[CTRL.Acme.Test. 1 60 100.100.100.101] ns=[]", false},
      {"laptop", "ctrl.acme.test", dns::kTypeAAAA, 0, "NOERROR an=[ctrl.acme.test 28 60 fd7a:6b6d:7273::101] ns=[]", false},
      {"laptop", "ctrl.acme.test.", dns::kTypeMX, 0, "NOERROR an=[] ns=[ctrl.acme.test. SOA]", false},
      // Without the capability, or as a WireGuard network device: resolved like any name.
      {"phone", "ctrl.acme.test.", dns::kTypeA, 0, "NOERROR an=[ctrl.acme.test. 16 30 from upstream] ns=[]", true},
      {"home", "ctrl.acme.test.", dns::kTypeA, 0, "NOERROR an=[ctrl.acme.test. 16 30 from upstream] ns=[]", true},
      // Mesh answers: addresses, an empty type with the first zone's SOA, an alias.
      {"laptop", "Web.Corp.Internal.", dns::kTypeA, 0, "NOERROR aa an=[Web.Corp.Internal. 1 60 100.64.0.3] ns=[]", false},
      {"laptop", "web.corp.internal.", dns::kTypeMX, 0, "NOERROR aa an=[] ns=[corp.internal. SOA]", false},
      {"laptop", "laptop.corp.internal.", dns::kTypeAAAA, kTell, "NOERROR aa an=[laptop.corp.internal. 28 60 fd7a::1] ns=[]", false},
      {"laptop", "alias.corp.internal.", dns::kTypeAAAA, 0, "NOERROR aa an=[alias.corp.internal. 5 60 db.lan.] ns=[]", false},
      // No such name: the zone's SOA, or one owned by the lower-cased name itself.
      {"laptop", "Nope.Corp.Internal.", dns::kTypeA, kTell, "NXDOMAIN an=[] ns=[corp.internal. SOA]", false},
      {"pending", "Web.Example.", dns::kTypeA, 0, "NXDOMAIN an=[] ns=[web.example. SOA]", false},
      {"ghost", "web.corp.internal.", dns::kTypeA, 0, "NXDOMAIN an=[] ns=[corp.internal. SOA]", false},
      // The tunnel host needs the capability, not an active device.
      {"pending", "ctrl.acme.test.", dns::kTypeA, 0, "NOERROR an=[ctrl.acme.test. 1 60 100.100.100.101] ns=[]", false},
      // Blocked names.
      {"laptop", "ads.example.", dns::kTypeA, 0, "NOERROR an=[ads.example. 1 60 0.0.0.0] ns=[]", false},
      {"laptop", "ads.example.", dns::kTypeAAAA, 0, "NOERROR an=[ads.example. 28 60 ::] ns=[]", false},
      {"laptop", "ads.example.", dns::kTypeTXT, 0, "NOERROR an=[] ns=[]", false},
      // Names mapped through the exit.
      {"laptop", "cdn.video.test.", dns::kTypeA, 0, "NOERROR an=[cdn.video.test. 1 300 100.80.0.7] ns=[]", false},
      {"laptop", "cdn.video.test.", dns::kTypeAAAA, 0, "NOERROR an=[] ns=[]", false},
      {"laptop", "fail.video.test.", dns::kTypeA, kTell, "SERVFAIL an=[] ns=[]", false},
      {"laptop", "cdn.video.test.", dns::kTypeHTTPS, 0, "NOERROR an=[] ns=[cdn.video.test. SOA]", false},
      {"laptop", "cdn.video.test.", dns::kTypeTXT, 0, "NOERROR an=[cdn.video.test. 16 30 from upstream] ns=[]", true},
      // With 65301 nothing is mapped: the name goes upstream.
      {"laptop", "cdn.video.test.", dns::kTypeA, kNoMap, "NOERROR an=[cdn.video.test. 16 30 from upstream] ns=[]", true},
      // 65302 on a forwarded answer.
      {"laptop", "example.org.", dns::kTypeTXT, kTell, "NOERROR an=[example.org. 16 30 from upstream] ns=[] fwd=1", true},
  };
  for (const Case& c : cases) {
    const std::size_t before = upstream->seen.size();
    const std::size_t maps_before = mapped.size();
    dns::Message r = Ask(c.device, Query(c.name, c.type, c.opts));
    EXPECT_EQ(Summary(r), c.want) << c.device << " " << c.name << " " << c.type;
    // Exactly one exchange for a forwarded name and none otherwise, so a repeated query to the
    // upstream fails as well.
    EXPECT_EQ(upstream->seen.size() - before, c.forwarded ? 1u : 0u) << c.device << " " << c.name;
    // Every reply: the query's ID, QR, RA, RD and CD echoed, the question copied.
    EXPECT_EQ(r.id, 0x1234);
    EXPECT_TRUE(r.qr && r.ra && r.rd && r.cd) << c.name;
    ASSERT_EQ(r.question.size(), 1u);
    // The spelling must come back as it was asked, capitals and a missing trailing dot included.
    EXPECT_EQ(r.question[0].name, c.name);
    // A mapping is expected for address queries under video.test without the opt-out bit. The
    // HTTPS and TXT rows for the same name therefore fall into the other branch and must leave the
    // list alone.
    if (std::string_view(c.name).find("video") != std::string_view::npos && (c.type == dns::kTypeA || c.type == dns::kTypeAAAA) &&
        !(c.opts & kNoMap)) {
      ASSERT_EQ(mapped.size(), maps_before + 1) << c.name;
      EXPECT_EQ(mapped.back(), fmt::format("o1 stream {}", c.name));
    } else {
      EXPECT_EQ(mapped.size(), maps_before) << c.name;
    }
  }
  // The SOA's fixed values.
  dns::Message nx = Ask("laptop", Query("nope.corp.internal.", dns::kTypeA));
  ASSERT_EQ(nx.authority.size(), 1u);
  // The record's TTL and its last field are both 10. Resolvers keep a negative answer for the
  // smaller of the two, so here for ten seconds.
  EXPECT_EQ(RecordText(nx.authority[0]),
            "corp.internal. SOA 10 ns.kestramar.invalid. hostmaster.kestramar.invalid. 1 3600 600 86400 10");
  // A name under the inner zone gets the first zone of the list that holds it.
  nx = Ask("laptop", Query("x.eu.corp.internal.", dns::kTypeA));
  // The name lies in both corp.internal and eu.corp.internal. The order of the list decides, not
  // the longest match, so the outer zone is expected.
  EXPECT_EQ(nx.authority[0].name, "corp.internal.");
  // Neither private option ever reached the upstream; the others did.
  for (const dns::Message& q : upstream->seen) {
    // The client's ID is passed on unchanged. The recorder answers with 0x7777, so the ID check in
    // the loop above also proves that the reply's ID is restored.
    EXPECT_EQ(q.id, 0x1234);
    if (const dns::Record* opt = q.FindOpt()) {
      // Two forwarded rows carry an OPT record, one with each private option, so this covers the
      // removal of both.
      ASSERT_EQ(opt->rdata.opt.options.size(), 1u);
      EXPECT_EQ(opt->rdata.opt.options[0].code, 10);
    }
  }
  EXPECT_EQ(upstream->urls, std::vector<std::string>{"https://dns.example/dns-query"});
}

// Each message breaks one rule and must be refused with FORMERR before any lookup, which is why
// the upstream must have seen nothing at the end.
TEST_F(AnswerTest, FormatErrors) {
  dns::Message two = Query("web.corp.internal.", dns::kTypeA);
  two.question.Add() = dns::Question{"second.example.", dns::kTypeA, dns::kClassIN};
  dns::Message qr = Query("web.corp.internal.", dns::kTypeA);
  qr.qr = true;
  dns::Message notify = Query("corp.internal.", dns::kTypeSOA);
  notify.opcode = dns::kOpNotify;
  dns::Message update = Query("corp.internal.", dns::kTypeSOA);
  update.opcode = dns::kOpUpdate;
  dns::Message none = Query("x.", dns::kTypeA);
  // Built with a question and then emptied, so the rest of the header matches the other cases.
  none.question.Clear();
  struct Case {
    const char* what;
    dns::Message q;
    std::uint8_t opcode;
    // RD and CD are echoed for the ordinary query opcode alone. Query sets both bits, yet the
    // NOTIFY and UPDATE rows expect them cleared.
    bool rd_cd;
    // At most the first question is copied: two questions give 1, none gives 0.
    std::size_t questions;
  };
  const Case cases[] = {{"two questions", two, dns::kOpQuery, true, 1}, {"QR set", qr, dns::kOpQuery, true, 1},
                        {"NOTIFY", notify, dns::kOpNotify, false, 1},   {"UPDATE", update, dns::kOpUpdate, false, 1},
                        {"no question", none, dns::kOpQuery, true, 0}};
  for (const Case& c : cases) {
    dns::Message r = Ask("laptop", c.q);
    EXPECT_EQ(r.rcode, dns::kFormErr) << c.what;
    EXPECT_EQ(r.opcode, c.opcode) << c.what;
    EXPECT_EQ(r.rd, c.rd_cd) << c.what;
    EXPECT_EQ(r.cd, c.rd_cd) << c.what;
    EXPECT_TRUE(r.qr && r.ra && !r.aa) << c.what;
    ASSERT_EQ(r.question.size(), c.questions) << c.what;
    // Without this guard the "no question" row would index an empty section.
    if (c.questions) {
      EXPECT_EQ(r.question[0], c.q.question[0]) << c.what;
    }
    // Covers the additional section too, so an error reply must carry no OPT record.
    EXPECT_TRUE(r.answer.empty() && r.authority.empty() && r.additional.empty()) << c.what;
  }
  EXPECT_TRUE(upstream->seen.empty());
}

// Pins down when a reply tells that it was forwarded: the query asked for it and the upstream gave
// a usable answer. NXDOMAIN counts as usable; SERVFAIL, a failed exchange and a missing upstream
// do not.
TEST_F(AnswerTest, ForwardingOutcomesAndTheTellOption) {
  struct Case {
    const char* what;
    bool unset;
    bool fail;
    std::uint16_t rcode;
    int opts;
    std::string want;
  };
  const Case cases[] = {
      {"NXDOMAIN told", false, false, dns::kNXDomain, kTell, "NXDOMAIN an=[] ns=[] fwd=1"},
      {"SERVFAIL never told", false, false, dns::kServFail, kTell, "SERVFAIL an=[] ns=[]"},
      {"failure is SERVFAIL", false, true, 0, kTell, "SERVFAIL an=[] ns=[]"},
      {"no upstream is SERVFAIL", true, false, 0, kTell, "SERVFAIL an=[] ns=[]"},
      {"not asked, not told", false, false, dns::kNoError, 0, "NOERROR an=[example.org. 16 30 from upstream] ns=[]"},
  };
  for (const Case& c : cases) {
    // The rows share one recorder, so all three settings are written each time; otherwise the
    // failure set in the third row would leak into the last.
    upstream->fail = c.fail;
    upstream->rcode = c.rcode;
    srv.Upstream = c.unset ? nullptr : upstream;
    dns::Message r = Ask("laptop", Query("example.org.", dns::kTypeA, c.opts));
    EXPECT_EQ(Summary(r), c.want) << c.what;
    // Holds for replies made locally after a failure as well as for those that came with the
    // upstream's own ID.
    EXPECT_EQ(r.id, 0x1234) << c.what;
  }
}

// AnswerNow gives a finished reply or declines. The test goes through a miss, lets Ask fill the
// cache, then expects a hit with no further upstream query.
TEST_F(AnswerTest, AForwardedNameTheCacheHoldsIsAnsweredAtOnce) {
  // A plain call with no event loop behind it, so it cannot wait for an upstream; returning false
  // leaves the query to Answer.
  const auto now = [&](dns::Message q, dns::Message& out) {
    return srv.AnswerNow(base::Context::Background(), *snap, "o1", "laptop", q, kNow, out);
  };
  dns::Message out;
  EXPECT_FALSE(now(Query("example.org.", dns::kTypeTXT), out));
  EXPECT_EQ(out, dns::Message{});  // left for Answer, untouched
  const dns::Message forwarded = Ask("laptop", Query("example.org.", dns::kTypeTXT));
  ASSERT_EQ(upstream->seen.size(), 1u);
  // The entry was stored for example.org. and is found under another spelling, so the lookup
  // ignores case.
  ASSERT_TRUE(now(Query("Example.ORG.", dns::kTypeTXT), out));
  // The record keeps the owner name the upstream sent, while the question checked below takes the
  // spelling of the new query.
  EXPECT_EQ(Summary(out), "NOERROR an=[example.org. 16 30 from upstream] ns=[]");
  EXPECT_EQ(out.id, forwarded.id);
  EXPECT_EQ(out.question[0].name, "Example.ORG.");
  // Another type is another entry; a private option still needs Answer.
  EXPECT_FALSE(now(Query("example.org.", dns::kTypeA), out));
  EXPECT_FALSE(now(Query("example.org.", dns::kTypeTXT, kTell), out));
  EXPECT_EQ(upstream->seen.size(), 1u);
}

TEST(Options, TakeAndAdd) {
  dns::Message q = Query("a.example.", dns::kTypeA, kNoMap | kTell);
  // A second copy of the option. One takeOpt call must remove both, since the next call has to
  // find nothing.
  q.FindOpt()->rdata.opt.options.Add() = dns::Option{kOptNoMapping, "again"};
  EXPECT_TRUE(takeOpt(q, kOptNoMapping));
  EXPECT_FALSE(takeOpt(q, kOptNoMapping));
  EXPECT_TRUE(takeOpt(q, kOptTellForwarded));
  ASSERT_EQ(q.FindOpt()->rdata.opt.options.size(), 1u);  // the cookie stays
  dns::Message plain = Query("a.example.", dns::kTypeA);
  // A query without an OPT record is a normal input and counts as "not present".
  EXPECT_FALSE(takeOpt(plain, kOptTellForwarded));

  // addOpt: the query's payload size, or 4096 without OPT; an existing OPT
  // record of the reply gets the option appended.
  struct Case {
    bool query_opt;
    bool reply_opt;
    std::uint16_t want_size;
    std::size_t want_options;
  };
  // The first row takes 1232 from the query's OPT record, the second has none to copy and falls
  // back to 4096. In the third the reply's own record wins: its size stays 512, and its one option
  // plus the new one make 2.
  const Case cases[] = {{true, false, 1232, 1}, {false, false, 4096, 1}, {true, true, 512, 2}};
  for (const Case& c : cases) {
    dns::Message query = Query("a.example.", dns::kTypeA, c.query_opt ? kTell : 0);
    dns::Message r;
    reply(query, dns::kNoError, r);
    if (c.reply_opt) {
      dns::Record& opt = r.additional.Add();
      opt.name = ".";
      opt.type = dns::kTypeOPT;
      opt.rdata.opt.udp_size = 512;
      opt.rdata.opt.options.Add() = dns::Option{10, "x"};
    }
    addOpt(r, query, kOptTellForwarded);
    const dns::Record* opt = r.FindOpt();
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(opt->name, ".");
    EXPECT_EQ(opt->rdata.opt.udp_size, c.want_size);
    EXPECT_EQ(opt->rdata.opt.version, 0);
    EXPECT_FALSE(opt->rdata.opt.dnssec_ok);
    ASSERT_EQ(opt->rdata.opt.options.size(), c.want_options);
    // The new option goes last, after what was there. The parentheses keep the comma inside the
    // braces from splitting the macro's arguments.
    EXPECT_EQ(opt->rdata.opt.options.back(), (dns::Option{kOptTellForwarded, "\x01"}));
    // It packs and parses back.
    std::vector<std::uint8_t> wire;
    ASSERT_TRUE(dns::Pack(r, wire));
    dns::Message back;
    ASSERT_TRUE(dns::Parse(wire, back));
    EXPECT_EQ(back.FindOpt()->rdata.opt.options.size(), c.want_options);
  }
}

}  // namespace
}  // namespace kestramar::dnssrv

namespace kestramar::dnssrv {
namespace {

// The same answers seen from outside: kdig against the front, in a
// namespace of the test's own with only lo.
TEST(Front, KdigSeesTheFlagsAndSections) {
  // Making a network namespace needs root, so the test is skipped elsewhere instead of failing.
  if (::getuid() != 0 || base::testutil::Sh("command -v kdig").status != 0) GTEST_SKIP() << "needs root and kdig";
  dns::testing::LoopbackNetns ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  FrontSetup setup{policy::testing::Load(kOrg), "o1", "laptop", kNow};
  Server answerer;
  // No upstream or mapper is set, so the cases below stick to names that are answered locally.
  answerer.TunnelHost = [] { return std::string("ctrl.acme.test"); };
  asio::io_context io;
  // Keeps run() from returning while the loop has nothing to do, which would otherwise happen if
  // the thread started before the server added its work.
  auto guard = asio::make_work_guard(io);
  // The loop needs its own thread because this one blocks while kdig runs.
  std::thread loop([&] { io.run(); });
  base::SystemClock clock;
  dns::Server server(io, clock, base::Logger(), FrontHandler(answerer, setup));
  {
    // A socket belongs to the network namespace it was created in, so Start runs inside it. The
    // test thread leaves again right after, and kdig is brought in through the ns.Exec() prefix.
    dns::testing::InNetns in(ns);
    ASSERT_TRUE(in.ok());
    ASSERT_TRUE(server.Start(base::Context::Background()));
  }
  struct Case {
    const char* args;
    // Pieces of kdig's output that must all appear, in no particular order.
    std::vector<std::string> want;
  };
  // The semicolon closing each flag list matters: "Flags: qr aa rd ra" without it would also match
  // a reply that has cd set. kdig sets RD by default, so +nordflag shows that the bit is copied
  // from the query and not simply switched on.
  const Case cases[] = {
      {"web.corp.internal A", {"status: NOERROR", "Flags: qr aa rd ra;", "ANSWER: 1; AUTHORITY: 0", "100.64.0.3"}},
      {"web.corp.internal MX +cd", {"status: NOERROR", "Flags: qr aa rd ra cd;", "ANSWER: 0; AUTHORITY: 1", "corp.internal."}},
      {"nope.corp.internal A +tcp", {"status: NXDOMAIN", "Flags: qr rd ra;", "ANSWER: 0; AUTHORITY: 1", "ns.kestramar.invalid."}},
      {"ads.example TXT +nordflag", {"status: NOERROR", "Flags: qr ra;", "ANSWER: 0; AUTHORITY: 0"}},
      {"ads.example A", {"Flags: qr rd ra;", "0.0.0.0"}},
      {"CTRL.acme.test AAAA", {"Flags: qr rd ra;", "fd7a:6b6d:7273::101"}},
  };
  for (const Case& c : cases) {
    // With no retry, a lost or late reply shows up as a failure instead of being covered by a
    // second attempt.
    auto out = base::testutil::Sh(ns.Exec() + "kdig @127.0.0.1 -p " + std::to_string(server.Port()) +
                                  " +time=5 +retry=0 " + c.args);
    for (const std::string& w : c.want) EXPECT_NE(out.out.find(w), std::string::npos) << c.args << ": " << w << "\n" << out.out;
  }
  // The server is closed while its loop still runs. Dropping the guard then lets run() return, and
  // without that the join below would wait forever.
  server.Close();
  guard.reset();
  loop.join();
}

}  // namespace
}  // namespace kestramar::dnssrv
