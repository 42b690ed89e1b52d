// Resources, ports, icons and internet domains; DNS name mappings of
// internet resources; access rules and device checks; app groups.

#include <gtest/gtest.h>

#include "internal/db/sqlcgen/access_rules.h"
#include "internal/db/sqlcgen/app_groups.h"
#include "internal/db/sqlcgen/device_checks.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/db/sqlcgen/exits.h"
#include "internal/db/sqlcgen/mesh_fixture.h"
#include "internal/db/sqlcgen/networks.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/db/sqlcgen/shares.h"

namespace kestramar::sqlcgen {
namespace {

using testing::ExpectFailure;
using testing::ExpectNoRows;
using testing::kCheck;
using testing::kForeignKey;
using testing::kUnique;
using testing::Must;

// Internet and Rule only fill parameter structs, so a test can change a field or two before
// inserting and put a refusal down to that change. Check, Share and Domain insert a row and return
// its id. Ids are built from Next(), so rows made in one test do not clash on their keys.
class ResourcesTest : public testing::MeshDB {
 protected:
  // The result can be inserted as it stands: exit is the gateway, there is no host device, and the
  // failure mode is block, which needs no failover device. Tests for other modes or kinds override
  // these fields.
  CreateResourceParams Internet(const std::string& org, const std::string& name, const std::string& exit) {
    return {.ID = "res-" + std::to_string(Next()), .OrgID = org, .Name = name, .Description = "",
            .Kind = "internet", .HostDeviceID = std::nullopt, .GatewayDeviceID = exit,
            .HostAddress = std::nullopt, .HostType = "address", .ContainerNetwork = "", .CIDR = std::nullopt,
            .FailureMode = "block", .FailoverDeviceID = std::nullopt, .Icon = "", .CreatedAt = 1, .UpdatedAt = 1};
  }
  // No subject is set, and such a rule is refused on insert, so callers must fill in a user, team,
  // device or the like, or set Everyone. CreatedAt takes its own Next() value where the other
  // builders use 1, because a later test expects the rules of one resource in order of creation.
  CreateAccessRuleParams Rule(const std::string& org, const std::string& resource) {
    return {.ID = "rule-" + std::to_string(Next()), .OrgID = org, .UserID = std::nullopt, .TeamID = std::nullopt,
            .TeamRoleID = std::nullopt, .DeviceID = std::nullopt, .Everyone = 0, .ResourceID = resource,
            .Description = "", .Path = "any", .DeviceCheckID = std::nullopt, .ValidFrom = 0,
            .ValidUntil = std::nullopt, .MaxSessionAgeS = std::nullopt, .ApprovalRequired = 0, .SshUsers = "[]",
            .InternetMode = "optional", .ApprovedBy = "", .ApprovedAt = std::nullopt, .CreatedByType = "user",
            .CreatedByID = "creator", .CreatedAt = Next(), .UpdatedAt = 1};
  }
  std::string Check(const std::string& org, const std::string& name) {
    const std::string id = "chk-" + std::to_string(Next());
    Must(q().CreateDeviceCheck(ctx_, {.ID = id, .OrgID = org, .Name = name, .Description = "",
                                      .MinAgentVersion = "", .OSRequirements = "[]", .RequireDiskEncryption = 0,
                                      .RequireScreenLock = 0, .ForbidRoot = 0, .CreatedAt = 1, .UpdatedAt = 1}));
    return id;
  }
  std::string Share(const std::string& org, const std::string& resource, const std::string& target) {
    const std::string id = "share-" + std::to_string(Next());
    Must(q().CreateShare(ctx_, {.ID = id, .OrgID = org, .ResourceID = resource, .TargetOrgID = target,
                                .Description = "", .DeviceCheckID = std::nullopt, .ValidUntil = std::nullopt,
                                .CreatedByType = "user", .CreatedByID = "u", .CreatedAt = 1, .UpdatedAt = 1}));
    return id;
  }
  // A port passed here makes the domain refer to that port row as well as to the resource, which
  // is what later keeps the port from being deleted alone.
  std::string Domain(const std::string& org, const std::string& fqdn, const std::string& resource,
                     std::optional<std::string> port) {
    const std::string id = "dom-" + std::to_string(Next());
    Must(q().CreateDomain(ctx_, {.ID = id, .OrgID = org, .FQDN = fqdn, .Kind = "internal", .ResourceID = resource,
                                 .ResourcePortID = port, .InternalOnly = 0, .PublicPaths = "[]",
                                 .MaxSessionAgeS = std::nullopt, .InjectHeaders = 1, .ZoneID = std::nullopt,
                                 .VerificationStatus = std::nullopt, .CreatedAt = 1, .UpdatedAt = 1}));
    return id;
  }
};

// "App" and "app" can stand side by side in one organisation because case counts. The third insert
// repeats "App" exactly and is refused although it is an internet resource and not an app, so
// names are shared between kinds.
TEST_F(ResourcesTest, NamesCompareByteForByteAndShapesAreChecked) {
  const auto a = Org("aa");
  const auto host = AnyDevice(a, "host");
  App(a, "App", host);
  App(a, "app", host);
  auto dup = Internet(a, "App", host);
  ExpectFailure(q().CreateResource(ctx_, dup), kUnique);

  // A container app needs a gateway; an internet resource needs a failure mode.
  auto container = Internet(a, "c", host);
  // The internet parameters are reshaped into an app: the host is set and the failure mode
  // cleared, which leaves the absent gateway as the point under test.
  container.Kind = "app";
  container.GatewayDeviceID = std::nullopt;
  container.HostDeviceID = host;
  container.FailureMode = std::nullopt;
  container.HostType = "container";
  ExpectFailure(q().CreateResource(ctx_, container), kCheck);
  auto no_mode = Internet(a, "n", host);
  no_mode.FailureMode = std::nullopt;
  ExpectFailure(q().CreateResource(ctx_, no_mode), kCheck);
  // A resource cannot fail over to its own gateway. Here both fields hold host; the same shape
  // with a second device as failover is accepted in the device deletion test.
  auto same_failover = Internet(a, "f", host);
  same_failover.FailureMode = "failover";
  same_failover.FailoverDeviceID = host;
  ExpectFailure(q().CreateResource(ctx_, same_failover), kCheck);

  // Blocks are set and cleared together.
  const auto inet = Internet(a, "web", host);
  Must(q().CreateResource(ctx_, inet));
  // An IPv4 block without its IPv6 partner breaks the table's check, so the update fails as an
  // error and does not merely report zero changed rows.
  ExpectFailure(q().SetResourceBlocks(ctx_, {.BlockV4 = "100.80.0.0/22", .BlockV6 = std::nullopt, .OrgID = a, .ID = inet.ID}),
                kCheck);
  EXPECT_EQ(Must(q().SetResourceBlocks(ctx_, {.BlockV4 = "100.80.0.0/22", .BlockV6 = "fd7a:115c:a1e1::/118",
                                              .OrgID = a, .ID = inet.ID})),
            1);
  // Three resources exist by now, but the list returns one row, since resources without blocks are
  // left out. That is also why it is empty again after both blocks are cleared.
  const auto blocks = Must(q().ListResourceBlocks(ctx_, a));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].BlockV4, "100.80.0.0/22");
  EXPECT_EQ(Must(q().SetResourceBlocks(ctx_, {.BlockV4 = std::nullopt, .BlockV6 = std::nullopt, .OrgID = a, .ID = inet.ID})), 1);
  EXPECT_TRUE(Must(q().ListResourceBlocks(ctx_, a)).empty());

  // The network of a resource comes from its host or its gateway device.
  const auto net = Network(a, "lab");
  // The device joins the network after the resource was created, and the resource still reports
  // it. The network is therefore looked up through the device at read time, not copied when the
  // resource is inserted.
  Must(q().SetDeviceNetwork(ctx_, {.NetworkID = net, .UpdatedAt = 1, .OrgID = a, .ID = host}));
  const auto got = Must(q().GetResource(ctx_, {.OrgID = a, .ID = inet.ID}));
  EXPECT_EQ(got.GatewayDeviceName, "host");
  // This resource has a gateway but no host, and the missing device's name reads as an empty
  // string, not as an absent value.
  EXPECT_EQ(got.HostDeviceName, "");
  EXPECT_EQ(got.NetworkID, net);
  // The three are "App" and "app", which the device hosts, and "web", for which it is the gateway.
  // The refused inserts above left nothing behind.
  EXPECT_EQ(Must(q().ListResourcesOfDevice(ctx_, {.OrgID = a, .DeviceID = host})).size(), 3u);
}

// Four ports of one app are set up so that a rule, a share and a domain each hold one and the last
// is held by nothing. The first three must resist deletion while the fourth goes.
TEST_F(ResourcesTest, PortsNamedByARuleAShareOrADomainCannotBeDeletedAlone) {
  const auto a = Org("aa");
  const auto b = Org("bb");
  const auto app = App(a, "app", AnyDevice(a, "host"));
  const auto rule_port = Port(a, app, 22);
  const auto share_port = Port(a, app, 80);
  const auto domain_port = Port(a, app, 443);
  const auto free_port = Port(a, app, 8080);

  auto rule = Rule(a, app);
  rule.TeamID = Team(a, "ops");
  Must(q().CreateAccessRule(ctx_, rule));
  Must(q().AddAccessRulePort(ctx_, {.OrgID = a, .AccessRuleID = rule.ID, .ResourcePortID = rule_port}));
  // A rule can name a port once; adding the same pair again is an error, not a silent no-op.
  ExpectFailure(q().AddAccessRulePort(ctx_, {.OrgID = a, .AccessRuleID = rule.ID, .ResourcePortID = rule_port}), kUnique);
  const auto share = Share(a, app, b);
  Must(q().AddSharePort(ctx_, {.OrgID = a, .ShareID = share, .ResourcePortID = share_port}));
  const auto domain = Domain(a, "app.internal", app, domain_port);

  // Each kind of reference is tried by itself, so losing the foreign key of any one of them would
  // show up here.
  for (const auto& port : {rule_port, share_port, domain_port}) {
    ExpectFailure(q().DeleteResourcePort(ctx_, {.OrgID = a, .ID = port}), kForeignKey);
  }
  EXPECT_EQ(Must(q().DeleteResourcePort(ctx_, {.OrgID = a, .ID = free_port})), 1);
  EXPECT_EQ(Must(q().ListAccessRulesUsingPort(ctx_, {.OrgID = a, .ResourcePortID = rule_port})),
            std::vector<std::string>{rule.ID});

  // Deleting the resource takes its ports and everything that names them.
  EXPECT_EQ(Must(q().DeleteResource(ctx_, {.OrgID = a, .ID = app})), 1);
  // The rule, share and domain go together with the resource, so their hold on the ports does not
  // block this deletion as it blocked the single ones above.
  ExpectNoRows(q().GetAccessRule(ctx_, {.OrgID = a, .ID = rule.ID}));
  ExpectNoRows(q().GetOutgoingShare(ctx_, {.OrgID = a, .ID = share}));
  ExpectNoRows(q().GetDomain(ctx_, {.OrgID = a, .ID = domain}));
  EXPECT_TRUE(Must(q().ListAllResourcePorts(ctx_, a)).empty());
  EXPECT_TRUE(Must(q().ListAllAccessRulePorts(ctx_, a)).empty());
  EXPECT_TRUE(Must(q().ListSharePorts(ctx_, a)).empty());
  // A second delete matches no row and reports 0 without an error, so callers must read the count
  // to learn whether anything was removed.
  EXPECT_EQ(Must(q().DeleteResource(ctx_, {.OrgID = a, .ID = app})), 0);
}

// Three devices play different parts, because the effect of a deletion depends on the part: losing
// a failover device changes the resource, while losing a host removes it.
TEST_F(ResourcesTest, DeletingDevicesTurnsFailoverToBlockAndTakesHostedApps) {
  const auto a = Org("aa");
  const auto exit = AnyDevice(a, "exit");
  const auto backup = AnyDevice(a, "backup");
  const auto host = AnyDevice(a, "host");
  auto inet = Internet(a, "web", exit);
  inet.FailureMode = "failover";
  inet.FailoverDeviceID = backup;
  Must(q().CreateResource(ctx_, inet));
  const auto app = App(a, "app", host);
  const auto listed = Must(q().ListResources(ctx_, a));
  // "app" is expected first although "web" was inserted before it, so the indexes below rely on
  // the order of the list, not on the order of creation.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].HostDeviceIPv4, Must(q().GetDevice(ctx_, {.OrgID = a, .ID = host})).IPv4);
  EXPECT_EQ(listed[0].FailoverDeviceName, "");
  EXPECT_EQ(listed[1].GatewayDeviceName, "exit");
  EXPECT_EQ(listed[1].FailoverDeviceName, "backup");

  EXPECT_EQ(Must(q().DeleteDevice(ctx_, {.OrgID = a, .ID = backup})), 1);
  // The internet resource outlives its backup. Its failover id is cleared and its mode drops from
  // failover to block, so it is never left in failover mode with no device to turn to.
  const auto r = Must(q().GetResource(ctx_, {.OrgID = a, .ID = inet.ID}));
  EXPECT_EQ(r.FailureMode, "block");
  EXPECT_FALSE(r.FailoverDeviceID.has_value());
  EXPECT_EQ(Must(q().DeleteDevice(ctx_, {.OrgID = a, .ID = host})), 1);
  ExpectNoRows(q().GetResource(ctx_, {.OrgID = a, .ID = app}));
}

TEST_F(ResourcesTest, PortIconAndDomainUpdates) {
  const auto a = Org("aa");
  const auto host = AnyDevice(a, "host");
  const auto app = App(a, "app", host);
  const auto other = App(a, "other", host);
  const auto port = Port(a, app, 22);

  // The query result is handed back unwrapped, and the resource id is a parameter because the
  // update matches on it as well as on the port id. With other, which does not own the port, 0
  // rows change; with app, 1 does.
  auto update = [&](const std::string& resource, const std::string& mode) {
    return q().UpdateResourcePort(ctx_, {.Protocol = "tcp", .PortFrom = 22, .PortTo = 22, .Mode = mode,
                                         .Name = "ssh", .Scheme = "", .OrgID = a, .ID = port, .ResourceID = resource});
  };
  EXPECT_EQ(Must(update(other, "ssh")), 0);
  EXPECT_EQ(Must(update(app, "ssh")), 1);
  // The http mode is refused on a udp port by a check in the schema.
  ExpectFailure(q().CreateResourcePort(ctx_, {.ID = "p-udp", .OrgID = a, .ResourceID = app, .Protocol = "udp",
                                              .PortFrom = 80, .PortTo = 80, .Mode = "http", .Name = "",
                                              .Scheme = "", .CreatedAt = 1}),
                kCheck);

  Must(q().PutResourceIconImage(ctx_, {.OrgID = a, .ResourceID = app, .ContentType = "image/png",
                                       .Data = std::string("first"), .UpdatedAt = 1}));
  // The second put for the same resource replaces the first, both type and bytes, so one icon row
  // remains. The length 7 is given explicitly for one zero byte and the six letters of "second":
  // built from the bare literal, the string would end at the leading zero and be empty. Reading
  // all seven bytes back shows that the data is kept as binary.
  Must(q().PutResourceIconImage(ctx_, {.OrgID = a, .ResourceID = app, .ContentType = "image/webp",
                                       .Data = std::string("\0second", 7), .UpdatedAt = 2}));
  const auto icon = Must(q().GetResourceIconImage(ctx_, {.OrgID = a, .ResourceID = app}));
  EXPECT_EQ(icon.ContentType, "image/webp");
  EXPECT_EQ(icon.Data, std::string("\0second", 7));
  EXPECT_EQ(Scalar("SELECT count(*) FROM resource_icons"), 1);
  Must(q().DeleteResourceIconImage(ctx_, {.OrgID = a, .ResourceID = app}));
  ExpectNoRows(q().GetResourceIconImage(ctx_, {.OrgID = a, .ResourceID = app}));

  const auto inet = Internet(a, "web", host);
  Must(q().CreateResource(ctx_, inet));
  Must(q().AddInternetDomain(ctx_, {.OrgID = a, .ResourceID = inet.ID, .Pattern = "example.com"}));
  // Within one resource, patterns are compared without regard to case, unlike resource names, so
  // "Example.com" collides with "example.com".
  ExpectFailure(q().AddInternetDomain(ctx_, {.OrgID = a, .ResourceID = inet.ID, .Pattern = "Example.com"}), kUnique);
  const auto inet2 = Internet(a, "web2", host);
  Must(q().CreateResource(ctx_, inet2));
  // The same pattern is accepted on a second resource, as uniqueness is counted per resource.
  // Clearing the first one's patterns then takes the organisation's total from 2 to 1.
  Must(q().AddInternetDomain(ctx_, {.OrgID = a, .ResourceID = inet2.ID, .Pattern = "Example.com"}));
  EXPECT_EQ(Must(q().ListInternetDomains(ctx_, a)).size(), 2u);
  Must(q().ClearInternetDomains(ctx_, {.OrgID = a, .ResourceID = inet.ID}));
  EXPECT_EQ(Must(q().ListInternetDomains(ctx_, a)).size(), 1u);
}

TEST_F(ResourcesTest, DnsMappingsAreFoundByNameAndByEitherAddress) {
  const auto a = Org("aa");
  const auto inet = Internet(a, "web", AnyDevice(a, "exit"));
  Must(q().CreateResource(ctx_, inet));
  auto map = [&](const std::string& fqdn, int n, std::int64_t used) {
    const std::string id = "map-" + std::to_string(n);
    Must(q().CreateDNSMapping(ctx_, {.ID = id, .OrgID = a, .ResourceID = inet.ID, .FQDN = fqdn,
                                     .IPv4 = "100.80.0." + std::to_string(n), .IPv6 = "fd7a:115c:a1e1::" + std::to_string(n),
                                     .LastUsedAt = used, .CreatedAt = 1}));
    return id;
  };
  // The more recently used mapping is created first. A list in order of creation would put it
  // first too, so finding the other one in front proves sorting by last use.
  const auto newer = map("new.example.com", 1, 500);
  const auto older = map("old.example.com", 2, 100);

  // Names are matched without regard to case, so the upper-case spelling finds the row stored in
  // lower case.
  EXPECT_EQ(Must(q().GetDNSMapping(ctx_, {.OrgID = a, .ResourceID = inet.ID, .FQDN = "NEW.Example.COM"})).ID, newer);
  // One Addr argument is matched against both address columns, so callers need not know which
  // family they hold.
  EXPECT_EQ(Must(q().GetDNSMappingByAddr(ctx_, {.OrgID = a, .Addr = "100.80.0.2"})).ID, older);
  EXPECT_EQ(Must(q().GetDNSMappingByAddr(ctx_, {.OrgID = a, .Addr = "fd7a:115c:a1e1::1"})).ID, newer);
  ExpectNoRows(q().GetDNSMappingByAddr(ctx_, {.OrgID = a, .Addr = "100.80.0.9"}));
  const auto lru = Must(q().ListDNSMappingsOfResource(ctx_, {.OrgID = a, .ResourceID = inet.ID}));
  ASSERT_EQ(lru.size(), 2u);
  // The least recently used mapping comes first: 100 before 500.
  EXPECT_EQ(lru[0].ID, older);

  // Touching moves the older mapping from 100 to 900, past the other's 500, so the order of the
  // two flips.
  Must(q().TouchDNSMapping(ctx_, {.LastUsedAt = 900, .OrgID = a, .ID = older}));
  EXPECT_EQ(Must(q().ListDNSMappingsOfResource(ctx_, {.OrgID = a, .ResourceID = inet.ID}))[0].ID, newer);
  Must(q().DeleteDNSMapping(ctx_, {.OrgID = a, .ID = newer}));
  // One mapping was deleted by itself just before; the other is left for the resource to take
  // along, which brings the count to 0.
  Must(q().DeleteResource(ctx_, {.OrgID = a, .ID = inet.ID}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM dns_mappings"), 0);
}

// A rule for everyone is first accepted with the external_only path, which gives the cases below a
// valid form to depart from.
TEST_F(ResourcesTest, AccessRulesCheckTheirSubjectAndRecordTheirEditors) {
  const auto a = Org("aa");
  const auto app = App(a, "app", AnyDevice(a, "host"));

  auto everyone = Rule(a, app);
  everyone.Everyone = 1;
  everyone.Path = "external_only";
  Must(q().CreateAccessRule(ctx_, everyone));
  // Each case holds just the fields that vary; the rest comes from a fresh Rule() in every pass,
  // so a refused row cannot affect the next one.
  struct Case {
    const char* name;
    std::string path, ssh;
    std::int64_t everyone;
    std::optional<std::int64_t> until;
  };
  // Each row breaks one condition. Everyone cannot be combined with path "any", though a team rule
  // can. "[ ]" is the same empty JSON list as "[]" but is refused, so the check compares text and
  // writers must store exactly "[]". With valid_from 0, a valid_until of 0 leaves no time in
  // between, so the end must lie after the start.
  for (const Case& c : std::vector<Case>{{"everyone through the mesh", "any", "[]", 1, std::nullopt},
                                         {"everyone with ssh text", "external_only", "[ ]", 1, std::nullopt},
                                         {"no subject", "any", "[]", 0, std::nullopt},
                                         {"empty window", "external_only", "[]", 1, 0}}) {
    SCOPED_TRACE(c.name);
    auto r = Rule(a, app);
    r.Everyone = c.everyone;
    r.Path = c.path;
    r.SshUsers = c.ssh;
    r.ValidUntil = c.until;  // valid_from is 0
    ExpectFailure(q().CreateAccessRule(ctx_, r), kCheck);
  }

  const auto got = Must(q().GetAccessRule(ctx_, {.OrgID = a, .ID = everyone.ID}));
  // The create parameters carry no editor, yet the rule reads back with one: the creator is
  // recorded as the first editor.
  EXPECT_EQ(got.UpdatedByType, "user");
  EXPECT_EQ(got.UpdatedByID, "creator");
  EXPECT_EQ(got.ApprovedBy, "");
  EXPECT_FALSE(got.ApprovedAt.has_value());

  // An approval keeps the last editor it is given.
  EXPECT_EQ(Must(q().UpdateAccessRule(ctx_, {.UserID = std::nullopt, .TeamID = std::nullopt, .TeamRoleID = std::nullopt,
                                             .DeviceID = std::nullopt, .Everyone = 1, .Description = "d",
                                             .Path = "domains", .DeviceCheckID = std::nullopt, .ValidFrom = 0,
                                             .ValidUntil = std::nullopt, .MaxSessionAgeS = std::nullopt,
                                             .ApprovalRequired = 1, .SshUsers = "[]", .InternetMode = "optional",
                                             .ApprovedBy = "Bob", .ApprovedAt = 7, .UpdatedByType = got.UpdatedByType,
                                             .UpdatedByID = got.UpdatedByID, .UpdatedAt = 7, .OrgID = a,
                                             .ID = everyone.ID})),
            1);
  // The creator is not among the update's parameters and stays as it was. The path "domains" is
  // accepted for everyone too, so external_only is not the sole choice for such rules.
  const auto approved = Must(q().GetAccessRule(ctx_, {.OrgID = a, .ID = everyone.ID}));
  EXPECT_EQ(approved.ApprovedBy, "Bob");
  EXPECT_EQ(approved.CreatedByID, "creator");
  EXPECT_EQ(approved.Path, "domains");
}

// The rows are laid out so that the list's joined names, its order and both kinds of deletion can
// be told apart: one rule names a device, one a team with a device check, and one a team on
// another app.
TEST_F(ResourcesTest, RulesGoWithTheirSubjectAndHoldTheirDeviceCheck) {
  const auto a = Org("aa");
  const auto net = Network(a, "lab");
  const auto web = App(a, "web", Server(a, "web-host", net));
  const auto admin = App(a, "admin", AnyDevice(a, "admin-host"));
  const auto server = Server(a, "client", net);
  const auto team = Team(a, "ops");
  const auto chk = Check(a, "Chk");
  // Device check names differ by case as resource names do: "chk" is accepted beside "Chk", and
  // just the exact repeat below fails.
  Check(a, "chk");
  ExpectFailure(q().CreateDeviceCheck(ctx_, {.ID = "dup", .OrgID = a, .Name = "Chk", .Description = "",
                                             .MinAgentVersion = "", .OSRequirements = "[]", .RequireDiskEncryption = 0,
                                             .RequireScreenLock = 0, .ForbidRoot = 0, .CreatedAt = 1, .UpdatedAt = 1}),
                kUnique);

  auto by_device = Rule(a, web);
  by_device.DeviceID = server;
  Must(q().CreateAccessRule(ctx_, by_device));
  auto by_team = Rule(a, web);
  by_team.TeamID = team;
  by_team.DeviceCheckID = chk;
  Must(q().CreateAccessRule(ctx_, by_team));
  // The rule on "admin" is created last on purpose, since the list is expected to put it first by
  // resource name.
  auto first_admin = Rule(a, admin);
  first_admin.TeamID = team;
  Must(q().CreateAccessRule(ctx_, first_admin));

  // The team is renamed after its rules exist. The list then shows "operations", so team names are
  // read from the team row and not stored in the rule.
  Exec("UPDATE teams SET name = 'operations' WHERE id = ?1", {team});
  const auto rules = Must(q().ListAccessRules(ctx_, a));
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].ResourceName, "admin");
  EXPECT_EQ(rules[1].ID, by_device.ID);  // web's rules in the order of their creation
  EXPECT_EQ(rules[1].DeviceName, "client");
  EXPECT_EQ(rules[1].NetworkID, net);
  EXPECT_EQ(rules[2].TeamName, "operations");
  EXPECT_EQ(rules[2].DeviceCheckName, "Chk");
  // The device hosting "admin" was given no network, and that reads as an empty string.
  EXPECT_EQ(rules[0].NetworkID, "");

  // The check cannot go while by_team names it. The rule has to be deleted first, after which the
  // same call succeeds.
  ExpectFailure(q().DeleteDeviceCheck(ctx_, {.OrgID = a, .ID = chk}), kForeignKey);
  EXPECT_EQ(Must(q().DeleteAccessRule(ctx_, {.OrgID = a, .ID = by_team.ID})), 1);
  EXPECT_EQ(Must(q().DeleteDeviceCheck(ctx_, {.OrgID = a, .ID = chk})), 1);
  // A device that is a rule's subject does not resist deletion as a device check does: its rule
  // goes with it, since a rule left without a subject would be invalid.
  EXPECT_EQ(Must(q().DeleteDevice(ctx_, {.OrgID = a, .ID = server})), 1);
  ExpectNoRows(q().GetAccessRule(ctx_, {.OrgID = a, .ID = by_device.ID}));

  // A new server is created inside the argument list, and the count of 1 shows that the update
  // reached that device and no other.
  Must(q().UpdateDevicePosture(ctx_, {.Posture = R"({"diskEncrypted":true})", .PostureAt = 5, .OrgID = a,
                                      .ID = Server(a, "s2", net)}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM devices WHERE posture_at = 5"), 1);
}

TEST_F(ResourcesTest, AppGroupsGoToTheEndAndAnAppIsInOneGroup) {
  const auto a = Org("aa");
  const auto b = Org("bb");
  // The result is returned unwrapped so that the same helper serves both the inserts that must
  // succeed and the duplicate that must fail.
  auto group = [&](const std::string& org, const std::string& id, const std::string& name) {
    return q().CreateAppGroup(ctx_, {.ID = id, .OrgID = org, .Name = name, .CreatedAt = 1, .UpdatedAt = 1});
  };
  // The other organisation's group comes first so that g1 starting at position 0 proves positions
  // are counted per organisation. Its id also serves below as a group that an app of the first
  // organisation may not join.
  Must(group(b, "gb", "Other"));
  Must(group(a, "g1", "Work"));
  Must(group(a, "g2", "work"));
  ExpectFailure(group(a, "g3", "Work"), kUnique);
  EXPECT_EQ(Must(q().GetAppGroup(ctx_, {.OrgID = a, .ID = "g1"})).Position, 0);
  EXPECT_EQ(Must(q().GetAppGroup(ctx_, {.OrgID = a, .ID = "g2"})).Position, 1);
  Must(q().DeleteAppGroup(ctx_, {.OrgID = a, .ID = "g2"}));
  Must(group(a, "g4", "Home"));
  // With g2 gone, g1 at 0 is the last group, so the new one gets 1 and no gap is left behind.
  EXPECT_EQ(Must(q().GetAppGroup(ctx_, {.OrgID = a, .ID = "g4"})).Position, 1);
  // Setting a position moves no other group: g1 now shares 1 with g4. Callers who want distinct
  // positions must write every group they shift. An unknown id changes 0 rows and is not an error.
  EXPECT_EQ(Must(q().SetAppGroupPosition(ctx_, {.Position = 1, .UpdatedAt = 2, .OrgID = a, .ID = "g1"})), 1);
  EXPECT_EQ(Must(q().SetAppGroupPosition(ctx_, {.Position = 0, .UpdatedAt = 2, .OrgID = a, .ID = "none"})), 0);
  std::vector<std::string> order;
  for (const auto& g : Must(q().ListAppGroups(ctx_, a))) order.push_back(g.Name);
  EXPECT_EQ(order, (std::vector<std::string>{"Home", "Work"}));  // equal positions by name

  const auto app = App(a, "app", AnyDevice(a, "host"));
  Must(q().SetAppGroupMember(ctx_, {.OrgID = a, .ResourceID = app, .AppGroupID = "g1"}));
  // Setting a group for an app that already has one replaces it, so a single membership remains
  // and it names g4.
  Must(q().SetAppGroupMember(ctx_, {.OrgID = a, .ResourceID = app, .AppGroupID = "g4"}));
  auto members = Must(q().ListAppGroupMembers(ctx_, a));
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].AppGroupID, "g4");
  // The group must belong to the organisation passed in, so one that exists elsewhere fails like
  // one that does not exist.
  ExpectFailure(q().SetAppGroupMember(ctx_, {.OrgID = a, .ResourceID = app, .AppGroupID = "gb"}), kForeignKey);
  Must(q().DeleteAppGroup(ctx_, {.OrgID = a, .ID = "g4"}));
  EXPECT_TRUE(Must(q().ListAppGroupMembers(ctx_, a)).empty());
  // Deleting the group removed the membership, but the app itself must still be found.
  Must(q().GetResource(ctx_, {.OrgID = a, .ID = app}));
}

}  // namespace
}  // namespace kestramar::sqlcgen
