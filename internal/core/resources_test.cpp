// Resources: validation, and the create, update and delete writes against a
// real database.

#include "internal/core/resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/core/testing.h"
#include "internal/db/sqlcgen/oidc.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

PortSpec Tcp(std::int64_t from, std::int64_t to = 0, std::string mode = "", std::string scheme = "") {
  return PortSpec{.ID = "", .Protocol = "tcp", .From = from, .To = to, .Mode = std::move(mode), .Name = "",
                  .Scheme = std::move(scheme)};
}

ResourceInput AppOn(std::string host, std::vector<PortSpec> ports = {Tcp(443)}) {
  ResourceInput in;
  in.Name = "web";
  in.HostDeviceID = std::move(host);
  in.Ports = std::move(ports);
  return in;
}

ResourceInput AppBehind(std::string gateway, std::string address, std::vector<PortSpec> ports = {Tcp(443)}) {
  ResourceInput in;
  in.Name = "web";
  in.GatewayDeviceID = std::move(gateway);
  in.HostAddress = std::move(address);
  in.Ports = std::move(ports);
  return in;
}

std::string ResourceCodeOf(const base::Status& st) {
  if (st) return "";
  const Error* e = AsError(st.error());
  return e ? e->Code + (e->Field.empty() ? "" : "@" + e->Field) : "not a domain error: " + st.error().message();
}

// Each case validates one input; an empty code expects success and then
// runs `check` on the normalised input.
TEST(ResourceValidate, Table) {
  struct Case {
    std::string name;
    ResourceInput in;
    std::string code;
    std::function<void(const ResourceInput&)> check = nullptr;
  };
  ResourceInput subnet_with_app_fields = AppOn("h");
  subnet_with_app_fields.Kind = "subnet";
  subnet_with_app_fields.HostDeviceID = "h";
  subnet_with_app_fields.GatewayDeviceID = "g";
  subnet_with_app_fields.HostAddress = "10.0.0.1";
  subnet_with_app_fields.CIDR = " 10.1.2.3/16 ";
  ResourceInput subnet_addr = subnet_with_app_fields;
  subnet_addr.CIDR = "10.1.2.3";
  ResourceInput internet;
  internet.Name = "out";
  internet.Kind = "internet";
  internet.GatewayDeviceID = "x";
  internet.Domains = {"Example.com.", "example.com", "*.example.com"};
  ResourceInput failover_self = internet;
  failover_self.FailureMode = "failover";
  failover_self.FailoverDeviceID = "x";
  ResourceInput direct = internet;
  direct.FailureMode = "direct";
  direct.FailoverDeviceID = "y";
  ResourceInput bad_domain = internet;
  bad_domain.Domains = {"a..b"};
  ResourceInput container = AppBehind("g", "My_App.1");
  container.HostType = "container";
  ResourceInput container_on_host = AppOn("h");
  container_on_host.HostType = "container";
  ResourceInput subnet_container = subnet_with_app_fields;
  subnet_container.HostType = "container";
  ResourceInput long_name = AppOn("h");
  long_name.Name = std::string(101, 'n');
  ResourceInput both = AppBehind("g", "10.0.0.5");
  both.HostDeviceID = "h";
  ResourceInput icon_on_subnet = subnet_with_app_fields;
  icon_on_subnet.Icon = "initials";

  const std::vector<Case> cases = {
      {"empty kind is an app", AppOn("h"), "",
       [](const ResourceInput& r) {
         EXPECT_EQ(r.Kind, "app");
         EXPECT_EQ(r.HostType, "address");
         ASSERT_EQ(r.Ports.size(), 1u);
         EXPECT_EQ(r.Ports[0].To, 443);  // To 0 is From
         EXPECT_EQ(r.Ports[0].Mode, "raw");
       }},
      {"subnet drops ports and host fields; CIDR masked", subnet_with_app_fields, "",
       [](const ResourceInput& r) {
         EXPECT_THAT(r.Ports, IsEmpty());
         EXPECT_EQ(r.HostDeviceID, "");
         EXPECT_EQ(r.HostAddress, "");
         EXPECT_EQ(r.CIDR, "10.1.0.0/16");
       }},
      {"subnet needs a prefix", subnet_addr, "invalid_cidr@cidr"},
      {"internet defaults to block; domains sorted and deduplicated", internet, "",
       [](const ResourceInput& r) {
         EXPECT_EQ(r.FailureMode, "block");
         EXPECT_THAT(r.Domains, ElementsAre("*.example.com", "example.com"));
       }},
      {"failover onto the exit itself", failover_self, "invalid_failover@failoverDeviceId"},
      {"direct drops the failover", direct, "", [](const ResourceInput& r) { EXPECT_EQ(r.FailoverDeviceID, ""); }},
      {"bad domain pattern", bad_domain, "invalid_pattern@domains"},
      {"host name lower-cased without its dot", AppBehind("g", " Server.Local. "), "",
       [](const ResourceInput& r) { EXPECT_EQ(r.HostAddress, "server.local"); }},
      {"app at a CIDR", AppBehind("g", "10.0.0.0/24"), "app_host_cidr@hostAddress"},
      {"app at a bad host", AppBehind("g", "-bad-.local"), "invalid_host_address@hostAddress"},
      {"container keeps its case", container, "",
       [](const ResourceInput& r) { EXPECT_EQ(r.HostAddress, "My_App.1"); }},
      {"container on a host device", container_on_host, "container_gateway_required@gatewayDeviceId"},
      {"container kind only for apps", subnet_container, "invalid_host_type@hostType"},
      {"both host and gateway", both, "invalid_app_host@hostDeviceId"},
      {"no host at all", AppOn(""), "invalid_app_host@hostDeviceId"},
      {"name too long", long_name, "invalid_name@name"},
      {"icon on a subnet", icon_on_subnet, "invalid_icon@icon"},
      {"no ports", AppOn("h", {}), "ports_required@ports"},
      {"udp with http", AppOn("h", {PortSpec{.Protocol = "udp", .From = 53, .Mode = "http"}}), "invalid_port@ports"},
      {"bad protocol", AppOn("h", {PortSpec{.Protocol = "sctp", .From = 1}}), "invalid_port@ports"},
      {"range backwards", AppOn("h", {Tcp(10, 5)}), "invalid_port@ports"},
      {"ssh on 2222", AppOn("h", {Tcp(2222, 0, "ssh")}), "invalid_ssh_port@ports"},
      {"ssh behind a gateway", AppBehind("g", "10.0.0.5", {Tcp(22, 0, "ssh")}), "invalid_ssh_port@ports"},
      {"scheme RDP:// stored rdp", AppOn("h", {Tcp(3389, 0, "", " RDP:// ")}), "",
       [](const ResourceInput& r) { EXPECT_EQ(r.Ports[0].Scheme, "rdp"); }},
      {"https as a scheme", AppOn("h", {Tcp(443, 0, "", "https")}), "invalid_scheme@ports"},
      {"scheme on an http port", AppOn("h", {Tcp(80, 0, "http", "ssh")}), "invalid_scheme@ports"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResourceCodeOf(c.in.validate()), c.code);
    if (c.code.empty() && c.check) c.check(c.in);
  }
}

TEST(ResourceHelpers, CreatorAndForeignKeys) {
  authn::Principal support;
  support.Kind = "support";
  support.SuperadminID = "sa";
  support.SupportAccessID = "acc";
  EXPECT_EQ(creator(support).first, "superadmin");
  authn::Principal user;
  user.Kind = "user";
  user.UserID = "u1";
  EXPECT_EQ(creator(user), (std::pair<std::string, std::string>{"user", "u1"}));
  EXPECT_TRUE(isFKErr(base::Failure("exec: FOREIGN KEY constraint failed")));
  EXPECT_FALSE(isFKErr(base::Failure("UNIQUE constraint failed")));
}

class ResourceWritesTest : public DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    host_ = MakeDevice(org_, DeviceSpec::Person());
    exit_ = MakeDevice(org_, DeviceSpec::Person().With({"exit"}));
  }
  std::string PortID(const ResourceView& v, std::int64_t from) {
    for (const auto& p : v.Ports) {
      if (p.From == from) return p.ID;
    }
    ADD_FAILURE() << "no port " << from;
    return "";
  }
  ResourceInput Internet(std::vector<std::string> domains) {
    ResourceInput in;
    in.Name = "out";
    in.Kind = "internet";
    in.GatewayDeviceID = exit_;
    in.Domains = std::move(domains);
    return in;
  }
  std::string Blocks(const std::string& id) {
    auto rows = db::testing::Rows(db_->Writer(),
                                  "SELECT coalesce(block_v4, '-') || ' ' || coalesce(block_v6, '-') FROM resources "
                                  "WHERE id = ?1",
                                  {id});
    return rows.empty() ? "" : rows[0];
  }

  std::string org_, host_, exit_;
};

TEST_F(ResourceWritesTest, CreateStoresNullsAuditsAndAnswersTheView) {
  events_.Clear();
  const ResourceView v = MakeResource(org_, AppOn(host_, {Tcp(443, 0, "https"), Tcp(22)}));
  EXPECT_EQ(v.Kind, "app");
  EXPECT_EQ(v.HostDeviceID, host_);
  ASSERT_EQ(v.Ports.size(), 2u);
  EXPECT_EQ(v.Ports[0].From, 22);  // by protocol, then first port
  EXPECT_EQ(Count("SELECT count(*) FROM resources WHERE id = ?1 AND gateway_device_id IS NULL AND "
                  "host_address IS NULL AND cidr IS NULL AND failure_mode IS NULL",
                  {v.ID}),
            1);
  EXPECT_THAT(events_.Lines(), ElementsAre("org.access " + org_ + " " + v.ID));
  EXPECT_THAT(AuditRecords(org_),
              ElementsAre(AuditIs({.action = "org.create"}),
                          AuditIs({.action = "resource.create",
                                   .target_type = "resource",
                                   .target_id = v.ID,
                                   .details = R"({"name":"web","kind":"app","host_device_id":")" + host_ +
                                              R"(","gateway_device_id":"","host_address":"",)"
                                              R"("ports":["tcp/443-443","tcp/22-22"]})"})));
  // The name is unique.
  EXPECT_EQ(ErrorOf(svc_->CreateResource(ctx_, Owner(org_), AppOn(host_))).Code, "resource_exists");
  // An uploaded image cannot be chosen on a new resource.
  ResourceInput upload = AppOn(host_);
  upload.Name = "other";
  upload.Icon = "upload:abcdef012345";
  EXPECT_EQ(ErrorOf(svc_->CreateResource(ctx_, Owner(org_), upload)).Code, "icon_upload_required");
}

TEST_F(ResourceWritesTest, UpdateMatchesPortsAndRefusesNamedOnes) {
  const ResourceView v = MakeResource(org_, AppOn(host_, {Tcp(80), Tcp(443)}));
  const ResourceView other = [&] {
    ResourceInput in = AppOn(host_, {Tcp(8080)});
    in.Name = "other";
    return MakeResource(org_, in);
  }();
  const std::string p80 = PortID(v, 80), p443 = PortID(v, 443);
  const std::string user = MakeUser(org_);
  SeedRule(org_, v.ID, {.user = user, .ports = {p80}});

  // Dropping the port a rule names: port_in_use, nothing changed.
  ResourceInput drop = AppOn(host_, {PortSpec{.ID = p443, .Protocol = "tcp", .From = 443}});
  drop.Description = "changed";
  const Error e = ErrorOf(svc_->UpdateResource(ctx_, Owner(org_), v.ID, drop));
  EXPECT_EQ(e.Code, "port_in_use");
  EXPECT_EQ(e.Message, "port tcp/80 is named by a rule or share; change those first");
  EXPECT_EQ(Count("SELECT count(*) FROM resources WHERE id = ?1 AND description = ''", {v.ID}), 1);

  // A port id of another resource.
  ResourceInput foreign = AppOn(host_, {PortSpec{.ID = PortID(other, 8080), .Protocol = "tcp", .From = 1}});
  EXPECT_EQ(ErrorOf(svc_->UpdateResource(ctx_, Owner(org_), v.ID, foreign)).Message, "unknown port id");

  // Keep 80 changed in place, drop 443, add 9000; the kind is fixed.
  ResourceInput next = AppOn(host_, {PortSpec{.ID = p80, .Protocol = "tcp", .From = 81}, Tcp(9000)});
  const ResourceView after = Must(svc_->UpdateResource(ctx_, Owner(org_), v.ID, next));
  ASSERT_EQ(after.Ports.size(), 2u);
  EXPECT_EQ(after.Ports[0].ID, p80);
  EXPECT_EQ(after.Ports[0].From, 81);
  EXPECT_EQ(after.Ports[1].From, 9000);
  ResourceInput subnet = next;
  subnet.Kind = "subnet";
  subnet.GatewayDeviceID = host_;
  subnet.CIDR = "192.168.9.0/24";
  EXPECT_EQ(ErrorOf(svc_->UpdateResource(ctx_, Owner(org_), v.ID, subnet)).Code, "kind_fixed");
  EXPECT_EQ(ErrorOf(svc_->UpdateResource(ctx_, Owner(org_), "no-such", next)).Code, "not_found");
}

TEST_F(ResourceWritesTest, DomainListsKeepOrAllocateBlocks) {
  const ResourceView all = MakeResource(org_, Internet({}));
  EXPECT_EQ(Blocks(all.ID), "- -");

  // A first list allocates blocks.
  ResourceView v = Must(svc_->UpdateResource(ctx_, Owner(org_), all.ID, Internet({"b.example", "a.example"})));
  const std::string blocks = Blocks(v.ID);
  EXPECT_NE(blocks, "- -");
  EXPECT_THAT(v.Domains, ElementsAre("a.example", "b.example"));
  Exec("INSERT INTO dns_mappings (id, org_id, resource_id, fqdn, ipv4, ipv6, last_used_at, created_at) "
       "VALUES ('m1', ?1, ?2, 'x.a.example', '100.120.0.5', 'fd00::5', 1, 1)",
       {org_, v.ID});

  // The same list in another order keeps blocks and mappings.
  v = Must(svc_->UpdateResource(ctx_, Owner(org_), v.ID, Internet({"B.example.", "a.example"})));
  EXPECT_EQ(Blocks(v.ID), blocks);
  EXPECT_EQ(Count("SELECT count(*) FROM dns_mappings WHERE resource_id = ?1", {v.ID}), 1);

  // A changed list keeps the blocks but drops the mappings.
  v = Must(svc_->UpdateResource(ctx_, Owner(org_), v.ID, Internet({"c.example"})));
  EXPECT_EQ(Blocks(v.ID), blocks);
  EXPECT_EQ(Count("SELECT count(*) FROM dns_mappings WHERE resource_id = ?1", {v.ID}), 0);

  // An emptied list drops the blocks.
  v = Must(svc_->UpdateResource(ctx_, Owner(org_), v.ID, Internet({})));
  EXPECT_EQ(Blocks(v.ID), "- -");

  // The exit must be offered.
  ResourceInput bad = Internet({});
  bad.Name = "bad";
  bad.GatewayDeviceID = host_;
  EXPECT_EQ(ErrorOf(svc_->CreateResource(ctx_, Owner(org_), bad)).Code, "exit_not_offered");
}

TEST_F(ResourceWritesTest, DeleteRemovesOIDCClientsFirst) {
  const ResourceView v = MakeResource(org_, AppOn(host_));
  const sqlcgen::Queries q(db_->Writer());
  Must(q.CreateOIDCClient(ctx_, {.ID = "oc-1", .OrgID = org_, .Name = "wiki", .ClientID = "wiki", .Type = "public",
                                 .SecretHash = std::nullopt, .RedirectUris = "[]", .PostLogoutRedirectUris = "[]",
                                 .BackchannelLogoutUri = "", .AllowedScopes = "[]", .ClaimMapping = "{}",
                                 .SilentLogin = 0, .RequireFreshInteractive = 0, .NonceOptional = 0,
                                 .MaxSessionAgeS = std::nullopt, .DeviceCheckID = std::nullopt,
                                 .SigningAlg = "RS256", .IDTokenTtlS = 300, .AccessTokenTtlS = 300,
                                 .RefreshTokenTtlS = 3600, .CreatedAt = 1}));
  Must(q.SetOIDCClientResource(ctx_, {.ID = "ocr-1", .OrgID = org_, .ClientID = "oc-1", .ResourceID = v.ID}));
  events_.Clear();
  Must(svc_->DeleteResource(ctx_, Owner(org_), v.ID));
  EXPECT_EQ(Count("SELECT count(*) FROM oidc_clients WHERE id = 'oc-1'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM resources WHERE id = ?1", {v.ID}), 0);
  EXPECT_THAT(events_.Lines(),
              ElementsAre("org.oidc_clients " + org_ + " oc-1", "org.access " + org_ + " " + v.ID));
  EXPECT_THAT(AuditActions(org_),
              ElementsAre("org.create", "resource.create", "oidc_client.delete", "resource.delete"));
  EXPECT_EQ(ErrorOf(svc_->GetResource(ctx_, Owner(org_), v.ID)).Code, "not_found");
}

}  // namespace
}  // namespace kestramar::core::testing
