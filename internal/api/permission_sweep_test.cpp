// What GET /me lists against what the operations admit: for every role,
// with and without managing a network, each permission that /me lists lets
// every operation that needs it past the permission check. The operations
// whose own rule asks the role itself for the permission (a network
// manager's set does not count there) are named below.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <string>

// The records first: the fixture's Written names their writers.
#include "internal/api/api_test_fixture.h"
#include "internal/api/convert.h"
#include "internal/api/gen/operations.h"
#include "platform/base/testing/read_file.h"
#include "platform/base/testing/shell.h"
#include "tests/api/sweep_call.h"

namespace kestramar::api {
namespace {

namespace json = boost::json;

// Operations whose own rule asks for the permission through the caller's
// role: a network manager passes the permission check but creates and
// deletes no teams and creates no networks.
const std::set<std::string, std::less<>> kRoleOnly = {"CreateTeam", "DeleteTeam", "CreateNetwork"};

class PermissionSweepTest : public HandlerTest {};

TEST_F(PermissionSweepTest, EachPermissionMeListsLetsItsOperationsThrough) {
  const json::value doc = json::parse(base::testutil::ReadFile(KM_APIGEN_JSON));
  const json::value fixtures = json::parse(base::testutil::Sh(KM_RECORDS_DUMP).out);
  for (const char* role : {"owner", "admin", "auditor", "user"}) {
    for (bool manager : {false, true}) {
      const std::string what = std::string(role) + (manager ? " managing a network" : "");
      SCOPED_TRACE(what);
      // An organisation of its own, so that one caller's changes do not
      // shape another's answers.
      const std::string org = MakeOrg(std::string(role) + (manager ? "-m" : "-p")).ID;
      const std::string user = MakeUser(org, role);
      if (manager) MakeNetwork(org, "hq", {{"user", user}});
      const auto auth = BearerAuth(SeedAccessToken(org, user).token);
      const Reply me = Call("GET", "/api/v1/me", "", auth);
      ASSERT_EQ(me.status, 200) << me.body;
      std::set<std::string, std::less<>> listed;
      for (const auto& p : me.json().at("permissions").as_array()) listed.insert(std::string(p.as_string()));
      const bool role_holds_all = std::string(role) == "owner" || std::string(role) == "admin";

      for (const auto& op : apigen::Operations()) {
        const std::string_view perm = op.permission;
        if (!perm.starts_with("org:")) continue;
        const std::string needed(perm.substr(4));
        if (!listed.contains(needed)) continue;
        const testutil::SweepCall call = testutil::SweepCallOf(doc, fixtures, op, "00000000-0000-4000-8000-0000000000ff");
        const Reply r = Call(call.method, "/api/v1" + call.target, call.body, auth);
        const bool refused = r.status == 403 && r.message() == "missing permission " + needed;
        if (kRoleOnly.contains(op.id) && !role_holds_all) {
          EXPECT_TRUE(refused) << op.id << ": " << r.body;
          continue;
        }
        EXPECT_FALSE(refused) << op.id << " " << call.method << " " << call.target << ": " << r.body;
      }
    }
  }
}

}  // namespace
}  // namespace kestramar::api
