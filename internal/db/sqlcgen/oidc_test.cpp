// The records of an organisation's OIDC provider: clients, subjects and
// resource links, authorization requests, sessions and tokens.

#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/oidc.h"
#include "internal/db/sqlcgen/test_fixture.h"
#include "internal/db/test_util.h"

namespace kestramar::sqlcgen {
namespace {

using ::testing::HasSubstr;
using testing::QueryTest;

class OidcTest : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    MakeOrg("acme");
    MakeUser("org-acme", "u1", "a@acme.test");
    MakeUser("org-acme", "u2", "b@acme.test");
  }
  Status MakeClient(const std::string& id, const std::string& name, const std::string& client_id,
                    const std::string& type = "confidential", std::optional<std::string> check = std::nullopt) {
    db::Bytes secret = type == "confidential" ? db::Bytes("s") : std::nullopt;
    return Q().CreateOIDCClient(ctx_, {.ID = id, .OrgID = "org-acme", .Name = name, .ClientID = client_id,
                                       .Type = type, .SecretHash = secret, .RedirectUris = "[]",
                                       .PostLogoutRedirectUris = "[]", .BackchannelLogoutUri = "",
                                       .AllowedScopes = "[\"openid\"]", .ClaimMapping = "{}", .SilentLogin = 1,
                                       .RequireFreshInteractive = 0, .NonceOptional = 0,
                                       .MaxSessionAgeS = std::nullopt, .DeviceCheckID = check,
                                       .SigningAlg = "RS256", .IDTokenTtlS = 300, .AccessTokenTtlS = 600,
                                       .RefreshTokenTtlS = 3600, .CreatedAt = 7});
  }
  void MakeSession(const std::string& id, std::int64_t created, std::int64_t expires) {
    KM_ASSERT_OK(Q().CreateOIDCSession(ctx_, {.ID = id, .OrgID = "org-acme", .UserID = "u1",
                                              .DeviceID = std::nullopt, .ClientID = "c1", .Kind = "interactive",
                                              .Amr = "[]", .Acr = "", .AuthTime = created, .CreatedAt = created,
                                              .ExpiresAt = expires}));
  }
  void MakeRefresh(const std::string& id, const std::string& session, std::int64_t expires) {
    KM_ASSERT_OK(Q().CreateOIDCRefreshToken(ctx_, {.ID = id, .OrgID = "org-acme", .SessionID = session,
                                                   .TokenHash = "h", .Scopes = "[]", .CreatedAt = 1,
                                                   .ExpiresAt = expires}));
  }
  std::int64_t Complete(const std::string& user) {
    auto n = Q().CompleteOIDCAuthRequest(ctx_, {.UserID = user, .DeviceID = std::nullopt, .Kind = "interactive",
                                                .Amr = "[\"pwd\"]", .Acr = "", .AuthTime = 5, .SessionID = "s1",
                                                .OrgID = "org-acme", .ID = "a1"});
    EXPECT_TRUE(n) << n.error().message();
    return n.value_or(-1);
  }
};

TEST_F(OidcTest, ClientsAreUniqueAndTheirSecretFollowsTheirType) {
  KM_ASSERT_OK(MakeClient("c1", "App", "pub-1"));
  auto name = MakeClient("c2", "App", "pub-2");
  ASSERT_FALSE(name);
  EXPECT_THAT(name.error().message(), HasSubstr("UNIQUE constraint failed"));
  EXPECT_FALSE(MakeClient("c3", "Other", "pub-1"));
  KM_ASSERT_OK(MakeClient("c4", "Public", "pub-4", "public"));
  auto secretless = Q().SetOIDCClientType(ctx_, {.Type = "confidential", .SecretHash = std::nullopt,
                                                 .UpdatedAt = 8, .OrgID = "org-acme", .ID = "c4"});
  ASSERT_FALSE(secretless);
  EXPECT_THAT(secretless.error().message(), HasSubstr("CHECK constraint failed"));
  EXPECT_EQ(*Q().SetOIDCClientSecret(ctx_, {.SecretHash = "x", .UpdatedAt = 8, .OrgID = "org-acme", .ID = "c4"}), 0);
  EXPECT_EQ(Scalar("SELECT typeof(secret_hash) FROM oidc_clients WHERE id = 'c4'"), "null");
  EXPECT_EQ(*Q().SetOIDCClientSecret(ctx_, {.SecretHash = "y", .UpdatedAt = 8, .OrgID = "org-acme", .ID = "c1"}), 1);

  auto c = R().GetOIDCClientByClientID(ctx_, {.OrgID = "org-acme", .ClientID = "pub-1"});
  KM_ASSERT_OK(c);
  EXPECT_EQ(c->CreatedAt, 7);
  EXPECT_EQ(c->UpdatedAt, 8);
  EXPECT_EQ(c->SecretHash, std::optional<std::string>("y"));
  auto list = R().ListOIDCClients(ctx_, "org-acme");
  KM_ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "App");
}

TEST_F(OidcTest, SubjectsResourceLinksAndDeviceChecks) {
  Exec("INSERT INTO device_checks (id, org_id, name, created_at, updated_at) VALUES ('dc1', 'org-acme', 'dc', 1, 1)");
  KM_ASSERT_OK(MakeClient("c1", "App", "pub-1", "confidential", "dc1"));
  auto restricted = db::testing::ExecError(W(), "DELETE FROM device_checks WHERE id = 'dc1'");
  ASSERT_TRUE(restricted);
  EXPECT_THAT(*restricted, HasSubstr("FOREIGN KEY constraint failed"));

  KM_ASSERT_OK(Q().CreateOIDCClientSubject(ctx_, {.ID = "sub2", .OrgID = "org-acme", .ClientID = "c1",
                                                  .UserID = "u1", .TeamID = std::nullopt,
                                                  .TeamRoleID = std::nullopt}));
  KM_ASSERT_OK(Q().CreateOIDCClientSubject(ctx_, {.ID = "sub1", .OrgID = "org-acme", .ClientID = "c1",
                                                  .UserID = "u2", .TeamID = std::nullopt,
                                                  .TeamRoleID = std::nullopt}));
  EXPECT_FALSE(Q().CreateOIDCClientSubject(ctx_, {.ID = "sub3", .OrgID = "org-acme", .ClientID = "c1",
                                                  .UserID = std::nullopt, .TeamID = std::nullopt,
                                                  .TeamRoleID = std::nullopt}));
  auto subjects = R().ListOIDCClientSubjects(ctx_, "org-acme");
  KM_ASSERT_OK(subjects);
  ASSERT_EQ(subjects->size(), 2u);
  EXPECT_EQ((*subjects)[0].ID, "sub1");

  CreateDeviceParams dev{};
  dev.ID = "d1";
  dev.OrgID = "org-acme";
  dev.Name = "host";
  dev.Kind = "stationary_user";
  dev.OwnerUserID = "u1";
  dev.MachineKey = "mkey:1";
  dev.NodeKey = "nodekey:1";
  dev.IPv4 = "100.64.0.1";
  dev.IPv6 = "fd7a:115c:a1e0::1";
  dev.HostCapabilities = "[]";
  dev.Approved = 1;
  KM_ASSERT_OK(Q().CreateDevice(ctx_, dev));
  Exec("INSERT INTO resources (id, org_id, name, kind, host_device_id, created_at, updated_at) VALUES "
       "('r1', 'org-acme', 'one', 'app', 'd1', 1, 1), ('r2', 'org-acme', 'two', 'app', 'd1', 1, 1)");
  KM_ASSERT_OK(Q().SetOIDCClientResource(ctx_, {.ID = "l1", .OrgID = "org-acme", .ClientID = "c1", .ResourceID = "r1"}));
  KM_ASSERT_OK(Q().SetOIDCClientResource(ctx_, {.ID = "l2", .OrgID = "org-acme", .ClientID = "c1", .ResourceID = "r2"}));
  auto links = R().ListOIDCClientResources(ctx_, "org-acme");
  KM_ASSERT_OK(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].ID, "l1");
  EXPECT_EQ((*links)[0].ResourceID, "r2");
  EXPECT_TRUE(db::testing::ExecError(W(), "DELETE FROM resources WHERE id = 'r2'"));

  EXPECT_EQ(*Q().DeleteOIDCClient(ctx_, {.OrgID = "org-acme", .ID = "c1"}), 1);
  EXPECT_EQ(Scalar("SELECT (SELECT count(*) FROM oidc_client_subjects) + (SELECT count(*) FROM oidc_client_resources)"),
            "0");
}

// Completion, code issue and redemption each apply once.
TEST_F(OidcTest, AuthorizationRequestSteps) {
  KM_ASSERT_OK(MakeClient("c1", "App", "pub-1"));
  KM_ASSERT_OK(Q().CreateOIDCAuthRequest(ctx_, {.ID = "a1", .OrgID = "org-acme", .ClientID = "c1",
                                                .Request = "{}", .CreatedAt = 1, .ExpiresAt = 601}));
  EXPECT_EQ(*Q().SetOIDCAuthCode(ctx_, {.CodeHash = "code", .OrgID = "org-acme", .ID = "a1"}), 0);
  EXPECT_EQ(Complete("u1"), 1);
  EXPECT_EQ(Complete("u2"), 0);
  EXPECT_EQ(*Q().SetOIDCAuthCode(ctx_, {.CodeHash = "code", .OrgID = "org-acme", .ID = "a1"}), 1);
  EXPECT_EQ(*Q().SetOIDCAuthCode(ctx_, {.CodeHash = "code2", .OrgID = "org-acme", .ID = "a1"}), 0);
  auto req = R().GetOIDCAuthRequestByCode(ctx_, {.OrgID = "org-acme", .CodeHash = "code"});
  KM_ASSERT_OK(req);
  EXPECT_EQ(req->UserID, "u1");
  EXPECT_EQ(req->Kind, "interactive");
  EXPECT_EQ(req->AuthTime, 5);
  EXPECT_EQ(*Q().DeleteOIDCAuthRequest(ctx_, {.OrgID = "org-acme", .ID = "a1"}), 1);
  EXPECT_EQ(*Q().DeleteOIDCAuthRequest(ctx_, {.OrgID = "org-acme", .ID = "a1"}), 0);
}

TEST_F(OidcTest, RefreshTokensAreUsedOnceAndSessionsRevokedOnce) {
  KM_ASSERT_OK(MakeClient("c1", "App", "pub-1"));
  MakeSession("s1", 10, 1000);
  MakeRefresh("rt1", "s1", 1000);
  MakeRefresh("rt2", "s1", 1000);
  KM_ASSERT_OK(Q().CreateOIDCAccessToken(ctx_, {.ID = "at1", .OrgID = "org-acme", .SessionID = "s1",
                                                .ClientID = "c1", .UserID = "u1", .Scopes = "[]", .CreatedAt = 1,
                                                .ExpiresAt = 100}));
  auto s = R().GetOIDCSession(ctx_, {.OrgID = "org-acme", .ID = "s1"});
  KM_ASSERT_OK(s);
  EXPECT_EQ(s->RenewedAt, 10);
  EXPECT_EQ(*Q().UseOIDCRefreshToken(ctx_, {.UsedAt = 20, .OrgID = "org-acme", .ID = "rt1"}), 1);
  EXPECT_EQ(*Q().UseOIDCRefreshToken(ctx_, {.UsedAt = 21, .OrgID = "org-acme", .ID = "rt1"}), 0);

  EXPECT_EQ(*Q().RevokeOIDCSession(ctx_, {.RevokedAt = 30, .RevokeReason = "refresh_reuse", .OrgID = "org-acme",
                                          .ID = "s1"}),
            1);
  EXPECT_EQ(*Q().RevokeOIDCSession(ctx_, {.RevokedAt = 31, .RevokeReason = "logout", .OrgID = "org-acme",
                                          .ID = "s1"}),
            0);
  KM_ASSERT_OK(Q().RevokeOIDCSessionTokens(ctx_, {.RevokedAt = 30, .OrgID = "org-acme", .SessionID = "s1"}));
  KM_ASSERT_OK(Q().RevokeOIDCSessionAccessTokens(ctx_, {.RevokedAt = 30, .OrgID = "org-acme", .SessionID = "s1"}));
  EXPECT_EQ(*Q().UseOIDCRefreshToken(ctx_, {.UsedAt = 32, .OrgID = "org-acme", .ID = "rt2"}), 0);
  EXPECT_EQ(*Q().RevokeOIDCAccessToken(ctx_, {.RevokedAt = 33, .OrgID = "org-acme", .ID = "at1"}), 0);
  EXPECT_EQ(R().GetOIDCAccessToken(ctx_, {.OrgID = "org-acme", .ID = "at1"})->RevokedAt, 30);
  EXPECT_EQ(R().GetOIDCSession(ctx_, {.OrgID = "org-acme", .ID = "s1"})->RevokeReason, "refresh_reuse");
}

// Expired sessions stay listed until swept; a swept session takes its
// tokens along.
TEST_F(OidcTest, SweepsDeleteStrictlyBeforeTheirTime) {
  KM_ASSERT_OK(MakeClient("c1", "App", "pub-1"));
  MakeSession("old", 1, 50);
  MakeSession("new", 2, 5000);
  MakeRefresh("rt1", "old", 5000);
  auto active = R().ListActiveOIDCSessions(ctx_, "org-acme");
  KM_ASSERT_OK(active);
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].ID, "new");
  EXPECT_EQ(R().ListOIDCSessionsOfClient(ctx_, {.OrgID = "org-acme", .ClientID = "c1"})->size(), 2u);
  KM_ASSERT_OK(Q().RenewOIDCSession(ctx_, {.RenewedAt = 40, .ExpiresAt = 60, .OrgID = "org-acme", .ID = "old"}));
  EXPECT_EQ(*Q().DeleteExpiredOIDCSessions(ctx_, {.OrgID = "org-acme", .Before = 60}), 0);
  EXPECT_EQ(*Q().DeleteExpiredOIDCSessions(ctx_, {.OrgID = "org-acme", .Before = 61}), 1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM oidc_refresh_tokens"), "0");
  EXPECT_EQ(*Q().DeleteExpiredOIDCRefreshTokens(ctx_, {.OrgID = "org-acme", .Before = 61}), 0);
  KM_ASSERT_OK(Q().CreateOIDCAuthRequest(ctx_, {.ID = "a1", .OrgID = "org-acme", .ClientID = "c1",
                                                .Request = "{}", .CreatedAt = 1, .ExpiresAt = 601}));
  EXPECT_EQ(*Q().DeleteExpiredOIDCAuthRequests(ctx_, {.OrgID = "org-acme", .Before = 601}), 0);
  EXPECT_EQ(*Q().DeleteExpiredOIDCAuthRequests(ctx_, {.OrgID = "org-acme", .Before = 602}), 1);
  KM_ASSERT_OK(Q().CreateOIDCAccessToken(ctx_, {.ID = "at1", .OrgID = "org-acme", .SessionID = std::nullopt,
                                                .ClientID = "c1", .UserID = "u1", .Scopes = "[]", .CreatedAt = 1,
                                                .ExpiresAt = 100}));
  EXPECT_EQ(*Q().DeleteExpiredOIDCAccessTokens(ctx_, {.OrgID = "org-acme", .Before = 101}), 1);
}

}  // namespace
}  // namespace kestramar::sqlcgen
