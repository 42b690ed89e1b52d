// The entry, sidecar, DNS, REST API and tunnel routes over the route table,
// with an organisation written to a real database and compiled by the
// policy: an entry node, an app host with two web apps on verified
// external domains (one injecting identity headers), and a user's laptop.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <unistd.h>
#include <set>

#include "internal/authn/authn.h"
#include "internal/control/db_writer.h"
#include "internal/control/load_org.h"
#include "internal/control/routes_testing.h"
#include "internal/control/tunnel.h"
#include "internal/core/oidc_provider.h"
#include "internal/dnssrv/server.h"
#include "internal/policy/fixture.h"
#include "internal/controlproto/entry.h"
#include "internal/controlproto/json.h"
#include "internal/controlproto/time.h"
#include "platform/base/encoding.h"
#include "platform/dns/message.h"
#include "platform/base/testing/shell.h"
#include "platform/http/byte_stream.h"
#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"
#include "platform/jose/jose.h"
#include "internal/core/certificates.h"

namespace kestramar::control {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using store::testing::Must;
using testing::exchange;
using testing::peer;
using testing::RoutesTest;

// The manual clock starts at 2023-11-14T22:13:20Z; r-web ends an hour later.
constexpr std::string_view kShop = R"({
  "org": {"id": "o1", "slug": "shop", "name": "Shop"},
  "users": [{"id": "u-ann", "email": "ann@shop.test", "name": "Ann"},
            {"id": "u-bob", "email": "bob@shop.test", "name": "Bob"},
            {"id": "u-cat", "email": "cat@shop.test", "name": "Cat", "active": false}],
  "teams": {"t-ops": "ops"},
  "networks": {"n1": "hq"},
  "memberships": [{"user": "u-ann", "team": "t-ops"}],
  "devices": [
    {"id": "edge", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.1.1"],
     "flags": ["entry"], "caps": ["entry"]},
    {"id": "srv", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.2.1"]},
    {"id": "ann-laptop", "owner": "u-ann", "addrs": ["100.64.0.7", "fd7a:6b6d:7273::5"]},
    {"id": "bob-laptop", "owner": "u-bob", "addrs": ["100.64.0.8"], "blocked": true},
    {"id": "old-laptop", "owner": "u-ann", "addrs": ["100.64.0.9"], "keyExpiry": "2023-01-01T00:00:00Z"},
    {"id": "cat-laptop", "owner": "u-cat", "addrs": ["100.64.0.10"]},
    {"id": "gw", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.1.2"],
     "flags": ["exit"], "caps": ["exit"]}
  ],
  "orgNodes": {"edge": {"regionId": 900, "region": "hq", "hostname": "edge.shop.test", "entryEnabled": true}},
  "apps": [{"id": "a-web", "hostDevice": "srv", "ports": ["http=tcp/80:http"]},
           {"id": "a-plain", "hostDevice": "srv", "ports": ["http=tcp/8080:http"]},
           {"id": "a-net", "kind": "internet", "gateway": "gw", "failure": "block",
            "patterns": ["*.video.test"], "blocks": ["100.100.0.0/24", "fd00:100::/64"]}],
  "rules": [{"id": "r-web", "subject": "user:u-ann", "app": "a-web", "validUntil": "2023-11-14T23:13:20Z"},
            {"id": "r-plain", "subject": "user:u-ann", "app": "a-plain"},
            {"id": "r-net", "subject": "user:u-ann", "app": "a-net"}],
  "zones": ["shop.internal"],
  "upstreams": ["https://resolver.example.test/dns-query"],
  "domains": [{"id": "d-web", "fqdn": "web.shop.test", "external": true, "verified": true, "app": "a-web",
               "port": "http", "injectHeaders": true},
              {"id": "d-plain", "fqdn": "plain.shop.test", "external": true, "verified": true,
               "app": "a-plain", "port": "http"}]
})";

// The claims of a signed token, unverified.
boost::json::object Claims(const std::string& token) {
  // The payload is what lies between the first two dots: for "h.p.s" they are at 1 and 3, so one
  // character from position 2 is decoded. With no dot at all, first + 1 wraps to 0, the second
  // search fails too, and the result is an empty object. Str then yields "" for its claims, so a
  // comparison fails with a readable value. A payload that decodes but is not a JSON object
  // throws.
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return {};
  auto payload = base::Base64Decode(token.substr(first + 1, second - first - 1), base::Base64::kUrlRaw);
  if (!payload) return {};
  return boost::json::parse(*payload).as_object();
}

// A missing key and a value of another type both read as "", so this cannot tell them apart;
// claims that are not strings, such as iat and groups, are read from the object directly.
std::string Str(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

// Upstream resolvers that record every query: names under "www." have the
// address 192.0.2.80 (A only), every other name no address.
class recordingUpstream final : public dnssrv::Upstream {
 public:
  // Called from the server's coroutines while a test may be reading the record, so the query is
  // stored under the lock. The block ends the lock before the reply is built. The list of
  // resolvers it is given is ignored.
  base::Task<base::Result<dns::Message>> Exchange(base::Context, const dns::Message& query,
                                                  const std::vector<std::string>&) override {
    {
      std::lock_guard lk(mu);
      seen.push_back(query);
    }
    dns::Message out;
    dns::StartReply(query, out);
    out.qr = true;
    const auto& q = query.question.front();
    if (q.type == dns::kTypeA && q.name.starts_with("www.")) out.answer.Add(dns::MakeA(q.name, 30, {192, 0, 2, 80}));
    co_return out;
  }
  std::vector<dns::Message> queries() {
    // Returns a copy, so a test can index it at leisure while later queries are still being
    // appended.
    std::lock_guard lk(mu);
    return seen;
  }

 private:
  std::mutex mu;
  std::vector<dns::Message> seen;
};

// Gives each test organisation o1 from kShop in a fresh store and turns its devices into connected
// peers. As() binds a new connection to a device, while Gateway() followed by Stack() builds the
// instance-wide counterpart of an entry node. Bodies and expected errors are made with Body() and
// Err(), and DNS queries that leave the server end up in upstream_.
class EntryRoutesTest : public RoutesTest {
 protected:
  // The pool size is a parameter because EntryPoolTest needs one small enough for a single blocked
  // thread to matter.
  explicit EntryRoutesTest(int pool_threads = 4) : RoutesTest(pool_threads) {}
  // A derived fixture that overrides this has to call it as well, as EntryPoolTest does, or the
  // server is not given the recording upstream.
  void Configure(Options& o) override { o.upstream = upstream_; }
  void SetUp() override {
    RoutesTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // set-up would carry on with a server that may not exist.
    if (HasFatalFailure()) return;
    // The fixture is written at the manual clock's time, not the real one, so that expiries in
    // kShop such as the old laptop's key and the end of r-web fall before or after "now" as
    // intended.
    auto w = testing::WriteFixture(ctx_, store(), kShop, {.now_ms = base::UnixMillis(clock_.Now())});
    ASSERT_TRUE(w) << w.error().message();
    // web.shop.test lies in a verified zone delegated for ACME: the entry
    // node answers its challenges by DNS for "*.shop.test".
    Exec("INSERT INTO external_zones (id, org_id, zone, txt_token, verification_status, created_at, updated_at, "
         "acme_label, acme_delegated) VALUES ('z1', 'o1', 'shop.test', 't', 'verified', 1, 1, 'lbl1', 1)");
    // Only d-web is tied to the zone; d-plain stays without one.
    Exec("UPDATE domains SET zone_id = 'z1' WHERE id = 'd-web'");
    svc_->Certificates().ACMEDNS = true;
    SetPublicURL("https://access.example.test");
  }
  // A control connection whose machine key is that of the device.
  peer& As(const std::string& device) {
    // The server recognises a caller by its machine key, so writing the new connection's public
    // key into the device's row is what makes the connection that device. Calling this again for
    // the same device moves the row to the newer connection, and the older one's key then matches
    // no row. It is also a database write, which ends anything kept until the next write.
    peer& p = Connect();
    Exec("UPDATE devices SET machine_key = ?1 WHERE id = ?2", {p.n->machine().Public().String(), device});
    // The node key comes from the device id alone, so the same device has the same node key on
    // whichever connection it uses.
    p.n->node = policy::FixtureKey(device);
    return p;
  }
  // A connection of an active instance gateway serving every organisation,
  // with an entry role; its stacks are made by the tests that need them.
  peer& Gateway() {
    // The order matters: the token comes from the new gateway, enrolling with it binds this
    // connection's machine key, and only then does reloading the shared table find the key.
    // Without the reload a request sent straight away could still be treated as coming from an
    // unknown machine.
    const auto gw = MakeGateway({.entry = true});
    peer& p = Connect();
    // Enrolled as its agent would, so the server's gateway table sees it.
    core::RegisterInput enroll = NodeTokenInputOf(gw.Token, 0, 900);
    enroll.Machine = p.n->machine().Public();
    Must(svc_->Register(ctx_, enroll));
    // The server's gateway table read now, not at the event's turn.
    EXPECT_TRUE(srv_->loadShared(ctx_));
    // Kept so that Stack() can attach an organisation's stack to this gateway; a second call of
    // Gateway() replaces it.
    gateway_id_ = gw.Gateway.Gateway.ID;
    return p;
  }
  // The entry stack in o1 of the last Gateway(), with a node key of its
  // own, once the organisation's maps hold it.
  std::string Stack() {
    // Needs a preceding Gateway(). The rows are written first, then the change is queued, then the
    // wait for the worker makes it visible: a test that continued right after the UPDATE might
    // still be answered from maps compiled without the stack.
    const std::string stack = MakeGatewayStack("o1", gateway_id_);
    Exec("UPDATE devices SET node_key = ?1 WHERE id = ?2", {policy::FixtureKey(stack).String(), stack});
    srv_->enqueue("o1", changeAll);
    EXPECT_TRUE(srv_->org("o1")->current(ctx_));
    return stack;
  }
  // The map stream of an exit device whose agent reports that it can serve
  // as an exit, its first map read.
  void OpenExitStream(peer& p) {
    // The ASSERT below returns from this helper only, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well. Reading the first map here leaves just
    // later changes for Next().
    controlproto::MapRequest req;
    req.version = 1;
    req.nodeKey = p.n->nodeKey();
    req.hostinfo.capabilities = {"exit"};
    ASSERT_EQ(OpenMap(p, controlproto::ToJSON(req)), 200) << p.n->failedBody();
    EXPECT_EQ(Next(p).seq, 1u);
  }
  // Always a code for Ann in o1, so tests of another user or organisation issue theirs from the
  // service directly. A code is good for one redemption; each new session needs a new call.
  std::string Code(const std::string& domain_id) {
    return Must(svc_->Certificates().IssueEntryCode(ctx_, "o1", "u-ann", domain_id));
  }
  // Values are strings throughout. Requests that carry a boolean, such as "present" for a
  // challenge, are put together by hand.
  static std::string Body(std::initializer_list<std::pair<std::string, std::string>> kv) {
    boost::json::object o;
    for (const auto& [k, v] : kv) o[k] = v;
    return boost::json::serialize(o);
  }
  // Parsing failure is reported with the body but does not stop the test; the caller then goes on
  // with a session that may be empty.
  static controlproto::EntrySession Session(const simReply& r) {
    controlproto::EntrySession s;
    EXPECT_TRUE(controlproto::FromJSON(r.body, s)) << r.body;
    return s;
  }
  // The doubled braces are literal ones to fmt, and the newline belongs to the expected body:
  // Err("not_found", "no tunnel") is {"code":"not_found","message":"no tunnel"} and a line end.
  // Neither argument is escaped, so neither may hold a quote.
  static std::string Err(std::string_view code, std::string_view message) {
    return fmt::format(R"({{"code":"{}","message":"{}"}})", code, message) + "\n";
  }
  base::TimePoint At(std::string_view rfc3339) { return Must(controlproto::ParseTime(rfc3339)); }
  // An error reply carries JSON rather than a DNS message, so status and body are printed when
  // parsing fails.
  static dns::Message Reply(const simReply& r) {
    dns::Message m;
    EXPECT_TRUE(dns::Parse(std::span(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size()), m))
        << r.status << " " << r.body;
    return m;
  }
  // The address of a reply's first A record.
  static netip::Addr FirstV4(const dns::Message& m) {
    // Requires at least one answer; callers assert the count before they come here. The first four
    // bytes of the address field are the IPv4 address.
    const auto& ip = m.answer[0].rdata.ip;
    return netip::Addr::V4({ip[0], ip[1], ip[2], ip[3]});
  }
  // The next message of `p`'s stream that tells exit names; map changes of
  // connections opened before may come first.
  controlproto::MapResponse NextExitNames(peer& p) {
    // Reads six messages at the most. If none of them tells names, the last one is returned with
    // an empty list, and the caller's check of the count reports it.
    auto told = Next(p);
    for (int i = 0; i < 5 && told.exitNames.empty(); ++i) told = Next(p);
    return told;
  }

  std::shared_ptr<recordingUpstream> upstream_ = std::make_shared<recordingUpstream>();
  std::string gateway_id_;  // of the last Gateway()
};

// One code goes through its whole life here. Two refusals come before the code is looked at and
// leave it usable, the third attempt spends it, and the fourth shows it is spent. The token from
// that redemption is then tried on its own domain and on another one that the same node serves.
TEST_F(EntryRoutesTest, RedeemAndCheckSessions) {
  peer& edge = As("edge");
  peer& stranger = Registered();  // a device of another organisation
  const std::string code = Code("d-web");
  auto redeem = [&](peer& p, const std::string& c, const std::string& domain) {
    return Call(p, "/entry/redeem", Body({{"code", c}, {"domain", domain}}));
  };
  // Refused before the code is touched: it still works afterwards.
  auto r = redeem(stranger, code, "web.shop.test");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, Err("registration_denied", "this node does not serve the domain"));
  EXPECT_EQ(redeem(edge, code, "unknown.shop.test").status, 403);

  // Upper case and the trailing dot are normalised before the domain is looked up. The audience
  // below is the plain "web.shop.test", so what the app compares does not depend on how the node
  // spelled the name.
  r = redeem(edge, code, "Web.Shop.Test.");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find(R"("name")"), std::string::npos) << "the user's name stays in the assertion";
  const auto s = Session(r);
  EXPECT_FALSE(s.token.empty());
  EXPECT_EQ(s.user.id, "u-ann");
  EXPECT_EQ(s.user.email, "ann@shop.test");
  EXPECT_EQ(s.groups, std::vector<std::string>{"ops"});
  // The rule ends before the session.
  EXPECT_EQ(s.expires, At("2023-11-14T23:13:20Z"));
  const auto claims = Claims(s.assertion);
  EXPECT_EQ(Str(claims, "aud"), "web.shop.test");
  EXPECT_EQ(Str(claims, "via"), "entry");
  EXPECT_EQ(Str(claims, "name"), "Ann");
  EXPECT_EQ(Str(claims, "org"), "shop");

  // Used up; the token it gave is checked without being sent again.
  r = redeem(edge, code, "web.shop.test");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, Err("session_invalid", "log in again"));
  r = Call(edge, "/entry/check", Body({{"token", s.token}, {"domain", "web.shop.test"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find(R"("token")"), std::string::npos) << r.body;
  EXPECT_EQ(Session(r).user.id, "u-ann");
  // The node serves both domains, so this refusal is about the token: it is bound to the domain it
  // was issued for. That is why the status is 400 and not the 403 of a domain not served.
  EXPECT_EQ(Call(edge, "/entry/check", Body({{"token", s.token}, {"domain", "plain.shop.test"}})).status, 400);

  // No identity headers: no assertion, the session's own end.
  r = redeem(edge, Code("d-plain"), "plain.shop.test");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Session(r).assertion.empty());
  // Rule r-plain has no end, so nothing shortens the session and its expiry is now plus the
  // organisation's setting. The setting is read from the database rather than repeated here.
  const auto ttl = std::chrono::seconds(Count("SELECT session_ttl_s FROM org_settings WHERE org_id = 'o1'"));
  EXPECT_EQ(Session(r).expires, clock_.Now() + ttl);
  // Guards the earlier check of the rule's end: with a lifetime of an hour or less, that expiry
  // would not show that the rule cut the session short.
  EXPECT_GT(ttl, 1h);

  EXPECT_EQ(Call(edge, "/entry/redeem", "{").status, 400);
}

// Within one second and under one key every check gets the token that
// was signed first, which is what a new signature would give; the next
// second or a new key signs anew.
TEST_F(EntryRoutesTest, ChecksOfOneSecondShareTheirAssertion) {
  peer& edge = As("edge");
  auto r = Call(edge, "/entry/redeem", Body({{"code", Code("d-web")}, {"domain", "web.shop.test"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const controlproto::EntrySession redeemed = Session(r);
  // Each call sends the same token and domain, so a difference between two assertions can only
  // come from the clock or the signing key.
  auto check = [&] {
    auto c = Call(edge, "/entry/check", Body({{"token", redeemed.token}, {"domain", "web.shop.test"}}));
    EXPECT_EQ(c.status, 200) << c.body;
    return Session(c).assertion;
  };
  // The claim counts whole seconds, so moving the clock by 1'000 ms raises it by exactly 1.
  auto issued = [](const std::string& token) { return Claims(token).at("iat").to_number<std::int64_t>(); };
  auto kid = [](const std::string& token) { return Must(jose::Decode(token)).kid; };
  ASSERT_FALSE(redeemed.assertion.empty());
  EXPECT_EQ(check(), redeemed.assertion);
  EXPECT_EQ(check(), redeemed.assertion);

  now_ms_ += 1'000;  // the store's clock
  const std::string next = check();
  EXPECT_EQ(issued(next), issued(redeemed.assertion) + 1);
  EXPECT_EQ(kid(next), kid(redeemed.assertion));

  // The clock stands still across the rotation. The equal issue time below therefore shows that
  // the new key alone caused a new signature, and the last check that the new assertion is shared
  // in its turn.
  Must(svc_->OIDCProvider().RotateSigningKey(ctx_, Admin("o1"), "RS256"));
  const std::string rotated = check();
  EXPECT_NE(kid(rotated), kid(next));
  EXPECT_EQ(issued(rotated), issued(next));
  EXPECT_EQ(check(), rotated);
}

// A check repeated while the database sees no write reads nothing and
// answers the same; every write is seen by the next check, and so are the
// session's own times: its end, and the moment its last-seen time is due.
TEST_F(EntryRoutesTest, RepeatedChecksReadNothingUntilAWrite) {
  // Both peers are set up before the first check because setting them up writes to the database,
  // and a write would end what the check kept.
  peer& stranger = Registered();  // a device of another organisation
  peer& edge = As("edge");
  auto r = Call(edge, "/entry/redeem", Body({{"code", Code("d-plain")}, {"domain", "plain.shop.test"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string body = Body({{"token", Session(r).token}, {"domain", "plain.shop.test"}});
  // This check does the reading and leaves its result behind; the next one is the one that is
  // counted.
  const std::string first = Call(edge, "/entry/check", body).body;
  {
    auto counter = CountStatements();
    r = Call(edge, "/entry/check", body);
    // The observer is taken off before anything else runs, so the statements of later checks are
    // not added to this count.
    db_->SetStatementObserver(nullptr);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, first);
    // Comparing with an empty list instead of a count makes a failure print the statements that
    // were run.
    EXPECT_EQ(counter->Statements(), std::vector<std::string>{});
  }
  EXPECT_EQ(Call(stranger, "/entry/check", body).status, 403) << "kept for the caller that read it only";

  // Six minutes is 360'000 ms, long enough for the last-seen time to be due. No write happened in
  // between, so the kept session must itself show that the update is owed.
  const std::int64_t seen = now_ms_ + 6 * 60'000;
  now_ms_ = seen;
  ASSERT_EQ(Call(edge, "/entry/check", body).status, 200);
  EXPECT_EQ(Count("SELECT last_seen_at FROM entry_sessions"), seen);

  // Checked once more so that a kept result exists when the session is revoked. The refusal that
  // follows then proves that the write was noticed, not merely that a first read saw the
  // revocation.
  ASSERT_EQ(Call(edge, "/entry/check", body).status, 200);
  Exec("UPDATE entry_sessions SET revoked_at = ?1", {seen});
  EXPECT_EQ(Call(edge, "/entry/check", body).body, Err("session_invalid", "log in again"));

  Exec("UPDATE entry_sessions SET revoked_at = NULL, expires_at = ?1", {seen + 1'000});
  ASSERT_EQ(Call(edge, "/entry/check", body).status, 200);
  // The session ends at seen + 1'000 and the clock is put 1 ms past it with no write since the
  // last check. The refusal has to come from comparing the kept expiry with the clock.
  now_ms_ = seen + 1'001;
  EXPECT_EQ(Call(edge, "/entry/check", body).body, Err("session_invalid", "log in again"));
}

TEST_F(EntryRoutesTest, DomainReadFailureIsRegistrationDenied) {
  peer& edge = As("edge");
  const std::string code = Code("d-web");
  // A made-up token is answered with 400, not 403, so the domain look-up works for this node
  // before the table is taken away. The 403 below is then due to the failed read.
  ASSERT_EQ(Call(edge, "/entry/check", Body({{"token", "x"}, {"domain", "web.shop.test"}})).status, 400);
  // The look-up of the domain fails: refused like a domain it does not
  // serve, and the code is left alone.
  Exec("ALTER TABLE domains RENAME TO domains_away");
  auto r = Call(edge, "/entry/redeem", Body({{"code", code}, {"domain", "web.shop.test"}}));
  // Renamed back before the expectations, since the final redemption needs the table.
  Exec("ALTER TABLE domains_away RENAME TO domains");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, Err("registration_denied", "this node does not serve the domain"));
  EXPECT_EQ(Call(edge, "/entry/redeem", Body({{"code", code}, {"domain", "web.shop.test"}})).status, 200);
}

TEST_F(EntryRoutesTest, ConcurrentRedemptionsGiveOneSession) {
  peer& edge = As("edge");
  const std::string code = Code("d-web");
  const std::string body = Body({{"code", code}, {"domain", "web.shop.test"}});
  // Both requests are started before either is awaited, so they compete for the one code. Which of
  // them wins is open, hence the multiset: one 200 and one 400 in either order. The row count
  // shows that the loser left no session behind.
  auto& a = Start(edge, "POST", "/entry/redeem", body);
  auto& b = Start(edge, "POST", "/entry/redeem", body);
  std::multiset<int> statuses{Finish(a).status, Finish(b).status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 400}));
  EXPECT_EQ(Count("SELECT count(*) FROM entry_sessions"), 1);
}

// A second organisation with its own entry node and verified domain.
constexpr std::string_view kOther = R"({
  "org": {"id": "o2", "slug": "other", "name": "Other"},
  "users": [{"id": "u-dan", "email": "dan@other.test", "name": "Dan"}],
  "networks": {"n2": "branch"},
  "devices": [
    {"id": "b-edge", "kind": "stationary_network", "network": "n2", "addrs": ["100.64.5.1"],
     "flags": ["entry"], "caps": ["entry"]},
    {"id": "b-srv", "kind": "stationary_network", "network": "n2", "addrs": ["100.64.5.2"]}
  ],
  "orgNodes": {"b-edge": {"regionId": 901, "region": "branch", "hostname": "edge.other.test",
                          "entryEnabled": true}},
  "apps": [{"id": "b-web", "hostDevice": "b-srv", "ports": ["web=tcp/80:http"]}],
  "rules": [{"id": "b-r", "subject": "user:u-dan", "app": "b-web"}],
  "domains": [{"id": "d-other", "fqdn": "web.other.test", "external": true, "verified": true, "app": "b-web",
               "port": "web"}]
})";

// Both organisations live in one store and each has its own entry node, so a look-up by domain
// name alone would find a row for either caller. The 403 replies show that the caller's
// organisation is part of the decision.
TEST_F(EntryRoutesTest, EntryNodesActOnlyForTheirOwnOrganisationsDomains) {
  auto written = testing::WriteFixture(ctx_, store(), kOther, {.now_ms = base::UnixMillis(clock_.Now())});
  ASSERT_TRUE(written) << written.error().message();
  peer& edge = As("edge");
  peer& other = As("b-edge");
  // Issued from the service because Code() is fixed to o1 and Ann.
  const std::string code = Must(svc_->Certificates().IssueEntryCode(ctx_, "o2", "u-dan", "d-other"));
  const std::string redeem = Body({{"code", code}, {"domain", "web.other.test"}});
  // o1's entry node is refused o2's verified domain before the code is
  // touched: o2's own entry node redeems it afterwards.
  auto r = Call(edge, "/entry/redeem", redeem);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, Err("registration_denied", "this node does not serve the domain"));
  r = Call(other, "/entry/redeem", redeem);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto s = Session(r);
  EXPECT_EQ(s.user.id, "u-dan");
  // Likewise o2's session token: refused to o1's node, still good for o2's.
  const std::string check = Body({{"token", s.token}, {"domain", "web.other.test"}});
  r = Call(edge, "/entry/check", check);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, Err("registration_denied", "this node does not serve the domain"));
  r = Call(other, "/entry/check", check);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Session(r).user.id, "u-dan");
  // And the other way round.
  EXPECT_EQ(Call(other, "/entry/redeem", Body({{"code", Code("d-web")}, {"domain", "web.shop.test"}})).status, 403);
}

// The gateway is an active machine with the entry role throughout, yet it is refused until its
// stack exists in o1. The same code is used on both sides of that step, so the first refusal did
// not spend it.
TEST_F(EntryRoutesTest, InstanceGatewayRedeemsThroughItsEntryStack) {
  peer& gw = Gateway();
  const std::string code = Code("d-web");
  const std::string redeem = Body({{"code", code}, {"domain", "web.shop.test"}});
  // No entry stack in o1 yet: the gateway serves nothing there.
  auto r = Call(gw, "/entry/redeem", redeem);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, Err("registration_denied", "this node does not serve the domain"));

  Stack();
  r = Call(gw, "/entry/redeem", redeem);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto s = Session(r);
  EXPECT_FALSE(s.token.empty());
  EXPECT_EQ(s.user.id, "u-ann");
  EXPECT_EQ(Str(Claims(s.assertion), "aud"), "web.shop.test");
  r = Call(gw, "/entry/check", Body({{"token", s.token}, {"domain", "web.shop.test"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find(R"("token")"), std::string::npos) << r.body;
}

TEST_F(EntryRoutesTest, StorageNamespacesAndChallenges) {
  peer& edge = As("edge");
  peer& laptop = As("ann-laptop");
  peer& gw = Gateway();
  // Stored with a leading slash and loaded without one below: both spellings name the same entry.
  const std::string store_v = R"({"op":"store","key":"/certs/a","value":"dmFsdWU="})";
  EXPECT_EQ(Call(edge, "/entry/storage", store_v).status, 200);
  EXPECT_EQ(Call(gw, "/entry/storage", store_v).status, 200);
  // The same key was stored by both callers and each landed in a namespace of its own: the
  // organisation's for its entry node, the shared one for the gateway. Neither overwrites the
  // other.
  EXPECT_EQ(Count("SELECT count(*) FROM acme_storage WHERE namespace = 'org:o1'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM acme_storage WHERE namespace = 'shared'"), 1);
  auto r = Call(edge, "/entry/storage", R"({"op":"load","key":"certs/a"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("value":"dmFsdWU=")"), std::string::npos) << r.body;
  r = Call(laptop, "/entry/storage", R"({"op":"load","key":"certs/a"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, Err("registration_denied", "this machine may not do that"));

  // The map lists only "*.shop.test".
  struct Case {
    std::string name;
    std::size_t size;
    int status;
    std::string body;
  } cases[] = {
      {"Shop.Test", 128, 200, "{}\n"},
      {"shop.test", 129, 400, Err("invalid_request", "invalid challenge")},
      {"shop.test", 0, 400, Err("invalid_request", "invalid challenge")},
      {"other.test", 10, 403, Err("registration_denied", "this node does not serve the name")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.size));
    boost::json::object o{{"name", c.name}, {"value", std::string(c.size, 'v')}, {"present", true}};
    r = Call(edge, "/entry/acme", boost::json::serialize(o));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Looked up by the zone's label, as a DNS query would be. Only the first case was accepted, so
  // its 128 characters are what has to be found.
  const auto [texts, found] = svc_->Certificates().ACMEAnswer(ctx_, "lbl1");
  EXPECT_TRUE(found);
  EXPECT_NE(std::find(texts.begin(), texts.end(), std::string(128, 'v')), texts.end());
  EXPECT_EQ(Call(laptop, "/entry/acme", R"({"name":"shop.test","value":"x"})").status, 403);
}

TEST_F(EntryRoutesTest, SidecarAssertionsDescribeThePeer) {
  peer& srv = As("srv");
  // All requests come from the app's host "srv"; the peer address in the body is whom the
  // assertion describes, and it need not be the caller.
  auto assertion = [&](const std::string& peer_ip, const std::string& domain = "web.shop.test") {
    return Call(srv, "/assertion", Body({{"peer", peer_ip}, {"domain", domain}}));
  };
  auto r = assertion("100.64.0.7");
  ASSERT_EQ(r.status, 200) << r.body;
  controlproto::AssertionResponse a;
  ASSERT_TRUE(controlproto::FromJSON(r.body, a));
  auto claims = Claims(a.assertion);
  EXPECT_EQ(Str(claims, "sub"), "u-ann");
  EXPECT_EQ(Str(claims, "email"), "ann@shop.test");
  EXPECT_EQ(Str(claims, "name"), "Ann");
  EXPECT_EQ(Str(claims, "device"), "ann-laptop");
  EXPECT_EQ(Str(claims, "via"), "overlay");
  EXPECT_EQ(Str(claims, "aud"), "web.shop.test");
  EXPECT_EQ(boost::json::serialize(claims["groups"]), R"(["ops"])");
  // The assertion lasts ten minutes; the rule that allows Ann in ends only after an hour, so it
  // does not shorten it.
  EXPECT_EQ(a.expires, clock_.Now() + 600s);

  // Its own address: the device itself, which has no owner.
  r = assertion("100.64.2.1");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(controlproto::FromJSON(r.body, a));
  claims = Claims(a.assertion);
  EXPECT_EQ(Str(claims, "sub"), "device:srv");
  EXPECT_EQ(Str(claims, "device"), "srv");

  // Three different refusals: a well-formed address that belongs to no known device, text that is
  // not an address, and a domain that this device does not host even though the peer is known.
  EXPECT_EQ(assertion("10.9.9.9").body, Err("forbidden", "unknown peer"));
  EXPECT_EQ(assertion("nope").body, Err("invalid_request", "invalid peer address"));
  EXPECT_EQ(assertion("100.64.0.7", "other.shop.test").body,
            Err("registration_denied", "this device does not serve the domain"));
  // The entry node may act for this domain on the entry routes, but the sidecar routes ask for the
  // device that hosts the app, which is "srv".
  peer& edge = As("edge");
  EXPECT_EQ(Call(edge, "/cert", R"({"domain":"web.shop.test"})").body,
            Err("registration_denied", "this device does not serve the domain"));
  // An instance gateway is looked up as a device.
  peer& gw = Gateway();
  r = Call(gw, "/cert", R"({"domain":"web.shop.test"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, Err("not_registered", "this machine is not registered"));

  // The rule for a-web names Ann alone, so Bob is refused.
  EXPECT_TRUE(Must(srv_->EntryAccess(ctx_, "o1", "u-ann", "d-web")));
  EXPECT_FALSE(Must(srv_->EntryAccess(ctx_, "o1", "u-bob", "d-web")));
}

// The entry and sidecar routes wait for their organisation's worker, whose
// batches run on the same pool. A pool of two threads, and the
// organisation's first load held at a gate on one of them: a request must
// look its caller up on the other and then wait without it.
class EntryPoolTest : public EntryRoutesTest {
 protected:
  // Two threads are the smallest pool in which one can be held at the gate while the other still
  // looks a caller up.
  EntryPoolTest() : EntryRoutesTest(2) {}
  void Configure(Options& o) override {
    EntryRoutesTest::Configure(o);
    o.loader = gate_.around(loadOrg);
  }
  void TearDown() override {
    // Opened before the base class shuts down: a test that stopped early may have left a load
    // waiting at the gate, and the pool thread under it would not come back.
    gate_.Release();
    EntryRoutesTest::TearDown();
  }
  // Whether a job submitted to the pool now runs.
  bool PoolRuns() {
    // With one thread held at the gate, the job can run only if the waiting request has given back
    // the other. The time limit turns a blocked pool into a failed expectation instead of a hang.
    std::promise<void> ran;
    pool_.Submit([&ran] { ran.set_value(); });
    return ran.get_future().wait_for(30s) == std::future_status::ready;
  }

  testing::loaderGate gate_;
};

TEST_F(EntryPoolTest, WaitingForTheOrganisationHoldsNoPoolThread) {
  // Redeemed through the service before the loop, so the check route gets a valid token without a
  // request of its own.
  const core::EntryLogin login = Must(svc_->Certificates().RedeemEntryCode(ctx_, Code("d-web"), "web.shop.test"));
  struct route {
    std::string device, path, body;
  };
  const route routes[] = {
      {"edge", "/entry/check", Body({{"token", login.Token}, {"domain", "web.shop.test"}})},
      {"edge", "/entry/storage", R"({"op":"store","key":"certs/a","value":"dmFsdWU="})"},
      {"edge", "/entry/acme", R"({"name":"shop.test","value":"v","present":true})"},
      {"srv", "/assertion", Body({{"peer", "100.64.0.7"}, {"domain", "web.shop.test"}})},
  };
  for (const route& rt : routes) {
    SCOPED_TRACE(rt.path);
    peer& p = As(rt.device);
    // A worker of its own for each request, whose first load is held.
    srv_->dropOrg("o1");
    gate_.Hold();
    std::shared_ptr<orgMap> w = srv_->org("o1");
    ASSERT_TRUE(gate_.WaitEntered());

    exchange& x = Start(p, "POST", rt.path, rt.body);
    // Waits until the request has joined the worker's waiters. Testing the pool earlier could find
    // a thread free simply because the request had not got that far.
    ASSERT_TRUE(w->waitWaitersForTest(1, 30s));
    EXPECT_TRUE(PoolRuns());
    gate_.Release();
    const simReply r = Finish(x);
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

// One query for `name`, packed; with an OPT record holding an option
// `code` of `pad` bytes when `pad` is not 0.
std::string Query(const std::string& name, std::uint16_t type = dns::kTypeA, std::size_t pad = 0,
                  std::uint16_t code = 65001) {
  dns::Message q;
  // The fixed id lets DNSOverTheChannel see that the reply answers this query.
  q.id = 7;
  q.rd = true;
  auto& question = q.question.Add();
  question.name = name;
  question.type = type;
  // The option is filled with the letter p, so a server that merely echoed it would not produce
  // the single byte 1 that HasOption looks for.
  if (pad > 0) {
    auto& opt = q.additional.Add();
    opt.name = ".";
    opt.type = dns::kTypeOPT;
    opt.rdata.opt.udp_size = 4096;
    auto& o = opt.rdata.opt.options.Add();
    o.code = code;
    o.data = std::string(pad, 'p');
  }
  std::vector<std::uint8_t> wire;
  EXPECT_TRUE(dns::Pack(q, wire));
  return std::string(wire.begin(), wire.end());
}

TEST_F(EntryRoutesTest, DNSOverTheChannel) {
  peer& laptop = As("ann-laptop");
  auto r = Call(laptop, "/dns", Query("srv.example.test"));
  ASSERT_EQ(r.status, 200) << r.body;
  dns::Message reply;
  ASSERT_TRUE(dns::Parse(std::span(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size()), reply));
  EXPECT_EQ(reply.id, 7);
  EXPECT_TRUE(reply.qr);

  // The body limit is the largest DNS message.
  const std::size_t base = Query("a.test", dns::kTypeA, 1).size() - 1;
  const std::string largest = Query("a.test", dns::kTypeA, 65'535 - base);
  ASSERT_EQ(largest.size(), 65'535u);
  EXPECT_EQ(Call(laptop, "/dns", largest).status, 200);
  r = Call(laptop, "/dns", largest + "x");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, Err("invalid_request", "invalid DNS message"));
  EXPECT_EQ(Call(laptop, "/dns", "garbage").body, Err("invalid_request", "invalid DNS message"));

  // Deleted while connected: answered once more for the cached id, which
  // that answer forgets; then the machine is unknown.
  Exec("DELETE FROM devices WHERE id = 'ann-laptop'");
  // Waits until the maps no longer hold the device, so the two calls that follow meet the state
  // after the deletion and not a worker that has yet to notice it.
  srv_->enqueue("o1", changeAll);
  ASSERT_TRUE(srv_->org("o1")->current(ctx_));
  EXPECT_EQ(Call(laptop, "/dns", Query("srv.example.test")).status, 200);
  r = Call(laptop, "/dns", Query("srv.example.test"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, Err("not_registered", "this machine is not registered"));
}


bool HasOption(const dns::Message& m, std::uint16_t code) {
  // No OPT record at all counts as the option being absent. Code and content must both match.
  const dns::Record* opt = m.FindOpt();
  if (!opt) return false;
  for (const auto& o : opt->rdata.opt.options)
    if (o.code == code && o.data == std::string(1, '\x01')) return true;
  return false;
}

TEST_F(EntryRoutesTest, MeshAnswersForwardsAndTheForwardedMarker) {
  peer& laptop = As("ann-laptop");
  // Answered from the organisation's own zone with the address of "srv", 100.64.2.1. The client
  // asked to be told about forwarding, and the missing marker says that this answer was not
  // forwarded.
  auto reply = Reply(Call(laptop, "/dns", Query("srv.shop.internal", dns::kTypeA, 1, dnssrv::kOptTellForwarded)));
  ASSERT_EQ(reply.answer.size(), 1u);
  EXPECT_EQ(reply.answer[0].rdata.ip[0], 100);
  EXPECT_EQ(reply.answer[0].rdata.ip[3], 1);
  EXPECT_FALSE(HasOption(reply, dnssrv::kOptTellForwarded));
  reply = Reply(Call(laptop, "/dns", Query("www.example.test", dns::kTypeA, 1, dnssrv::kOptTellForwarded)));
  EXPECT_EQ(reply.answer.size(), 1u);
  EXPECT_TRUE(HasOption(reply, dnssrv::kOptTellForwarded));
  Call(laptop, "/dns", Query("other.example.test", dns::kTypeA, 1, dnssrv::kOptNoMapping));
  // Three questions were asked but only two were sent on, as the mesh name never leaves the
  // server. The loop then shows that the two options meant for this server are not passed to the
  // resolvers.
  const auto sent = upstream_->queries();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& q : sent) {
    EXPECT_FALSE(q.FindOpt() && !q.FindOpt()->rdata.opt.options.empty() &&
                 (q.FindOpt()->rdata.opt.options[0].code == dnssrv::kOptNoMapping ||
                  q.FindOpt()->rdata.opt.options[0].code == dnssrv::kOptTellForwarded));
  }
}

TEST_F(EntryRoutesTest, MappedNamesReachTheGatewayAndItsLookups) {
  peer& gw = As("gw");
  // The stream is opened before any name is asked for, so the mappings made below arrive as
  // changes on it.
  ASSERT_NO_FATAL_FAILURE(OpenExitStream(gw));
  peer& laptop = As("ann-laptop");
  auto reply = Reply(Call(laptop, "/dns", Query("WWW.video.test", dns::kTypeAAAA)));
  ASSERT_EQ(reply.answer.size(), 1u);
  const auto v6 = netip::Addr::V6(reply.answer[0].rdata.ip);
  reply = Reply(Call(laptop, "/dns", Query("www.video.test", dns::kTypeA)));
  ASSERT_EQ(reply.answer.size(), 1u);
  const auto v4 = FirstV4(reply);
  // Told at once to the gateway's open stream, lower-cased.
  auto told = NextExitNames(gw);
  // One name asked for as AAAA and as A has two mapped addresses, hence two entries. The first
  // query was spelled "WWW", and both the names told and the later look-ups use lower case.
  ASSERT_EQ(told.exitNames.size(), 2u);
  EXPECT_EQ(told.exitNames[0].name, "www.video.test");

  // The gateway asks for an IPv6 mapping: AAAA first, then A, both
  // without exit mapping, resolved as the gateway sees the name.
  const std::size_t asked = upstream_->queries().size();
  auto r = Call(gw, "/exit/lookup", R"({"addr":")" + v6.ToString() + R"(","resolve":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"name":"www.video.test","addrs":["192.0.2.80"]})" "\n");
  const auto sent = upstream_->queries();
  ASSERT_EQ(sent.size(), asked + 2);
  EXPECT_EQ(sent[asked].question.front().type, dns::kTypeAAAA);
  EXPECT_EQ(sent[asked + 1].question.front().type, dns::kTypeA);
  EXPECT_EQ(sent[asked + 1].question.front().name, "www.video.test.");
  r = Call(gw, "/exit/lookup", R"({"addr":")" + v4.ToString() + R"("})");
  EXPECT_EQ(r.body, R"({"name":"www.video.test"})" "\n");
  // The laptop received this address itself but is not the gateway it leads to, so the mapping is
  // not found for it.
  EXPECT_EQ(Call(laptop, "/exit/lookup", R"({"addr":")" + v4.ToString() + R"("})").status, 404);
  EXPECT_EQ(Call(gw, "/exit/lookup", R"({"addr":"nope"})").body, Err("invalid_request", "invalid address"));

  // A name without any address: the name alone.
  dns::Message cdn = Reply(Call(laptop, "/dns", Query("cdn.video.test", dns::kTypeA)));
  ASSERT_EQ(cdn.answer.size(), 1u);
  const auto cdn4 = FirstV4(cdn);
  // "cdn." is not a name the upstream has addresses for, so the list is left out of the reply
  // rather than sent empty.
  r = Call(gw, "/exit/lookup", R"({"addr":")" + cdn4.ToString() + R"(","resolve":true})");
  EXPECT_EQ(r.body, R"({"name":"cdn.video.test"})" "\n");
}

TEST_F(EntryRoutesTest, AStackGatewayIsToldNoMappedNames) {
  // The internet app's gateway is an instance gateway's stack; the exit
  // device "gw" is its failover.
  peer& g = Gateway();
  const std::string stack = Stack();
  // Changed in the database after the stack exists, because its id is not known when kShop is
  // written. The enqueue and the wait below bring the change into the compiled maps before any
  // stream is opened.
  Exec("UPDATE resources SET gateway_device_id = ?1, failure_mode = 'failover', failover_device_id = 'gw' "
       "WHERE id = 'a-net'",
       {stack});
  srv_->enqueue("o1", changeAll);
  ASSERT_TRUE(srv_->org("o1")->current(ctx_));
  ASSERT_EQ(OpenMap(g, R"({"version":1,"stack":"entry:o1"})"), 200) << g.n->failedBody();
  EXPECT_EQ(Next(g).seq, 1u);
  peer& failover = As("gw");
  ASSERT_NO_FATAL_FAILURE(OpenExitStream(failover));

  peer& laptop = As("ann-laptop");
  auto reply = Reply(Call(laptop, "/dns", Query("www.video.test", dns::kTypeA)));
  ASSERT_EQ(reply.answer.size(), 1u);
  const auto v4 = FirstV4(reply);
  // The failover device is told; the stack is not (names queued before the
  // keep-alive would leave ahead of it).
  auto told = NextExitNames(failover);
  ASSERT_EQ(told.exitNames.size(), 2u);
  EXPECT_EQ(told.exitNames[0].name, "www.video.test");
  // That something is not sent can only be shown against something that is. Moving the clock by
  // the interval makes a keep-alive due, and each message up to it must be free of names.
  clock_.Advance(srv_->KeepAlive);
  // Map changes may come before the keep-alive, so a few messages are read; the limit makes a
  // stream that keeps sending other things fail instead of looping on.
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 10) << "no keep-alive on the stack's stream";
    auto m = Next(g);
    EXPECT_TRUE(m.exitNames.empty()) << m.exitNames.front().name;
    if (m.keepAlive) break;
  }
  // The stack asks instead, under its stack name.
  auto r = Call(g, "/exit/lookup", R"({"addr":")" + v4.ToString() + R"(","stack":"entry:o1"})");
  EXPECT_EQ(r.body, R"({"name":"www.video.test"})" "\n");
}

TEST_F(EntryRoutesTest, APIHandsOverTheDevicePrincipalOnly) {
  peer& laptop = As("ann-laptop");
  // No API handler is installed yet, so the route answers as an unknown path.
  EXPECT_EQ(Call(laptop, "/api/v1/devices", "", "GET").body, "404 page not found\n");
  // The handler echoes what it was handed: the user behind the device, the number of headers, the
  // remote address and the target. One comparison of the body then covers them together.
  srv_->API = http::Plain([](http::ResponseWriter& w, http::Request& r) {
    const authn::Principal* p = authn::ViaDevice(r.Context());
    w.Write(fmt::format("{}|{}|{}|{}", p ? p->UserID : "none", r.Header().size(), r.RemoteAddr(), r.Target()));
  });
  laptop.n->ip = "fd7a:6b6d:7273::5";
  exchange& x = Start(laptop, "GET", "/api/v1/devices?limit=2", "");
  x.req.MutableHeader().Set("Cookie", "__Host-kestramar_session=s");
  auto r = Finish(x);
  // The user is the laptop's owner, no header came through, the IPv6 address is bracketed with
  // port 0, and the query string is kept.
  EXPECT_EQ(r.body, "u-ann|0|[fd7a:6b6d:7273::5]:0|/api/v1/devices?limit=2");
  peer& srv = As("srv");
  srv.n->ip = "100.64.2.1";
  // A device without an owner has no user to act as, so the handler finds no principal; the
  // request still reaches it.
  EXPECT_EQ(Call(srv, "/api/v1/devices", "", "GET").body, "none|0|100.64.2.1:0|/api/v1/devices");
}

TEST_F(EntryRoutesTest, TunnelRefusalsAndTheConnection) {
  peer& laptop = As("ann-laptop");
  // Without a tunnel callback even an active device gets 404.
  auto r = Call(laptop, "/tunnel/server", "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, Err("not_found", "no tunnel"));

  std::promise<http::ByteStreamPtr> handed;
  std::string seen;
  srv_->Tunnel = [&](http::ByteStreamPtr conn, const std::string& org, const std::string& device) {
    // Written before the promise is set, so the test thread may read it once the future is ready
    // without a lock.
    seen = org + "/" + device;
    handed.set_value(std::move(conn));
  };
  // Blocked, key expired, owner suspended.
  for (const std::string device : {"bob-laptop", "old-laptop", "cat-laptop"}) {
    SCOPED_TRACE(device);
    r = Call(As(device), "/tunnel/server", "");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, Err("registration_denied", "the device is not active"));
  }
  // This connection's key was not bound to a device, so the answer is 401 for an unknown machine
  // and not the 403 of a known but inactive one.
  peer& stranger = Connect();
  EXPECT_EQ(Call(stranger, "/tunnel/server", "").status, 401);

  // The request's body becomes the read side of the connection and the response its write side.
  // The request stays open until the connection is closed, so it is finished only further down.
  exchange& x = Start(laptop, "POST", "/tunnel/server", "hello");
  http::ByteStreamPtr conn = handed.get_future().get();
  EXPECT_EQ(seen, "o1/ann-laptop");
  EXPECT_EQ(conn->RemoteAddress(), "100.64.0.7:0");
  EXPECT_EQ(conn->LocalAddress(), "0.0.0.0:443");
  // Runs a coroutine on the connection's own executor and blocks the test thread until its result
  // is there.
  auto io = [&](auto op) {
    return asio::co_spawn(conn->get_executor(), op, asio::use_future).get();
  };
  // The second read reports the end of the body, and the write after it still succeeds: the end of
  // one direction does not close the other.
  auto got = io([&]() -> http::Task<std::pair<std::string, std::string>> {
    char buf[16];
    auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    auto [ec2, n2] = co_await conn->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    auto [wec, wn] = co_await conn->async_write_some(asio::buffer("world", 5), asio::as_tuple(asio::use_awaitable));
    co_return std::pair{std::string(buf, ec ? 0 : n) + "|" + ec2.message(), wec.message()};
  });
  EXPECT_EQ(got.first, "hello|End of file");
  EXPECT_EQ(got.second, "Success");
  // A successful write only means that the bytes were accepted, so the test waits for them to
  // appear in the response.
  EXPECT_TRUE(x.w.waitFor([](int, const std::string& d, bool) { return d == "world"; }));
  auto* sc = dynamic_cast<streamConn*>(conn.get());
  ASSERT_NE(sc, nullptr);
  conn->Close();
  // Closing a second time must do no harm, as more than one owner may end a connection.
  conn->Close();
  EXPECT_TRUE(sc->SetDeadline(std::chrono::steady_clock::now()));
  // The handler ends once closed.
  EXPECT_EQ(Finish(x).status, 200);
  auto after = io([&]() -> http::Task<std::string> {
    auto [ec, n] = co_await conn->async_write_some(asio::buffer("x", 1), asio::as_tuple(asio::use_awaitable));
    co_return ec.message();
  });
  EXPECT_EQ(after, "use of closed network connection");
}

// The Python peer (tests/ctrlpeer/tunnel.py) over a real control channel:
// TLS on a loopback listener, WebSocket, Noise and HTTP/2 as a node speaks
// them, with a test front that serves tunnelled connections over TLS.
class DevicePeerTest : public EntryRoutesTest {
 protected:
  static bool HavePeer() {
    // The test is skipped where these modules are missing, so the rest of the suite does not
    // depend on them.
    return base::testutil::Sh("/usr/bin/python3 -c 'import h2, websockets, cryptography, dns, jwcrypto'").status ==
           0;
  }
  void SetUp() override {
    EntryRoutesTest::SetUp();
    if (HasFatalFailure()) return;
    // The process id keeps parallel runs apart, and the counter the tests within one process.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("km-ctrlpeer-{}-{}", getpid(), ++runs_);
    std::filesystem::create_directories(dir_);
    // Installed once, before any channel: the tests swap what it calls.
    srv_->Tunnel = [this](http::ByteStreamPtr conn, const std::string& org, const std::string& device) {
      // Copied under the lock and called outside it, so a callback that takes long, or takes locks
      // of its own, does not hold up SetTunnel.
      TunnelFunc f;
      {
        std::lock_guard lk(tunnel_mu_);
        f = tunnel_;
      }
      if (f) f(std::move(conn), org, device);
    };
    // Self-signed for the loopback name and address; the peer is given this same file to verify
    // the server with.
    auto gen = base::testutil::Sh(fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout {0}/k.pem -out {0}/c.pem",
        dir_.string()));
    ASSERT_EQ(gen.status, 0) << gen.out;
    auto cert = http::Certificate::LoadFiles((dir_ / "c.pem").string(), (dir_ / "k.pem").string());
    ASSERT_TRUE(cert) << cert.error().message();
    http::TlsServerOptions t;
    t.default_certificate = *cert;
    http::ServerOptions so;
    so.handler = srv_->Handler();
    so.tls = Must(http::TlsContext::NewServer(t));
    channel_ = std::make_unique<http::Server>(rt_.io(), so);
    auto listener = Must(http::ListenTcp(rt_, "127.0.0.1:0"));
    // Port 0 lets the system choose a free port, so the address is read back from the listener.
    base_ = "https://" + listener->Addr();
    channel_->Serve(std::move(listener), [](base::Status) {});
    // The front answers with the remote address it sees.
    t.alpn = {"http/1.1"};
    http::ServerOptions fo;
    fo.tls = Must(http::TlsContext::NewServer(t));
    fo.handler = http::Plain([](http::ResponseWriter& w, http::Request& r) { w.Write("front " + r.RemoteAddr()); });
    front_ = std::make_unique<http::Server>(rt_.io(), fo);
  }
  void TearDown() override {
    // The callback is cleared first, then the servers are closed, and the base class takes down
    // the server behind the channel's handler last. The null checks serve a SetUp that stopped
    // before either was made.
    SetTunnel(nullptr);  // what a test set refers to its own locals
    if (channel_) channel_->Close();
    if (front_) front_->Close();
    std::filesystem::remove_all(dir_);
    EntryRoutesTest::TearDown();
  }
  // Sets what the server's tunnel callback calls between peer runs: under
  // a lock, since a tunnel of the previous run may still be handed over on
  // one of the server's threads.
  void SetTunnel(TunnelFunc f) {
    std::lock_guard lk(tunnel_mu_);
    tunnel_ = std::move(f);
  }
  // One scenario of the peer as `p`'s machine; its last output line.
  std::string Run(peer& p, const std::string& scenario, const std::string& arg = "") {
    // The machine's private key is passed on in hex, so the script speaks as the same device that
    // As() bound.
    const auto& key = p.n->machine().bytes();
    // The argument stands in single quotes so that JSON gets through the shell, which means it
    // must not contain a single quote itself. The source tree is found through the environment or
    // relative to the working directory.
    const std::string cmd = fmt::format(
        "timeout 60 /usr/bin/python3 {}/tests/ctrlpeer/tunnel.py {} {} {} {} '{}'",
        std::getenv("KM_SOURCE_DIR") ? std::getenv("KM_SOURCE_DIR") : "../..", base_, (dir_ / "c.pem").string(),
        base::HexEncode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())), scenario, arg);
    auto r = base::testutil::Sh(cmd);
    EXPECT_EQ(r.status, 0) << r.out;
    // For "a\nb\n" the trailing line end goes first and "b" is returned; output of one line is
    // returned whole.
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  }
  static boost::json::object Json(const std::string& line) {
    // Text that does not parse or is no object becomes an empty object after a recorded failure,
    // so the caller's look-ups are reported as mismatches instead of throwing.
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    EXPECT_FALSE(ec) << line;
    return !ec && v.is_object() ? v.as_object() : boost::json::object{};
  }

  static inline int runs_ = 0;
  std::mutex tunnel_mu_;
  TunnelFunc tunnel_;
  std::filesystem::path dir_;
  std::string base_;
  std::unique_ptr<http::Server> channel_, front_;
};

TEST_F(DevicePeerTest, TunnelCarriesTLSToTheFrontAndEndsWithEitherSide) {
  if (!HavePeer()) GTEST_SKIP() << "needs python3-h2, -websockets, -cryptography, -dnspython, -jwcrypto";
  peer& laptop = As("ann-laptop");
  // The callbacks run on the server's threads, so what they share with the test body is guarded by
  // this.
  std::mutex mu;
  std::vector<std::string> seen;
  bool close_at_once = false;
  SetTunnel([&](http::ByteStreamPtr conn, const std::string& org, const std::string& device) {
    std::lock_guard lk(mu);
    seen.push_back(org + "/" + device);
    if (close_at_once) {
      conn->Close();
      return;
    }
    // Both addresses are read before the connection is moved, as it can no longer be asked
    // afterwards.
    const std::string remote = conn->RemoteAddress(), local = conn->LocalAddress();
    front_->ServeConn(http::Conn{std::move(conn), remote, local});
  });
  auto out = Json(Run(laptop, "https"));
  EXPECT_EQ(out["status"], 200);
  const std::string answer(out["answer"].is_string() ? out["answer"].as_string() : "");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("front 100.64.0.7:0")) << answer;
  // Closed by the server's side at once: the peer's stream ends promptly.
  {
    // The flag is read by a callback on another thread, so it is changed under the same lock.
    std::lock_guard lk(mu);
    close_at_once = true;
  }
  out = Json(Run(laptop, "ended"));
  EXPECT_EQ(out["status"], 200);
  EXPECT_LT(out["ended_after"].to_number<double>(), 10.0);
  // The device drops its control connection: the front's side ends.
  std::promise<std::string> read_end;
  SetTunnel([&](http::ByteStreamPtr conn, const std::string& org, const std::string& device) {
    std::lock_guard lk(mu);
    seen.push_back(org + "/" + device);
    // Taken before the connection moves into the coroutine's closure. The closure owns it from
    // then on and keeps it open while the read is pending.
    auto ex = conn->get_executor();
    asio::co_spawn(ex,
                   [&read_end, conn = std::shared_ptr<http::ByteStream>(std::move(conn))]() -> http::Task<void> {
                     char buf[64];
                     for (;;) {
                       auto [ec, n] =
                           co_await conn->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                       // Data is discarded; the first error, whatever its kind, is the sign that
                       // the front's side has ended. The coroutine returns at once because the
                       // promise can be set only once.
                       if (ec) {
                         read_end.set_value(ec.message());
                         co_return;
                       }
                     }
                   },
                   asio::detached);
  });
  out = Json(Run(laptop, "drop"));
  EXPECT_EQ(out["status"], 200);
  auto ended = read_end.get_future();
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(ended.get().empty());
  std::lock_guard lk(mu);
  // Three runs of the peer, each with exactly one tunnel, and each handed over for the same
  // device.
  EXPECT_EQ(seen, (std::vector<std::string>{"o1/ann-laptop", "o1/ann-laptop", "o1/ann-laptop"}));
}

TEST_F(DevicePeerTest, AnUnreadTunnelHoldsNoMoreThanItsWindow) {
  if (!HavePeer()) GTEST_SKIP() << "needs the Python peer's packages";
  peer& laptop = As("ann-laptop");
  // 10 << 20 is 10'485'760 bytes, forty times the stream's window, so the sender has to stall
  // while nothing is read.
  constexpr std::size_t kSize = 10 << 20;
  std::promise<std::size_t> total;
  const std::filesystem::path stalled = dir_ / "stalled";
  SetTunnel([&, stalled](http::ByteStreamPtr conn, const std::string&, const std::string&) {
    auto ex = conn->get_executor();
    asio::co_spawn(
        ex,
        [&total, stalled, conn = std::shared_ptr<http::ByteStream>(std::move(conn))]() -> http::Task<void> {
          // Nothing is read until the peer finds no more window.
          asio::steady_timer poll(co_await asio::this_coro::executor);
          // Waits 3000 times 10 ms, about 30 seconds, for the file. If it does not appear, reading
          // starts regardless, so the peer can finish and the test ends with its checks.
          for (int i = 0; i < 3000 && !std::filesystem::exists(stalled); ++i) {
            poll.expires_after(10ms);
            co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          std::vector<char> buf(64 << 10);
          std::size_t n = 0;
          for (;;) {
            auto [ec, got] = co_await conn->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            // Added before the error is looked at, so bytes that come together with the end are
            // counted.
            n += got;
            if (ec) break;
          }
          conn->Close();
          total.set_value(n);
        },
        asio::detached);
  });
  // The output is piped through a shell loop that creates the file as soon as a "stalled" line
  // appears. Run() could not do this: it returns the output only when the peer has ended, and the
  // peer cannot end before the reading starts.
  auto runner = std::async(std::launch::async, [&] {
    const auto& key = laptop.n->machine().bytes();
    return base::testutil::Sh(fmt::format(
        "timeout 120 /usr/bin/python3 {}/tests/ctrlpeer/tunnel.py {} {} {} flood {} | "
        "while read -r line; do case \"$line\" in stalled*) touch {};; esac; echo \"$line\"; done",
        std::getenv("KM_SOURCE_DIR") ? std::getenv("KM_SOURCE_DIR") : "../..", base_, (dir_ / "c.pem").string(),
        base::HexEncode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())), kSize,
        stalled.string()));
  });
  auto r = runner.get();
  ASSERT_EQ(r.status, 0) << r.out;
  std::string last = r.out;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  // With a single line rfind finds nothing, and adding 1 to that result wraps to 0, which keeps
  // the whole text.
  auto out = Json(last.substr(last.rfind('\n') + 1));
  EXPECT_EQ(out["sent"].to_number<std::int64_t>(), static_cast<std::int64_t>(kSize));
  // The peer stalled once the stream's window (256 KiB) was used up.
  ASSERT_TRUE(out["stalled"].is_number()) << last;
  EXPECT_GT(out["stalled"].to_number<std::int64_t>(), 0);
  // 256 << 10 is 262'144 bytes. More than that would mean the server granted window for data that
  // the reader had not taken.
  EXPECT_LE(out["stalled"].to_number<std::int64_t>(), 256 << 10);
  // Once reading starts the window opens again, and the complete 10 MiB arrive.
  EXPECT_EQ(total.get_future().get(), kSize);
}

TEST_F(DevicePeerTest, DNSAndAssertionsReadByIndependentLibraries) {
  if (!HavePeer()) GTEST_SKIP() << "needs the Python peer's packages";
  peer& laptop = As("ann-laptop");
  auto out = Json(Run(laptop, "dns", "srv.shop.internal"));
  EXPECT_EQ(out["status"], 200);
  EXPECT_EQ(out["id_matches"], true);
  EXPECT_EQ(boost::json::serialize(out["answers"]), R"(["100.64.2.1"])");

  peer& srv = As("srv");
  // Each key is JSON text of its own, so they are parsed and gathered into one key set for the
  // peer to verify the signature with.
  boost::json::array keys;
  for (const auto& k : Must(svc_->OIDCProvider().JWKS(ctx_, "o1"))) keys.push_back(boost::json::parse(k));
  const std::string jwks = (dir_ / "jwks.json").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the peer opens it.
  std::ofstream(jwks) << boost::json::serialize(boost::json::object{{"keys", keys}});
  // The token's times follow the manual clock of 2023, so the peer is told that time in seconds;
  // by the real clock the assertion would long have expired.
  out = Json(Run(srv, "assertion",
                 boost::json::serialize(boost::json::object{
                     {"peer", "100.64.0.7"}, {"domain", "web.shop.test"}, {"jwks", jwks},
                     {"now", base::UnixMillis(clock_.Now()) / 1000}})));
  ASSERT_EQ(out["status"], 200) << boost::json::serialize(out);
  auto& claims = out["claims"].as_object();
  EXPECT_EQ(claims["sub"], "u-ann");
  EXPECT_EQ(claims["via"], "overlay");
  EXPECT_EQ(claims["aud"], "web.shop.test");
}

TEST_F(DevicePeerTest, SidecarCertificatesReadWithOpenSSL) {
  auto gen = base::testutil::Sh(fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=web.shop.test "
      "-addext subjectAltName=DNS:web.shop.test -keyout {0}/w.key -out {0}/w.crt",
      dir_.string()));
  ASSERT_EQ(gen.status, 0) << gen.out;
  // The entry node's certificate manager stores the pair it obtained.
  peer& edge = As("edge");
  // Certificate and key are two entries in storage whose names differ in the extension, and the
  // certificate route needs both.
  for (const std::string ext : {"crt", "key"}) {
    std::ifstream in(dir_ / ("w." + ext));
    // Read as raw characters, line ends included, and encoded because the storage route carries
    // values as Base64 text.
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    boost::json::object o{{"op", "store"},
                          {"key", "certificates/acme-v02.api.example/web.shop.test/web.shop.test." + ext},
                          {"value", base::Base64Encode(pem)}};
    auto r = Call(edge, "/entry/storage", boost::json::serialize(o));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Stored by the entry node and fetched by the app's host: both belong to o1, so they meet in the
  // organisation's namespace.
  peer& srv = As("srv");
  auto r = Call(srv, "/cert", R"({"domain":"web.shop.test"})");
  ASSERT_EQ(r.status, 200) << r.body;
  controlproto::CertResponse cert;
  ASSERT_TRUE(controlproto::FromJSON(r.body, cert));
  // These temporaries too are closed before the shell commands below read the files.
  std::ofstream(dir_ / "got.crt") << cert.certPem;
  std::ofstream(dir_ / "got.key") << cert.keyPem;
  auto x509 = base::testutil::Sh("openssl x509 -noout -subject -in " + (dir_ / "got.crt").string());
  EXPECT_EQ(x509.status, 0) << x509.out;
  EXPECT_NE(x509.out.find("web.shop.test"), std::string::npos) << x509.out;
  auto pkey = base::testutil::Sh("openssl pkey -noout -in " + (dir_ / "got.key").string());
  EXPECT_EQ(pkey.status, 0) << pkey.out;
  // This host does serve the plain domain, but no certificate was stored for it, so the answer is
  // "not found" and not a refusal.
  EXPECT_EQ(Call(srv, "/cert", R"({"domain":"plain.shop.test"})").status, 404);
}

}  // namespace
}  // namespace kestramar::control
