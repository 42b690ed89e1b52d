/*
 * Compares what principals may do with the hand-written rows of kPermissionTable, then with a few
 * literal cases. The first test works out the wanted answers row by row for roles with and without
 * the manager flag. The others vary the principal's kind and organisation, and check audit actors
 * and the two places a context keeps principals.
 */
#include "internal/authn/authn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/authz/testing.h"

namespace kestramar::authn {
namespace {

using authz::testing::kManagerSet;
using authz::testing::kPermissionTable;

// The fixed organisation "o1" matters, because the manager set counts only for a principal inside
// an organisation. The role name is not checked, so "nobody" gives a role without permissions.
Principal OrgUser(std::string role, bool manager = false) {
  Principal p;
  p.Kind = kKindUser;
  p.OrgID = "o1";
  p.Role = authz::Role(std::move(role));
  p.UserID = "u1";
  p.Manager = manager;
  return p;
}

// Every permission of the table, for every role with and without the network
// manager set: what Can, OrgWide and Permissions answer.
TEST(Principal, PermissionsFollowTheTable) {
  const std::vector<std::string> manager_set(kManagerSet.begin(), kManagerSet.end());
  for (const char* role : {"owner", "admin", "auditor", "user", "nobody"}) {
    for (bool manager : {false, true}) {
      const Principal p = OrgUser(role, manager);
      const std::string what = std::string(role) + (manager ? " managing a network" : "");
      std::vector<std::string> want;  // the role's rows in table order, then the set's new ones
      for (const auto& row : kPermissionTable) {
        const std::string name(row.name);
        const bool by_role = (p.Role == authz::kOwner || p.Role == authz::kAdmin) ||
                             (p.Role == authz::kAuditor && row.auditor);
        EXPECT_EQ(p.OrgWide(name), by_role) << what << ": " << name;
        EXPECT_EQ(p.Can(name), by_role || (manager && row.manager)) << what << ": " << name;
        if (by_role) want.push_back(name);
      }
      if (manager) {
        // Names the role already gave are skipped: an auditor has networks.read, so of that pair
        // only networks.manage is appended.
        for (const auto& name : manager_set)
          if (std::find(want.begin(), want.end(), name) == want.end()) want.push_back(name);
      }
      EXPECT_EQ(p.Permissions(), want) << what;
    }
  }
  // Spelled out for the two mixed cases.
  EXPECT_EQ(OrgUser("user", true).Permissions(), manager_set);
  auto auditor = OrgUser("auditor", true).Permissions();
  // 19 read permissions from the auditor role plus the 5 manage entries it lacks; the set's other
  // 9 are reads it already holds.
  ASSERT_EQ(auditor.size(), 24u);
  EXPECT_EQ(std::vector<std::string>(auditor.begin() + 19, auditor.end()),
            (std::vector<std::string>{"networks.manage", "authkeys.manage", "resources.manage",
                                      "accessrules.manage", "teams.manage"}));

  // A fresh list, never the shared table.
  auto mine = OrgUser("admin").Permissions();
  mine.clear();
  EXPECT_EQ(OrgUser("admin").Permissions().size(), kPermissionTable.size());
  // Outside an organisation the role's list stays but the set is not added.
  Principal outside = OrgUser("auditor", true);
  outside.OrgID = "";
  EXPECT_EQ(outside.Permissions(), authz::kAuditor.Permissions());
  // The auditor's list contains org.read, yet Can refuses it here, so the list alone does not
  // prove access.
  EXPECT_FALSE(outside.Can("org.read"));
}

TEST(Principal, PermissionChecks) {
  // A plain user's role grants nothing, so the first yes comes from the manager set;
  // devices.manage is refused because the set holds only devices.read.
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

TEST(Principal, ActorsAndContext) {
  Principal support;
  support.Kind = kKindSupport;
  support.SuperadminID = "s1";
  support.SupportAccessID = "sa1";
  support.Name = "root";
  // A support principal is recorded as the superadmin behind it, with the support access as the
  // last field.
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
