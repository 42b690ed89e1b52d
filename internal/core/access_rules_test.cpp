// Access rules: validation, reference checks, status, and the approval life
// cycle against a real database.

#include "internal/core/access_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "internal/core/resources.h"
#include "internal/core/testing.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using std::chrono::hours;
using std::chrono::milliseconds;

constexpr std::int64_t kNow = 1'700'000'000'000;

std::string RuleCodeOf(const base::Status& st) {
  if (st) return "";
  const Error* e = AsError(st.error());
  return e ? e->Code + (e->Field.empty() ? "" : "@" + e->Field) : "not a domain error: " + st.error().message();
}
template <class T>
std::string RuleCodeOf(const Result<T>& r) {
  return r ? "" : RuleCodeOf(base::Status(base::Fail(r.error())));
}

AccessRuleInput UserRule(std::string user, std::string resource) {
  AccessRuleInput in;
  in.Subject = {"user", std::move(user)};
  in.ResourceID = std::move(resource);
  return in;
}

TEST(AccessRuleValidate, Table) {
  const base::TimePoint now = base::FromUnixMillis(kNow);
  struct Case {
    std::string name;
    std::function<void(AccessRuleInput&)> edit;
    std::string code;
    std::function<void(const AccessRuleInput&)> check = nullptr;
  };
  const std::vector<Case> cases = {
      {"defaults", [](AccessRuleInput&) {}, "",
       [&](const AccessRuleInput& in) {
         EXPECT_EQ(in.Path, "any");
         EXPECT_EQ(in.InternetMode, "optional");
         EXPECT_EQ(in.ValidFrom, now);
       }},
      {"logins trimmed, sorted, unique", [](AccessRuleInput& in) { in.SSHUsers = {" bob ", "alice", "bob"}; }, "",
       [](const AccessRuleInput& in) { EXPECT_THAT(in.SSHUsers, ElementsAre("alice", "bob")); }},
      {"capital login", [](AccessRuleInput& in) { in.SSHUsers = {"Bob"}; }, "invalid_ssh_user@sshUsers"},
      {"32 plus dollar", [](AccessRuleInput& in) { in.SSHUsers = {std::string(32, 'a') + "$"}; }, ""},
      {"33 without dollar", [](AccessRuleInput& in) { in.SSHUsers = {std::string(33, 'a')}; },
       "invalid_ssh_user@sshUsers"},
      {"domains without ids", [](AccessRuleInput& in) { in.Path = "domains"; }, "invalid_domains@domainIds"},
      {"any with ids", [](AccessRuleInput& in) { in.DomainIDs = {"d"}; }, "invalid_domains@domainIds"},
      {"unknown path", [](AccessRuleInput& in) { in.Path = "vpn"; }, "invalid_path@path"},
      {"until equal to from",
       [&](AccessRuleInput& in) {
         in.ValidFrom = now;
         in.ValidUntil = now;
       },
       "invalid_validity@validUntil"},
      {"until before the default from", [&](AccessRuleInput& in) { in.ValidUntil = now - hours(1); },
       "invalid_validity@validUntil"},
      {"session age 59", [](AccessRuleInput& in) { in.MaxSessionAgeS = 59; },
       "invalid_session_age@maxSessionAgeSeconds"},
      {"session age 60", [](AccessRuleInput& in) { in.MaxSessionAgeS = 60; }, ""},
      {"internet mode", [](AccessRuleInput& in) { in.InternetMode = "always"; },
       "invalid_internet_mode@internetMode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccessRuleInput in = UserRule("u", "r");
    c.edit(in);
    EXPECT_EQ(RuleCodeOf(in.validate(now)), c.code);
    if (c.code.empty() && c.check) c.check(in);
  }
}

TEST(AccessRuleStatus, ExactInstants) {
  EXPECT_EQ(ruleStatus(kNow, kNow - 10, kNow, false, ""), "expired");
  EXPECT_EQ(ruleStatus(kNow, kNow, std::nullopt, false, ""), "active");
  EXPECT_EQ(ruleStatus(kNow, kNow + 1, std::nullopt, false, ""), "scheduled");
  EXPECT_EQ(ruleStatus(kNow, kNow + 1, std::nullopt, true, ""), "pending_approval");
  EXPECT_EQ(ruleStatus(kNow, kNow - 10, kNow, true, ""), "expired");
  EXPECT_EQ(ruleStatus(kNow, kNow, std::nullopt, true, "someone"), "active");
}

class AccessRulesTest : public DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    now_ms_ = kNow;
    org_ = MakeOrg("acme").ID;
    owner_ = MakeUser(org_, "owner");
    admin_ = MakeUser(org_, "admin");
    member_ = MakeUser(org_, "user");
    host_ = MakeDevice(org_, DeviceSpec::Person());
    ResourceInput in;
    in.Name = "web";
    in.HostDeviceID = host_;
    in.Ports = {PortSpec{.Protocol = "tcp", .From = 22, .Mode = "ssh"},
                PortSpec{.Protocol = "tcp", .From = 443, .Mode = "https"}};
    app_ = MakeResource(org_, in, Owner(org_, owner_));
    for (const auto& p : app_.Ports) (p.From == 22 ? ssh_port_ : web_port_) = p.ID;
  }
  authn::Principal O() const { return Owner(org_, owner_); }
  authn::Principal A() const { return Admin(org_, admin_); }
  // A resource of `kind` behind a new device, through the query layer.
  std::string SeedKind(const std::string& kind, bool blocks = false) {
    const std::string id = "res-" + kind + std::to_string(++n_);
    const std::string gw = MakeDevice(org_, DeviceSpec::Person());
    const sqlcgen::Queries q(db_->Writer());
    Must(q.CreateResource(ctx_, {.ID = id, .OrgID = org_, .Name = id, .Description = "", .Kind = kind,
                                 .HostDeviceID = std::nullopt, .GatewayDeviceID = gw, .HostAddress = std::nullopt,
                                 .HostType = "address", .ContainerNetwork = "",
                                 .CIDR = kind == "subnet" ? std::optional<std::string>("10.9.0.0/24") : std::nullopt,
                                 .FailureMode = kind == "internet" ? std::optional<std::string>("block") : std::nullopt,
                                 .FailoverDeviceID = std::nullopt, .Icon = "",
                                 .CreatedAt = 1, .UpdatedAt = 1}));
    if (blocks) Exec("UPDATE resources SET block_v4 = '100.80.0.0/24', block_v6 = 'fd7a:115c:a1e0:ab12::/64' WHERE id = ?1", {id});
    return id;
  }
  std::string Status(const std::string& id, const authn::Principal& p) { return Must(svc_->GetAccessRule(ctx_, p, id)).Status; }

  std::string org_, owner_, admin_, member_, host_, ssh_port_, web_port_;
  ResourceView app_;
  int n_ = 0;
};

TEST_F(AccessRulesTest, ReferenceChecks) {
  const std::string other_org = MakeOrg("other").ID;
  const std::string foreign_check = SeedDeviceCheck(other_org, "foreign");
  const std::string check = SeedDeviceCheck(org_, "disk");
  const std::string subnet = SeedKind("subnet");
  const std::string inet_all = SeedKind("internet");
  const std::string inet_mapped = SeedKind("internet", true);
  ResourceInput second_in;
  second_in.Name = "second";
  second_in.HostDeviceID = host_;
  second_in.Ports = {PortSpec{.Protocol = "tcp", .From = 8080}};
  const ResourceView second = MakeResource(org_, second_in, O());
  const std::string foreign_domain = SeedPublicName(org_, second.ID, "second.example.test", {});
  const std::string laptop = MakeDevice(org_, DeviceSpec::Phone());
  const std::string server = MakeDevice(org_, DeviceSpec::Server(MakeNetwork(org_, "lab")));

  struct Case {
    std::string name;
    std::function<void(AccessRuleInput&)> edit;
    std::string code;
    authn::Principal by;
  };
  const auto everyone = [](AccessRuleInput& in) {
    in.Subject = {"everyone", ""};
    in.Path = "external_only";
  };
  const std::vector<Case> cases = {
      {"plain", [](AccessRuleInput&) {}, "", O()},
      {"unknown user", [](AccessRuleInput& in) { in.Subject.ID = "nobody"; }, "invalid_subject@subject", O()},
      {"everyone with id", [](AccessRuleInput& in) { in.Subject = {"everyone", "x"}; }, "invalid_subject@subject",
       O()},
      {"everyone on a subnet",
       [&](AccessRuleInput& in) {
         everyone(in);
         in.ResourceID = subnet;
       },
       "everyone_app_only@subject", O()},
      {"everyone with path any",
       [](AccessRuleInput& in) {
         in.Subject = {"everyone", ""};
         in.Path = "any";
       },
       "everyone_public_only@path", O()},
      {"everyone with logins",
       [&](AccessRuleInput& in) {
         everyone(in);
         in.SSHUsers = {"root"};
       },
       "everyone_no_person@subject", O()},
      {"everyone through public names", everyone, "", O()},
      {"a person's device", [&](AccessRuleInput& in) { in.Subject = {"device", laptop}; },
       "invalid_subject@subject", O()},
      {"a server", [&](AccessRuleInput& in) { in.Subject = {"device", server}; }, "", O()},
      {"a server the caller cannot see", [&](AccessRuleInput& in) { in.Subject = {"device", server}; },
       "invalid_subject@subject", ManagerUser(org_, member_)},
      {"unknown resource", [](AccessRuleInput& in) { in.ResourceID = "nope"; }, "invalid_resource@resourceId",
       O()},
      {"ports on a subnet",
       [&](AccessRuleInput& in) {
         in.ResourceID = subnet;
         in.PortIDs = {ssh_port_};
       },
       "app_only@portIds", O()},
      {"subnet through public names",
       [&](AccessRuleInput& in) {
         in.ResourceID = subnet;
         in.Path = "external_only";
       },
       "invalid_path@path", O()},
      {"required on mapped internet",
       [&](AccessRuleInput& in) {
         in.ResourceID = inet_mapped;
         in.InternetMode = "required";
       },
       "invalid_internet_mode@internetMode", O()},
      {"required on all traffic",
       [&](AccessRuleInput& in) {
         in.ResourceID = inet_all;
         in.InternetMode = "required";
       },
       "", O()},
      {"default on an app", [](AccessRuleInput& in) { in.InternetMode = "default"; },
       "invalid_internet_mode@internetMode", O()},
      {"port of another resource", [&](AccessRuleInput& in) { in.PortIDs = {second.Ports[0].ID}; },
       "invalid_port@portIds", O()},
      {"logins without the ssh port",
       [&](AccessRuleInput& in) {
         in.PortIDs = {web_port_};
         in.SSHUsers = {"root"};
       },
       "ssh_port_missing@sshUsers", O()},
      {"logins with the ssh port", [&](AccessRuleInput& in) { in.SSHUsers = {"root"}; }, "", O()},
      {"domain of another resource",
       [&](AccessRuleInput& in) {
         in.Path = "domains";
         in.DomainIDs = {foreign_domain};
       },
       "invalid_domain@domainIds", O()},
      {"device check of another organisation", [&](AccessRuleInput& in) { in.DeviceCheckID = foreign_check; },
       "invalid_device_check@deviceCheckId", O()},
      {"device check", [&](AccessRuleInput& in) { in.DeviceCheckID = check; }, "", O()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccessRuleInput in = UserRule(member_, app_.ID);
    c.edit(in);
    auto made = svc_->CreateAccessRule(ctx_, c.by, in);
    EXPECT_EQ(RuleCodeOf(made), c.code);
  }
}

TEST_F(AccessRulesTest, CreateStoresChildrenAuditsAndLists) {
  AccessRuleInput in = UserRule(member_, app_.ID);
  in.PortIDs = {ssh_port_};
  in.SSHUsers = {"root"};
  in.ValidUntil = base::FromUnixMillis(kNow) + hours(2);
  in.MaxSessionAgeS = 600;
  events_.Clear();
  const AccessRuleView v = Must(svc_->CreateAccessRule(ctx_, O(), in));
  EXPECT_EQ(v.Subject, (SubjectView{"user", member_, member_ + "@example.test"}));
  EXPECT_EQ(v.ResourceName, "web");
  EXPECT_THAT(v.PortIDs, ElementsAre(ssh_port_));
  EXPECT_THAT(v.DomainIDs, IsEmpty());
  EXPECT_THAT(v.SSHUsers, ElementsAre("root"));
  EXPECT_EQ(v.Status, "active");
  EXPECT_TRUE(v.CanManage);
  EXPECT_FALSE(v.CanApprove);
  EXPECT_EQ(v.ValidFrom, base::FromUnixMillis(kNow));
  EXPECT_EQ(v.MaxSessionAgeS, 600);
  EXPECT_THAT(events_.Lines(), ElementsAre("org.access " + org_ + " " + v.ID));
  EXPECT_THAT(AuditRecords(org_),
              ::testing::Contains(AuditIs({.action = "access_rule.create", .target_id = v.ID})));
  // The expiry instant is exclusive.
  now_ms_ = kNow + 2 * 3600 * 1000;
  EXPECT_EQ(Status(v.ID, O()), "expired");

  Must(svc_->DeleteAccessRule(ctx_, O(), v.ID));
  EXPECT_EQ(RuleCodeOf(svc_->GetAccessRule(ctx_, O(), v.ID)), "not_found");
  EXPECT_EQ(RuleCodeOf(svc_->DeleteAccessRule(ctx_, O(), v.ID)), "not_found");
}

TEST_F(AccessRulesTest, UpdateWithoutValidFromRestartsTheWindow) {
  AccessRuleInput in = UserRule(member_, app_.ID);
  in.ValidFrom = base::FromUnixMillis(kNow) + hours(24 * 7);
  const AccessRuleView v = Must(svc_->CreateAccessRule(ctx_, O(), in));
  EXPECT_EQ(v.Status, "scheduled");
  now_ms_ = kNow + 1000;
  const AccessRuleView updated = Must(svc_->UpdateAccessRule(ctx_, O(), v.ID, UserRule(member_, app_.ID)));
  EXPECT_EQ(updated.Status, "active");
  EXPECT_EQ(updated.ValidFrom, base::FromUnixMillis(kNow + 1000));

  AccessRuleInput moved = UserRule(member_, SeedKind("subnet"));
  EXPECT_EQ(RuleCodeOf(svc_->UpdateAccessRule(ctx_, O(), v.ID, moved)), "invalid_resource@resourceId");
  EXPECT_EQ(RuleCodeOf(svc_->UpdateAccessRule(ctx_, O(), "nope", UserRule(member_, app_.ID))), "not_found");
}

TEST_F(AccessRulesTest, ApprovalLifeCycle) {
  AccessRuleInput in = UserRule(member_, app_.ID);
  in.ApprovalRequired = true;
  // Only the owner and the admin may manage; the owner creates, the admin approves.
  const AccessRuleView v = Must(svc_->CreateAccessRule(ctx_, O(), in));
  EXPECT_EQ(v.Status, "pending_approval");
  EXPECT_THAT(v.Approvers, ElementsAre("User " + admin_));
  EXPECT_FALSE(v.CanApprove);
  EXPECT_TRUE(Must(svc_->GetAccessRule(ctx_, A(), v.ID)).CanApprove);

  EXPECT_EQ(RuleCodeOf(svc_->ApproveAccessRule(ctx_, O(), v.ID)), "own_access_rule");
  const AccessRuleView approved = Must(svc_->ApproveAccessRule(ctx_, A(), v.ID));
  EXPECT_EQ(approved.Status, "active");
  EXPECT_EQ(approved.ApprovedBy, admin_);
  EXPECT_EQ(approved.ApprovedAt, base::FromUnixMillis(kNow));
  EXPECT_EQ(RuleCodeOf(svc_->ApproveAccessRule(ctx_, A(), v.ID)), "already_approved");

  // An edit that changes nothing clears the approval; the editor (admin)
  // cannot approve, and with owner and admin excluded nobody is left.
  EXPECT_EQ(RuleCodeOf(svc_->UpdateAccessRule(ctx_, A(), v.ID, in)), "no_approver@approvalRequired");
  const std::string second_owner = MakeUser(org_, "owner");
  const AccessRuleView edited = Must(svc_->UpdateAccessRule(ctx_, A(), v.ID, in));
  EXPECT_EQ(edited.Status, "pending_approval");
  EXPECT_EQ(edited.ApprovedBy, "");
  EXPECT_EQ(RuleCodeOf(svc_->ApproveAccessRule(ctx_, A(), v.ID)), "own_access_rule");

  AccessRuleInput off = in;
  off.ApprovalRequired = false;
  EXPECT_EQ(RuleCodeOf(svc_->UpdateAccessRule(ctx_, A(), v.ID, off)), "approval_owner_only");
  EXPECT_EQ(Must(svc_->UpdateAccessRule(ctx_, O(), v.ID, off)).Status, "active");
  EXPECT_EQ(RuleCodeOf(svc_->ApproveAccessRule(ctx_, A(), v.ID)), "approval_not_required");
}

TEST_F(AccessRulesTest, NoApproverWhenOnlyTheCreatorManages) {
  const std::string solo = MakeOrg("solo").ID;
  const std::string boss = MakeUser(solo, "owner");
  MakeUser(solo, "user");
  ResourceInput r;
  r.Name = "app";
  r.HostDeviceID = MakeDevice(solo, DeviceSpec::Person());
  r.Ports = {PortSpec{.Protocol = "tcp", .From = 80}};
  const ResourceView app = MakeResource(solo, r, Owner(solo, boss));
  AccessRuleInput in = UserRule(boss, app.ID);
  in.ApprovalRequired = true;
  EXPECT_EQ(RuleCodeOf(svc_->CreateAccessRule(ctx_, Owner(solo, boss), in)), "no_approver@approvalRequired");
}

TEST_F(AccessRulesTest, ApprovingKeepsServerAndEveryoneSubjects) {
  const std::string server = MakeDevice(org_, DeviceSpec::Server(MakeNetwork(org_, "lab")).Named("db"));
  AccessRuleInput to_server = UserRule("", app_.ID);
  to_server.Subject = {"device", server};
  to_server.ApprovalRequired = true;
  AccessRuleInput to_all = UserRule("", app_.ID);
  to_all.Subject = {"everyone", ""};
  to_all.Path = "external_only";
  to_all.ApprovalRequired = true;
  for (const auto& in : {to_server, to_all}) {
    const AccessRuleView v = Must(svc_->CreateAccessRule(ctx_, O(), in));
    const AccessRuleView approved = Must(svc_->ApproveAccessRule(ctx_, A(), v.ID));
    EXPECT_EQ(approved.Subject.Type, in.Subject.Type);
    EXPECT_EQ(approved.Subject.ID, in.Subject.ID);
    EXPECT_EQ(approved.Subject.Name, in.Subject.Type == "device" ? "db" : "everyone");
  }
}

TEST_F(AccessRulesTest, AtMostFiveApproversInEmailOrder) {
  std::vector<std::string> admins;
  for (int i = 0; i < 6; ++i) admins.push_back(MakeUser(org_, "admin"));
  // E-mail order b0 (the fixture's admin), b1, ... whatever the ids; b1 has no name.
  Exec("UPDATE users SET email = 'b0@example.test' WHERE id = ?1", {admin_});
  for (int i = 0; i < 6; ++i) {
    Exec("UPDATE users SET email = ?1 WHERE id = ?2", {"b" + std::to_string(i + 1) + "@example.test", admins[i]});
  }
  Exec("UPDATE users SET name = '' WHERE id = ?1", {admins[0]});
  AccessRuleInput in = UserRule(member_, app_.ID);
  in.ApprovalRequired = true;
  const AccessRuleView v = Must(svc_->CreateAccessRule(ctx_, O(), in));
  EXPECT_THAT(v.Approvers, ElementsAre("User " + admin_, std::string("b1@example.test"), "User " + admins[1],
                                       "User " + admins[2], "User " + admins[3]));
}

// The listing reads the approvers' candidates once for all its pending
// rules; each rule still gets the approvers of its own resource and
// without its own creator.
TEST_F(AccessRulesTest, ListingGivesEachPendingRuleItsOwnApprovers) {
  const std::string lead_a = MakeUser(org_), lead_b = MakeUser(org_);
  const auto app_in = [&](const std::string& lead, const std::string& name) {
    ResourceInput in;
    in.Name = name;
    in.HostDeviceID = MakeDevice(org_, DeviceSpec::Server(MakeNetwork(org_, name, {{"user", lead}})));
    in.Ports = {PortSpec{.Protocol = "tcp", .From = 443, .Mode = "https"}};
    return MakeResource(org_, in, O()).ID;
  };
  AccessRuleInput on_a = UserRule(member_, app_in(lead_a, "a"));
  AccessRuleInput on_b = UserRule(member_, app_in(lead_b, "b"));
  on_a.ApprovalRequired = on_b.ApprovalRequired = true;
  const std::string by_owner_a = MakeRule(org_, on_a, O()).ID;
  const std::string by_owner_b = MakeRule(org_, on_b, O()).ID;
  const std::string by_lead_a = MakeRule(org_, on_a, ManagerUser(org_, lead_a)).ID;

  std::map<std::string, std::vector<std::string>> approvers;
  for (const auto& v : Must(svc_->ListAccessRules(ctx_, Owner(org_, "another-owner")))) approvers[v.ID] = v.Approvers;
  const std::string a = "User " + lead_a, b = "User " + lead_b, owner = "User " + owner_;
  using ::testing::AllOf;
  using ::testing::Contains;
  using ::testing::Not;
  EXPECT_THAT(approvers[by_owner_a], AllOf(Contains(a), Not(Contains(b)), Not(Contains(owner))));
  EXPECT_THAT(approvers[by_owner_b], AllOf(Contains(b), Not(Contains(a)), Not(Contains(owner))));
  EXPECT_THAT(approvers[by_lead_a], AllOf(Contains(owner), Not(Contains(a)), Not(Contains(b))));
  // The single rule's view answers the same as the listing.
  EXPECT_EQ(Must(svc_->GetAccessRule(ctx_, Owner(org_, "another-owner"), by_lead_a)).Approvers, approvers[by_lead_a]);
}

TEST_F(AccessRulesTest, IsManager) {
  EXPECT_FALSE(Must(svc_->isManager(ctx_, store().Org(org_), org_, User(org_, member_))));
  MakeNetwork(org_, "mine", {{"user", member_}});
  EXPECT_TRUE(Must(svc_->isManager(ctx_, store().Org(org_), org_, User(org_, member_))));
  EXPECT_FALSE(Must(svc_->isManager(ctx_, store().Org(org_), org_, Admin(org_, member_))));
}

}  // namespace
}  // namespace kestramar::core::testing
