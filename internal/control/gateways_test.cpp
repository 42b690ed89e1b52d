// Gateway callers, hosted stacks, gateway map streams and relay admission
// over a real database, the real channel and the Python peer speaking with
// the gateway's or device's own machine key. Time is the manual clock's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>

#include "internal/control/admit.h"
#include "internal/control/callers.h"
#include "internal/control/control_server.h"
#include "internal/control/peer_testing.h"
#include "internal/control/wire_json.h"
#include "internal/controlproto/errors.h"
#include "internal/controlproto/json.h"
#include "internal/core/testing.h"
#include "internal/policy/fixture.h"
#include "platform/base/encoding.h"
#include "platform/base/offload.h"
#include "platform/base/worker_pool.h"
#include "platform/http/runtime.h"

namespace kestramar::control {
namespace {

using namespace std::chrono_literals;
using boost::json::object;
using store::testing::Must;

std::string J(const boost::json::value& v) { return boost::json::serialize(v); }

// One run of tests/ctrlpeer/node.py; its output read line by line.
class Node {
 public:
  explicit Node(const std::string& cmd) : p_(popen(cmd.c_str(), "r")) {}
  ~Node() {
    if (p_) pclose(p_);
  }
  // The next line as a JSON object; empty once the peer has exited.
  object Next() {
    char buf[1 << 16];
    if (!p_ || !fgets(buf, sizeof buf, p_)) return {};
    boost::system::error_code ec;
    auto v = boost::json::parse(buf, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << "peer said: " << buf;
      return {};
    }
    return v.as_object();
  }

 private:
  FILE* p_;
};

// o1 shares o2's database behind pgw with its user; RELAY is o1's relay
// node, PLAIN a device without relay service (both renamed to database
// ids). Partner keys appear once per flow.
constexpr std::string_view kO1 = R"({
  "org": {"id": "o1", "slug": "acme"},
  "users": [{"id": "u1"}],
  "devices": [{"id": "laptop", "owner": "u1", "addrs": ["100.64.0.1"]},
              {"id": "tablet", "owner": "u1", "addrs": ["100.64.0.2"]},
              {"id": "RELAY", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.3"],
               "caps": ["entry", "relay"], "flags": ["entry"]},
              {"id": "PLAIN", "owner": "u1", "addrs": ["100.64.0.4"]}],
  "networks": {"n1": "servers"},
  "orgNodes": {"RELAY": {"regionId": 901, "region": "home", "hostname": "relay.acme.test", "relayPort": 443,
                         "stunPort": 3478, "relayEnabled": true}},
  "shares": [{"id": "s1", "source": "o2", "target": "o1", "app": "pdb", "subjects": ["user:u1"]}],
  "partners": [{"org": {"id": "o2", "slug": "beta"},
    "devices": [{"id": "pgw", "name": "gate", "kind": "stationary_network", "network": "pn",
                 "addrs": ["100.70.0.1"], "caps": ["jump"]}],
    "routes": [{"device": "pgw", "cidr": "10.9.0.0/16"}],
    "apps": [{"id": "pdb", "gateway": "pgw", "host": "10.9.0.5", "ports": ["tcp/5432"]}]}],
  "foreignAddrs": {"pgw": ["100.64.100.1"]},
  "addrsAbroad": {"o2": {"laptop": ["100.70.100.1"], "tablet": ["100.70.100.2"]}},
  "foreignAppAddrs": {"pdb": "100.96.0.5"}
})";

class GatewaysTest : public core::testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    Options o;
    o.io = &rt_.io();
    o.pool = &pool_;
    o.clock = &clock_;
    o.loader = [this](const base::Context&, ControlServer& srv,
                      const std::string& org) -> base::Result<std::shared_ptr<policy::OrgState>> {
      std::string json;
      {
        std::lock_guard lk(mu_);
        json = fixtures_[org];
      }
      KM_ASSIGN_OR_RETURN(auto snap, policy::LoadFixture(json));
      srv.setPartners(org, snap->partnerIDs());
      return snap;
    };
    o.sessions = [](const base::Context&, const policy::OrgState&) { return base::Ok(); };
    o.allocate = [](const base::Context&, const std::vector<policy::AddrNeed>&,
                    const std::vector<policy::AppNeed>&) { return base::Ok(); };
    auto made = New(ctx_, *svc_, base::Logger(log_, base::LogLevel::kDebug), std::move(o));
    ASSERT_TRUE(made) << made.error().message();
    srv_ = std::move(*made);
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& line : log_->Lines()) std::fprintf(stderr, "log: %s\n", line.c_str());
    root_.Cancel();
    tls_.Close();
    chan_.reset();
    if (srv_) srv_->Close();
    srv_.reset();
    DomainTest::TearDown();
  }

  // The test's route table: the stack and admission handlers, and a map
  // route that streams an instance gateway's own map.
  http::Handler Routes() {
    return [this](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
      if (r.Path() == "/stack") {
        co_await srv_->handleStack(w, r);
      } else if (r.Path() == "/relay/admit") {
        co_await srv_->handleAdmit(w, r);
      } else if (r.Path() == "/map") {
        co_await MapRoute(w, r);
      } else {
        http::WriteNotFound(w);
      }
    };
  }

  http::Task<void> MapRoute(http::ResponseWriter& w, http::Request& r) {
    controlproto::MapRequest req;
    base::Status read = co_await readJSON(r, req);
    if (!read) {
      writeErr(w, srv_->log, read.error());
      co_return;
    }
    auto who = co_await base::Offload(srv_->pool(), [&] { return srv_->callerOf(r.Context()); });
    if (!who) {
      writeErr(w, srv_->log, who.error());
    } else if (!who->gateway) {
      http::WriteNotFound(w);
    } else {
      co_await srv_->serveGatewayMap(w, r, *who->gateway, req);
    }
  }

  // Serves the routes through the real channel over TLS on loopback.
  void Serve() {
    int st = 0;
    core::testing::ShellOutput("/usr/bin/python3 -c 'import websockets, h2, cryptography, zstandard' 2>/dev/null",
                               &st);
    if (st != 0) GTEST_SKIP() << "python3-websockets, -h2, -cryptography or -zstandard missing";
    chan_ = std::make_unique<Server>(rt_.io(), srv_->priv, Routes(), srv_->log, root_, chan_clock_);
    ASSERT_NO_FATAL_FAILURE(tls_.Serve(rt_.io(), chan_->Handler(), "gateways"));
  }
  std::string PeerCmd(const controlproto::MachinePrivate& m, const std::string& scenario, const std::string& path,
                      const std::string& body, int count = 0) {
    std::string src = SourceDir();
    const auto& b = m.bytes();
    return fmt::format("timeout 60 /usr/bin/python3 {}/tests/ctrlpeer/node.py {} {} {} {} {} '{}' {}", src,
                       tls_.Base(), tls_.CAFile(),
                       base::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())),
                       scenario, path, body, count);
  }
  // One call through the channel: status and body.
  std::pair<int, std::string> Call(const controlproto::MachinePrivate& m, const std::string& path,
                                   const std::string& body) {
    Node n(PeerCmd(m, "call", path, body));
    object o = n.Next();
    if (!o.contains("status")) return {0, J(o)};
    return {static_cast<int>(o["status"].to_number<int>()), std::string(o["body"].as_string())};
  }

  // A gateway created and enrolled through Register with its node token,
  // by the machine of `m`.
  sqlcgen::SharedGateway Enroll(const GatewaySpec& g, const controlproto::MachinePrivate& m, int node = 900) {
    const auto made = MakeGateway(g);
    EnrollAgain(made.Token, m, node);
    return GatewayRow(made.Gateway.Gateway.ID);
  }
  void EnrollAgain(const std::string& token, const controlproto::MachinePrivate& m, int node) {
    core::RegisterInput in = NodeTokenInputOf(token, 0, node);
    in.Machine = m.Public();
    Must(svc_->Register(ctx_, in));
  }
  base::Context As(const controlproto::MachineKey& k) {
    return ctx_.WithValue(ctxKey, peerInfo{k, "127.0.0.1", std::make_shared<connDevice>(), false});
  }
  // The status and message a failure is answered with.
  static std::string Reply(const base::Failure& f) {
    auto r = replyFor(f);
    return std::to_string(r.status) + " " + r.body.message;
  }
  void SetKey(const std::string& device, const controlproto::NodeKey& k) {
    Exec("UPDATE devices SET node_key = ?1 WHERE id = ?2", {k.String(), device});
  }
  void SetFixture(const std::string& org, std::string json) {
    std::lock_guard lk(mu_);
    fixtures_[org] = std::move(json);
  }

  base::ManualClock clock_{base::FromUnixMillis(1'700'000'000'000)};
  base::SystemClock chan_clock_;
  base::WorkerPool pool_{4};
  http::Runtime rt_{2, 1};
  base::Context root_ = base::Context::Background().WithCancel();
  std::unique_ptr<ControlServer> srv_;
  std::unique_ptr<Server> chan_;
  LoopbackTLS tls_;
  std::mutex mu_;
  std::map<std::string, std::string> fixtures_;
};

controlproto::NodeKey KeyOf(std::uint8_t first, std::uint8_t last = 0) {
  controlproto::KeyBytes b{};
  b[0] = first;
  b[31] = last;
  return controlproto::NodeKey::FromBytes(b);
}

TEST_F(GatewaysTest, CallerAndStackTargetTable) {
  const std::string org = Org("acme");
  const auto gm = controlproto::NewMachinePrivate();
  const auto gw = Enroll({.name = "Edge", .entry = true, .exit = true}, gm);
  const std::string stack = MakeGatewayStack(org, gw.ID);
  // A device holding the gateway's machine key too.
  const std::string both = Device(org);
  Exec("UPDATE devices SET machine_key = ?1 WHERE id = ?2", {gm.Public().String(), both});
  // An external exit whose gateway is `host`; `other` is another device.
  const std::string host = Device(org), other = Device(org);
  const std::string exit = Device(org, store::testing::DeviceSpec::Exit(host));
  Exec("UPDATE devices SET node_key = NULL WHERE id = ?1", {exit});

  auto who = srv_->callerOf(As(gm.Public()));
  ASSERT_TRUE(who) << who.error().message();
  ASSERT_TRUE(who->gateway);
  EXPECT_FALSE(who->device);
  EXPECT_EQ(who->gateway->ID, gw.ID);
  const auto dev = [&](const std::string& id) {
    return Must(store().Auth().GetDeviceByMachineKey(ctx_, *Must(store().Org(org).GetDevice(ctx_, id)).MachineKey));
  };
  const auto host_row = dev(host), other_row = dev(other);
  const controlproto::NodeKey zero{};
  struct Case {
    std::string name;
    bool from_gateway;
    const sqlcgen::GetDeviceByMachineKeyRow* device;
    controlproto::NodeKey key;
    std::string want;  // "ok org device" or "status message"
  };
  const std::string ok_entry = "ok " + org + " " + stack;
  const std::string not_reg = "401 the stack is not registered", denied = "403 this machine may not do that";
  const Case cases[] = {
      {"entry:" + org, true, nullptr, zero, ok_entry},
      {"shared_vpn:" + org, true, nullptr, zero, ok_entry},  // no "/": the entry stack
      {"entry", true, nullptr, zero, not_reg},
      {"entry:", true, nullptr, zero, not_reg},
      {"shared_vpn:/x", true, nullptr, zero, not_reg},
      {"entry:" + org, true, nullptr, KeyOf(7), not_reg},  // the stored key differs
      {"bogus", true, nullptr, zero, denied},
      {"bogus:1", true, nullptr, zero, denied},
      {"entry:" + org, false, &host_row, zero, denied},
      {"external_exit:" + exit, true, nullptr, zero, denied},
      {"external_exit:" + exit, false, &host_row, zero, "ok " + org + " " + exit},
      {"external_exit:" + exit, false, &host_row, KeyOf(7), not_reg},  // no key stored
      {"external_exit:" + exit, false, &other_row, zero, not_reg},
      {"external_exit:nope", false, &host_row, zero, not_reg},
  };
  for (const Case& tc : cases) {
    auto got = srv_->stackTarget(ctx_, tc.from_gateway ? &gw : nullptr, tc.device, tc.name, tc.key);
    EXPECT_EQ(got ? "ok " + got->orgID + " " + got->deviceID : Reply(got.error()), tc.want) << tc.name;
  }

  // Disabled: never looked up as the device that shares its machine key.
  Exec("UPDATE shared_gateways SET status = 'disabled' WHERE id = ?1", {gw.ID});
  auto disabled = srv_->callerOf(As(gm.Public()));
  ASSERT_FALSE(disabled);
  EXPECT_EQ(Reply(disabled.error()), "401 this gateway is disabled");
  auto unknown = srv_->callerOf(As(controlproto::NewMachinePrivate().Public()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(Reply(unknown.error()), "401 this machine is not registered");

  // Read failures are the server's own: 500, never "not_registered".
  Exec("DROP TABLE external_exits");
  auto exit_read = srv_->stackTarget(ctx_, nullptr, &host_row, "external_exit:" + exit, zero);
  ASSERT_FALSE(exit_read);
  EXPECT_EQ(replyFor(exit_read.error()).status, 500);
  Exec("PRAGMA foreign_keys = OFF");
  Exec("DROP TABLE shared_gateway_orgs");
  Exec("DROP TABLE shared_gateways");
  auto read = srv_->callerOf(As(gm.Public()));
  ASSERT_FALSE(read);
  EXPECT_EQ(replyFor(read.error()).status, 500) << read.error().message();
}


TEST_F(GatewaysTest, StackRoute) {
  Serve();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string org = MakeOrg("acme").ID, elsewhere = MakeOrg("beta").ID;
  const auto gm = controlproto::NewMachinePrivate();
  const auto gw = Enroll({.name = "Edge", .entry = true, .exit = false, .orgs = {org}}, gm);
  MakeExternalDomain(org, "app.acme.test");  // the gateway serves its entry
  const auto body = [](const std::string& kind, const std::string& ref, const controlproto::NodeKey& k) {
    return R"({"kind":")" + kind + R"(","ref":")" + ref + R"(","nodeKey":")" + (k.IsZero() ? "" : k.String()) +
           R"(","discoKey":")" + DiscoKeyOf(5).String() + R"("})";
  };
  const std::string invalid = R"({"code":"invalid_request","message":"invalid stack request"})"
                              "\n";
  EXPECT_EQ(Call(gm, "/stack", body("entry", org, {})), std::make_pair(400, invalid));
  EXPECT_EQ(Call(gm, "/stack", "[1,"), std::make_pair(400, invalid));

  // "shared_vpn" without "/" registers the entry stack; the reply is the
  // writer's text of what the service answers for the same keys.
  auto [status, reply] = Call(gm, "/stack", body("shared_vpn", org, KeyOf(3)));
  EXPECT_EQ(status, 200) << reply;
  const auto again = Must(svc_->RegisterGatewayStack(ctx_, GatewayRow(gw.ID), org, "", KeyOf(3), DiscoKeyOf(5)));
  EXPECT_EQ(reply, controlproto::ToJSON(again) + "\n");
  EXPECT_EQ(again.id, Must(store().Org(org).GetGatewayStack(ctx_, {org, gw.ID, std::string()})).ID);

  const std::string taken = Device(org);
  SetKey(taken, KeyOf(9));
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  for (const Case& tc : {Case{body("entry", elsewhere, KeyOf(4)), 400, "not_serving"},
                         Case{body("entry", org, KeyOf(9)), 409, "node_key_in_use"},
                         Case{body("external_exit", "x", KeyOf(4)), 403, "registration_denied"}}) {
    auto [st, text] = Call(gm, "/stack", tc.body);
    EXPECT_EQ(st, tc.status) << tc.body << " " << text;
    EXPECT_NE(text.find("\"code\":\"" + tc.code + "\""), std::string::npos) << text;
  }
}

TEST_F(GatewaysTest, GatewayMapStreams) {
  Serve();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string org = MakeOrg("acme").ID;
  const auto rm = controlproto::NewMachinePrivate(), em = controlproto::NewMachinePrivate();
  const auto relay = Enroll({.name = "Relay", .relay = true, .exit = false, .wireguard = false}, rm, 901);
  const auto entry = Enroll({.name = "Entry", .relay = true, .entry = true, .exit = false}, em, 902);
  MakeExternalDomain(org, "app.acme.test");
  // Relay certificates make the regions; the map requests report the same.
  Exec("UPDATE shared_gateways SET relay_cert = 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'");
  const auto map_body = [](int node) {
    return R"({"version":1,"nodeKey":")" + NodeKeyOf(node).String() + R"(","hostinfo":{"relayCert":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}})";
  };
  ASSERT_TRUE(srv_->loadShared(ctx_));

  {
    // A relay-only gateway: its relay, no regions, no stacks, no WireGuard.
    Node n(PeerCmd(rm, "stream", "/map", map_body(901), 2));
    EXPECT_EQ(J(n.Next()), R"({"status":200,"content_type":"application/x-kestramar-map"})");
    object m = n.Next();
    EXPECT_EQ(J(m["seq"]), "1");
    auto& full = m["full"].as_object();
    EXPECT_EQ(J(full["self"].at("kind")), R"("shared_gateway")");
    EXPECT_EQ(J(full["self"].at("nodeKey")), "\"" + NodeKeyOf(901).String() + "\"");
    EXPECT_EQ(J(full["peers"]), "[]");
    EXPECT_EQ(J(full["relays"]), R"({"regions":[]})");
    EXPECT_EQ(J(full["filter"]), R"({"rules":[]})");
    EXPECT_EQ(J(full["services"]),
              fmt::format(R"({{"relay":{{"regionId":{},"hostName":"{}","relayPort":{},"stunPort":{}}}}})",
                          relay.RegionID, relay.Hostname, relay.RelayPort, relay.STUNPort));
    // A tick with nothing changed: a keep-alive repeating the sequence.
    clock_.Advance(srv_->KeepAlive);
    EXPECT_EQ(J(n.Next()), R"({"seq":1,"keepAlive":true})");
    EXPECT_EQ(J(n.Next()), R"({"closed":true})");
  }
  {
    // An entry gateway: the shared namespace, every shared region, its stacks.
    Node n(PeerCmd(em, "stream", "/map", map_body(902), 3));
    n.Next();
    object m = n.Next();
    auto& services = m["full"].as_object()["services"].as_object();
    EXPECT_EQ(J(services["entry"].at("namespace")), R"("shared")");
    const auto stacks = Must(svc_->GatewayStacks(ctx_, GatewayRow(entry.ID)));
    ASSERT_FALSE(stacks.empty());
    EXPECT_EQ(services["stacks"].as_array().size(), stacks.size());
    EXPECT_EQ(J(m["full"].at("relays")), controlproto::ToJSON(controlproto::RelayMap{srv_->sharedRegions("")}));
    EXPECT_EQ(m["full"].at("relays").at("regions").as_array().size(), 2u);
    srv_->admit.refresh();
    EXPECT_EQ(J(n.Next()), R"({"seq":1,"keepAlive":true})");
    // Re-enrolled by another machine: the stream ends at the next signal.
    const std::string token = Must(svc_->ResetSharedGatewayEnrollment(ctx_, entry.ID, Superadmin().Actor()));
    EnrollAgain(token, controlproto::NewMachinePrivate(), 903);
    srv_->admit.refresh();
    EXPECT_EQ(J(n.Next()), R"({"end":true})");
  }
  {
    // Disabled: the stream ends, and callerOf answers 401 from then on.
    Node n(PeerCmd(rm, "stream", "/map", map_body(901), 2));
    n.Next();
    EXPECT_EQ(J(n.Next()["seq"]), "1");
    Exec("UPDATE shared_gateways SET status = 'disabled' WHERE id = ?1", {relay.ID});
    srv_->admit.refresh();
    EXPECT_EQ(J(n.Next()), R"({"end":true})");
  }
  EXPECT_EQ(Call(rm, "/map", map_body(901)),
            std::make_pair(401, std::string(R"({"code":"not_registered","message":"this gateway is disabled"})") + "\n"));
}

TEST_F(GatewaysTest, HubDebouncesABurstIntoOneRefresh) {
  std::atomic<int> woken = 0;
  auto w = srv_->admit.watchRelays([&woken] { ++woken; });
  for (int i = 0; i < 1000; ++i) {
    srv_->admit.dirty();
    if (i % 100 == 99) clock_.Advance(9ms);  // the whole burst within 100 ms
  }
  EXPECT_EQ(woken.load(), 0);
  clock_.Advance(100ms);
  EXPECT_EQ(woken.load(), 1);
  EXPECT_TRUE(w->take());
  // A change after the refresh schedules the next one.
  srv_->admit.dirty();
  clock_.Advance(100ms);
  EXPECT_EQ(woken.load(), 2);
  srv_->admit.unwatchRelays(w);
}

// The keys' texts sorted as text: for lower-case hexadecimal, the byte order.
std::string SortedKeys(std::vector<controlproto::NodeKey> keys) {
  std::vector<std::string> texts;
  for (const auto& k : keys) texts.push_back("\"" + k.String() + "\"");
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  std::string out = "[";
  for (const auto& t : texts) out += (out.size() > 1 ? "," : "") + t;
  return out + "]";
}

TEST_F(GatewaysTest, SharedRelayAdmission) {
  Serve();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string org = Org("acme");
  const auto rm = controlproto::NewMachinePrivate();
  const auto relay = Enroll({.name = "Relay", .relay = true, .exit = false}, rm, 901);
  const std::string d1 = Device(org), d2 = Device(org);
  clock_.Advance(kAdmitDebounce);  // the refresh the enrolment's events asked for
  {
    // Stored keys that do not parse are left out: nobody to admit yet.
    Node n(PeerCmd(rm, "stream", "/relay/admit", "", 20));
    EXPECT_EQ(J(n.Next()), R"({"status":200,"content_type":"application/x-kestramar-admit"})");
    EXPECT_EQ(J(n.Next()), R"({"seq":1})");
    SetKey(d1, KeyOf(0x80, 1));
    SetKey(d2, KeyOf(0x10, 2));
    srv_->admit.refresh();
    EXPECT_EQ(J(n.Next()), R"({"seq":2,"keys":)" + SortedKeys({KeyOf(0x80, 1), KeyOf(0x10, 2)}) + "}");
    // An expiring key stays until the next recomputation after its expiry:
    // the tick's keep-alive comes first, then the shorter list.
    Exec("UPDATE devices SET key_expiry = ?1 WHERE id = ?2", {now_ms_.load() + 10'000, d2});
    now_ms_ += 11'000;
    clock_.Advance(11s);  // past the expiry: no recomputation, nothing sent
    now_ms_ += 39'000;
    clock_.Advance(39s);
    EXPECT_EQ(J(n.Next()), R"({"seq":2,"keepAlive":true})");
    EXPECT_EQ(J(n.Next()), R"({"seq":3,"keys":[")" + KeyOf(0x80, 1).String() + R"("]})");
    // A list that empties carries no keys.
    Exec("UPDATE devices SET blocked = 1 WHERE id = ?1", {d1});
    srv_->admit.refresh();
    EXPECT_EQ(J(n.Next()), R"({"seq":4})");
    // The relay role switched off ends the stream.
    Exec("UPDATE shared_gateways SET relay_enabled = 0 WHERE id = ?1", {relay.ID});
    srv_->admit.refresh();
    EXPECT_EQ(J(n.Next()), R"({"end":true})");
  }
  const std::string not_a_relay = R"({"code":"not_a_relay","message":"this machine does not serve a relay"})"
                                  "\n";
  EXPECT_EQ(Call(rm, "/relay/admit", ""), std::make_pair(403, not_a_relay));
  // A gateway that is not active is looked up as a device here.
  Exec("UPDATE shared_gateways SET status = 'disabled' WHERE id = ?1", {relay.ID});
  EXPECT_EQ(Call(rm, "/relay/admit", "").first, 401);
  // A failed gateway read is answered 500, not sent on to the device look-up.
  Exec("PRAGMA foreign_keys = OFF");
  Exec("DROP TABLE shared_gateway_orgs");
  Exec("DROP TABLE shared_gateways");
  EXPECT_EQ(Call(rm, "/relay/admit", "").first, 500);
}

TEST_F(GatewaysTest, OrgRelayNodeAdmission) {
  Serve();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string org = Org("acme");
  const std::string relay = Device(org), plain = Device(org);
  const auto rm = controlproto::NewMachinePrivate(), pm = controlproto::NewMachinePrivate();
  Exec("UPDATE devices SET machine_key = ?1 WHERE id = ?2", {rm.Public().String(), relay});
  Exec("UPDATE devices SET machine_key = ?1 WHERE id = ?2", {pm.Public().String(), plain});
  std::string fixture(kO1);
  const auto replace = [&](const std::string& from, const std::string& to) {
    for (auto at = fixture.find(from); at != std::string::npos; at = fixture.find(from, at + to.size()))
      fixture.replace(at, from.size(), to);
  };
  replace("\"o1\"", "\"" + org + "\"");
  replace("\"RELAY\"", "\"" + relay + "\"");
  replace("\"PLAIN\"", "\"" + plain + "\"");
  SetFixture(org, fixture);
  const auto snap = Must(policy::LoadFixture(fixture));
  // Every active device and the partner's gateway, once although it is in
  // two flows.
  const auto want = SortedKeys({policy::FixtureKey("laptop"), policy::FixtureKey("tablet"),
                                policy::FixtureKey(relay), policy::FixtureKey(plain), policy::FixtureKey("pgw")});
  ASSERT_EQ(policy::ForeignPeerKeys(*snap, clock_.Now()).size(), 2u);
  EXPECT_EQ(SortedKeys(admittedKeys(*snap, clock_.Now())), want);
  {
    Node n(PeerCmd(rm, "stream", "/relay/admit", "", 1));
    EXPECT_EQ(J(n.Next()), R"({"status":200,"content_type":"application/x-kestramar-admit"})");
    EXPECT_EQ(J(n.Next()), R"({"seq":1,"keys":)" + want + "}");
    EXPECT_EQ(J(n.Next()), R"({"closed":true})");
  }
  // A device whose map offers no relay service.
  EXPECT_EQ(Call(pm, "/relay/admit", "").first, 403);
}

}  // namespace
}  // namespace kestramar::control
