// Instance settings and secrets, the instance audit log, organisations with
// their deletion markers, support accesses and superadmins.

#include "internal/db/sqlcgen/audit.h"
#include "internal/db/sqlcgen/instance_audit.h"
#include "internal/db/sqlcgen/instance_settings.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/db/sqlcgen/superadmins.h"
#include "internal/db/sqlcgen/support.h"
#include "internal/db/sqlcgen/test_fixture.h"
#include "internal/db/sqlcgen/users.h"

namespace kestramar::sqlcgen {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::QueryTest;

class InstanceTest : public QueryTest {
 protected:
  void MakeSuperadmin(const std::string& id, const std::string& username) {
    KM_ASSERT_OK(Q().CreateSuperadmin(ctx_, {.ID = id, .Username = username, .PasswordHash = "h",
                                             .WebAuthnUserID = std::string(64, id[0]), .CreatedAt = 1,
                                             .UpdatedAt = 1}));
  }
  void MakeAuditRow(const std::string& id, std::int64_t ts) {
    KM_ASSERT_OK(Q().InsertInstanceAuditEvent(ctx_, {.ID = id, .Ts = ts, .ActorType = "system", .ActorID = "",
                                                     .ActorName = "", .Action = "x.y", .TargetType = "",
                                                     .TargetID = "", .Details = "{}", .IP = ""}));
  }
  std::vector<std::string> AuditPage(db::Untyped before_ts, std::optional<std::string> before_id, std::int64_t lim) {
    auto rows = R().ListInstanceAuditEvents(ctx_, {.BeforeTs = before_ts, .BeforeID = before_id, .Lim = lim});
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> ids;
    if (rows) for (const auto& r : *rows) ids.push_back(r.ID);
    return ids;
  }
};

TEST_F(InstanceTest, SettingsRowIsMadeOnceWithItsDefaults) {
  auto missing = R().GetInstanceSettings(ctx_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(db::kNoRows));

  KM_ASSERT_OK(Q().InsertInstanceSettings(ctx_, {.PublicUrl = "https://km.test", .OrgDefaults = "{}", .UpdatedAt = 5}));
  auto s = R().GetInstanceSettings(ctx_);
  KM_ASSERT_OK(s);
  EXPECT_EQ(s->ID, 1);
  EXPECT_EQ(s->PublicUrl, "https://km.test");
  EXPECT_EQ(s->ACMEEmail, "");
  EXPECT_EQ(s->SharedRelayMap, "{}");
  EXPECT_EQ(s->ReplicationConfigEnc, std::optional<std::string>(""));
  EXPECT_EQ(Scalar("SELECT typeof(replication_config_enc) FROM instance_settings"), "null");
  EXPECT_EQ(Scalar("SELECT json_array_length(external_resolvers) FROM instance_settings"), "2");
  EXPECT_EQ(s->UpdatedAt, 5);

  EXPECT_FALSE(Q().InsertInstanceSettings(ctx_, {.PublicUrl = "https://b.test", .OrgDefaults = "{}", .UpdatedAt = 6}));
  EXPECT_TRUE(db::testing::ExecError(W(), "INSERT INTO instance_settings (id, public_url, updated_at) VALUES (2, 'x', 1)"));

  KM_ASSERT_OK(Q().UpdateInstanceSettings(ctx_, {.PublicUrl = "https://c.test", .ReplicationConfigEnc = "sealed",
                                                 .OrgDefaults = "{\"a\":1}", .ACMEEmail = "ops@c.test",
                                                 .ExternalResolvers = "[]", .UpdatedAt = 7}));
  KM_ASSERT_OK(Q().UpdateInstanceSettings(ctx_, {.PublicUrl = "https://c.test", .ReplicationConfigEnc = std::nullopt,
                                                 .OrgDefaults = "{}", .ACMEEmail = "ops@c.test",
                                                 .ExternalResolvers = "[]", .UpdatedAt = 8}));
  EXPECT_EQ(Scalar("SELECT typeof(replication_config_enc) || shared_relay_map || acme_email FROM instance_settings"),
            "null{}ops@c.test");
}

TEST_F(InstanceTest, SecretsAreWrittenOnceUnderTheirName) {
  KM_ASSERT_OK(Q().DeleteInstanceSecret(ctx_, "setup_token"));
  KM_ASSERT_OK(Q().InsertInstanceSecret(ctx_, {.Name = "setup_token", .ValueEnc = std::string("\0k", 2), .CreatedAt = 3}));
  auto again = Q().InsertInstanceSecret(ctx_, {.Name = "setup_token", .ValueEnc = "v", .CreatedAt = 4});
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr("UNIQUE constraint failed"));
  auto s = R().GetInstanceSecret(ctx_, "setup_token");
  KM_ASSERT_OK(s);
  EXPECT_EQ(s->ValueEnc, std::optional<std::string>(std::string("\0k", 2)));
  KM_ASSERT_OK(Q().DeleteInstanceSecret(ctx_, "setup_token"));
  EXPECT_TRUE(R().GetInstanceSecret(ctx_, "setup_token").error().Is(db::kNoRows));
}

TEST_F(InstanceTest, AuditPagesNewestFirstByTimeThenID) {
  MakeAuditRow("a", 10);
  MakeAuditRow("b", 10);
  MakeAuditRow("c", 10);
  MakeAuditRow("d", 5);
  EXPECT_THAT(AuditPage(db::Untyped(), std::nullopt, 2), ElementsAre("c", "b"));
  EXPECT_THAT(AuditPage(std::int64_t{10}, "b", 2), ElementsAre("a", "d"));
  // A cursor with only its time part passes the strictly older rows only.
  EXPECT_THAT(AuditPage(std::int64_t{10}, std::nullopt, 10), ElementsAre("d"));
  auto update = db::testing::ExecError(W(), "UPDATE instance_audit_events SET action = 'z'");
  auto remove = db::testing::ExecError(W(), "DELETE FROM instance_audit_events");
  ASSERT_TRUE(update && remove);
  EXPECT_THAT(*update, HasSubstr("audit events are immutable"));
  EXPECT_THAT(*remove, HasSubstr("audit events are immutable"));
}

TEST_F(InstanceTest, OrganisationsBySlugAndByVerifiedEmailDomain) {
  MakeOrg("acme", "Acme");
  MakeOrg("beta", "Beta");
  EXPECT_TRUE(R().GetOrgBySlug(ctx_, "ACME").error().Is(db::kNoRows));
  KM_EXPECT_OK(R().GetOrgBySlug(ctx_, "acme"));

  KM_ASSERT_OK(Q().CreateEmailDomain(ctx_, {.ID = "d1", .OrgID = "org-acme", .Domain = "Acme.Test",
                                            .TXTToken = "t", .CreatedAt = 1}));
  KM_ASSERT_OK(Q().CreateEmailDomain(ctx_, {.ID = "d2", .OrgID = "org-beta", .Domain = "beta.test",
                                            .TXTToken = "t", .CreatedAt = 1}));
  EXPECT_TRUE(R().FindOrgByVerifiedEmailDomain(ctx_, "acme.test").error().Is(db::kNoRows));
  KM_ASSERT_OK(Q().SetEmailDomainCheck(ctx_, {.VerifiedAt = 9, .LastCheckAt = 9, .OrgID = "org-acme", .ID = "d1"}));
  auto found = R().FindOrgByVerifiedEmailDomain(ctx_, "ACME.test");
  KM_ASSERT_OK(found);
  EXPECT_EQ(found->Slug, "acme");

  KM_ASSERT_OK(Q().UpdateOrg(ctx_, {.Name = "Zeta", .Slug = "acme", .Status = "suspended", .BrandingName = "Z",
                                    .BrandingColors = "{\"primary\":\"#000\"}", .UpdatedAt = 2, .ID = "org-acme"}));
  auto orgs = R().ListOrgs(ctx_);
  KM_ASSERT_OK(orgs);
  ASSERT_EQ(orgs->size(), 2u);
  EXPECT_EQ((*orgs)[0].Name, "Beta");
  EXPECT_EQ((*orgs)[1].Status, "suspended");
  EXPECT_THAT(*R().ListActiveOrgIDs(ctx_), ElementsAre("org-beta"));
  auto taken = Q().UpdateOrg(ctx_, {.Name = "B", .Slug = "acme", .Status = "active", .BrandingName = "",
                                    .BrandingColors = "{}", .UpdatedAt = 3, .ID = "org-beta"});
  ASSERT_FALSE(taken);
  EXPECT_THAT(taken.error().message(), HasSubstr("UNIQUE constraint failed"));
}

// The marker lets the cascade take the organisation's audit rows; without
// it the deletion is refused.
TEST_F(InstanceTest, DeletingAnOrganisationWithItsAuditLog) {
  MakeOrg("acme");
  MakeUser("org-acme", "u1", "a@acme.test");
  KM_ASSERT_OK(Q().InsertAuditEvent(ctx_, {.ID = "e1", .OrgID = "org-acme", .Ts = 1, .ActorType = "system",
                                           .ActorID = "", .ActorName = "", .Action = "org.create",
                                           .TargetType = "", .TargetID = "", .Details = "{}", .IP = ""}));
  auto refused = Q().DeleteOrg(ctx_, "org-acme");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("audit events are immutable"));

  auto deleted = db_->Write(ctx_, [&](db::Tx& tx) -> base::Status {
    Queries q = Q().WithTx(tx);
    KM_TRY(q.InsertOrgDeletion(ctx_, {.OrgID = "org-acme", .DeletedAt = 1}));
    KM_TRY(q.InsertOrgDeletion(ctx_, {.OrgID = "org-acme", .DeletedAt = 2}));
    KM_ASSIGN_OR_RETURN(std::int64_t n, q.DeleteOrg(ctx_, "org-acme"));
    EXPECT_EQ(n, 1);
    return q.DeleteOrgDeletionMarker(ctx_, "org-acme");
  });
  KM_ASSERT_OK(deleted);
  EXPECT_EQ(Scalar("SELECT (SELECT count(*) FROM audit_events) + (SELECT count(*) FROM users) + "
                   "(SELECT count(*) FROM org_deletions)"),
            "0");
}

TEST_F(InstanceTest, SupportAccessesAreListedNewestFirstUpToFiveHundred) {
  MakeOrg("acme");
  MakeSuperadmin("sa1", "root");
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
       "INSERT INTO support_accesses (id, superadmin_id, org_id, reason, started_at, expires_at) "
       "SELECT printf('s%03d', i), 'sa1', 'org-acme', 'r', i, i + 100 FROM n");
  auto list = R().ListSupportAccesses(ctx_);
  KM_ASSERT_OK(list);
  ASSERT_EQ(list->size(), 500u);
  EXPECT_EQ(list->front().ID, "s501");
  EXPECT_EQ(list->back().ID, "s002");
  EXPECT_EQ(list->front().OrgSlug, "acme");

  auto empty_reason = Q().CreateSupportAccess(ctx_, {.ID = "x", .SuperadminID = "sa1", .OrgID = "org-acme",
                                                     .Reason = "", .StartedAt = 1, .ExpiresAt = 2});
  EXPECT_FALSE(empty_reason);
}

// Deleting a superadmin takes its support accesses and the organisation
// sessions opened through them.
TEST_F(InstanceTest, DeletingASuperadminCascades) {
  MakeOrg("acme");
  MakeSuperadmin("sa1", "root");
  KM_ASSERT_OK(Q().CreateSupportAccess(ctx_, {.ID = "s1", .SuperadminID = "sa1", .OrgID = "org-acme",
                                              .Reason = "r", .StartedAt = 1, .ExpiresAt = 2}));
  KM_ASSERT_OK(Q().CreateUserSession(ctx_, {.ID = "ses1", .OrgID = "org-acme", .UserID = std::nullopt,
                                            .SupportAccessID = "s1", .TokenHash = "h", .IP = "", .UserAgent = "",
                                            .CreatedAt = 1, .LastSeenAt = 1, .ExpiresAt = 9, .AuthTime = 1,
                                            .Amr = "[]"}));
  KM_ASSERT_OK(Q().CreatePasskey(ctx_, {.ID = "p1", .SuperadminID = "sa1", .Name = "key", .CredentialID = "c1",
                                        .Credential = "{}", .CreatedAt = 1}));
  auto n = Q().DeleteSuperadmin(ctx_, "sa1");
  KM_ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Scalar("SELECT (SELECT count(*) FROM support_accesses) + (SELECT count(*) FROM user_sessions) + "
                   "(SELECT count(*) FROM superadmin_passkeys)"),
            "0");
}

TEST_F(InstanceTest, SuperadminUsernamesIgnoreCase) {
  MakeSuperadmin("sa1", "Root");
  auto found = R().GetSuperadminByUsername(ctx_, "rOOT");
  KM_ASSERT_OK(found);
  EXPECT_EQ(found->ID, "sa1");
  auto dup = Q().CreateSuperadmin(ctx_, {.ID = "sa2", .Username = "ROOT", .PasswordHash = "h",
                                         .WebAuthnUserID = "w", .CreatedAt = 1, .UpdatedAt = 1});
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().message(), HasSubstr("UNIQUE constraint failed"));
  MakeSuperadmin("sa3", "alice");
  auto list = R().ListSuperadmins(ctx_);
  KM_ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Username, "alice");
}

TEST_F(InstanceTest, SecondFactorsAndTheTOTPReplayGuard) {
  MakeSuperadmin("sa1", "root");
  MakeSuperadmin("sa2", "other");
  EXPECT_EQ(*R().CountSuperadminsWithSecondFactor(ctx_), 0);
  KM_ASSERT_OK(Q().SetSuperadminTOTP(ctx_, {.TOTPSecretEnc = "s", .TOTPEnabledAt = 5, .UpdatedAt = 5, .ID = "sa1"}));
  KM_ASSERT_OK(Q().CreatePasskey(ctx_, {.ID = "p1", .SuperadminID = "sa2", .Name = "k", .CredentialID = "c1",
                                        .Credential = "{}", .CreatedAt = 1}));
  EXPECT_EQ(*R().CountSuperadminsWithSecondFactor(ctx_), 2);
  auto other_key = Q().CreatePasskey(ctx_, {.ID = "p2", .SuperadminID = "sa1", .Name = "k", .CredentialID = "c1",
                                            .Credential = "{}", .CreatedAt = 1});
  EXPECT_FALSE(other_key);

  std::vector<std::int64_t> got;
  for (std::int64_t step : {0, 7, 7, 6, 8}) got.push_back(*Q().SetSuperadminTOTPStep(ctx_, {.Step = step, .ID = "sa1"}));
  EXPECT_THAT(got, ElementsAre(0, 1, 0, 0, 1));

  EXPECT_EQ(*Q().DeletePasskey(ctx_, {.ID = "p1", .SuperadminID = "sa1"}), 0);
  EXPECT_EQ(*Q().DeletePasskey(ctx_, {.ID = "p1", .SuperadminID = "sa2"}), 1);
  KM_ASSERT_OK(Q().SetSuperadminTOTP(ctx_, {.TOTPSecretEnc = std::nullopt, .TOTPEnabledAt = std::nullopt,
                                            .UpdatedAt = 6, .ID = "sa1"}));
  EXPECT_EQ(*R().CountSuperadminsWithSecondFactor(ctx_), 0);
}

TEST_F(InstanceTest, AdminSessionsExpireStrictlyBeforeNow) {
  MakeSuperadmin("sa1", "root");
  for (auto [id, expires] : {std::pair{"a", 99}, {"b", 100}, {"c", 101}}) {
    KM_ASSERT_OK(Q().CreateAdminSession(ctx_, {.ID = id, .SuperadminID = "sa1", .TokenHash = "h", .Stage = "mfa",
                                               .IP = "", .UserAgent = "", .CreatedAt = 1, .LastSeenAt = 1,
                                               .ExpiresAt = expires}));
  }
  KM_ASSERT_OK(Q().DeleteExpiredAdminSessions(ctx_, 100));
  EXPECT_TRUE(R().GetAdminSession(ctx_, "a").error().Is(db::kNoRows));
  KM_ASSERT_OK(Q().SetAdminSessionPending(ctx_, {.PendingState = "p", .ID = "b"}));
  KM_ASSERT_OK(Q().SetAdminSessionStage(ctx_, {.Stage = "full", .ExpiresAt = 500, .ID = "b"}));
  auto b = R().GetAdminSession(ctx_, "b");
  KM_ASSERT_OK(b);
  EXPECT_EQ(b->Stage, "full");
  EXPECT_EQ(b->PendingState, std::optional<std::string>("p"));
  EXPECT_FALSE(Q().SetAdminSessionStage(ctx_, {.Stage = "half", .ExpiresAt = 1, .ID = "b"}));
  KM_ASSERT_OK(Q().DeleteOtherAdminSessions(ctx_, {.SuperadminID = "sa1", .KeepID = "b"}));
  EXPECT_EQ(Scalar("SELECT group_concat(id) FROM superadmin_sessions"), "b");
}

}  // namespace
}  // namespace kestramar::sqlcgen
