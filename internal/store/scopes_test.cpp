/*
 * Tests the three statement scopes in two ways: by running statements against a database, and by
 * comparing the catalogue of scope methods with the query layer's own lists. The database tests
 * share a fixture with three organisations; they write inside `store().Write` transactions and
 * check the result through another scope, a row count or plain SQL. The partition tests need no
 * database and take the two name sets as the expected assignment. A name in neither set is
 * expected in OrgQ, so a new statement meant for another scope has to be added to its set here.
 */
#include "internal/store/scopes.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "internal/db/sqlcgen/catalogue.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/mesh.h"
#include "internal/db/sqlcgen/registrations.h"
#include "internal/db/sqlcgen/share_targets.h"
#include "internal/db/sqlcgen/shares.h"
#include "internal/db/sqlcgen/statement_files.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/store/scope_catalogue.h"
#include "internal/store/store.h"
#include "internal/store/testing.h"

namespace kestramar::store {
namespace {

using testing::Must;

class ScopeTest : public testing::StoreTest {
 protected:
  // The base's SetUp has to run first, since Org works on the store it prepares. The three ids are
  // made anew for each test.
  void SetUp() override {
    StoreTest::SetUp();
    a_ = Org("alpha");
    b_ = Org("bravo");
    c_ = Org("charlie");
  }
  // Puts `org` into the record as given, also when it is foreign or empty, so that a test can see
  // whether the scope replaces it. The id doubles as the name.
  sqlcgen::CreateTeamParams TeamParams(const std::string& id, const std::string& org) {
    return {.ID = id, .OrgID = org, .Name = id, .Description = "d", .CreatedAt = 1, .UpdatedAt = 1};
  }
  // Reads the row with plain SQL and not through a scope, so a fault in a scope's binding cannot
  // hide itself. When no row matches, the text stays empty and the comparison with an
  // organisation's id fails.
  std::string OrgOfTeam(const std::string& id) {
    std::string out;
    Must(db_->Writer().QueryRowContext(ctx_, "SELECT org_id FROM teams WHERE id = ?1", std::vector<db::Value>{id},
                                       [&](const db::Row& r) -> base::Status {
                                         out = r.Text(0);
                                         return base::Ok();
                                       }));
    return out;
  }

  std::string a_, b_, c_;
};

TEST_F(ScopeTest, TheBoundOrganisationReplacesWhateverTheCallerPassed) {
  auto foreign = TeamParams("t-foreign", b_);
  auto empty = TeamParams("t-empty", "");
  // Both records go through a_'s scope in one transaction; KM_TRY leaves the function at the first
  // failure, and Must then fails the test.
  Must(store().Write(ctx_, [&](Tx& tx) -> base::Status {
    KM_TRY(tx.Org(a_).CreateTeam(ctx_, foreign));
    return tx.Org(a_).CreateTeam(ctx_, empty);
  }));
  // The rows belong to a_, although one record named b_ and the other no organisation.
  EXPECT_EQ(OrgOfTeam("t-foreign"), a_);
  EXPECT_EQ(OrgOfTeam("t-empty"), a_);
  // The caller's records are untouched.
  EXPECT_EQ(foreign.OrgID, b_);
  EXPECT_EQ(empty.OrgID, "");

  // An update whose record names another organisation changes only rows of
  // the bound one.
  const std::string theirs = Team(b_, "theirs");
  // The same record is used for both organisations. Through a_ it changes 0 rows, although it
  // names b_ and a real team; through b_ it changes 1, which shows that the id was right and only
  // the scope made the difference.
  Must(store().Write(ctx_, [&](Tx& tx) -> base::Status {
    sqlcgen::UpdateTeamParams p{.Name = "hijacked", .Description = "", .UpdatedAt = 2, .OrgID = b_, .ID = theirs};
    EXPECT_EQ(Must(tx.Org(a_).UpdateTeam(ctx_, p)), 0);
    EXPECT_EQ(Must(tx.Org(a_).DeleteTeam(ctx_, theirs)), 0);
    EXPECT_EQ(Must(tx.Org(b_).UpdateTeam(ctx_, p)), 1);
    return base::Ok();
  }));
  // The team is still there and still b_'s, so the delete through a_ had no effect either.
  EXPECT_EQ(Count("SELECT count(*) FROM teams WHERE id = ?1 AND org_id = ?2", {theirs, b_}), 1);
}

TEST_F(ScopeTest, OtherOrganisationsRowsAreInvisible) {
  const std::string theirs = Team(b_, "theirs");
  // A row of another organisation gives the same kNoRows as an id that does not exist, so a caller
  // cannot tell from the error that the id is in use elsewhere.
  auto got = store().Org(a_).GetTeam(ctx_, theirs);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(db::kNoRows));
  auto nowhere = store().Org(a_).GetTeam(ctx_, "no-such-team");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().Is(db::kNoRows));
  // The counter-check: the row is there and its owner can read it.
  EXPECT_EQ(Must(store().Org(b_).GetTeam(ctx_, theirs)).Name, "theirs");
  // A listing on an organisation without rows is empty, not a failure,
  // also when the method is taken as a function value with its scope.
  auto list_teams = std::bind_front(&OrgQ::ListTeams, store().Org(c_));
  // bind_front holds its own OrgQ, so the call works although the scope that store().Org(c_)
  // returned was a temporary.
  EXPECT_TRUE(Must(list_teams(ctx_)).empty());

  // A device found through the pre-authentication scope carries its
  // organisation; the organisation scope of another one finds nothing.
  const std::string device = Device(b_);
  // The key is the device's id without its first four characters, put after "mkey:". This has to
  // match the key that the fixture's Device gives a new device.
  auto by_key = Must(store().Auth().GetDeviceByMachineKey(ctx_, std::string("mkey:") + device.substr(4)));
  EXPECT_EQ(by_key.ID, device);
  EXPECT_EQ(by_key.OrgID, b_);
  EXPECT_EQ(by_key.OrgStatus, "active");
  auto via_other = store().Org(a_).GetDevice(ctx_, device);
  ASSERT_FALSE(via_other);
  EXPECT_TRUE(via_other.error().Is(db::kNoRows));
}

TEST_F(ScopeTest, PartnerOrganisationStatements) {
  const std::string b_dev = Device(b_), c_dev = Device(c_);
  auto foreign = [&](const std::string& org, const std::string& dev, const std::string& dev_org, int n) {
    return sqlcgen::CreateForeignAddressParams{.OrgID = org, .DeviceID = dev, .DeviceOrgID = dev_org,
                                               .IPv4 = "100.90.0." + std::to_string(n),
                                               .IPv6 = "fd00::" + std::to_string(n), .CreatedAt = 1};
  };
  Must(store().Write(ctx_, [&](Tx& tx) -> base::Status {
    // The partner's id passes unchanged; the bound id is the keeper's.
    EXPECT_EQ(Must(tx.Org(a_).CreateForeignAddress(ctx_, foreign(c_, b_dev, b_, 1))), 1);
    // The three calls make these rows: a_ keeps an address for b_'s device (1), a_ one for c_'s
    // device (2), and c_ one for b_'s device (3).
    EXPECT_EQ(Must(tx.Org(a_).CreateForeignAddress(ctx_, foreign(a_, c_dev, c_, 2))), 1);
    EXPECT_EQ(Must(tx.Org(c_).CreateForeignAddress(ctx_, foreign(c_, b_dev, b_, 3))), 1);
    return base::Ok();
  }));
  // Counts by the device's owner, not by the keeper: rows 1 and 3 are for b_'s device, kept by a_
  // and c_.
  EXPECT_EQ(Must(store().Org(b_).ListOwnForeignAddresses(ctx_)).size(), 2u);

  Must(store().Write(ctx_, [&](Tx& tx) -> base::Status {
    // Both ids narrow the delete: the bound a_ as keeper and b_ as the device's owner. Only row 1
    // fits both; row 3 is also for b_'s device, but c_ keeps it.
    auto deleted = Must(tx.Org(a_).DeleteForeignAddressesOf(ctx_, b_));
    EXPECT_EQ(deleted.size(), 1u);
    // EXPECT does not stop the test, so this guard keeps an empty result from being indexed.
    if (!deleted.empty()) {
      EXPECT_EQ(deleted[0].IPv4, "100.90.0.1");
    }
    return base::Ok();
  }));
  // Row 2 is what a_ has left, and row 3 is untouched in c_.
  auto kept_by_a = Must(store().Org(a_).ListForeignAddresses(ctx_));
  ASSERT_EQ(kept_by_a.size(), 1u);
  EXPECT_EQ(kept_by_a[0].DeviceOrgID, c_);
  EXPECT_EQ(Must(store().Org(c_).ListForeignAddresses(ctx_)).size(), 1u);

  // A share is accepted only by the organisation it is offered to.
  Exec("INSERT INTO resources (id, org_id, name, host_device_id, created_at, updated_at) VALUES ('res', ?1, 'app', ?2, 1, 1)",
       {b_, b_dev});
  // The scope fills in the offering organisation b_, while TargetOrgID names the partner and
  // passes unchanged.
  Must(store().Write(ctx_, [&](Tx& tx) {
    return tx.Org(b_).CreateShare(ctx_, {.ID = "share", .OrgID = "", .ResourceID = "res", .TargetOrgID = a_,
                                         .Description = "", .DeviceCheckID = {}, .ValidUntil = {},
                                         .CreatedByType = "user", .CreatedByID = "u", .CreatedAt = 1, .UpdatedAt = 1});
  }));
  // Read through the receiving organisation, yet the record's OrgID is the offering one.
  EXPECT_EQ(Must(store().Org(a_).GetIncomingShare(ctx_, "share")).OrgID, b_);
  Must(store().Write(ctx_, [&](Tx& tx) -> base::Status {
    // AcceptShare belongs to AuthQ, which binds no organisation, so here the record's OrgID counts
    // as passed. With c_ no row changes; with a_, the share's target, one does.
    sqlcgen::AcceptShareParams p{.AcceptedAt = 2, .AcceptedBy = "u", .UpdatedAt = 2, .ID = "share", .OrgID = c_};
    EXPECT_EQ(Must(tx.Auth().AcceptShare(ctx_, p)), 0);
    p.OrgID = a_;
    EXPECT_EQ(Must(tx.Auth().AcceptShare(ctx_, p)), 1);
    return base::Ok();
  }));
  // Once the share is accepted the partnership shows from both sides: a_ lists b_, and b_ lists
  // a_.
  EXPECT_EQ(Must(store().Org(a_).ListSharePartners(ctx_)), (std::vector<std::string>{b_}));
  EXPECT_EQ(Must(store().Org(b_).ListSharePartners(ctx_)), (std::vector<std::string>{a_}));
}

TEST_F(ScopeTest, TheStoresScopesRefuseWrites) {
  EXPECT_FALSE(store().Org(a_).CreateTeam(ctx_, TeamParams("t", a_)));
  sqlcgen::CreatePendingRegistrationParams reg{.ID = "reg", .UserCode = "ABCD-EFGH", .MachineKey = "mkey:1",
                                               .NodeKey = "nodekey:1", .DiscoKey = "", .Hostinfo = "{}",
                                               .OrgSlug = "", .Stationary = 0, .CreatedAt = 1, .ExpiresAt = 2};
  // Refused outside a transaction, while the next statement writes the same record inside one; the
  // refusal therefore does not come from the record.
  EXPECT_FALSE(store().Instance().CreatePendingRegistration(ctx_, reg));
  Must(store().Write(ctx_, [&](Tx& tx) { return tx.Instance().CreatePendingRegistration(ctx_, reg); }));
  // A refused write must also leave nothing behind: no team, and just the one registration that
  // the transaction made.
  EXPECT_EQ(Count("SELECT count(*) FROM teams"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM pending_registrations"), 1);
}

// ---------------------------------------------------------------------------
// The partition of the query layer's statements into the three scopes.

// The statements each non-organisation scope must offer; every other
// statement belongs to OrgQ.
const std::set<std::string_view> kAuthQ = {
    "GetAccessTokenForAuth", "GetServiceAccountForAuth", "GetUserSessionForAuth", "GetPasswordResetForAuth",
    "GetInvitationForAuth", "GetAuthKeyForAuth", "GetUserPasskeyForAuth", "GetWireGuardDeviceForAuth",
    "GetDeviceByMachineKey", "ListLocalAccountsForLogin", "CreateLoginState", "TakeLoginState",
    "PutLoginCeremony", "GetLoginCeremony", "DeleteLoginCeremony", "DeleteExpiredLoginStates",
    "DeleteExpiredLoginCeremonies", "GetDeviceByNodeKey", "GetExternalExitByNodeKey", "GetEntryCodeByID",
    "GetEntrySessionByID", "GetVerifiedExternalDomain", "ListAdmittedNodeKeys", "ListHostedWireGuardDevices",
    "ListGatewayStacks", "ListVPNExitStacks", "CountResourcesOnGateway", "CountResourcesOnVPNExit",
    "CountWireGuardDevicesOfSharedGateway", "ClearGatewayStackKeys", "ListOrgsWithEntryDomains",
    "ExternalNameTaken", "ExternalZoneTaken", "ACMELabelExists", "GetVerifiedExternalZone", "AcceptShare",
    "RevokeIncomingShare", "ClearExpiredWireGuardPickups", "ListEphemeralDevicesSeenBefore",
    "ListCertificatesExpiringBefore", "ListExternalZonesCheckedBefore", "ListFilterListsDue",
    "ListInternalDomainsWithoutCertificate", "ListOrgCAs", "ListSubscribedFilterLists"};
// Must share no name with kAuthQ. The tests look there first, so a name in both sets would be
// expected in AuthQ and its entry here would have no effect.
const std::set<std::string_view> kInstanceQ = {
    "CreateOrg", "DeleteOrg", "DeleteOrgDeletionMarker", "FindOrgByVerifiedEmailDomain", "GetOrg", "GetOrgBySlug",
    "InsertOrgDeletion", "ListActiveOrgIDs", "ListOrgs", "SetOrgLogo", "UpdateOrg", "CountSuperadmins",
    "CountSuperadminsWithSecondFactor", "CreateAdminSession", "CreatePasskey", "CreateSuperadmin",
    "DeleteAdminSession", "DeleteExpiredAdminSessions", "DeleteOtherAdminSessions", "DeletePasskey",
    "DeleteSuperadmin", "GetAdminSession", "GetSuperadmin", "GetSuperadminByUsername", "ListPasskeys",
    "ListSuperadmins", "SetAdminSessionPending", "SetAdminSessionStage", "SetSuperadminLastLogin",
    "SetSuperadminTOTP", "SetSuperadminTOTPStep", "TouchAdminSession", "UpdatePasskeyCredential",
    "UpdateSuperadminPassword", "CreateSupportAccess", "EndSupportAccess", "GetSupportAccess",
    "ListSupportAccesses", "DeleteInstanceSecret", "GetInstanceSecret", "GetInstanceSettings",
    "InsertInstanceSecret", "InsertInstanceSettings", "UpdateInstanceSettings", "InsertInstanceAuditEvent",
    "ListInstanceAuditEvents", "AddSharedGatewayOrg", "CreateSharedGateway", "CreateSharedVPNExit",
    "DeleteSharedGateway", "DeleteSharedGatewayOrgs", "DeleteSharedVPNExit", "EnrollSharedGateway",
    "GetBuiltinSharedGateway", "GetSharedGateway", "GetSharedGatewayByMachineKey", "GetSharedVPNExit",
    "ListOrgsOfSharedGateway", "ListSharedGatewayOrgs", "ListSharedGateways", "ListSharedGatewaysOfOrg",
    "ListSharedVPNExits", "ListSharedVPNExitsOfGateway", "NextSharedRegionID", "ResetSharedGatewayEnrollment",
    "SetSharedGatewayAddress", "SetSharedGatewayStatus", "SetSharedGatewayWireGuard", "UpdateSharedGateway",
    "UpdateSharedGatewayLive", "UpdateSharedVPNExit", "CreatePendingRegistration",
    "DeleteExpiredPendingRegistrations", "DeletePendingRegistrationOfMachine", "GetPendingRegistrationByCode",
    "GetPendingRegistrationByMachineKey", "ResolvePendingRegistration", "DeleteACMEItems", "GetACMEItem",
    "ListACMEKeys", "PutACMEItem"};

TEST(Partition, EveryStatementIsReachableThroughExactlyOneScope) {
  // Keys and pointers refer into the catalogue's own entries and copy nothing.
  std::map<std::string_view, const ScopeMethod*> by_name;
  for (const ScopeMethod& m : ScopeMethods()) {
    // emplace refuses a name that is already present, so a statement offered by two scopes, or
    // twice by one, is reported here.
    EXPECT_TRUE(by_name.emplace(m.name, &m).second) << m.name << " is offered twice";
  }
  std::set<std::string_view> seen;
  for (const auto& s : sqlcgen::Statements()) {
    seen.insert(s.name);
    auto it = by_name.find(s.name);
    if (it == by_name.end()) {
      ADD_FAILURE() << s.name << " is reachable through no scope";
      // Skips the checks below, which would dereference the end iterator; the loop goes on, so one
      // run reports every missing statement.
      continue;
    }
    // "AcceptShare" gives AuthQ, "CreateOrg" gives InstanceQ, and "CreateTeam", which is in
    // neither set, gives OrgQ.
    const std::string_view want = kAuthQ.contains(s.name) ? "AuthQ" : kInstanceQ.contains(s.name) ? "InstanceQ" : "OrgQ";
    EXPECT_EQ(it->second->scope, want) << s.name << " of group " << s.group;
    EXPECT_EQ(it->second->group, s.group) << s.name;
    if (want == "OrgQ") {
      // The rule follows the parameters: the id alone, the id and one
      // field, or a record with the id.
      const std::size_t n = s.params.size();
      // For example, ListTeams takes nothing beyond the bound id and has rule 1, GetTeam adds the
      // team's id and has rule 2, and CreateTeam with its six fields has rule 3.
      EXPECT_EQ(it->second->rule, n == 1 ? 1 : n == 2 ? 2 : 3) << s.name;
    } else {
      EXPECT_EQ(it->second->rule, 0) << s.name;
    }
  }
  // The loop has shown that each statement has a method. Equal sizes then rule out the reverse, a
  // method whose name is no statement.
  EXPECT_EQ(seen.size(), by_name.size()) << "a scope offers a statement the query layer does not have";
}

// The scopes against the statement files themselves, read apart from both
// generators: each declared statement is offered once, by the scope its name
// is listed for, with the organisation rule its parameters call for. Holds
// for any number of statements.
TEST(Partition, EveryDeclaredStatementIsOfferedOnceByItsScope) {
  // Keeps a list per name, unlike the map of the test above, so that the failure message can say
  // how often a statement is offered.
  std::map<std::string_view, std::vector<const ScopeMethod*>> by_name;
  for (const ScopeMethod& m : ScopeMethods()) by_name[m.name].push_back(&m);
  std::map<std::string_view, std::map<std::string, int>> shapes;  // scope -> shape -> count
  std::map<int, int> rules;
  std::size_t declared = 0;
  for (const auto& d : sqlcgen::testing::DeclaredStatements()) {
    ++declared;
    auto it = by_name.find(d.name);
    if (it == by_name.end() || it->second.size() != 1) {
      ADD_FAILURE() << d.name << " (" << d.group << ") is offered "
                    << (it == by_name.end() ? 0 : it->second.size()) << " times";
      // A missing or doubled statement is left out of the figures as well, since there is no
      // single method to count it under.
      continue;
    }
    const ScopeMethod& m = *it->second.front();
    const std::string_view want = kAuthQ.contains(d.name)       ? "AuthQ"
                                  : kInstanceQ.contains(d.name) ? "InstanceQ"
                                                                : "OrgQ";
    EXPECT_EQ(m.scope, want) << d.name;
    EXPECT_EQ(m.group, d.group) << d.name;
    // Works from the number of parameters in the statement file: 1 and 2 give the rule of the same
    // number, and any other count gives 3. Outside OrgQ the rule has to be 0.
    const int want_rule = want != "OrgQ" ? 0 : d.params == 1 ? 1 : d.params == 2 ? 2 : 3;
    EXPECT_EQ(m.rule, want_rule) << d.name << " with " << d.params << " parameters";
    ++shapes[m.scope][d.shape];
    if (m.scope == "OrgQ") ++rules[m.rule];
  }
  // Each declared statement having exactly one method, a surplus in the catalogue can only be a
  // method without a statement: 10 declared against 11 offered would fail here.
  EXPECT_EQ(declared, ScopeMethods().size()) << "a scope offers a statement that no file declares";

  // The figures are printed and not compared with fixed numbers, so adding a statement needs no
  // change here. The ordered maps keep the output in the same order from run to run.
  std::ostringstream figures;
  for (const auto& [scope, by_shape] : shapes) {
    figures << scope << ":";
    for (const auto& [shape, n] : by_shape) figures << " " << shape << " " << n;
    figures << "\n";
  }
  // operator[] adds a missing rule with the count 0, so a rule that no method uses is still
  // printed.
  figures << "OrgQ rules: 1 " << rules[1] << ", 2 " << rules[2] << ", 3 " << rules[3];
  std::cout << figures.str() << "\n";
}

}  // namespace
}  // namespace kestramar::store
