// Organisation settings, e-mail domains, DNS zones and the audit log;
// identity providers with their role mappings, the SCIM endpoint and SCIM
// groups.

#include "internal/db/sqlcgen/audit.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/db/sqlcgen/scim.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/db/sqlcgen/test_fixture.h"
#include "internal/db/sqlcgen/users.h"

namespace kestramar::sqlcgen {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::QueryTest;

// Starts each test with org-acme and org-beta in a fresh database, so a statement meant for one
// organisation can be tried with the id of the other.
class TenancyTest : public QueryTest {
 protected:
  void SetUp() override {
    // The base opens the database. It has to run first, because MakeOrg writes through db_, which
    // is null until then.
    QueryTest::SetUp();
    MakeOrg("acme");
    MakeOrg("beta");
  }
  // Names the ranges, pools and lifetimes but none of the on/off switches, so the settings test
  // can read back what a new row holds for those. A failed assertion ends this helper, not the
  // test that called it.
  void InsertSettings(const std::string& org) {
    KM_ASSERT_OK(Q().InsertOrgSettings(ctx_, {.OrgID = org, .IPv4Range = "100.64.0.0/10", .IPv6Range = "fd7a::/48",
                                              .MappingPoolV4 = "100.100.0.0/16", .MappingPoolV6 = "fd7b::/64",
                                              .VirtualPoolV4 = "100.127.0.0/16", .DNSUpstreams = "[]",
                                              .IdpCheckIntervalS = 900, .SessionTTLS = 43200,
                                              .NodeKeyTTLS = 15552000, .UpdatedAt = 1}));
  }
  // Writes an event of org-acme. Tests vary only the id, time, action and actor, since those are
  // what the list statement filters and pages by.
  void Audit(const std::string& id, std::int64_t ts, const std::string& action, const std::string& actor) {
    KM_ASSERT_OK(Q().InsertAuditEvent(ctx_, {.ID = id, .OrgID = "org-acme", .Ts = ts, .ActorType = "user",
                                             .ActorID = actor, .ActorName = "", .Action = action,
                                             .TargetType = "", .TargetID = "", .Details = "{}", .IP = ""}));
  }
  // Runs the list and keeps the ids in row order, so ElementsAre checks the sorting as well as the
  // selection. It uses EXPECT because ASSERT macros cannot be used in a function that returns a
  // value; a failed query marks the test failed and yields an empty list.
  std::vector<std::string> AuditIDs(ListAuditEventsParams p) {
    auto rows = R().ListAuditEvents(ctx_, p);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> ids;
    if (rows) for (const auto& r : *rows) ids.push_back(r.ID);
    return ids;
  }
};

TEST_F(TenancyTest, NewSettingsAndWhatAnUpdateLeavesAlone) {
  InsertSettings("org-acme");
  auto s = R().GetOrgSettings(ctx_, "org-acme");
  KM_ASSERT_OK(s);
  // InsertSettings passes none of these, so they are the starting values of a new row: a switch is
  // not simply off when left out.
  EXPECT_EQ(s->InstallRootCA, 1);
  EXPECT_EQ(s->HealthChecks, 1);
  EXPECT_EQ(s->WireguardDevices, 1);
  EXPECT_EQ(s->EntryStrict, 0);
  EXPECT_EQ(s->DeviceApproval, 0);
  EXPECT_EQ(s->RouteSelfApproval, 1);
  EXPECT_EQ(s->RequireSecondFactor, 0);
  EXPECT_EQ(s->ACMEEmail, "");

  // Moves both switches away from their starting values (strict entry 0 to 1, WireGuard devices 1
  // to 0), so the checks after the update can tell "left alone" from "reset".
  KM_ASSERT_OK(Q().SetOrgEntryStrict(ctx_, {.EntryStrict = 1, .UpdatedAt = 2, .OrgID = "org-acme"}));
  // Needs no WHERE clause, as org-acme has the only settings row.
  Exec("UPDATE org_settings SET wireguard_devices = 0");
  // Names neither EntryStrict nor WireguardDevices, which is why the update must not touch them.
  // The three lifetimes sit exactly on their lower bounds (60, 300 and 3600), so the success of
  // this update shows that the bounds themselves are allowed.
  UpdateOrgSettingsParams p{.IPv4Range = "10.0.0.0/8", .IPv6Range = "fd00::/48", .MappingPoolV4 = "10.1.0.0/16",
                            .MappingPoolV6 = "fd01::/64", .VirtualPoolV4 = "10.2.0.0/16",
                            .DNSUpstreams = "[\"https://dns.test/q\"]", .DeviceApproval = 1, .RouteSelfApproval = 0,
                            .IdpCheckIntervalS = 60, .SessionTTLS = 300, .NodeKeyTTLS = 3600, .InstallRootCA = 0,
                            .ACMEEmail = "a@acme.test", .RequireSecondFactor = 1, .HealthChecks = 0,
                            .UpdatedAt = 3, .OrgID = "org-acme"};
  KM_ASSERT_OK(Q().UpdateOrgSettings(ctx_, p));
  s = R().GetOrgSettings(ctx_, "org-acme");
  KM_ASSERT_OK(s);
  EXPECT_EQ(s->WireguardDevices, 0);
  EXPECT_EQ(s->EntryStrict, 1);
  EXPECT_EQ(s->IPv4Range, "10.0.0.0/8");
  EXPECT_EQ(s->RequireSecondFactor, 1);
  EXPECT_EQ(s->UpdatedAt, 3);

  // Lifetimes below their bounds and invalid JSON are refused.
  using Breaker = void (*)(UpdateOrgSettingsParams&);
  // The unary plus turns each lambda into a plain function pointer; without it every lambda has
  // its own type and the braced list could not be iterated. Each entry spoils one field, the
  // lifetimes by one second below the accepted value, such as 59 against 60.
  for (Breaker broken : {+[](UpdateOrgSettingsParams& q) { q.IdpCheckIntervalS = 59; },
                         +[](UpdateOrgSettingsParams& q) { q.SessionTTLS = 299; },
                         +[](UpdateOrgSettingsParams& q) { q.NodeKeyTTLS = 3599; },
                         +[](UpdateOrgSettingsParams& q) { q.DeviceApproval = 2; },
                         +[](UpdateOrgSettingsParams& q) { q.DNSUpstreams = "[oops"; }}) {
    // A fresh copy of the accepted values each time, so the one spoiled field is the only possible
    // cause of the refusal.
    UpdateOrgSettingsParams bad = p;
    broken(bad);
    auto st = Q().UpdateOrgSettings(ctx_, bad);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr("constraint failed"));
  }
  // An organisation without a settings row gives the no-rows error, not a row of defaults, so
  // callers have to handle that case.
  EXPECT_TRUE(R().GetOrgSettings(ctx_, "org-beta").error().Is(db::kNoRows));
}

// A domain is added once per organisation in any case, and only one
// organisation can hold it verified.
TEST_F(TenancyTest, EmailDomainsAndTheirChecks) {
  // Returns the result unchecked, because some of the calls below are expected to fail.
  auto add = [&](const std::string& id, const std::string& org, const std::string& domain) {
    return Q().CreateEmailDomain(ctx_, {.ID = id, .OrgID = org, .Domain = domain, .TXTToken = "t", .CreatedAt = 1});
  };
  KM_ASSERT_OK(add("d1", "org-acme", "shared.test"));
  // Differs from d1 only in letter case and belongs to the same organisation, so it is a
  // duplicate. The same domain under org-beta, d3, is accepted while neither is verified.
  auto twice = add("d2", "org-acme", "SHARED.test");
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().message(), HasSubstr("UNIQUE constraint failed"));
  KM_ASSERT_OK(add("d3", "org-beta", "Shared.Test"));
  KM_ASSERT_OK(add("d4", "org-acme", "b.test"));

  // org-acme has to verify first: uniqueness across organisations applies only to verified
  // domains, so it is the later claim by org-beta that fails.
  KM_ASSERT_OK(Q().SetEmailDomainCheck(ctx_, {.VerifiedAt = 5, .LastCheckAt = 5, .OrgID = "org-acme", .ID = "d1"}));
  auto claimed = Q().SetEmailDomainCheck(ctx_, {.VerifiedAt = 6, .LastCheckAt = 6, .OrgID = "org-beta", .ID = "d3"});
  ASSERT_FALSE(claimed);
  EXPECT_THAT(claimed.error().message(), HasSubstr("UNIQUE constraint failed"));
  // A failed check later keeps the verification time.
  KM_ASSERT_OK(Q().SetEmailDomainCheck(ctx_, {.VerifiedAt = 5, .LastCheckAt = 7, .OrgID = "org-acme", .ID = "d1"}));
  // Only the check time has moved, from 5 to 7. The statement writes both times as given, so the
  // caller has to pass the old verification time again to keep it.
  auto d = R().GetEmailDomain(ctx_, {.OrgID = "org-acme", .ID = "d1"});
  KM_ASSERT_OK(d);
  EXPECT_EQ(d->VerifiedAt, 5);
  EXPECT_EQ(d->LastCheckAt, 7);
  // The id exists, but under org-acme. A lookup with the wrong organisation looks the same as a
  // missing row.
  EXPECT_TRUE(R().GetEmailDomain(ctx_, {.OrgID = "org-beta", .ID = "d1"}).error().Is(db::kNoRows));

  auto list = R().ListEmailDomains(ctx_, "org-acme");
  KM_ASSERT_OK(list);
  // Two rows, d1 and d4: the refused d2 left nothing behind, and d3 belongs to org-beta. b.test
  // comes first although it was added last, so the order is not that of insertion.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Domain, "b.test");
  // Deletes report the number of rows removed. A wrong organisation is therefore a success with 0,
  // not an error, and callers have to look at the count.
  EXPECT_EQ(*Q().DeleteEmailDomain(ctx_, {.OrgID = "org-beta", .ID = "d1"}), 0);
  EXPECT_EQ(*Q().DeleteEmailDomain(ctx_, {.OrgID = "org-acme", .ID = "d1"}), 1);
}

TEST_F(TenancyTest, ZonesAreReplacedAsASet) {
  KM_ASSERT_OK(Q().DeleteDNSZones(ctx_, "org-acme"));  // the zones of a new organisation
  // Inserted in reverse of the expected order, so the list below has to sort them.
  for (auto [id, zone] : {std::pair{"z1", "b.internal"}, {"z2", "A.internal"}}) {
    KM_ASSERT_OK(Q().InsertDNSZone(ctx_, {.ID = id, .OrgID = "org-acme", .Zone = zone, .CreatedAt = 1}));
  }
  // Clashes with z2, "A.internal", because zone names are compared without regard to case within
  // an organisation.
  EXPECT_FALSE(Q().InsertDNSZone(ctx_, {.ID = "z3", .OrgID = "org-acme", .Zone = "a.INTERNAL", .CreatedAt = 1}));
  auto zones = R().ListDNSZones(ctx_, "org-acme");
  KM_ASSERT_OK(zones);
  ASSERT_EQ(zones->size(), 2u);
  EXPECT_EQ((*zones)[0].Zone, "A.internal");
  // One call removes every zone of the organisation. Replacing the set means this delete followed
  // by inserts; the other way round would lose the new zones too.
  KM_ASSERT_OK(Q().DeleteDNSZones(ctx_, "org-acme"));
  EXPECT_THAT(*R().ListDNSZones(ctx_, "org-acme"), IsEmpty());
}

// Events are listed newest first, and by descending id where times are equal. e1 and e2 share time
// 10 to exercise that tie.
TEST_F(TenancyTest, AuditListsFilterAndPage) {
  Audit("e1", 10, "user.login", "u1");
  Audit("e2", 10, "user.update", "u2");
  Audit("e3", 20, "user.login", "u2");
  Audit("e4", 30, "user.login", "u1");
  // The newest event of all, but of org-beta. It would head the first page below if the
  // organisation filter were missing.
  KM_ASSERT_OK(Q().InsertAuditEvent(ctx_, {.ID = "f1", .OrgID = "org-beta", .Ts = 40, .ActorType = "system",
                                           .ActorID = "", .ActorName = "", .Action = "user.login",
                                           .TargetType = "", .TargetID = "", .Details = "{}", .IP = ""}));
  // Stands for "no filter" in the parameters that take either a value or nothing.
  db::Untyped none;
  EXPECT_THAT(AuditIDs({.OrgID = "org-acme", .BeforeTs = none, .BeforeID = std::nullopt, .Action = none,
                        .ActorID = none, .Lim = 2}),
              ElementsAre("e4", "e3"));
  // Continues after the page above by passing the time and id of its last row, 20 and e3. That row
  // is not repeated, and what remains is e2 before e1, both at time 10.
  EXPECT_THAT(AuditIDs({.OrgID = "org-acme", .BeforeTs = std::int64_t{20}, .BeforeID = "e3", .Action = none,
                        .ActorID = none, .Lim = 5}),
              ElementsAre("e2", "e1"));
  // Only e2 has another action, so it drops out and the order of the rest stays.
  EXPECT_THAT(AuditIDs({.OrgID = "org-acme", .BeforeTs = none, .BeforeID = std::nullopt,
                        .Action = std::string("user.login"), .ActorID = none, .Lim = 10}),
              ElementsAre("e4", "e3", "e1"));
  // Without an id the time alone is the limit, and it is exclusive: e4 at 30 is left out. e3 is
  // earlier but was done by u2, which leaves e1.
  EXPECT_THAT(AuditIDs({.OrgID = "org-acme", .BeforeTs = std::int64_t{30}, .BeforeID = std::nullopt,
                        .Action = std::string("user.login"), .ActorID = std::string("u1"), .Lim = 10}),
              ElementsAre("e1"));
  // An actor with no events gives an empty list and no error.
  EXPECT_THAT(AuditIDs({.OrgID = "org-acme", .BeforeTs = none, .BeforeID = std::nullopt, .Action = none,
                        .ActorID = std::string("nobody"), .Lim = 10}),
              IsEmpty());
  // Raw SQL goes around the generated statements, so the refusal comes from the database itself
  // and holds for any writer.
  auto update = db::testing::ExecError(W(), "UPDATE audit_events SET action = 'x' WHERE id = 'e1'");
  ASSERT_TRUE(update);
  EXPECT_THAT(*update, HasSubstr("audit events are immutable"));
}

TEST_F(TenancyTest, ProvidersCountTheirLiveUsersAndRefuseDeletionWhileUsed) {
  MakeIdp("org-acme", "idp1");
  // Created disabled, so the count of enabled providers below is 1 and not 2.
  MakeIdp("org-acme", "idp2", 0);
  EXPECT_EQ(*R().CountEnabledIdps(ctx_, "org-acme"), 1);
  // Both users point at idp1, one active and one deleted, so the count of its users below has
  // something to leave out.
  for (auto [id, status] : {std::pair{"u1", "active"}, {"u2", "deleted"}}) {
    KM_ASSERT_OK(Q().CreateUser(ctx_, {.ID = id, .OrgID = "org-acme", .IdpID = "idp1", .Issuer = "iss",
                                       .Subject = id, .Email = "", .Name = "", .Status = status,
                                       .IdpValues = "[]", .OrgRole = "user", .OrgRoleSource = "idp",
                                       .ScimExternalID = std::nullopt, .ScimUserName = std::nullopt,
                                       .CreatedAt = 1, .UpdatedAt = 1}));
  }
  EXPECT_EQ(*R().CountUsersOfIdp(ctx_, {.OrgID = "org-acme", .IdpID = "idp1"}), 1);
  // The refusal comes from the foreign key on the user rows, not from the count above; code that
  // deletes a provider has to expect this error.
  auto used = Q().DeleteIdp(ctx_, {.OrgID = "org-acme", .ID = "idp1"});
  ASSERT_FALSE(used);
  EXPECT_THAT(used.error().message(), HasSubstr("FOREIGN KEY constraint failed"));
  // The wrong organisation removes nothing, so idp2 is still there for the steps that follow.
  EXPECT_EQ(*Q().DeleteIdp(ctx_, {.OrgID = "org-beta", .ID = "idp2"}), 0);

  // Mappings and the SCIM endpoint go with their provider.
  KM_ASSERT_OK(Q().InsertRoleMapping(ctx_, {.ID = "m1", .OrgID = "org-acme", .IdpID = "idp2", .Value = "admins",
                                            .OrgRole = "admin"}));
  // Same provider and same value with a different role. A value can map to one role only,
  // otherwise it would be unclear which role a user gets.
  EXPECT_FALSE(Q().InsertRoleMapping(ctx_, {.ID = "m2", .OrgID = "org-acme", .IdpID = "idp2", .Value = "admins",
                                            .OrgRole = "user"}));
  KM_ASSERT_OK(Q().UpsertScimEndpoint(ctx_, {.ID = "sc1", .OrgID = "org-acme", .IdpID = "idp2", .TokenHash = "h",
                                             .CreatedAt = 1}));
  // The count covers the provider alone, although its mapping and endpoint are removed by the same
  // statement.
  EXPECT_EQ(*Q().DeleteIdp(ctx_, {.OrgID = "org-acme", .ID = "idp2"}), 1);
  EXPECT_THAT(*R().ListRoleMappings(ctx_, "org-acme"), IsEmpty());
  EXPECT_TRUE(R().GetScimEndpoint(ctx_, "org-acme").error().Is(db::kNoRows));
}

TEST_F(TenancyTest, BootstrapProvidersAndUpdates) {
  // Two candidates from one invitation, both disabled, of which one is going to be kept.
  MakeIdp("org-acme", "boot1", 0, "inv1");
  MakeIdp("org-acme", "boot2", 0, "inv1");
  // Activation has to come before the clean-up. It enables boot2 and clears its invitation id, so
  // the delete for inv1 finds only boot1; in the opposite order both would be gone.
  KM_ASSERT_OK(Q().ActivateBootstrapIdp(ctx_, {.UpdatedAt = 5, .OrgID = "org-acme", .ID = "boot2"}));
  KM_ASSERT_OK(Q().DeleteBootstrapIdps(ctx_, {.OrgID = "org-acme", .BootstrapInvitationID = "inv1"}));
  auto idps = R().ListIdps(ctx_, "org-acme");
  KM_ASSERT_OK(idps);
  ASSERT_EQ(idps->size(), 1u);
  EXPECT_EQ((*idps)[0].ID, "boot2");
  EXPECT_EQ((*idps)[0].Enabled, 1);
  EXPECT_EQ((*idps)[0].BootstrapInvitationID, std::nullopt);

  KM_ASSERT_OK(Q().SetIdpNetworkResource(ctx_, {.NetworkResourceID = std::nullopt, .OrgID = "org-acme", .ID = "boot2"}));
  // The preset is limited to a fixed set of names, and "nope" is not one of them, while "okta"
  // below is accepted.
  auto bad = Q().UpdateIdp(ctx_, {.Name = "n", .Preset = "nope", .Issuer = "i", .ClientID = "c",
                                  .ClientSecretEnc = "s", .Scopes = "[]", .RolesClaimPath = "",
                                  .RolesClaimFormat = "string_array", .Enabled = 1, .Passkeys = 1,
                                  .PasskeyMaxAgeS = 3600, .UpdatedAt = 6, .OrgID = "org-acme", .ID = "boot2"});
  EXPECT_FALSE(bad);
  KM_ASSERT_OK(Q().UpdateIdp(ctx_, {.Name = "Main", .Preset = "okta", .Issuer = "https://o.test", .ClientID = "c2",
                                    .ClientSecretEnc = "s", .Scopes = "[]", .RolesClaimPath = "groups",
                                    .RolesClaimFormat = "comma_separated", .Enabled = 1, .Passkeys = 1,
                                    .PasskeyMaxAgeS = 7200, .UpdatedAt = 6, .OrgID = "org-acme", .ID = "boot2"}));
  auto idp = R().GetIdp(ctx_, {.OrgID = "org-acme", .ID = "boot2"});
  KM_ASSERT_OK(idp);
  EXPECT_EQ(idp->Preset, "okta");
  // MakeIdp stores no client secret, so this value can only come from the update.
  EXPECT_EQ(idp->ClientSecretEnc, std::optional<std::string>("s"));
  EXPECT_EQ(idp->PasskeyMaxAgeS, 7200);
}

// Rotating the SCIM token keeps one row, with the new id and verifier and
// the first creation time.
TEST_F(TenancyTest, ScimEndpointRotatesInPlace) {
  MakeIdp("org-acme", "idp1");
  KM_ASSERT_OK(Q().UpsertScimEndpoint(ctx_, {.ID = "sc1", .OrgID = "org-acme", .IdpID = "idp1", .TokenHash = "h1",
                                             .CreatedAt = 1}));
  // Gives the row a sync time and a disabled status before the rotation, to see which of the two
  // survives it.
  KM_ASSERT_OK(Q().TouchScimSync(ctx_, {.LastSyncAt = 3, .OrgID = "org-acme"}));
  Exec("UPDATE scim_endpoints SET status = 'disabled'");
  KM_ASSERT_OK(Q().UpsertScimEndpoint(ctx_, {.ID = "sc2", .OrgID = "org-acme", .IdpID = "idp1", .TokenHash = "h2",
                                             .CreatedAt = 9}));
  auto e = R().GetScimEndpoint(ctx_, "org-acme");
  KM_ASSERT_OK(e);
  EXPECT_EQ(e->ID, "sc2");
  EXPECT_EQ(e->TokenHash, std::optional<std::string>("h2"));
  // Rotating the token also turns a disabled endpoint back on, while the last sync time is kept.
  EXPECT_EQ(e->Status, "active");
  EXPECT_EQ(e->CreatedAt, 1);
  EXPECT_EQ(e->LastSyncAt, 3);
  // Scalar returns text here, hence "1" and not a number.
  EXPECT_EQ(Scalar("SELECT count(*) FROM scim_endpoints"), "1");
}

TEST_F(TenancyTest, ScimGroupsAndTheirMembers) {
  MakeUser("org-acme", "u1", "a@acme.test");
  MakeUser("org-acme", "u2", "b@acme.test");
  // A real user of another organisation, needed for the foreign key check further down.
  MakeUser("org-beta", "x1", "x@beta.test");
  for (auto [id, name] : {std::pair{"g1", "Eng"}, {"g2", "Ops"}}) {
    KM_ASSERT_OK(Q().CreateScimGroup(ctx_, {.ID = id, .OrgID = "org-acme", .DisplayName = name,
                                            .ExternalID = std::nullopt, .CreatedAt = 1, .UpdatedAt = 1}));
  }
  // A new id does not help: the display name is already taken within the organisation.
  EXPECT_FALSE(Q().CreateScimGroup(ctx_, {.ID = "g3", .OrgID = "org-acme", .DisplayName = "Eng",
                                          .ExternalID = std::nullopt, .CreatedAt = 1, .UpdatedAt = 1}));
  // The name filter is exact, including case, so "eng" does not find "Eng". Without a filter both
  // groups are returned.
  auto exact = R().ListScimGroups(ctx_, {.OrgID = "org-acme", .DisplayName = std::string("eng")});
  KM_ASSERT_OK(exact);
  EXPECT_THAT(*exact, IsEmpty());
  EXPECT_EQ(R().ListScimGroups(ctx_, {.OrgID = "org-acme", .DisplayName = db::Untyped()})->size(), 2u);

  // Adding the same member twice succeeds and leaves one membership, so a repeated request does no
  // harm.
  for (int i = 0; i < 2; ++i) KM_ASSERT_OK(Q().AddScimGroupMember(ctx_, {.OrgID = "org-acme", .GroupID = "g1", .UserID = "u1"}));
  KM_ASSERT_OK(Q().AddScimGroupMember(ctx_, {.OrgID = "org-acme", .GroupID = "g2", .UserID = "u1"}));
  KM_ASSERT_OK(Q().AddScimGroupMember(ctx_, {.OrgID = "org-acme", .GroupID = "g1", .UserID = "u2"}));
  // x1 exists, but in org-beta. The key therefore ties the user to the organisation of the group
  // and not just to any user id.
  auto foreign = Q().AddScimGroupMember(ctx_, {.OrgID = "org-acme", .GroupID = "g1", .UserID = "x1"});
  ASSERT_FALSE(foreign);
  EXPECT_THAT(foreign.error().message(), HasSubstr("FOREIGN KEY constraint failed"));
  EXPECT_THAT(*R().ListUserIDsOfScimGroup(ctx_, {.OrgID = "org-acme", .GroupID = "g1"}),
              ::testing::UnorderedElementsAre("u1", "u2"));
  EXPECT_THAT(*R().ListScimGroupNamesOfUser(ctx_, {.OrgID = "org-acme", .UserID = "u1"}), ElementsAre("Eng", "Ops"));
  auto members = R().ListScimGroupMembers(ctx_, {.OrgID = "org-acme", .GroupID = "g2"});
  KM_ASSERT_OK(members);
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].Email, "a@acme.test");

  // Renames the group only. Its memberships hang on the id, so u1 is now listed under "Platform".
  KM_ASSERT_OK(Q().UpdateScimGroup(ctx_, {.DisplayName = "Platform", .ExternalID = "ext", .UpdatedAt = 2,
                                          .OrgID = "org-acme", .ID = "g2"}));
  EXPECT_THAT(*R().ListScimGroupNamesOfUser(ctx_, {.OrgID = "org-acme", .UserID = "u1"}),
              ElementsAre("Eng", "Platform"));
  KM_ASSERT_OK(Q().RemoveScimGroupMember(ctx_, {.OrgID = "org-acme", .GroupID = "g2", .UserID = "u1"}));
  // g1 still has u1 and u2 as members here, and the count of 1 covers only the group.
  EXPECT_EQ(*Q().DeleteScimGroup(ctx_, {.OrgID = "org-acme", .ID = "g1"}), 1);
  // Read as memberships/users. Both memberships of g1 went with the group, while u1, u2 and x1
  // remain.
  EXPECT_EQ(Scalar("SELECT (SELECT count(*) FROM scim_group_members) || '/' || (SELECT count(*) FROM users)"), "0/3");
}

}  // namespace
}  // namespace kestramar::sqlcgen
