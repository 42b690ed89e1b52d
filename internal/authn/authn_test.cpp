#include "internal/authn/authn.h"

#include <gtest/gtest.h>

namespace kestramar::authn {
namespace {

Principal OrgUser(std::string role, bool manager = false) {
  Principal p;
  p.Kind = kKindUser;
  p.OrgID = "o1";
  p.Role = authz::Role(std::move(role));
  p.UserID = "u1";
  p.Manager = manager;
  return p;
}

TEST(Roles, RanksAndTables) {
  EXPECT_EQ(authz::Role("Owner").Rank(), 0);
  EXPECT_FALSE(authz::Role("Owner").Valid());
  EXPECT_EQ(authz::kAuditor.Rank(), 2);
  EXPECT_EQ(authz::AllPermissions().size(), 37u);
  EXPECT_EQ(authz::kOwner.Permissions(), authz::kAdmin.Permissions());
  EXPECT_EQ(authz::kAuditor.Permissions().size(), 19u);
  for (const auto& p : authz::kAuditor.Permissions()) EXPECT_TRUE(p.ends_with(".read")) << p;
  EXPECT_TRUE(authz::kUser.Permissions().empty());
  EXPECT_EQ(authz::NetworkManagerPermissions().size(), 14u);
}

TEST(Principal, PermissionChecks) {
  auto manager = OrgUser("user", true);
  EXPECT_TRUE(manager.Can("networks.manage"));
  EXPECT_FALSE(manager.OrgWide("networks.manage"));
  EXPECT_FALSE(manager.Can("devices.manage"));

  Principal sa;
  sa.Kind = kKindServiceAccount;
  sa.Role = authz::kAdmin;
  sa.OrgID = "o1";
  EXPECT_TRUE(sa.Can("oidc.manage"));
  sa.OrgID = "";
  EXPECT_FALSE(sa.Can("oidc.manage"));

  Principal admin;
  admin.Kind = kKindSuperadmin;
  admin.Role = authz::kOwner;
  admin.OrgID = "o1";
  EXPECT_FALSE(admin.Can("org.read"));
  EXPECT_FALSE(Can(nullptr, "org.read"));
}

TEST(Principal, PermissionsOfManagingAuditor) {
  auto perms = OrgUser("auditor", true).Permissions();
  ASSERT_EQ(perms.size(), 24u);
  EXPECT_EQ(std::vector<std::string>(perms.begin() + 19, perms.end()),
            (std::vector<std::string>{"networks.manage", "authkeys.manage", "resources.manage",
                                      "accessrules.manage", "teams.manage"}));
}

TEST(Principal, ActorsAndContext) {
  Principal support;
  support.Kind = kKindSupport;
  support.SuperadminID = "s1";
  support.SupportAccessID = "sa1";
  support.Name = "root";
  EXPECT_EQ(support.Actor(), (audit::Actor{"superadmin", "s1", "root", "", "sa1"}));
  EXPECT_EQ(ActorOf(nullptr).Type, "anonymous");

  auto ctx = With(base::Context::Background(), OrgUser("admin"));
  ASSERT_NE(FromContext(ctx), nullptr);
  EXPECT_EQ(FromContext(ctx)->UserID, "u1");
  EXPECT_EQ(ViaDevice(ctx), nullptr);
  EXPECT_NE(ViaDevice(WithDevice(ctx, OrgUser("user"))), nullptr);
}

}  // namespace
}  // namespace kestramar::authn
