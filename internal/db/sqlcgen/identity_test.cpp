// Users with their sessions, passkeys and reset links; access tokens,
// service accounts and invitations; the lookups made before the
// organisation is known, login states and ceremonies.

#include "internal/db/sqlcgen/auth.h"
#include "internal/db/sqlcgen/credentials.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/test_fixture.h"
#include "internal/db/sqlcgen/users.h"

namespace kestramar::sqlcgen {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::QueryTest;

class IdentityTest : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    MakeOrg("acme", "Acme");
    MakeOrg("beta", "Beta");
    MakeIdp("org-acme", "idp1");
  }
  Status MakeUpstreamUser(const std::string& id, const std::string& email, std::optional<std::string> scim = {}) {
    return Q().CreateUser(ctx_, {.ID = id, .OrgID = "org-acme", .IdpID = "idp1", .Issuer = "iss", .Subject = id,
                                 .Email = email, .Name = id, .Status = "active", .IdpValues = "[]",
                                 .OrgRole = "user", .OrgRoleSource = "idp", .ScimExternalID = scim,
                                 .ScimUserName = std::nullopt, .CreatedAt = 1, .UpdatedAt = 1});
  }
  void SetStatus(const std::string& org, const std::string& id, const std::string& status) {
    KM_ASSERT_OK(Q().UpdateUserStatus(ctx_, {.Status = status, .StatusReason = "", .UpdatedAt = 2, .OrgID = org,
                                             .ID = id}));
  }
  void MakeInvitation(const std::string& id, std::int64_t expires_at, std::int64_t created_at = 1) {
    KM_ASSERT_OK(Q().CreateInvitation(ctx_, {.ID = id, .OrgID = "org-acme", .Email = "new@acme.test",
                                             .OrgRole = "user", .TokenHash = "h", .ExpiresAt = expires_at,
                                             .InvitedByType = "user", .InvitedByID = "u1",
                                             .CreatedAt = created_at, .Local = 1}));
  }
};

// One live local account per address and organisation, regardless of case;
// deleted accounts and upstream users do not count.
TEST_F(IdentityTest, LocalAccountsAreUniquePerAddressWhileLive) {
  MakeUser("org-acme", "u1", "Alice@Acme.test");
  KM_ASSERT_OK(MakeUpstreamUser("up1", "alice@acme.test"));
  auto found = R().GetLocalUserByEmail(ctx_, {.OrgID = "org-acme", .Email = "ALICE@acme.TEST"});
  KM_ASSERT_OK(found);
  EXPECT_EQ(found->ID, "u1");
  EXPECT_EQ(R().ListUsersByEmail(ctx_, {.OrgID = "org-acme", .Email = "alice@acme.test"})->size(), 2u);

  for (std::string status : {"active", "suspended"}) {
    SetStatus("org-acme", "u1", status);
    auto dup = Q().CreateUser(ctx_, {.ID = "u2", .OrgID = "org-acme", .IdpID = std::nullopt, .Issuer = "",
                                     .Subject = "u2", .Email = "alice@acme.test", .Name = "", .Status = "active",
                                     .IdpValues = "[]", .OrgRole = "user", .OrgRoleSource = "local",
                                     .ScimExternalID = std::nullopt, .ScimUserName = std::nullopt,
                                     .CreatedAt = 1, .UpdatedAt = 1});
    ASSERT_FALSE(dup) << status;
    EXPECT_THAT(dup.error().message(), HasSubstr("UNIQUE constraint failed"));
  }
  SetStatus("org-acme", "u1", "deleted");
  EXPECT_TRUE(R().GetLocalUserByEmail(ctx_, {.OrgID = "org-acme", .Email = "alice@acme.test"}).error().Is(db::kNoRows));
  MakeUser("org-acme", "u2", "alice@acme.test");
  MakeUser("org-beta", "b1", "alice@acme.test");
  KM_EXPECT_OK(R().GetUser(ctx_, {.OrgID = "org-acme", .ID = "u1"}));
}

TEST_F(IdentityTest, UpstreamUsersByIssuerSubjectAndScimID) {
  KM_ASSERT_OK(MakeUpstreamUser("up1", "a@acme.test", "ext-1"));
  EXPECT_FALSE(MakeUpstreamUser("up1b", "b@acme.test", "ext-1"));
  auto by_subject = R().GetUserByIssuerSubject(ctx_, {.OrgID = "org-acme", .Issuer = "iss", .Subject = "up1"});
  KM_ASSERT_OK(by_subject);
  auto by_scim = R().GetUserByScimExternalID(ctx_, {.OrgID = "org-acme", .ScimExternalID = "ext-1"});
  KM_ASSERT_OK(by_scim);
  EXPECT_EQ(by_scim->ID, "up1");
  MakeUser("org-acme", "u1", "x@acme.test");
  EXPECT_TRUE(R().GetUserByScimExternalID(ctx_, {.OrgID = "org-acme", .ScimExternalID = std::nullopt})
                  .error()
                  .Is(db::kNoRows));

  KM_ASSERT_OK(Q().UpdateUserLogin(ctx_, {.Email = "new@acme.test", .Name = "N", .IdpValues = "[\"eng\"]",
                                          .LastLoginAt = 50, .LastInteractiveLoginAt = 40,
                                          .LastInteractiveAMR = "[\"pwd\"]", .RefreshTokenEnc = "rt",
                                          .LastIdpCheckAt = 45, .UpdatedAt = 50, .OrgID = "org-acme",
                                          .ID = "up1"}));
  auto u = R().GetUser(ctx_, {.OrgID = "org-acme", .ID = "up1"});
  KM_ASSERT_OK(u);
  EXPECT_EQ(u->LastUpstreamLoginAt, 40);
  EXPECT_EQ(u->LastInteractiveLoginAt, 40);
  EXPECT_EQ(u->RefreshTokenEnc, std::optional<std::string>("rt"));
  KM_ASSERT_OK(Q().ClearUserRefreshToken(ctx_, {.OrgID = "org-acme", .ID = "up1"}));
  EXPECT_EQ(Scalar("SELECT typeof(refresh_token_enc) || updated_at FROM users WHERE id = 'up1'"), "null50");
  EXPECT_THAT(*R().ListUsersByIdp(ctx_, {.OrgID = "org-acme", .IdpID = "idp1"}), ::testing::SizeIs(1));
}

TEST_F(IdentityTest, PasswordsTOTPAndPasskeyHandles) {
  MakeUser("org-acme", "u1", "a@acme.test");
  KM_ASSERT_OK(MakeUpstreamUser("up1", "b@acme.test"));
  for (const char* id : {"u1", "up1"}) {
    KM_ASSERT_OK(Q().SetUserPassword(ctx_, {.PasswordHash = "argon", .UpdatedAt = 3, .OrgID = "org-acme", .ID = id}));
  }
  EXPECT_EQ(Scalar("SELECT group_concat(coalesce(password_hash, 'NULL'), ',') FROM (SELECT password_hash FROM users "
                   "ORDER BY id)"),
            "argon,NULL");

  std::vector<std::int64_t> steps;
  for (std::int64_t s : {0, 1, 1, 5}) steps.push_back(*Q().SetUserTOTPStep(ctx_, {.Step = s, .OrgID = "org-acme", .ID = "u1"}));
  EXPECT_THAT(steps, ElementsAre(0, 1, 0, 1));
  KM_ASSERT_OK(Q().SetUserTOTP(ctx_, {.TOTPSecretEnc = "sec", .TOTPEnabledAt = 9, .UpdatedAt = 9, .OrgID = "org-acme",
                                      .ID = "u1"}));
  EXPECT_EQ(R().GetUser(ctx_, {.OrgID = "org-acme", .ID = "u1"})->TotpLastStep, 0);

  KM_ASSERT_OK(Q().SetUserWebAuthnID(ctx_, {.WebAuthnUserID = "first", .OrgID = "org-acme", .ID = "u1"}));
  KM_ASSERT_OK(Q().SetUserWebAuthnID(ctx_, {.WebAuthnUserID = "second", .OrgID = "org-acme", .ID = "u1"}));
  EXPECT_EQ(R().GetUser(ctx_, {.OrgID = "org-acme", .ID = "u1"})->WebAuthnUserID, std::optional<std::string>("first"));
  EXPECT_FALSE(Q().SetUserWebAuthnID(ctx_, {.WebAuthnUserID = "first", .OrgID = "org-acme", .ID = "up1"}));
}

// Due users: active, holding a refresh token, never checked first, at most
// 200 per call.
TEST_F(IdentityTest, UsersDueForAProviderCheck) {
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 201) "
       "INSERT INTO users (id, org_id, idp_id, issuer, subject, status, org_role, refresh_token_enc, "
       "last_idp_check_at, created_at, updated_at) "
       "SELECT printf('d%03d', i), 'org-acme', 'idp1', 'iss', printf('d%03d', i), 'active', 'user', x'01', "
       "CASE WHEN i <= 2 THEN NULL ELSE i END, 1, 1 FROM n");
  Exec("INSERT INTO users (id, org_id, idp_id, issuer, subject, status, org_role, refresh_token_enc, created_at, "
       "updated_at) VALUES ('s1', 'org-acme', 'idp1', 'iss', 's1', 'suspended', 'user', x'01', 1, 1), "
       "('n1', 'org-acme', 'idp1', 'iss', 'n1', 'active', 'user', NULL, 1, 1)");
  auto due = R().ListUsersDueForIdpCheck(ctx_, {.OrgID = "org-acme", .Cutoff = 1000});
  KM_ASSERT_OK(due);
  ASSERT_EQ(due->size(), 200u);
  EXPECT_EQ((*due)[0].LastIdpCheckAt, std::nullopt);
  EXPECT_EQ((*due)[1].LastIdpCheckAt, std::nullopt);
  EXPECT_EQ((*due)[2].LastIdpCheckAt, 3);
  for (const auto& u : *due) EXPECT_NE(u.ID, "s1");
  auto never = R().ListUsersDueForIdpCheck(ctx_, {.OrgID = "org-acme", .Cutoff = std::nullopt});
  KM_ASSERT_OK(never);
  EXPECT_EQ(never->size(), 2u);
  auto older = R().ListUsersDueForIdpCheck(ctx_, {.OrgID = "org-acme", .Cutoff = 4});
  EXPECT_EQ(older->size(), 3u);
}

TEST_F(IdentityTest, UserSearchOrderAndLimit) {
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
       "INSERT INTO users (id, org_id, issuer, subject, email, name, status, org_role, created_at, updated_at) "
       "SELECT printf('u%04d', i), 'org-acme', '', printf('u%04d', i), printf('user%04d@acme.test', 6001 - i), "
       "'', 'active', 'user', 1, 1 FROM n");
  MakeUser("org-acme", "m1", "Zed@acme.test");
  MakeUser("org-acme", "m2", "amy@acme.test");
  Exec("UPDATE users SET name = 'The ZED team' WHERE id = 'm2'");
  auto all = R().ListUsers(ctx_, {.OrgID = "org-acme", .Status = db::Untyped(), .Q = db::Untyped()});
  KM_ASSERT_OK(all);
  ASSERT_EQ(all->size(), 5000u);
  EXPECT_EQ((*all)[0].Email, "amy@acme.test");
  EXPECT_EQ((*all)[1].Email, "user0001@acme.test");
  auto zed = R().ListUsers(ctx_, {.OrgID = "org-acme", .Status = db::Untyped(), .Q = std::string("zed")});
  KM_ASSERT_OK(zed);
  ASSERT_EQ(zed->size(), 2u);
  EXPECT_EQ((*zed)[0].ID, "m2");
  EXPECT_EQ((*zed)[1].ID, "m1");
}

TEST_F(IdentityTest, SessionsAreRevokedOnce) {
  MakeUser("org-acme", "u1", "a@acme.test");
  for (const char* id : {"s1", "s2", "s3"}) {
    KM_ASSERT_OK(Q().CreateUserSession(ctx_, {.ID = id, .OrgID = "org-acme", .UserID = "u1",
                                              .SupportAccessID = std::nullopt, .TokenHash = "h", .IP = "",
                                              .UserAgent = "", .CreatedAt = 1, .LastSeenAt = 1, .ExpiresAt = 100,
                                              .AuthTime = 1, .Amr = "[]"}));
  }
  auto neither = Q().CreateUserSession(ctx_, {.ID = "s4", .OrgID = "org-acme", .UserID = std::nullopt,
                                              .SupportAccessID = std::nullopt, .TokenHash = "h", .IP = "",
                                              .UserAgent = "", .CreatedAt = 1, .LastSeenAt = 1, .ExpiresAt = 100,
                                              .AuthTime = 1, .Amr = "[]"});
  EXPECT_FALSE(neither);
  KM_ASSERT_OK(Q().RevokeUserSession(ctx_, {.RevokedAt = 5, .OrgID = "org-acme", .ID = "s1"}));
  KM_ASSERT_OK(Q().RevokeUserSession(ctx_, {.RevokedAt = 6, .OrgID = "org-acme", .ID = "s1"}));
  KM_ASSERT_OK(Q().RevokeOtherUserSessions(ctx_, {.RevokedAt = 7, .OrgID = "org-acme", .UserID = "u1", .KeepID = "s3"}));
  EXPECT_EQ(Scalar("SELECT group_concat(coalesce(revoked_at, 'NULL'), ',') FROM (SELECT revoked_at FROM "
                   "user_sessions ORDER BY id)"),
            "5,7,NULL");
  EXPECT_EQ(*Q().RevokeUserSessionsOfUser(ctx_, {.RevokedAt = 8, .OrgID = "org-acme", .UserID = "u1"}), 1);
  EXPECT_EQ(*Q().RevokeUserSessionsOfUser(ctx_, {.RevokedAt = 9, .OrgID = "org-acme", .UserID = "u1"}), 0);
  KM_ASSERT_OK(Q().DeleteExpiredUserSessions(ctx_, {.OrgID = "org-acme", .ExpiresAt = 100}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_sessions"), "3");
  KM_ASSERT_OK(Q().DeleteExpiredUserSessions(ctx_, {.OrgID = "org-acme", .ExpiresAt = 101}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_sessions"), "0");
}

TEST_F(IdentityTest, PasskeysAndResetLinks) {
  MakeUser("org-acme", "u1", "a@acme.test");
  MakeUser("org-acme", "u2", "b@acme.test");
  MakeUser("org-beta", "b1", "b@beta.test");
  KM_ASSERT_OK(Q().CreateUserPasskey(ctx_, {.ID = "p1", .OrgID = "org-acme", .UserID = "u1", .Name = "k",
                                            .CredentialID = "cred1", .Credential = "{}", .CreatedAt = 1}));
  EXPECT_FALSE(Q().CreateUserPasskey(ctx_, {.ID = "p2", .OrgID = "org-beta", .UserID = "b1", .Name = "k",
                                            .CredentialID = "cred1", .Credential = "{}", .CreatedAt = 1}));
  EXPECT_EQ(*R().CountUserPasskeys(ctx_, {.OrgID = "org-acme", .UserID = "u1"}), 1);
  EXPECT_EQ(*Q().DeleteUserPasskey(ctx_, {.OrgID = "org-acme", .ID = "p1", .UserID = "u2"}), 0);
  KM_ASSERT_OK(Q().UpdateUserPasskeyUse(ctx_, {.Credential = "{\"n\":2}", .LastUsedAt = 4, .OrgID = "org-acme",
                                               .ID = "p1"}));
  auto keys = R().ListUserPasskeys(ctx_, {.OrgID = "org-acme", .UserID = "u1"});
  KM_ASSERT_OK(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].LastUsedAt, 4);

  for (const char* id : {"r1", "r2"}) {
    KM_ASSERT_OK(Q().CreatePasswordReset(ctx_, {.ID = id, .OrgID = "org-acme", .UserID = "u1", .TokenHash = id,
                                                .CreatedByType = "user", .CreatedByID = "u2", .ExpiresAt = 10,
                                                .CreatedAt = 1}));
  }
  EXPECT_EQ(Scalar("SELECT group_concat(id) FROM password_resets"), "r2");
  EXPECT_EQ(*Q().DeletePasswordReset(ctx_, {.OrgID = "org-acme", .ID = "r1"}), 0);
  EXPECT_EQ(*Q().DeletePasswordReset(ctx_, {.OrgID = "org-acme", .ID = "r2"}), 1);
}

TEST_F(IdentityTest, AccessTokensAndServiceAccounts) {
  MakeUser("org-acme", "u1", "a@acme.test");
  MakeUser("org-acme", "u2", "b@acme.test");
  for (auto [id, user, at] : {std::tuple{"t1", "u1", 1}, {"t2", "u1", 2}, {"t3", "u2", 3}}) {
    KM_ASSERT_OK(Q().CreateAccessToken(ctx_, {.ID = id, .OrgID = "org-acme", .UserID = user, .Name = "cli",
                                              .ExpiresAt = 100, .TokenHash = "h", .CreatedAt = at}));
  }
  auto mine = R().ListAccessTokensOfUser(ctx_, {.OrgID = "org-acme", .UserID = "u1"});
  KM_ASSERT_OK(mine);
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].ID, "t2");
  EXPECT_EQ((*mine)[0].UserEmail, "a@acme.test");
  EXPECT_EQ(R().ListAccessTokens(ctx_, "org-acme")->front().ID, "t3");
  EXPECT_EQ(*Q().DeleteAccessTokenOfUser(ctx_, {.OrgID = "org-acme", .ID = "t3", .UserID = "u1"}), 0);
  KM_EXPECT_OK(R().GetAccessToken(ctx_, {.OrgID = "org-acme", .ID = "t3"}));
  EXPECT_EQ(*Q().DeleteAccessTokensOfUser(ctx_, {.OrgID = "org-acme", .UserID = "u1"}), 2);

  auto sa = [&](const std::string& id, const std::string& org) {
    return Q().CreateServiceAccount(ctx_, {.ID = id, .OrgID = org, .Name = "ci", .OrgRole = "admin",
                                           .ExpiresAt = 100, .TokenHash = "old", .CreatedAt = 1});
  };
  KM_ASSERT_OK(sa("sa1", "org-acme"));
  auto dup = sa("sa2", "org-acme");
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().message(), HasSubstr("UNIQUE constraint failed"));
  KM_ASSERT_OK(sa("sa3", "org-beta"));
  EXPECT_EQ(*Q().RotateServiceAccount(ctx_, {.TokenHash = "new", .ExpiresAt = 200, .OrgID = "org-acme", .ID = "nope"}), 0);
  EXPECT_EQ(*Q().RotateServiceAccount(ctx_, {.TokenHash = "new", .ExpiresAt = 200, .OrgID = "org-acme", .ID = "sa1"}), 1);
  auto got = R().GetServiceAccount(ctx_, {.OrgID = "org-acme", .ID = "sa1"});
  KM_ASSERT_OK(got);
  EXPECT_EQ(got->TokenHash, std::optional<std::string>("new"));
  EXPECT_EQ(got->ExpiresAt, 200);
}

// Acceptance and revocation are compare-and-set; expiry at Now refuses.
TEST_F(IdentityTest, InvitationsAreUsedOrRevokedOnce) {
  MakeInvitation("i1", 100);
  EXPECT_EQ(*Q().UseInvitation(ctx_, {.UsedAt = 100, .UsedByUserID = "u9", .OrgID = "org-acme", .ID = "i1", .Now = 100}), 0);
  EXPECT_EQ(*Q().UseInvitation(ctx_, {.UsedAt = 99, .UsedByUserID = "u9", .OrgID = "org-beta", .ID = "i1", .Now = 99}), 0);
  EXPECT_EQ(*Q().UseInvitation(ctx_, {.UsedAt = 99, .UsedByUserID = "u9", .OrgID = "org-acme", .ID = "i1", .Now = 99}), 1);
  EXPECT_EQ(*Q().UseInvitation(ctx_, {.UsedAt = 99, .UsedByUserID = "u8", .OrgID = "org-acme", .ID = "i1", .Now = 99}), 0);
  EXPECT_EQ(*Q().RevokeInvitation(ctx_, {.RevokedAt = 99, .OrgID = "org-acme", .ID = "i1"}), 0);
  auto used = R().GetInvitation(ctx_, {.OrgID = "org-acme", .ID = "i1"});
  KM_ASSERT_OK(used);
  EXPECT_EQ(used->RevokedAt, std::nullopt);
  EXPECT_EQ(used->UsedByUserID, "u9");

  MakeInvitation("i2", 100);
  EXPECT_EQ(*Q().RevokeInvitation(ctx_, {.RevokedAt = 5, .OrgID = "org-acme", .ID = "i2"}), 1);
  EXPECT_EQ(*Q().UseInvitation(ctx_, {.UsedAt = 6, .UsedByUserID = "u9", .OrgID = "org-acme", .ID = "i2", .Now = 6}), 0);

  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
       "INSERT INTO invitations (id, org_id, email, org_role, token_hash, expires_at, invited_by_type, "
       "invited_by_id, created_at) SELECT printf('n%04d', i), 'org-acme', 'x@acme.test', 'user', x'00', 100, "
       "'user', 'u1', 100 + i FROM n");
  auto list = R().ListInvitations(ctx_, "org-acme");
  KM_ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1000u);
  EXPECT_EQ(list->front().ID, "n0999");
  EXPECT_EQ(list->back().CreatedAt, 1);  // one of the two oldest stays out
}

TEST_F(IdentityTest, LookupsBeforeTheOrganisationIsKnown) {
  MakeUser("org-acme", "u1", "a@acme.test");
  KM_ASSERT_OK(Q().UpdateOrg(ctx_, {.Name = "Acme", .Slug = "acme", .Status = "suspended", .BrandingName = "",
                                    .BrandingColors = "{}", .UpdatedAt = 2, .ID = "org-acme"}));
  KM_ASSERT_OK(Q().CreateUserSession(ctx_, {.ID = "s1", .OrgID = "org-acme", .UserID = "u1",
                                            .SupportAccessID = std::nullopt, .TokenHash = "h", .IP = "1.2.3.4",
                                            .UserAgent = "ua", .CreatedAt = 1, .LastSeenAt = 1, .ExpiresAt = 2,
                                            .AuthTime = 1, .Amr = "[\"pwd\"]"}));
  KM_ASSERT_OK(Q().RevokeUserSession(ctx_, {.RevokedAt = 3, .OrgID = "org-acme", .ID = "s1"}));
  auto ses = R().GetUserSessionForAuth(ctx_, "s1");
  KM_ASSERT_OK(ses);
  EXPECT_EQ(ses->OrgStatus, "suspended");
  EXPECT_EQ(ses->RevokedAt, 3);
  EXPECT_EQ(ses->Amr, "[\"pwd\"]");

  KM_ASSERT_OK(Q().CreateUserPasskey(ctx_, {.ID = "p1", .OrgID = "org-acme", .UserID = "u1", .Name = "k",
                                            .CredentialID = std::string("\x01\x00\x02", 3), .Credential = "{}",
                                            .CreatedAt = 1}));
  auto key = R().GetUserPasskeyForAuth(ctx_, std::string("\x01\x00\x02", 3));
  KM_ASSERT_OK(key);
  EXPECT_EQ(key->OrgID, "org-acme");
  EXPECT_TRUE(R().GetUserPasskeyForAuth(ctx_, std::string("\x01", 1)).error().Is(db::kNoRows));
  EXPECT_TRUE(R().GetAccessTokenForAuth(ctx_, "missing").error().Is(db::kNoRows));

  MakeInvitation("i1", 1);
  auto inv = R().GetInvitationForAuth(ctx_, "i1");
  KM_ASSERT_OK(inv);
  EXPECT_EQ(inv->Local, 1);
  EXPECT_EQ(inv->OrgStatus, "suspended");
}

// Local accounts with a password across organisations, by organisation
// name, at most 20.
TEST_F(IdentityTest, LocalAccountsForLoginAcrossOrganisations) {
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25) "
       "INSERT INTO orgs (id, name, slug, status, created_at, updated_at) "
       "SELECT printf('o%02d', i), printf('Org %02d', 26 - i), printf('o%02d', i), 'active', 1, 1 FROM n");
  Exec("INSERT INTO users (id, org_id, issuer, subject, email, status, org_role, password_hash, created_at, "
       "updated_at) SELECT 'u-' || id, id, '', 'u-' || id, 'Pat@Mail.test', 'active', 'user', 'argon', 1, 1 "
       "FROM orgs WHERE length(id) = 3");
  MakeUser("org-acme", "nopw", "pat@mail.test");
  MakeUser("org-beta", "gone", "pat@mail.test", "deleted");
  Exec("UPDATE users SET password_hash = 'argon' WHERE id = 'gone'");
  KM_ASSERT_OK(MakeUpstreamUser("up1", "pat@mail.test"));
  auto list = R().ListLocalAccountsForLogin(ctx_, "PAT@mail.TEST");
  KM_ASSERT_OK(list);
  ASSERT_EQ(list->size(), 20u);
  EXPECT_EQ(list->front().OrgName, "Org 01");
  EXPECT_EQ(list->front().OrgID, "o25");
  EXPECT_EQ(list->back().OrgName, "Org 20");
  for (const auto& a : *list) EXPECT_EQ(a.PasswordHash, "argon");
}

TEST_F(IdentityTest, LoginStatesAreTakenOnceAndCeremoniesExpire) {
  KM_ASSERT_OK(Q().CreateLoginState(ctx_, {.ID = std::string(64, 'a'), .OrgID = "org-acme", .IdpID = "idp1",
                                           .Purpose = "login", .CodeVerifier = "v", .Nonce = "n", .ReturnTo = "/",
                                           .InvitationID = std::nullopt, .RefID = std::nullopt,
                                           .BrowserHash = "b", .CreatedAt = 1, .ExpiresAt = 2}));
  EXPECT_FALSE(Q().CreateLoginState(ctx_, {.ID = "x", .OrgID = "org-acme", .IdpID = "idp1", .Purpose = "other",
                                           .CodeVerifier = "v", .Nonce = "n", .ReturnTo = "",
                                           .InvitationID = std::nullopt, .RefID = std::nullopt,
                                           .BrowserHash = "b", .CreatedAt = 1, .ExpiresAt = 2}));
  auto taken = Q().TakeLoginState(ctx_, std::string(64, 'a'));  // expired, but not swept
  KM_ASSERT_OK(taken);
  EXPECT_EQ(taken->CodeVerifier, "v");
  EXPECT_EQ(taken->InvitationID, std::nullopt);
  EXPECT_TRUE(Q().TakeLoginState(ctx_, std::string(64, 'a')).error().Is(db::kNoRows));

  KM_ASSERT_OK(Q().PutLoginCeremony(ctx_, {.ID = "c1", .State = "first", .CreatedAt = 1, .ExpiresAt = 601}));
  KM_ASSERT_OK(Q().PutLoginCeremony(ctx_, {.ID = "c1", .State = "second", .CreatedAt = 5, .ExpiresAt = 605}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM login_ceremonies"), "1");
  auto c = R().GetLoginCeremony(ctx_, {.ID = "c1", .Now = 604});
  KM_ASSERT_OK(c);
  EXPECT_EQ(c->State, std::optional<std::string>("second"));
  EXPECT_EQ(c->CreatedAt, 5);
  EXPECT_TRUE(R().GetLoginCeremony(ctx_, {.ID = "c1", .Now = 605}).error().Is(db::kNoRows));
  KM_ASSERT_OK(Q().DeleteExpiredLoginCeremonies(ctx_, 605));
  EXPECT_EQ(Scalar("SELECT count(*) FROM login_ceremonies"), "1");
  KM_ASSERT_OK(Q().DeleteExpiredLoginCeremonies(ctx_, 606));
  EXPECT_EQ(Scalar("SELECT count(*) FROM login_ceremonies"), "0");
}

}  // namespace
}  // namespace kestramar::sqlcgen
