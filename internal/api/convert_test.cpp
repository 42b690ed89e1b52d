#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/convert.h"
#include "internal/api/gen/json.h"
#include "internal/core/admin_sessions.h"
#include "internal/core/idps.h"
#include "internal/core/testing.h"
#include "internal/db/sqlcgen/queries.h"
#include "internal/store/scopes.h"

namespace kestramar::api {
namespace {

using ::testing::ElementsAre;
using db::testing::Must;

TEST(Conversions, OrgAndBranding) {
  sqlcgen::Org org{.ID = "o1", .Name = "Acme", .Slug = "acme", .Status = "active", .BrandingName = "",
                   .BrandingLogo = std::nullopt, .BrandingLogoType = "", .BrandingColors = "", .CreatedAt = 0};
  EXPECT_EQ(apigen::EncodeJson(orgJSON(org)),
            R"({"branding":{"colors":{},"hasLogo":false,"name":""},"createdAt":"1970-01-01T00:00:00Z","id":"o1",)"
            R"("name":"Acme","slug":"acme","status":"active"})");
  org.BrandingColors = R"({"primary":"#112233"})";
  org.BrandingLogo = std::string("\x89PNG");
  org.BrandingName = "Acme Ltd";
  EXPECT_EQ(apigen::EncodeJson(branding(org)), R"({"colors":{"primary":"#112233"},"hasLogo":true,"name":"Acme Ltd"})");
  org.BrandingLogo = std::string();
  EXPECT_FALSE(branding(org).HasLogo);
}

TEST(Conversions, InvitationStatusAtTheMillisecond) {
  const std::int64_t now = 1'700'000'000'000;
  struct Case {
    std::optional<std::int64_t> used, revoked;
    std::int64_t expires;
    std::string status;
  } cases[] = {
      {std::nullopt, std::nullopt, now, "pending"},  {std::nullopt, std::nullopt, now - 1, "expired"},
      {now - 5, std::nullopt, now - 1, "used"},      {std::nullopt, now - 5, now - 1, "revoked"},
      {now - 9, now - 5, now + 1, "used"},
  };
  for (const auto& c : cases) {
    sqlcgen::Invitation inv{.ID = "i", .Email = "a@example.test", .OrgRole = "user", .ExpiresAt = c.expires,
                            .InvitedByType = "user", .InvitedByID = "u", .UsedAt = c.used, .RevokedAt = c.revoked,
                            .CreatedAt = 1, .Local = 1};
    const auto j = invitationJSON(base::FromUnixMillis(now), inv);
    EXPECT_EQ(j.Status.value(), c.status) << c.expires - now;
    EXPECT_TRUE(j.Local);
    EXPECT_EQ(j.UsedAt.has_value(), c.used.has_value());
  }
}

TEST(Conversions, SecretsAreNeverShown) {
  core::IdpView v;
  v.Idp = sqlcgen::Idp{.ID = "p", .Name = "n", .Preset = "generic", .Issuer = "https://id.example.test",
                       .ClientID = "c", .ClientSecretEnc = std::string(), .Scopes = R"(["openid"])",
                       .RolesClaimPath = "", .RolesClaimFormat = "auto", .Enabled = 1, .CreatedAt = 1, .Passkeys = 0,
                       .PasskeyMaxAgeS = 3600, .NetworkResourceID = std::string()};
  v.RoleMappings = {{.Value = "ops", .OrgRole = "admin"}};
  const std::string idp = apigen::EncodeJson(idpJSON(v, "https://a.example.test/auth/callback"));
  EXPECT_NE(idp.find(R"("clientSecretSet":false)"), std::string::npos) << idp;
  EXPECT_EQ(idp.find("networkResourceId"), std::string::npos) << idp;
  EXPECT_NE(idp.find(R"("roleMappings":[{"orgRole":"admin","value":"ops"}])"), std::string::npos) << idp;
  v.Idp.ClientSecretEnc = std::string("sealed");
  EXPECT_TRUE(idpJSON(v, "").ClientSecretSet);

  core::AdminSessionInfo info;
  info.Stage = "mfa";
  info.Superadmin = sqlcgen::Superadmin{.ID = "s", .Username = "root", .PasswordHash = "$argon2id$x",
                                        .TOTPSecretEnc = std::string("sealed"), .TOTPEnabledAt = 5, .CreatedAt = 1};
  info.Passkeys = {{.ID = "k", .Name = "key", .CredentialID = std::string("cred"), .Credential = "{}", .CreatedAt = 2}};
  const std::string session = apigen::EncodeJson(adminSessionJSON(info));
  EXPECT_EQ(session,
            R"({"methods":[],"stage":"mfa","superadmin":{"createdAt":"1970-01-01T00:00:00.001Z","id":"s",)"
            R"("passkeys":[{"createdAt":"1970-01-01T00:00:00.002Z","id":"k","name":"key"}],"totpEnabled":true,)"
            R"("username":"root"}})");

  sqlcgen::OrgEmailDomain d{.ID = "d", .Domain = "example.test", .TXTToken = "kestramar-verify=abc", .CreatedAt = 1};
  const auto dj = emailDomainJSON(d);
  EXPECT_EQ(dj.TxtRecordName, "_kestramar-challenge.example.test");
  EXPECT_EQ(dj.TxtRecordValue, "kestramar-verify=abc");
  EXPECT_FALSE(dj.Verified);
  EXPECT_FALSE(dj.VerifiedAt);
}

class UserConversion : public core::testing::DomainTest {};

TEST_F(UserConversion, SecondFactorsTeamsAndLocal) {
  const std::string org = MakeOrg("acme").ID;
  const std::string user = MakeUser(org, "user");
  const store::OrgQ q = store().Org(org);
  auto row = [&] { return Must(q.GetUser(ctx_, user)); };

  apigen::User plain = userJSON(ctx_, q, row());
  ASSERT_TRUE(plain.SecondFactors);
  EXPECT_TRUE(plain.SecondFactors->empty());
  EXPECT_EQ(plain.ScimManaged, false);
  EXPECT_TRUE(plain.Local);
  EXPECT_FALSE(plain.IdpId);
  const std::string encoded = apigen::EncodeJson(plain);
  EXPECT_NE(encoded.find(R"("secondFactors":[])"), std::string::npos) << encoded;
  EXPECT_NE(encoded.find(R"("teams":[])"), std::string::npos) << encoded;

  Exec("UPDATE users SET totp_enabled_at = 5 WHERE id = ?", {user});
  for (int i = 0; i < 2; ++i) {
    Must(sqlcgen::Queries(db_->Writer())
             .CreateUserPasskey(ctx_, {.ID = "pk" + std::to_string(i), .OrgID = org, .UserID = user, .Name = "k",
                                       .CredentialID = std::string("c") + std::to_string(i), .Credential = "{}",
                                       .CreatedAt = 1}));
  }
  MakeTeam(org, "ops", {}, {{user, ""}});
  apigen::User full = userJSON(ctx_, q, row());
  ASSERT_TRUE(full.SecondFactors);
  std::vector<std::string> factors;
  for (const auto& f : *full.SecondFactors) factors.push_back(f.value());
  EXPECT_THAT(factors, ElementsAre("totp", "passkey"));
  ASSERT_EQ(full.Teams.size(), 1u);
  EXPECT_EQ(full.Teams[0].TeamName, "ops");
  EXPECT_FALSE(full.Teams[0].RoleId);
  EXPECT_EQ(full.Teams[0].Source->value(), "local") << apigen::EncodeJson(full);
}

}  // namespace
}  // namespace kestramar::api
