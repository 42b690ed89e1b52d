/*
 * Holds the role code to a permission table written out separately, so that a wrong entry in
 * either shows up as a mismatch. Rows filters that table by a column, and the tests compare the
 * result with the lists the roles return, order included. Ranks and validity are checked against
 * literal names.
 */
#include "internal/authz/authz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/authz/testing.h"

namespace kestramar::authz {
namespace {

using testing::kManagerSet;
using testing::kPermissionTable;

std::vector<std::string> Rows(bool (*keep)(const testing::PermissionRow&)) {
  std::vector<std::string> out;
  for (const auto& row : kPermissionTable)
    if (keep(row)) out.emplace_back(row.name);
  return out;
}

TEST(Role, RanksAndValidity) {
  // Near misses in case and spacing must rank 0, and so must "superadmin", which is a kind of
  // principal and not a role.
  const std::pair<const char*, int> cases[] = {
      {"owner", 4}, {"admin", 3}, {"auditor", 2}, {"user", 1},
      {"Owner", 0}, {"ADMIN", 0}, {" user", 0},   {"user ", 0}, {"", 0}, {"superadmin", 0},
  };
  for (const auto& [name, rank] : cases) {
    const Role role(name);
    EXPECT_EQ(role.Rank(), rank) << '"' << name << '"';
    EXPECT_EQ(role.Valid(), rank > 0) << '"' << name << '"';
  }
}

// Each role's list, entry by entry and in table order.
TEST(Role, PermissionListsFollowTheTable) {
  const auto all = Rows([](const testing::PermissionRow&) { return true; });
  const auto reads = Rows([](const testing::PermissionRow& r) { return r.auditor; });
  EXPECT_EQ(AllPermissions(), all);
  EXPECT_EQ(kOwner.Permissions(), all);
  EXPECT_EQ(kAdmin.Permissions(), all);
  EXPECT_EQ(kAuditor.Permissions(), reads);
  EXPECT_TRUE(kUser.Permissions().empty());
  EXPECT_TRUE(Role("Owner").Permissions().empty());
  EXPECT_TRUE(Role().Permissions().empty());
}

TEST(Role, NetworkManagerSetInItsOwnOrder) {
  EXPECT_EQ(NetworkManagerPermissions(), std::vector<std::string>(kManagerSet.begin(), kManagerSet.end()));
  auto in_set = Rows([](const testing::PermissionRow& r) { return r.manager; });
  auto listed = NetworkManagerPermissions();
  // Both sides are sorted because their orders differ: the set starts with networks.read, the
  // table's manager column with users.read.
  std::sort(in_set.begin(), in_set.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, in_set) << "the set's entries are the table's manager column";
}

}  // namespace
}  // namespace kestramar::authz
