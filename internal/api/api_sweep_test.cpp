// The tenancy sweep through a node's control channel: a device of one
// organisation calls every operation of the document with the other
// organisation's ids. Only app reads are routes on that channel (anything
// else answers as an unknown path); those answer nothing of the other
// organisation, and its rows stay as they were.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <sstream>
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
using db::testing::Must;

using kestramar::base::testutil::ReadFile;

class DeviceSweepTest : public testing::HandlerTest {
 protected:
  // A request as it comes through the control channel of `device`.
  Reply OverDevice(const testutil::SweepCall& c, const authn::Principal& device) {
    http::Headers h;
    if (!c.body.empty()) h.Add("Content-Type", c.type);
    http::Request r(c.method, "/api/v1" + c.target, std::move(h), c.body);
    r.SetContext(authn::WithDevice(r.Context(), device));
    return Send(r);
  }
  Reply AsA(std::string method, std::string target, std::string body = {}) {
    return Call(std::move(method), "/api/v1" + target, std::move(body), a_auth_);
  }
  std::pair<std::string, std::string> a_auth_;
};

TEST_F(DeviceSweepTest, EveryOperationWithTheOtherOrganisationsIds) {
  const json::value doc = json::parse(ReadFile(KM_APIGEN_JSON));
  const json::value fixtures = json::parse(base::testutil::Sh(KM_RECORDS_DUMP).out);
  // Organisation A (slug "alpha"): an admin with a token, a device, and an
  // app on it with an uploaded icon.
  const std::string a_admin = MakeUser(alpha_.ID, "admin");
  a_auth_ = BearerAuth(SeedAccessToken(alpha_.ID, a_admin).token);
  const std::string made = MakeDevice(alpha_.ID, core::testing::DeviceSpec::Person());
  const std::string a_device = "00000000-0000-4000-8000-00000000000a";
  Exec("UPDATE devices SET id = ?1 WHERE id = ?2", {a_device, made});
  const Reply app =
      AsA("POST", "/org/resources",
          R"({"name":"wiki","description":"","hostDeviceId":")" + a_device +
              R"(","ports":[{"protocol":"tcp","portFrom":443,"portTo":443,"mode":"https","name":"web"}]})");
  ASSERT_EQ(app.status, 201) << app.body;
  const std::string a_app = app.str("id");
  {
    http::Headers h;
    h.Add(a_auth_.first, a_auth_.second);
    h.Add("Content-Type", "image/png");
    h.Add("X-Kestramar-CSRF", "1");
    http::Request r("PUT", "/api/v1/org/resources/" + a_app + "/icon", std::move(h),
                    std::string("\x89PNG\r\n\x1a\n", 8) + "icon");
    const Reply icon = Send(r);
    ASSERT_EQ(icon.status, 200) << icon.body;
  }
  // Organisation B: its owner's principal, as its node's channel carries it.
  const std::string b_owner = MakeUser(zulu_.ID, "owner");
  const authn::Principal device =
      Must(svc_->ResolveBearer(ctx_, SeedAccessToken(zulu_.ID, b_owner).token, "192.0.2.44"));

  const auto a_view = [&] {
    std::string out;
    for (const std::string_view target : testutil::kOrgViewTargets)
      out += AsA("GET", std::string(target)).body;
    return out + AsA("GET", "/org/resources/" + a_app + "/icon").body;
  };
  const std::string a_before = a_view();

  // The app reads, answered for B; the uuid of each call is A's app.
  const std::map<std::string, int, std::less<>> app_reads = {
      {"GetMe", 200},
      {"GetPublicOrg", 200},  // A's public page: public by design
      {"GetPublicOrgLogo", 404},
      {"GetAppIcon", 404},
      {"GetSelfhstIcon", 404},
      {"ListResources", 200},
      {"GetResourceIcon", 404},
  };
  for (const auto& op : apigen::Operations()) {
    SCOPED_TRACE(std::string(op.id));
    const testutil::SweepCall call = testutil::SweepCallOf(doc, fixtures, op, a_app);
    const Reply r = OverDevice(call, device);
    if (!op.app) {
      EXPECT_EQ(r.status, 404) << r.body;
      EXPECT_EQ(r.code(), "not_found");
      EXPECT_EQ(r.message(), "endpoint not found");
      continue;
    }
    const auto it = app_reads.find(op.id);
    ASSERT_NE(it, app_reads.end()) << "an app operation without an expectation";
    EXPECT_EQ(r.status, it->second) << r.body;
    EXPECT_NE(r.message(), "endpoint not found");
    for (const std::string& a_id : {a_admin, a_device, a_app})
      EXPECT_EQ(r.body.find(a_id), std::string::npos);
    if (op.id == "GetMe") {
      EXPECT_EQ(r.json().at("user").at("id").as_string(), b_owner);
    }
  }
  EXPECT_EQ(a_view(), a_before);
}

}  // namespace
}  // namespace kestramar::api
