#include "internal/core/idp_config.h"

#include <gtest/gtest.h>

#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/idp_client.h"
#include "internal/core/testing.h"
#include "internal/db/sqlcgen/idps.h"
#include "platform/oidc/oidc.h"

namespace kestramar::core {
namespace {

class IdpConfigRowTest : public testing::DomainTest {
 protected:
  sqlcgen::Idp Row() {
    sqlcgen::Idp row;
    row.ID = "idp-1";
    row.OrgID = "org-1";
    row.Preset = "keycloak";
    row.Issuer = "https://10.9.8.7:8443/realms/a";
    row.ClientID = "client-a";
    row.Scopes = R"(["openid","email"])";
    row.RolesClaimPath = "realm_access.roles";
    row.RolesClaimFormat = "comma_separated";
    row.UpdatedAt = 1234;
    return row;
  }
};

TEST_F(IdpConfigRowTest, FillsEveryFieldAndOpensTheSecret) {
  sqlcgen::Idp row = Row();
  row.ClientSecretEnc = store().Box.Seal("s3cret", idpSecretBinding(row.ID));
  auto cfg = svc_->idpConfig(row);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->ID, "idp-1");
  EXPECT_EQ(cfg->Preset, "keycloak");
  EXPECT_EQ(cfg->Issuer, row.Issuer);
  EXPECT_EQ(cfg->ClientID, "client-a");
  EXPECT_EQ(cfg->ClientSecret, "s3cret");
  EXPECT_EQ(cfg->Scopes, (std::vector<std::string>{"openid", "email"}));
  EXPECT_EQ(cfg->ClaimPath, "realm_access.roles");
  EXPECT_EQ(cfg->ClaimFormat, "comma_separated");
  EXPECT_EQ(cfg->Version, 1234);
  EXPECT_EQ(cfg->HTTPClient, nullptr) << "a provider reached directly uses the manager's client";
}

TEST_F(IdpConfigRowTest, NoSecretAndUnreadableScopesGiveEmptyValues) {
  for (const char* scopes : {"{}", "not json", "[1]"}) {
    sqlcgen::Idp row = Row();
    row.Scopes = scopes;
    auto cfg = svc_->idpConfig(row);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->ClientSecret, "");
    EXPECT_TRUE(cfg->Scopes.empty()) << scopes;
  }
}

TEST_F(IdpConfigRowTest, ASecretSealedForAnotherProviderFails) {
  sqlcgen::Idp row = Row();
  row.ClientSecretEnc = store().Box.Seal("s3cret", idpSecretBinding("idp-2"));
  auto cfg = svc_->idpConfig(row);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(AsError(cfg.error()), nullptr) << "the opening failure is returned as is";
  EXPECT_EQ(cfg.error().message(), "secrets: cannot decrypt value");
}

TEST_F(IdpConfigRowTest, AProviderBoundToANetworkResourceGetsTheMeshClient) {
  sqlcgen::Idp row = Row();
  row.NetworkResourceID = "res-1";
  svc_->SetNetworkDialer(nullptr);
  auto cfg = svc_->idpConfig(row);
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_NE(cfg->HTTPClient, nullptr);
  // The issuer goes through the mesh dialler, of which there is none.
  oidc::Request req;
  req.url = row.Issuer + "/.well-known/openid-configuration";
  auto r = cfg->HTTPClient->Do(ctx_, req);
  ASSERT_FALSE(r);
  const Error* e = AsError(r.error());
  ASSERT_NE(e, nullptr) << r.error().message();
  EXPECT_EQ(e->Code, "no_builtin_gateway");
}

}  // namespace
}  // namespace kestramar::core
