// Device checks: validation, and the save and delete writes against a real
// database.

#include "internal/core/device_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/core/testing.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::string CheckCodeOf(const base::Status& st) {
  if (st) return "";
  const Error* e = AsError(st.error());
  return e ? e->Code + (e->Field.empty() ? "" : "@" + e->Field) : "not a domain error: " + st.error().message();
}
template <class T>
std::string CheckCodeOf(const Result<T>& r) {
  return r ? "" : CheckCodeOf(base::Status(base::Fail(r.error())));
}

DeviceCheckInput Named(std::string name) {
  DeviceCheckInput in;
  in.Name = std::move(name);
  return in;
}

TEST(DeviceCheckValidate, Table) {
  std::string two_byte;
  for (int i = 0; i < 60; ++i) two_byte += "\xc3\xa9";  // 120 bytes
  struct Case {
    std::string name;
    std::function<void(DeviceCheckInput&)> edit;
    std::string code;
    std::function<void(const DeviceCheckInput&)> check = nullptr;
  };
  const std::vector<Case> cases = {
      {"blank name", [](DeviceCheckInput& in) { in.Name = "   "; }, "invalid_name@name"},
      {"100 bytes", [](DeviceCheckInput& in) { in.Name = std::string(100, 'n'); }, ""},
      {"101 bytes", [](DeviceCheckInput& in) { in.Name = std::string(101, 'n'); }, "invalid_name@name"},
      {"60 two-byte letters", [&](DeviceCheckInput& in) { in.Name = two_byte; }, "invalid_name@name"},
      {"agent version with v", [](DeviceCheckInput& in) { in.MinAgentVersion = " v1.2 "; }, "",
       [](const DeviceCheckInput& in) { EXPECT_EQ(in.MinAgentVersion, "v1.2"); }},
      {"agent version without digit", [](DeviceCheckInput& in) { in.MinAgentVersion = "latest"; },
       "invalid_version@minAgentVersion"},
      {"capital OS", [](DeviceCheckInput& in) { in.OS = {{"Linux", ""}}; }, "invalid_os@os"},
      {"duplicate OS", [](DeviceCheckInput& in) { in.OS = {{"linux", "5"}, {"linux", "6"}}; }, "invalid_os@os"},
      {"OS version trimmed", [](DeviceCheckInput& in) { in.OS = {{"darwin", " 14.1 "}, {"ios", ""}}; }, "",
       [](const DeviceCheckInput& in) { EXPECT_EQ(in.OS[0].MinVersion, "14.1"); }},
      {"OS version unreadable", [](DeviceCheckInput& in) { in.OS = {{"windows", "eleven"}}; },
       "invalid_version@os"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceCheckInput in = Named("check");
    c.edit(in);
    EXPECT_EQ(CheckCodeOf(in.validate()), c.code);
    if (c.code.empty() && c.check) c.check(in);
  }
  DeviceCheckInput quoted = Named("c");
  quoted.OS = {{"Linux", ""}};
  const auto st = quoted.validate();
  ASSERT_FALSE(st);
  ASSERT_NE(AsError(st.error()), nullptr);
  EXPECT_EQ(AsError(st.error())->Message, "unknown or duplicate operating system \"Linux\"");
}

class DeviceChecksTest : public DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
  }
  authn::Principal O() const { return Owner(org_); }
  std::string org_;
};

// The stored OS list: what the writer stores reads back whole; any text
// that is not such a list is no requirement at all, for every reader.
TEST(DeviceCheckOSJSON, TheStoredPair) {
  const std::vector<policy::OSRequirement> os = {{"linux", ""}, {"darwin", "14.1"}, {"a\"b", "1"}};
  const std::string stored = osRequirementsJSON(os);
  EXPECT_EQ(stored, R"([{"os":"linux","minVersion":""},{"os":"darwin","minVersion":"14.1"},{"os":"a\"b","minVersion":"1"}])");
  const auto back = parseOSRequirements(stored);
  ASSERT_EQ(back.size(), os.size());
  for (std::size_t i = 0; i < os.size(); ++i) {
    EXPECT_EQ(back[i].OS, os[i].OS);
    EXPECT_EQ(back[i].MinVersion, os[i].MinVersion);
  }
  struct Case {
    std::string text;
    std::size_t count;
  };
  for (const Case& c : std::vector<Case>{{"[]", 0},
                                         {R"([{"os":"linux"}])", 1},
                                         {R"([{"os":"linux","minVersion":null}])", 1},
                                         {"not json", 0},
                                         {R"({"os":"linux"})", 0},
                                         {R"([{"os":"linux"}, 3])", 0},
                                         {R"([{"minVersion":"1"}])", 0},
                                         {R"([{"os":7}])", 0},
                                         {R"([{"os":"linux","minVersion":14}])", 0}}) {
    SCOPED_TRACE(c.text);
    const auto got = parseOSRequirements(c.text);
    EXPECT_EQ(got.size(), c.count);
    if (c.count == 1) {
      EXPECT_EQ(got[0].OS, "linux");
      EXPECT_EQ(got[0].MinVersion, "");
    }
  }
}

TEST_F(DeviceChecksTest, SaveCreatesUpdatesAndRefusesDuplicates) {
  const std::string partner = MakeOrg("partner").ID;
  const std::string app = MakeExternalDomain(org_, "app.example.test");
  Exec("INSERT INTO shares (id, org_id, resource_id, target_org_id, status, created_by_type, created_by_id, "
       "created_at, updated_at) VALUES ('sh-1', ?1, ?2, ?3, 'accepted', 'user', 'owner-1', 1, 1)",
       {org_, app, partner});
  events_.Clear();
  DeviceCheckInput in = Named(" Disk ");
  in.OS = {{"linux", " 6.1 "}};
  in.RequireDiskEncryption = true;
  const DeviceCheckView v = Must(svc_->SaveDeviceCheck(ctx_, O(), "", in));
  EXPECT_EQ(v.Name, "Disk");
  ASSERT_EQ(v.OS.size(), 1u);
  EXPECT_EQ(v.OS[0].MinVersion, "6.1");
  EXPECT_TRUE(v.RequireDiskEncryption);
  EXPECT_THAT(events_.Lines(), UnorderedElementsAre("org.access " + org_ + " " + v.ID, "org.access " + partner + " "));
  EXPECT_THAT(AuditRecords(org_), ::testing::Contains(AuditIs({.action = "device_check.create", .target_id = v.ID})));

  EXPECT_EQ(CheckCodeOf(svc_->SaveDeviceCheck(ctx_, O(), "", Named("Disk"))), "device_check_exists");
  const DeviceCheckView other = Must(svc_->SaveDeviceCheck(ctx_, O(), "", Named("disk")));
  EXPECT_THAT(db::testing::Rows(db_->Writer(), "SELECT os_requirements FROM device_checks WHERE id = ?1", {other.ID}),
              ElementsAre("[]"));
  EXPECT_THAT(other.OS, IsEmpty());

  const DeviceCheckView renamed = Must(svc_->SaveDeviceCheck(ctx_, O(), v.ID, Named("Screen")));
  EXPECT_EQ(renamed.ID, v.ID);
  EXPECT_FALSE(renamed.RequireDiskEncryption);
  EXPECT_EQ(CheckCodeOf(svc_->SaveDeviceCheck(ctx_, O(), other.ID, Named("Screen"))), "device_check_exists");
  EXPECT_EQ(CheckCodeOf(svc_->SaveDeviceCheck(ctx_, O(), "nope", Named("x"))), "not_found");

  auto list = Must(svc_->ListDeviceChecks(ctx_, O()));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "Screen");
  EXPECT_EQ(list[1].Name, "disk");
}

TEST_F(DeviceChecksTest, DeleteRefusesChecksInUseAndTellsOnlyTheOrganisation) {
  const std::string partner = MakeOrg("partner").ID;
  const std::string app = MakeExternalDomain(org_, "app.example.test");
  Exec("INSERT INTO shares (id, org_id, resource_id, target_org_id, status, created_by_type, created_by_id, "
       "created_at, updated_at) VALUES ('sh-1', ?1, ?2, ?3, 'accepted', 'user', 'owner-1', 1, 1)",
       {org_, app, partner});
  const std::string by_rule = Must(svc_->SaveDeviceCheck(ctx_, O(), "", Named("rule"))).ID;
  SeedRule(org_, app, {.user = MakeUser(org_), .device_check = by_rule});
  const std::string by_share = Must(svc_->SaveDeviceCheck(ctx_, O(), "", Named("share"))).ID;
  Exec("UPDATE shares SET device_check_id = ?1 WHERE id = 'sh-1'", {by_share});
  const std::string by_client = Must(svc_->SaveDeviceCheck(ctx_, O(), "", Named("client"))).ID;
  Must(sqlcgen::Queries(db_->Writer())
           .CreateOIDCClient(ctx_, {.ID = "oc-1",
                                    .OrgID = org_,
                                    .Name = "wiki",
                                    .ClientID = "wiki",
                                    .Type = "public",
                                    .SecretHash = std::nullopt,
                                    .RedirectUris = "[]",
                                    .PostLogoutRedirectUris = "[]",
                                    .BackchannelLogoutUri = "",
                                    .AllowedScopes = "[]",
                                    .ClaimMapping = "{}",
                                    .SilentLogin = 0,
                                    .RequireFreshInteractive = 0,
                                    .NonceOptional = 0,
                                    .MaxSessionAgeS = std::nullopt,
                                    .DeviceCheckID = by_client,
                                    .SigningAlg = "RS256",
                                    .IDTokenTtlS = 300,
                                    .AccessTokenTtlS = 300,
                                    .RefreshTokenTtlS = 3600,
                                    .CreatedAt = 1}));
  const std::string unused = Must(svc_->SaveDeviceCheck(ctx_, O(), "", Named("unused"))).ID;

  events_.Clear();
  const auto audits = AuditActions(org_).size();
  for (const auto& id : {by_rule, by_share, by_client}) {
    EXPECT_EQ(CheckCodeOf(svc_->DeleteDeviceCheck(ctx_, O(), id)), "device_check_in_use");
  }
  EXPECT_THAT(events_.Lines(), IsEmpty());
  EXPECT_EQ(AuditActions(org_).size(), audits);
  Must(svc_->DeleteDeviceCheck(ctx_, O(), unused));
  EXPECT_THAT(events_.Lines(), ElementsAre("org.access " + org_ + " " + unused));
  EXPECT_EQ(Must(svc_->ListDeviceChecks(ctx_, O())).size(), 3u);
  EXPECT_EQ(CheckCodeOf(svc_->DeleteDeviceCheck(ctx_, O(), unused)), "not_found");
}

}  // namespace
}  // namespace kestramar::core::testing
