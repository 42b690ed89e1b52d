// The access explanation against a real database: which rule is explained,
// and where the list stops.

#include "internal/core/access_explain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/resources.h"
#include "internal/core/testing.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;

// Each test asks the service to explain one user's access to one https app and compares the
// returned steps in order. The fixture builds the org, the user and the app for every test and
// sets the clock to kNow, so that validity bounds can sit exactly on the current millisecond or
// one beside it. Within a test, later stages build on the rows left by earlier ones, so the stages
// cannot be reordered.
constexpr std::int64_t kNow = 1'700'000'000'000;

AccessCheck Step(std::string key, bool ok, std::string detail = "") { return {std::move(key), ok, std::move(detail)}; }

class AccessExplainTest : public DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A fatal assertion only leaves the function it is in, so without this check the setup would
    // go on over a base that is not ready.
    if (HasFatalFailure()) return;
    now_ms_ = kNow;
    org_ = MakeOrg("acme").ID;
    user_ = MakeUser(org_);
    ResourceInput in;
    in.Name = "web";
    in.HostDeviceID = MakeDevice(org_, DeviceSpec::Person());
    in.Ports = {PortSpec{.Protocol = "tcp", .From = 443, .Mode = "https"}};
    app_ = MakeResource(org_, in).ID;
  }
  // The org owner is the caller and `user` is the one explained, so the two can differ in rights.
  std::vector<AccessCheck> Explain(const std::string& user) {
    return Must(svc_->CheckAccess(ctx_, Owner(org_), app_, user));
  }
  // A rule that names the user directly is expected to show this address as its detail.
  std::string email() const { return user_ + "@example.test"; }
  std::string org_, user_, app_;
};

TEST_F(AccessExplainTest, WhereTheListStops) {
  // No rule, then a pending rule whose only possible approver is its creator.
  EXPECT_THAT(Explain(user_), ElementsAre(Step("account", true, "active"), Step("rule", false), Step("available", true)));
  const std::string pending = SeedRule(org_, app_, {.user = user_, .valid_from = kNow, .approval_required = true});
  // The failed approval ends the walk, so no schedule or device step follows, yet availability is
  // still added at the end.
  EXPECT_THAT(Explain(user_), ElementsAre(Step("account", true, "active"), Step("rule", true, email()),
                                          Step("approval", false), Step("available", true)));
  // An approver settles the approval, and a start one millisecond ahead makes the schedule the
  // next obstacle. The passed approval leaves no step of its own in the list.
  Exec("UPDATE access_rules SET approved_by = 'x', valid_from = ?1 WHERE id = ?2", {kNow + 1, pending});
  EXPECT_THAT(Explain(user_), ElementsAre(Step("account", true, "active"), Step("rule", true, email()),
                                          Step("schedule", false, "scheduled"), Step("available", true)));
  // Valid now, with a check: no devices means no device-check step.
  const std::string disk = SeedDeviceCheck(org_, "disk", "", "[]", true);
  Exec("UPDATE access_rules SET valid_from = ?1, device_check_id = ?2 WHERE id = ?3", {kNow, disk, pending});
  EXPECT_THAT(Explain(user_), ElementsAre(Step("account", true, "active"), Step("rule", true, email()),
                                          Step("device", false), Step("available", true)));
  // A device that never reported disk encryption fails the check.
  MakeDevice(org_, DeviceSpec::Person().OwnedBy(user_));
  // With the host offline as well, the last step shows that availability is reported beside a
  // failed device check and not hidden by it.
  hooks_.unavailable = {{app_, "host_offline"}};
  EXPECT_THAT(Explain(user_), ElementsAre(Step("account", true, "active"), Step("rule", true, email()),
                                          Step("device", true), Step("device_check", false, "disk"),
                                          Step("available", false, "host_offline")));
  // The rule and the device still exist, but an account that fails leaves out everything up to
  // availability.
  Exec("UPDATE users SET status = 'suspended' WHERE id = ?1", {user_});
  EXPECT_THAT(Explain(user_),
              ElementsAre(Step("account", false, "suspended"), Step("available", false, "host_offline")));
}

TEST_F(AccessExplainTest, BestRule) {
  const auto team = MakeTeam(org_, "Ops", {"Lead"}, {{user_, "Lead"}});
  // Expired by the user, active by the team: the active one.
  SeedRule(org_, app_, {.user = user_, .valid_from = kNow - 10, .valid_until = kNow});
  const std::string check = SeedDeviceCheck(org_, "any");
  SeedRule(org_, app_, {.team = team.id, .device_check = check, .valid_from = kNow - 10});
  // Index 1 is the step after the account. The user's own rule ends at exactly kNow, and an end
  // equal to the current time already counts as expired.
  EXPECT_EQ(Explain(user_)[1], Step("rule", true, "Ops"));
  // Of two active ones, the one without a device check.
  SeedRule(org_, app_, {.team_role = team.roles.at("Lead"), .valid_from = kNow - 10});
  EXPECT_EQ(Explain(user_)[1], Step("rule", true, "Ops / Lead"));
  // Of equal ones, the first created.
  SeedRule(org_, app_, {.user = user_, .valid_from = kNow - 10});
  // The newer rule names the user directly, which gives it no precedence over the older team role
  // rule.
  EXPECT_EQ(Explain(user_)[1], Step("rule", true, "Ops / Lead"));
  // A rule of another resource never serves this one.
  ResourceInput other;
  // This name sorts before "web", so a choice that went by listing order instead of the resource
  // would show up below.
  other.Name = "aaa";
  other.HostDeviceID = MakeDevice(org_, DeviceSpec::Person());
  other.Ports = {PortSpec{.Protocol = "tcp", .From = 80}};
  const std::string elsewhere = MakeResource(org_, other).ID;
  // Every rule of the app now ends at the current time, leaving the other resource with the only
  // active one.
  Exec("UPDATE access_rules SET valid_until = ?1 WHERE resource_id = ?2", {kNow, app_});
  SeedRule(org_, elsewhere, {.team = team.id, .valid_from = kNow - 10});
  EXPECT_EQ(Explain(user_)[1], Step("rule", true, email())) << "the first expired rule of this resource";
}

TEST_F(AccessExplainTest, DeviceCheckOverReportedPosture) {
  DeviceCheckInput check;
  check.Name = "managed";
  check.MinAgentVersion = "1.2";
  check.OS = {{"linux", "6.0"}};
  check.RequireDiskEncryption = true;
  const DeviceCheckView made = MakeDeviceCheck(org_, check);
  AccessRuleInput rule;
  rule.Subject = {"user", user_};
  rule.ResourceID = app_;
  rule.DeviceCheckID = made.ID;
  MakeRule(org_, rule);
  // The device-check step, just before availability.
  const auto check_step = [&] {
    const auto steps = Explain(user_);
    // With fewer than two steps there is none before the last, and the empty step fails the
    // comparison instead of indexing out of range.
    return steps.size() >= 2 ? steps[steps.size() - 2] : AccessCheck{};
  };
  const std::string laptop = MakeReportingDevice(org_, user_, {.posture = {.diskEncryption = false}});
  EXPECT_EQ(check_step(), Step("device_check", false, "managed"));
  // A device that meets the check but is blocked or unapproved does not count.
  MakeReportingDevice(org_, user_, {.posture = {.diskEncryption = true}}, {.blocked = true});
  MakeReportingDevice(org_, user_, {.posture = {.diskEncryption = true}}, {.approved = false});
  EXPECT_EQ(check_step(), Step("device_check", false, "managed"));

  // Each failing row breaks one requirement. A value that was not reported or cannot be read
  // counts as unmet, while equal versions pass: "6.0" meets "6.0", and "v1.2" meets "1.2".
  const struct {
    const char* what;
    PostureReport report;
    bool ok;
  } reports[] = {
      {"old OS", {.os_version = "5.15", .posture = {.diskEncryption = true}}, false},
      {"other OS", {.os = "windows", .os_version = "10.0", .posture = {.diskEncryption = true}}, false},
      {"old agent", {.agent_version = "1.1.9", .posture = {.diskEncryption = true}}, false},
      {"unreadable agent version", {.agent_version = "dev", .posture = {.diskEncryption = true}}, false},
      {"no disk report", {.posture = {.screenLock = true}}, false},
      {"all met", {.os_version = "6.0", .agent_version = "v1.2", .posture = {.diskEncryption = true}}, true},
  };
  for (const auto& r : reports) {
    // All reports go to the same laptop. The blocked and the unapproved device stay in place, so
    // they would turn the failing rows into passes if they counted.
    Must(ReportPosture(org_, laptop, r.report));
    EXPECT_EQ(check_step(), Step("device_check", r.ok, "managed")) << r.what;
  }
}

TEST_F(AccessExplainTest, ErrorsAndBlindCallers) {
  auto blind = svc_->CheckAccess(ctx_, ManagerUser(org_, user_), app_, user_);
  ASSERT_FALSE(blind);
  auto missing = svc_->CheckAccess(ctx_, Owner(org_), "nope", user_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(AsError(blind.error())->Code, "not_found");
  // A resource the caller may not see must give the same answer as one that does not exist, or the
  // message would reveal it.
  EXPECT_EQ(AsError(blind.error())->Message, AsError(missing.error())->Message);
  auto unknown = svc_->CheckAccess(ctx_, Owner(org_), app_, "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(AsError(unknown.error())->Code, "invalid_user");
}

}  // namespace
}  // namespace kestramar::core::testing
