// The organisation loader over a real database (the domain-service
// fixture): base records, shares and partners, the access, DNS and entry
// sections, the DNS version and failing reads.

#include "internal/control/load_org.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <condition_variable>
#include <thread>

#include "internal/control/control_server.h"
#include "internal/control/server_testing.h"
#include "internal/core/certificates.h"
#include "internal/core/domain_certs.h"
#include "internal/core/testing.h"
#include "internal/db/dbtx.h"
#include "internal/dnssrv/filter_cache.h"
#include "internal/store/store.h"
#include "platform/base/worker_pool.h"

namespace kestramar::control {
namespace {

using store::testing::DeviceSpec;
using store::testing::Must;

// A self-signed certificate, made once by openssl; its fingerprint comes
// from the code under test's own helper.
const std::string& TestPEM(int n) {
  static std::map<int, std::string> pems;
  auto& pem = pems[n];
  if (pem.empty()) {
    pem = core::testing::ShellOutput(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=t" +
        std::to_string(n) + " -keyout /dev/null 2>/dev/null");
  }
  return pem;
}

class LoadOrgTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
  }
  void Start() {
    Options o = ServerOptions();
    o.filters = filters_;
    StartServer(std::move(o));
  }
  policy::OrgRows Rows(const std::string& org) {
    auto rows = loadBaseRows(ctx_, *srv_, org);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? std::move(*rows) : policy::OrgRows{};
  }
  std::shared_ptr<policy::OrgState> Load(const std::string& org) {
    auto snap = loadOrg(ctx_, *srv_, org);
    EXPECT_TRUE(snap) << snap.error().message();
    return snap ? *snap : nullptr;
  }

  // A subnet resource routed by `gateway` (a new device when empty).
  std::string Resource(const std::string& org, const std::string& cidr = "10.1.0.0/16", std::string gateway = "") {
    if (gateway.empty()) gateway = Device(org);
    const std::string id = "res-" + std::to_string(++n_);
    Exec("INSERT INTO resources (id, org_id, name, kind, gateway_device_id, cidr, created_at, updated_at) "
         "VALUES (?1, ?2, ?1, 'subnet', ?3, ?4, 1, 1)",
         {id, org, gateway, cidr});
    return id;
  }
  std::string Port(const std::string& org, const std::string& resource, const std::string& proto, int first) {
    const std::string id = "port-" + std::to_string(++n_);
    Exec("INSERT INTO resource_ports (id, org_id, resource_id, protocol, port_from, port_to, mode, created_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?5, 'raw', 1)",
         {id, org, resource, proto, std::int64_t{first}});
    return id;
  }
  std::string Rule(const std::string& org, const std::string& user, const std::string& resource,
                   const std::string& path = "any") {
    const std::string id = "rule-" + std::to_string(++n_);
    Exec("INSERT INTO access_rules (id, org_id, user_id, resource_id, path, valid_from, created_by_type, "
         "created_by_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, 'user', 'x', 1, 1)",
         {id, org, user, resource, path});
    return id;
  }
  std::string Share(const std::string& source, const std::string& resource, const std::string& target,
                    const std::string& status, std::int64_t created) {
    const std::string id = "share-" + std::to_string(++n_);
    Exec("INSERT INTO shares (id, org_id, resource_id, target_org_id, status, created_by_type, created_by_id, "
         "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'user', 'x', ?6, ?6)",
         {id, source, resource, target, status, created});
    return id;
  }
  std::string Domain(const std::string& org, const std::string& fqdn, const std::string& resource, bool external,
                     const std::string& zone = "") {
    const std::string id = "dom-" + std::to_string(++n_);
    Exec("INSERT INTO domains (id, org_id, fqdn, kind, resource_id, verification_status, zone_id, created_at, "
         "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, 1)",
         {id, org, fqdn, external ? "external" : "internal", resource,
          external ? db::Value("verified") : db::Value(std::monostate{}),
          zone.empty() ? db::Value(std::monostate{}) : db::Value(zone)});
    return id;
  }
  void Cert(const std::string& org, const std::string& domain, const std::string& issuer, const std::string& pem) {
    Exec("INSERT INTO certificates (id, org_id, domain_id, issuer, cert_pem, private_key_enc, expires_at, "
         "created_at) VALUES (?1, ?2, ?3, ?4, ?5, x'00', 1, 1)",
         {"cert-" + std::to_string(++n_), org, domain, issuer, pem});
  }
  std::string ExternalZone(const std::string& org, const std::string& zone, const std::string& status,
                           bool delegated, const std::string& wildcard_pem) {
    const std::string id = "zone-" + std::to_string(++n_);
    Exec("INSERT INTO external_zones (id, org_id, zone, txt_token, verification_status, acme_label, "
         "acme_delegated, wildcard_cert_pem, created_at, updated_at) VALUES (?1, ?2, ?3, 't', ?4, ?1, ?5, ?6, 1, 1)",
         {id, org, zone, status, std::int64_t{delegated ? 1 : 0}, wildcard_pem});
    return id;
  }
  // Lets the test store values the schema's checks refuse.
  void Lenient() {
    Exec("PRAGMA ignore_check_constraints = ON");
    Exec("PRAGMA foreign_keys = OFF");
  }

  dnssrv::FilterCache* filters_ = nullptr;
  std::string org_;
  int n_ = 0;
};

// The record of the list with the id; null when none has it.
template <class T>
const T* Find(const std::vector<T>& items, const std::string& id) {
  for (const auto& item : items)
    if (item.ID == id) return &item;
  return nullptr;
}
const policy::Device* DeviceOf(const policy::OrgRows& rows, const std::string& id) { return Find(rows.Devices, id); }
const policy::App* AppOf(const policy::OrgRows& rows, const std::string& id) { return Find(rows.Apps, id); }
const policy::Domain* DomainOf(const policy::OrgRows& rows, const std::string& id) { return Find(rows.Domains, id); }

// ---- The base.

TEST_F(LoadOrgTest, MissingOrganisationFailsAndPublishesNothing) {
  Start();
  auto got = loadOrg(ctx_, *srv_, "org-missing");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(db::kNoRows)) << got.error().message();
  // Through the worker: the failure reaches the waiter, no snapshot exists.
  auto w = srv_->org("org-missing");
  EXPECT_FALSE(w->waitLoaded(ctx_));
  EXPECT_EQ(w->snapshot(), nullptr);
}

// The roles of a gateway stack follow the instance gateway that runs it.
TEST(GatewayRolesTest, FollowTheInstanceGateway) {
  auto gw = [](bool active, bool all, std::set<std::string> orgs, bool builtin) {
    sharedGateway g;
    g.active = active;
    g.all = all;
    g.orgs = std::move(orgs);
    g.entry = true;
    g.exit = true;
    g.builtin = builtin;
    return g;
  };
  const sharedGateway inactive = gw(false, true, {}, false), unassigned = gw(true, false, {"o2"}, false),
                      assigned = gw(true, false, {"o1"}, false), builtin = gw(true, true, {}, true);
  struct Case {
    const char* name;
    const sharedGateway* g;
    bool vpn_exit;
    bool blocked, exit_down, diagnostic;
    std::vector<std::string> flags, caps;
  };
  const std::vector<std::string> reported{"ssh"};
  const Case cases[] = {
      {"inactive", &inactive, false, true, true, false, {}, reported},
      {"gone", nullptr, false, true, true, false, {}, reported},
      {"unassigned", &unassigned, false, true, true, false, {}, reported},
      {"assigned", &assigned, false, false, false, false, {"entry", "exit"}, {"entry", "exit"}},
      {"builtin with a VPN exit", &builtin, true, false, false, false, {"exit"}, {"exit"}},
      {"builtin without", &builtin, false, false, false, true, {"entry", "exit"}, {"entry", "exit"}},
  };
  for (const Case& c : cases) {
    policy::Device d;
    d.Capabilities = reported;
    gatewayRoles(d, c.g, "o1", c.vpn_exit);
    EXPECT_TRUE(d.Approved) << c.name;
    EXPECT_EQ(d.Blocked, c.blocked) << c.name;
    EXPECT_EQ(d.ExitDown, c.exit_down) << c.name;
    EXPECT_EQ(d.Diagnostic, c.diagnostic) << c.name;
    EXPECT_EQ(d.Flags, c.flags) << c.name;
    EXPECT_EQ(d.Capabilities, c.caps) << c.name;
  }
}

TEST_F(LoadOrgTest, BaseRecordsLiveStateAndStacks) {
  const std::string gw = MakeInstanceGateway({.name = "edge", .orgs = {}});
  Exec("UPDATE shared_gateways SET builtin = 1, entry_enabled = 1 WHERE id = ?1", {gw});
  const std::string vx = MakeInstanceVPNExit(gw, "vpn");
  const std::string plain = MakeGatewayStack(org_, gw), via_vpn = MakeGatewayStack(org_, gw, vx);
  const std::string online = Device(org_), offline = Device(org_), relay = Device(org_);
  Exec("INSERT INTO org_nodes (id, org_id, device_id, region_id, region, public_hostname, created_at, updated_at) "
       "VALUES ('n1', ?1, ?2, 901, 'home', '2001:db8::7', 1, 1)",
       {org_, relay});
  Lenient();
  Exec("INSERT INTO device_flags (org_id, device_id, flag, config, created_at) VALUES (?1, 'ghost', 'exit', '{}', 1)",
       {org_});
  Exec("INSERT INTO device_flags (org_id, device_id, flag, config, created_at) "
       "VALUES (?1, ?2, 'exit', '{\"allowLan\": true}', 1)",
       {org_, offline});
  Start();
  srv_->setOnline(org_, online, true);

  policy::OrgRows rows = Rows(org_);
  EXPECT_EQ(rows.Org.ID, org_);
  EXPECT_TRUE(rows.Org.Active);
  EXPECT_EQ(DeviceOf(rows, "ghost"), nullptr);
  ASSERT_NE(DeviceOf(rows, online), nullptr);
  EXPECT_TRUE(DeviceOf(rows, online)->Online);
  EXPECT_FALSE(DeviceOf(rows, offline)->Online);
  EXPECT_EQ(DeviceOf(rows, offline)->Flags, std::vector<std::string>{"exit"});
  EXPECT_TRUE(DeviceOf(rows, offline)->ExitAllowLAN);

  const policy::Device* p = DeviceOf(rows, plain);
  const policy::Device* v = DeviceOf(rows, via_vpn);
  ASSERT_TRUE(p && v);
  EXPECT_EQ(p->Flags, (std::vector<std::string>{"entry", "exit"}));
  EXPECT_TRUE(p->Diagnostic);
  EXPECT_EQ(v->Flags, std::vector<std::string>{"exit"});
  EXPECT_FALSE(v->Diagnostic);
  EXPECT_FALSE(p->Blocked || p->ExitDown);

  ASSERT_EQ(rows.OrgNodes.size(), 1u);
  EXPECT_EQ(rows.OrgNodes[0].first, relay);
  EXPECT_EQ(rows.OrgNodes[0].second.IPv6, "2001:db8::7");
  EXPECT_EQ(rows.OrgNodes[0].second.IPv4, "");
  EXPECT_EQ(rows.OrgNodes[0].second.RegionID, 901);
}

// Stored values that do not parse never fail a load.
TEST_F(LoadOrgTest, MalformedStoredValues) {
  Lenient();
  const std::string d = Device(org_);
  const std::string user = MakeUser(org_);
  const std::string bad_cidr = Resource(org_, "10.0.0.0/8x");
  const std::string good = Resource(org_, "10.2.0.0/16");
  const std::string rule = Rule(org_, user, bad_cidr);
  Exec("UPDATE devices SET node_key = ?1, disco_key = 'abc', endpoints = '[\"1.2.3.4\", \"[::1]:x\", "
       "\"5.6.7.8:41641\"]', posture = 'not json', host_capabilities = '{}', "
       "local_collisions = '[\"10.0.0.0/33\", \"10.9.0.0/16\"]', ipv4 = '300.1.1.1' WHERE id = ?2",
       {"nodekey:" + std::string(63, 'a'), d});
  Exec("INSERT INTO routes (id, org_id, device_id, cidr, source, status, virtual_cidr, created_at, updated_at) "
       "VALUES ('r1', ?1, ?2, 'bad', 'manual', 'approved', NULL, 1, 1), "
       "('r2', ?1, ?2, '10.3.0.0/16', 'manual', 'pending', 'nope', 1, 1)",
       {org_, d});
  Exec("INSERT INTO device_checks (id, org_id, name, os_requirements, created_at, updated_at) "
       "VALUES ('c1', ?1, 'c', '[{\"os\": 7}]', 1, 1)",
       {org_});
  Start();

  policy::OrgRows rows = Rows(org_);
  const policy::Device* dev = DeviceOf(rows, d);
  ASSERT_NE(dev, nullptr);
  EXPECT_TRUE(dev->NodeKey.IsZero());
  EXPECT_TRUE(dev->DiscoKey.IsZero());
  ASSERT_EQ(dev->Endpoints.size(), 1u);
  EXPECT_EQ(dev->Endpoints[0].ToString(), "5.6.7.8:41641");
  EXPECT_EQ(dev->Posture, controlproto::Posture{});
  EXPECT_TRUE(dev->Capabilities.empty());
  ASSERT_EQ(dev->Collisions.size(), 1u);
  EXPECT_EQ(dev->Collisions[0].ToString(), "10.9.0.0/16");
  ASSERT_EQ(dev->Addrs.size(), 1u);  // the IPv6 address only
  EXPECT_TRUE(dev->Addrs[0].Is6());

  EXPECT_EQ(AppOf(rows, bad_cidr), nullptr);
  EXPECT_NE(AppOf(rows, good), nullptr);
  ASSERT_EQ(rows.AccessRules.size(), 1u);
  EXPECT_EQ(rows.AccessRules[0].ID, rule);
  ASSERT_EQ(rows.Routes.size(), 1u);
  EXPECT_EQ(rows.Routes[0].second.CIDR.ToString(), "10.3.0.0/16");
  EXPECT_FALSE(rows.Routes[0].second.Virtual.IsValid());
  EXPECT_FALSE(rows.Routes[0].second.Approved);
  ASSERT_EQ(rows.DeviceChecks.size(), 1u);
  EXPECT_TRUE(rows.DeviceChecks[0].second.OS.empty());
  // The whole load goes through as well.
  EXPECT_NE(Load(org_), nullptr);
}

// One statement per table, however large the organisation.
TEST_F(LoadOrgTest, StatementsDoNotGrowWithTheOrganisation) {
  Start();
  auto counted = [&] {
    auto counter = CountStatements();
    EXPECT_NE(Load(org_), nullptr);
    return counter->Count();
  };
  const std::size_t small = counted();
  const std::string user = MakeUser(org_);
  for (int i = 0; i < 3; ++i) {
    const std::string r = Resource(org_);
    Port(org_, r, "tcp", 80 + i);
    Rule(org_, user, r);
  }
  EXPECT_EQ(counted(), small);
}

// ---- Shares and partners.

TEST_F(LoadOrgTest, SharesAndPartners) {
  const std::string b = MakeOrg("beta").ID, c = MakeOrg("gamma").ID;
  const std::string ra = Resource(org_), rb = Resource(b);
  const std::string port = Port(org_, ra, "tcp", 22);
  const std::string s_old = Share(org_, ra, b, "accepted", 10), s_new = Share(org_, ra, b, "accepted", 20);
  const std::string s_in = Share(b, rb, org_, "accepted", 15);
  Share(org_, ra, c, "offered", 30);
  Share(c, Resource(c), org_, "revoked", 30);
  Exec("INSERT INTO share_ports (org_id, share_id, resource_port_id) VALUES (?1, ?2, ?3)", {org_, s_old, port});
  const std::string member = MakeUser(b);
  Exec("INSERT INTO share_subjects (id, org_id, share_id, user_id, created_at) VALUES ('ss1', ?1, ?2, ?3, 1)",
       {b, s_old, member});
  Start();

  auto counter = CountStatements();
  auto snap = Load(org_);
  ASSERT_NE(snap, nullptr);
  std::vector<std::string> ids;
  for (const auto& s : snap->shares()) ids.push_back(s.ID);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{s_old, s_new, s_in};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  ASSERT_EQ(snap->partners().size(), 1u);
  EXPECT_EQ(snap->partners()[0].first, b);
  EXPECT_FALSE(snap->partners()[0].second->has_partners());
  for (const auto& s : snap->shares()) {
    if (s.ID != s_old) continue;
    EXPECT_EQ(s.Ports, std::vector<std::string>{port});
    ASSERT_EQ(s.Subjects.size(), 1u);
    EXPECT_EQ(s.Subjects[0].UserID, member);
  }
  // Once per organisation: two organisation rows, the share ports of each
  // source and the subjects of each target.
  int orgs = 0, ports = 0, subjects = 0;
  for (const auto& sql : counter->Statements()) {
    orgs += sql.find("FROM orgs WHERE id") != std::string::npos;
    ports += sql.find("FROM share_ports") != std::string::npos;
    subjects += sql.find("share_subjects") != std::string::npos;
  }
  EXPECT_EQ(orgs, 2);
  EXPECT_EQ(ports, 2);
  EXPECT_EQ(subjects, 2);
  {
    std::lock_guard<orderedMutex> lk(srv_->mu);
    EXPECT_EQ(srv_->partners[org_], std::set<std::string>{b});
  }
}

// ---- The sections.

TEST_F(LoadOrgTest, AccessSection) {
  Lenient();  // a protocol the schema refuses
  const std::string user = MakeUser(org_);
  const std::string r = Resource(org_);
  const std::string udp = Port(org_, r, "udp", 53), tcp = Port(org_, r, "tcp", 80), other = Port(org_, r, "sctp", 9);
  const std::string with = Rule(org_, user, r, "domains"), without = Rule(org_, user, r, "domains");
  const std::string dom = Domain(org_, "App.Acme.Test", r, false);
  Exec("INSERT INTO access_rule_domains (org_id, access_rule_id, domain_id) VALUES (?1, ?2, ?3)", {org_, with, dom});
  Exec("INSERT INTO access_rule_ports (org_id, access_rule_id, resource_port_id) VALUES (?1, ?2, ?3)",
       {org_, with, tcp});
  Exec("INSERT INTO internet_domains (org_id, resource_id, pattern) VALUES (?1, ?2, '*.Example.COM')", {org_, r});
  Start();

  policy::OrgRows rows = Rows(org_);
  const policy::App* app = AppOf(rows, r);
  ASSERT_NE(app, nullptr);
  std::map<std::string, int> protos;
  for (const auto& p : app->Ports) protos[p.ID] = p.Proto;
  EXPECT_EQ(protos, (std::map<std::string, int>{{udp, 17}, {tcp, 6}, {other, 6}}));
  EXPECT_EQ(app->Patterns, std::vector<std::string>{"*.example.com"});
  for (const auto& rule : rows.AccessRules) {
    if (rule.ID == with) {
      EXPECT_EQ(rule.Domains, std::vector<std::string>{dom});
      EXPECT_EQ(rule.Ports, std::vector<std::string>{tcp});
    } else {
      EXPECT_EQ(rule.ID, without);
      EXPECT_TRUE(rule.Domains.empty());
    }
  }
  EXPECT_EQ(DomainOf(rows, dom)->FQDN, "app.acme.test");
}

// Each kind of subject a rule may name lands in its own field, and only there.
TEST_F(LoadOrgTest, AccessRuleSubjects) {
  const std::string user = MakeUser(org_);
  const auto team = MakeTeam(org_, "ops", {"lead"});
  const std::string device = Device(org_);
  const std::string r = Resource(org_);
  const struct {
    std::string column;
    std::string value;
    policy::Subject want;
  } cases[] = {
      {"user_id", user, {.UserID = user}},
      {"team_id", team.id, {.TeamID = team.id}},
      {"team_role_id", team.roles.at("lead"), {.RoleID = team.roles.at("lead")}},
      {"device_id", device, {.DeviceID = device}},
      {"everyone", "1", {.Everyone = true}},
  };
  std::map<std::string, policy::Subject> want;
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "subject-rule-" + std::to_string(++n);
    // The column names come from the table above, never from outside.
    Exec("INSERT INTO access_rules (id, org_id, " + c.column + ", resource_id, path, valid_from, created_by_type, "
         "created_by_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'external_only', 0, 'user', 'x', 1, 1)",
         {id, org_, c.value, r});
    want[id] = c.want;
  }
  Start();

  policy::OrgRows rows = Rows(org_);
  ASSERT_EQ(rows.AccessRules.size(), want.size());
  for (const auto& rule : rows.AccessRules) {
    ASSERT_TRUE(want.contains(rule.ID)) << rule.ID;
    const policy::Subject& w = want[rule.ID];
    EXPECT_EQ(rule.Subject.UserID, w.UserID) << rule.ID;
    EXPECT_EQ(rule.Subject.TeamID, w.TeamID) << rule.ID;
    EXPECT_EQ(rule.Subject.RoleID, w.RoleID) << rule.ID;
    EXPECT_EQ(rule.Subject.DeviceID, w.DeviceID) << rule.ID;
    EXPECT_EQ(rule.Subject.Everyone, w.Everyone) << rule.ID;
  }
}

TEST_F(LoadOrgTest, DomainCertificates) {
  const std::string r = Resource(org_);
  const std::string zone = ExternalZone(org_, "Corp.Example", "verified", true, TestPEM(1));
  const std::string apex = Domain(org_, "corp.example", r, true, zone);
  const std::string one = Domain(org_, "app.corp.example", r, true, zone);
  const std::string two = Domain(org_, "a.b.corp.example", r, true, zone);
  const std::string internal = Domain(org_, "app.acme.internal", r, false);
  const std::string pending_zone = ExternalZone(org_, "other.example", "pending", true, TestPEM(1));
  const std::string not_kept = Domain(org_, "x.other.example", r, true, pending_zone);
  Cert(org_, two, "acme", TestPEM(2));
  Cert(org_, one, "acme", TestPEM(2));
  Cert(org_, internal, "org_ca", TestPEM(3));
  ASSERT_FALSE(TestPEM(1).empty());
  const std::string wildcard = core::CertFingerprint(TestPEM(1)), own = core::CertFingerprint(TestPEM(2));
  Start();

  struct Want {
    std::string id, cert_name, cert;
  };
  // Without ACME delegation on the instance, no name gets a certificate name.
  {
    policy::OrgRows rows = Rows(org_);
    for (const auto& w : std::vector<Want>{{one, "", own}, {two, "", own}}) {
      EXPECT_EQ(DomainOf(rows, w.id)->CertName, w.cert_name);
      EXPECT_EQ(DomainOf(rows, w.id)->Cert, w.cert);
    }
  }
  svc_->Certificates().ACMEDNS = true;
  SetPublicURL("https://access.example.test");
  ASSERT_FALSE(svc_->Certificates().ACMEZone().empty());
  policy::OrgRows rows = Rows(org_);
  for (const auto& w : std::vector<Want>{{apex, "corp.example", ""},
                                         {one, "*.corp.example", wildcard},
                                         {two, "", own},
                                         {internal, "", core::CertFingerprint(TestPEM(3))},
                                         {not_kept, "", ""}}) {
    const policy::Domain* d = DomainOf(rows, w.id);
    ASSERT_NE(d, nullptr) << w.id;
    EXPECT_EQ(d->CertName, w.cert_name) << d->FQDN;
    EXPECT_EQ(d->Cert, w.cert) << d->FQDN;
  }
}

TEST_F(LoadOrgTest, OrganisationCA) {
  Start();
  Exec("UPDATE org_settings SET install_root_ca = 1 WHERE org_id = ?1", {org_});
  Exec("DELETE FROM org_cas WHERE org_id = ?1", {org_});
  EXPECT_EQ(Rows(org_).CA, controlproto::OrgCA{});
  Exec("INSERT INTO org_cas (org_id, cert_pem, private_key_enc, expires_at, created_at) VALUES (?1, 'PEM', x'00', 1, 1)",
       {org_});
  // No certificate issued by the CA: not installed even when asked.
  EXPECT_EQ(Rows(org_).CA, (controlproto::OrgCA{"PEM", false}));
  Cert(org_, Domain(org_, "a.acme.internal", Resource(org_), false), "org_ca", "x");
  EXPECT_EQ(Rows(org_).CA, (controlproto::OrgCA{"PEM", true}));
  Exec("UPDATE org_settings SET install_root_ca = 0 WHERE org_id = ?1", {org_});
  EXPECT_EQ(Rows(org_).CA, (controlproto::OrgCA{"PEM", false}));
}

TEST_F(LoadOrgTest, EntrySection) {
  const std::string r = Resource(org_);
  Start();
  // The ACME e-mail address: the organisation's, else the instance's, else
  // none; a failing instance read only loses the fallback.
  Exec("UPDATE org_settings SET acme_email = 'org@acme.test' WHERE org_id = ?1", {org_});
  Exec("UPDATE instance_settings SET acme_email = 'ops@instance.test'");
  EXPECT_EQ(Rows(org_).ACMEEmail, "org@acme.test");
  Exec("UPDATE org_settings SET acme_email = '' WHERE org_id = ?1", {org_});
  EXPECT_EQ(Rows(org_).ACMEEmail, "ops@instance.test");
  Exec("UPDATE instance_settings SET acme_email = ''");
  EXPECT_EQ(Rows(org_).ACMEEmail, "");
  Exec("ALTER TABLE instance_settings RENAME TO instance_settings_gone");
  EXPECT_EQ(Rows(org_).ACMEEmail, "");
  Exec("ALTER TABLE instance_settings_gone RENAME TO instance_settings");

  // Identity providers reached over the mesh.
  struct Idp {
    std::string id, issuer;
    bool enabled, resource;
  };
  for (const Idp& i : std::vector<Idp>{{"explicit", "https://idp.test:8443/x", true, true},
                                       {"https", "https://idp.test", true, true},
                                       {"plain", "http://idp.test", true, true},
                                       {"odd-scheme", "ldap://idp.test", true, true},
                                       {"no-resource", "https://idp.test", true, false},
                                       {"disabled", "https://idp.test", false, true}}) {
    InsertIdp(org_, i.id, i.enabled);
    Exec("UPDATE idps SET issuer = ?1, network_resource_id = ?2 WHERE id = ?3",
         {i.issuer, i.resource ? db::Value(r) : db::Value(std::monostate{}), i.id});
  }
  // External exits with base-36 versions.
  const std::string gateway = Device(org_);
  const std::string exit = Device(org_, DeviceSpec::Exit(gateway));
  Exec("UPDATE external_exits SET updated_at = 1295 WHERE device_id = ?1", {exit});

  policy::OrgRows rows = Rows(org_);
  std::vector<std::uint16_t> ports;
  for (const auto& s : rows.ServerReaches) {
    EXPECT_EQ(s.AppID, r);
    ports.push_back(s.Port);
  }
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{80, 443, 8443}));
  ASSERT_EQ(rows.ExternalExits.size(), 1u);
  EXPECT_EQ(rows.ExternalExits[0].first, exit);
  EXPECT_EQ(rows.ExternalExits[0].second.Gateway, gateway);
  EXPECT_EQ(rows.ExternalExits[0].second.Version, "zz");
}

// ---- The DNS version.

TEST_F(LoadOrgTest, DNSVersionFollowsItsInputs) {
  const std::string user = MakeUser(org_);
  const std::string r = Resource(org_);
  const std::string rule = Rule(org_, user, r, "domains");
  const std::string dom = Domain(org_, "app.acme.internal", r, false);
  Exec("INSERT INTO internet_domains (org_id, resource_id, pattern) VALUES (?1, ?2, 'a.test')", {org_, r});
  Exec("INSERT INTO filter_lists (id, org_id, name, url, format, created_at, updated_at) "
       "VALUES ('fl1', ?1, 'ads', 'https://lists.test/a', 'hosts', 1, 1)",
       {org_});
  Start();
  const std::string first = Rows(org_).DNSVersion;
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(Rows(org_).DNSVersion, first);

  // Each change gives a new version; undone, the old one comes back.
  struct Change {
    const char* name;
    std::string apply, undo;
  };
  const std::vector<Change> changes = {
      {"upstream order", "UPDATE org_settings SET dns_upstreams = '[\"9.9.9.9\",\"1.1.1.1\"]'",
       "UPDATE org_settings SET dns_upstreams = '[\"1.1.1.1\",\"9.9.9.9\"]'"},
      {"zone", "INSERT INTO dns_zones (id, org_id, zone, created_at) VALUES ('z9', '" + org_ + "', 'x.test', 1)",
       "DELETE FROM dns_zones WHERE id = 'z9'"},
      {"domain field", "UPDATE domains SET internal_only = 1", "UPDATE domains SET internal_only = 0"},
      {"pattern", "UPDATE internet_domains SET pattern = 'b.test'", "UPDATE internet_domains SET pattern = 'a.test'"},
      {"subscription",
       "INSERT INTO filter_list_subscriptions (id, org_id, filter_list_id, scope, created_at) VALUES ('fs1', '" + org_ +
           "', 'fl1', 'org', 1)",
       "DELETE FROM filter_list_subscriptions"},
      {"rule", "INSERT INTO dns_rules (id, org_id, user_id, pattern, action, created_at) VALUES ('dr1', '" + org_ +
                   "', '" + user + "', 'x.test', 'block', 1)",
       "DELETE FROM dns_rules"},
      {"list version", "UPDATE filter_lists SET etag = 'e2'", "UPDATE filter_lists SET etag = ''"},
  };
  Exec("UPDATE org_settings SET dns_upstreams = '[\"1.1.1.1\",\"9.9.9.9\"]'");
  const std::string base = Rows(org_).DNSVersion;
  for (const Change& c : changes) {
    Exec(c.apply);
    EXPECT_NE(Rows(org_).DNSVersion, base) << c.name;
    Exec(c.undo);
    EXPECT_EQ(Rows(org_).DNSVersion, base) << c.name;
  }
  (void)rule;
  (void)dom;

  // The filter cache's generation.
  policy::OrgRows rows = Rows(org_);
  EXPECT_EQ(dnsVersion(rows, {}, 0), dnsVersion(rows, {}, 0));
  EXPECT_NE(dnsVersion(rows, {}, 0), dnsVersion(rows, {}, 1));
}

// A reload of a list the filter cache holds moves the organisation's
// generation, and with it the DNS version; a first load does not.
TEST_F(LoadOrgTest, FilterCacheReloadChangesTheDNSVersion) {
  boost::asio::io_context loop;
  auto guard = boost::asio::make_work_guard(loop);
  std::thread runner([&] { loop.run(); });
  {
    std::mutex mu;
    std::condition_variable cv;
    int reloads = 0;
    dnssrv::FilterCache cache(loop.get_executor(), pool_, clock_, base::Logger());
    cache.Load = [](const base::Context&, const std::string&, const std::string&) -> base::Result<std::string> {
      return std::string();
    };
    cache.Reloaded = [&](const std::string&) {
      std::lock_guard lk(mu);
      ++reloads;
      cv.notify_all();
    };
    filters_ = &cache;
    Start();
    const std::string before = Rows(org_).DNSVersion;
    boost::asio::co_spawn(loop, cache.Warm(org_, "fl1"), boost::asio::use_future).get();
    EXPECT_EQ(Rows(org_).DNSVersion, before);
    cache.Forget(org_, "fl1");
    bool reloaded = false;
    {
      std::unique_lock lk(mu);
      reloaded = cv.wait_for(lk, std::chrono::seconds(10), [&] { return reloads > 0; });
    }
    EXPECT_TRUE(reloaded);
    EXPECT_EQ(cache.Gen(org_), 1u);
    EXPECT_NE(Rows(org_).DNSVersion, before);
    srv_.reset();  // before the cache it reads
  }
  guard.reset();
  runner.join();
}

TEST(DNSVersionTest, AppPatternListsInAnyOrder) {
  auto app = [](std::string id, std::vector<std::string> patterns) {
    policy::App a;
    a.ID = std::move(id);
    a.Patterns = std::move(patterns);
    return a;
  };
  policy::OrgRows one, two, other;
  one.Apps = {app("a", {"x.test"}), app("ab", {"y.test"}), app("b", {}), app("a", {"x.test", "z.test"})};
  two.Apps = {app("a", {"x.test", "z.test"}), app("b", {}), app("ab", {"y.test"}), app("a", {"x.test"})};
  other.Apps = {app("a", {"x.test"}), app("ab", {"y.test"})};
  EXPECT_EQ(dnsVersion(one, {}, 0), dnsVersion(two, {}, 0));
  EXPECT_NE(dnsVersion(one, {}, 0), dnsVersion(other, {}, 0));
}

// ---- Failing reads.

TEST_F(LoadOrgTest, QueryFailureFailsTheLoadAndKeepsTheSnapshot) {
  const std::string b = MakeOrg("beta").ID;
  Share(org_, Resource(org_), b, "accepted", 10);
  Start();
  auto w = srv_->org(org_);
  ASSERT_TRUE(w->waitLoaded(ctx_));
  const policy::Snapshot before = w->snapshot();
  ASSERT_NE(before, nullptr);

  // A statement of the organisation's own load, then one inside the
  // partner's base load (its settings row is gone).
  Exec("ALTER TABLE dns_rules RENAME TO dns_rules_gone");
  auto got = loadOrg(ctx_, *srv_, org_);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("dns_rules"), std::string::npos) << got.error().message();
  srv_->enqueue(org_, changeAll);
  ASSERT_TRUE(w->current(ctx_));
  EXPECT_FALSE(w->waitLoaded(ctx_));
  EXPECT_EQ(w->snapshot(), before);
  Exec("ALTER TABLE dns_rules_gone RENAME TO dns_rules");

  Exec("DELETE FROM org_settings WHERE org_id = ?1", {b});
  ASSERT_NE(Rows(org_).Org.ID, "");  // the organisation's own base still loads
  got = loadOrg(ctx_, *srv_, org_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(db::kNoRows)) << got.error().message();
}

}  // namespace
}  // namespace kestramar::control
