// App groups against a real database: names, positions, the order, deletion
// and the membership of apps.

#include "internal/core/app_groups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the group operations of the service against a database, with one organisation made afresh
// for each test. The tests call the service as different principals, then compare the listing, the
// error codes and the audit rows with exact expectations. The event queue is emptied once the
// setup is done, so a test that ends by finding it empty shows that its group operations queued
// nothing.
class AppGroupsTest : public DomainTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base setup returns from that function alone, so it has to be checked
    // before the fixture is used further.
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    events_.Clear();
  }
  // Creates when no id is given and renames otherwise, as the admin of the test organisation; Must
  // expects the call to succeed.
  AppGroupView Save(const std::string& name, const std::string& id = "") {
    return Must(svc_->SaveAppGroup(ctx_, Admin(org_), id, name));
  }
  // "name position apps" of every group, in list order.
  std::vector<std::string> Listed() {
    std::vector<std::string> out;
    for (const auto& g : Must(svc_->ListAppGroups(ctx_, Admin(org_)))) {
      out.push_back(g.Name + " " + std::to_string(g.Position) + " " + std::to_string(g.Apps));
    }
    return out;
  }
  // Each app gets a newly made device as its host, so several apps in one organisation don't share
  // one.
  std::string App(const std::string& name) {
    ResourceInput in;
    in.Name = name;
    in.HostDeviceID = MakeDevice(org_, DeviceSpec::Person());
    in.Ports = {PortSpec{.Protocol = "tcp", .From = 443}};
    return MakeResource(org_, in).ID;
  }
  // Joins code and field, as in "invalid_name@name"; an error without a field gives the bare code,
  // as in "app_group_exists".
  static std::string CodeOf(const Error& e) { return e.Code + (e.Field.empty() ? "" : "@" + e.Field); }

  std::string org_;
};

// Follows positions and names through creation, deletion and renaming, with the refused calls in
// between.
TEST_F(AppGroupsTest, NamesArePositionedAtTheEndAndUnique) {
  const AppGroupView first = Save("  Tools ");
  EXPECT_EQ(first.Name, "Tools");
  EXPECT_EQ(first.Position, 0);
  EXPECT_EQ(first.Apps, 0);
  EXPECT_EQ(first.CreatedAt, base::FromUnixMillis(now_ms_));
  const AppGroupView second = Save("Docs");
  EXPECT_EQ(second.Position, 1);
  Must(svc_->DeleteAppGroup(ctx_, Admin(org_), first.ID));
  EXPECT_EQ(Save("Chat").Position, 2);  // after the highest, gaps stay
  EXPECT_THAT(Listed(), ElementsAre("Docs 1 0", "Chat 2 0"));

  std::string two_byte;
  // Sixty two-byte letters are 120 bytes, so this name is refused although it has 60 letters.
  // Together with the 61 and 60 plain letters it pins the limit to bytes.
  for (int i = 0; i < 60; ++i) two_byte += "\xc3\xa9";
  for (const std::string& bad : {std::string("   "), two_byte, std::string(61, 'n')}) {
    EXPECT_EQ(CodeOf(ErrorOf(svc_->SaveAppGroup(ctx_, Admin(org_), "", bad))), "invalid_name@name");
  }
  EXPECT_EQ(Save(std::string(60, 'n')).Name.size(), 60u);
  EXPECT_EQ(CodeOf(ErrorOf(svc_->SaveAppGroup(ctx_, Admin(org_), "", "Docs"))), "app_group_exists");

  // Renames: to its own name (audited), to another's, of no group.
  const AppGroupView same = Save(" Docs ", second.ID);
  EXPECT_EQ(same.ID, second.ID);
  EXPECT_EQ(same.Position, 1);
  EXPECT_EQ(CodeOf(ErrorOf(svc_->SaveAppGroup(ctx_, Admin(org_), second.ID, "Chat"))), "app_group_exists");
  EXPECT_EQ(CodeOf(ErrorOf(svc_->SaveAppGroup(ctx_, Admin(org_), "nope", "Other"))), "not_found");
  EXPECT_EQ(ErrorOf(svc_->DeleteAppGroup(ctx_, Admin(org_), "nope")).Message, "app group not found");
  // The refused saves and the refused delete leave no row. What remains is two creations, the
  // deletion, the creations of "Chat" and of the 60-letter name, and the rename of "Docs" to
  // itself.
  EXPECT_THAT(
      AuditRows(org_, "app_group."),
      ElementsAre("app_group.create|user|admin-1|app_group|" + first.ID + "|{\"name\":\"Tools\"}",
                  "app_group.create|user|admin-1|app_group|" + second.ID + "|{\"name\":\"Docs\"}",
                  "app_group.delete|user|admin-1|app_group|" + first.ID + "|{\"name\":\"Tools\"}",
                  ::testing::StartsWith("app_group.create|"), ::testing::StartsWith("app_group.create|"),
                  "app_group.update|user|admin-1|app_group|" + second.ID + "|{\"name\":\"Docs\"}"));
  EXPECT_THAT(events_.Lines(), IsEmpty());
}

// Tries each kind of principal on all three group operations that need the admin right.
TEST_F(AppGroupsTest, OnlyRolesThatManageResourcesManageGroups) {
  struct Case {
    std::string name;
    authn::Principal p;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"owner", Owner(org_), true},
      {"admin", Admin(org_), true},
      {"service account", ServiceAccount(org_), true},
      {"support", Support(org_), true},
      {"auditor", Auditor(org_), false},
      {"user", User(org_), false},
      {"network manager", ManagerUser(org_), false},
      {"superadmin outside the organisation", Superadmin(), false},
  };
  // Group names are unique within the organisation, so each allowed case takes the next number:
  // "group 1", "group 2" and so on. The refused cases send an empty name, which would give
  // invalid_name if the name were looked at first.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The right is checked before the name.
    auto saved = svc_->SaveAppGroup(ctx_, c.p, "", c.allowed ? "group " + std::to_string(++n) : "");
    if (c.allowed) {
      EXPECT_TRUE(saved) << saved.error().message();
    } else {
      const Error e = ErrorOf(saved);
      EXPECT_EQ(e.Status, 403);
      EXPECT_EQ(e.Code, "not_org_admin");
      EXPECT_EQ(e.Message, "only org admins manage app groups");
      // Neither an empty order nor the unknown id "x" could succeed here, as groups exist by now;
      // getting not_org_admin shows that the right is checked before the stored groups.
      EXPECT_EQ(ErrorOf(svc_->OrderAppGroups(ctx_, c.p, {})).Code, "not_org_admin");
      EXPECT_EQ(ErrorOf(svc_->DeleteAppGroup(ctx_, c.p, "x")).Code, "not_org_admin");
    }
  }
}

// Covers the empty order, the refused ones and a real reordering.
TEST_F(AppGroupsTest, AnOrderNamesEveryGroupOnceOrChangesNothing) {
  const std::string other = MakeOrg("other").ID;
  events_.Clear();
  // An organisation without groups takes the empty order.
  EXPECT_THAT(Must(svc_->OrderAppGroups(ctx_, Admin(org_), {})), IsEmpty());
  EXPECT_THAT(AuditRows(org_, "app_group.update"),
              ElementsAre("app_group.update|user|admin-1|app_group||{\"order\":[]}"));

  const std::string a = Save("A").ID;
  const std::string b = Save("B").ID;
  const std::string c = Save("C").ID;
  // A group of another organisation: its id exists, but it must count as unknown when ordering
  // this one.
  const std::string foreign = Must(svc_->SaveAppGroup(ctx_, Admin(other), "", "X")).ID;
  struct Case {
    std::vector<std::string> ids;
    std::string message;
  };
  // In turn: three ids with a duplicate, which matches the number of groups but not of distinct
  // ids; all groups plus a duplicate; a missing group; and a correct count with one foreign id.
  for (const auto& [ids, message] : std::vector<Case>{{{a, b, b}, "name every app group once"},
                                                      {{c, b, b, a}, "name every app group once"},
                                                      {{c, b}, "name every app group once"},
                                                      {{c, b, foreign}, "unknown app group"}}) {
    const Error e = ErrorOf(svc_->OrderAppGroups(ctx_, Admin(org_), ids));
    EXPECT_EQ(CodeOf(e), "invalid_order@ids");
    EXPECT_EQ(e.Message, message);
  }
  // The last refused case had already set C to 0 and B to 1 when it met the foreign id, so the old
  // positions here prove that the transaction was undone.
  EXPECT_THAT(Listed(), ElementsAre("A 0 0", "B 1 0", "C 2 0"));

  std::vector<std::string> names;
  // The returned list is read after the change, so it comes in the new order already.
  for (const auto& g : Must(svc_->OrderAppGroups(ctx_, Admin(org_), {c, a, b}))) names.push_back(g.Name);
  EXPECT_THAT(names, ElementsAre("C", "A", "B"));
  EXPECT_THAT(Listed(), ElementsAre("C 0 0", "A 1 0", "B 2 0"));
  EXPECT_THAT(AuditRows(org_, "app_group.update").back(),
              ::testing::EndsWith("app_group||{\"order\":[\"" + c + "\",\"" + a + "\",\"" + b + "\"]}"));
  EXPECT_THAT(events_.Lines(), IsEmpty());
}

// Moves one app between two groups and out of them, then checks the refusals and the effect of
// deleting its group.
TEST_F(AppGroupsTest, AnAppIsInAtMostOneGroup) {
  const AppGroupView tools = Save("Tools");
  const AppGroupView docs = Save("Docs");
  const std::string wiki = App("wiki");
  const std::string lan_gateway = MakeDevice(org_, DeviceSpec::Person());
  // Seeds a resource that isn't an app, needed below to reach the check of the kind.
  SeedSubnet(org_, "lan", lan_gateway, "10.1.0.0/24");
  events_.Clear();

  const ResourceView in_tools = Must(svc_->SetResourceGroup(ctx_, Admin(org_), wiki, tools.ID));
  ASSERT_TRUE(in_tools.Group);
  EXPECT_EQ(*in_tools.Group, (AppGroupRef{.ID = tools.ID, .Name = "Tools", .Position = 0}));
  // Setting the same group again keeps the count at 1, but it is audited a second time.
  Must(svc_->SetResourceGroup(ctx_, Admin(org_), wiki, tools.ID));
  EXPECT_THAT(Listed(), ElementsAre("Tools 0 1", "Docs 1 0"));
  EXPECT_EQ(Must(svc_->SetResourceGroup(ctx_, Admin(org_), wiki, docs.ID)).Group->ID, docs.ID);
  EXPECT_THAT(Listed(), ElementsAre("Tools 0 0", "Docs 1 1"));
  // Clears twice on purpose: the second call finds no membership and still succeeds.
  EXPECT_FALSE(Must(svc_->SetResourceGroup(ctx_, Admin(org_), wiki, "")).Group);
  EXPECT_FALSE(Must(svc_->SetResourceGroup(ctx_, Admin(org_), wiki, "")).Group);

  // The kind is checked before the group; the resource before both.
  EXPECT_EQ(CodeOf(ErrorOf(svc_->SetResourceGroup(ctx_, Admin(org_), "lan", "nope"))), "apps_only@groupId");
  EXPECT_EQ(CodeOf(ErrorOf(svc_->SetResourceGroup(ctx_, Admin(org_), wiki, "nope"))),
            "invalid_group@groupId");
  EXPECT_EQ(ErrorOf(svc_->SetResourceGroup(ctx_, Admin(org_), "nope", "nope")).Message, "resource not found");
  EXPECT_EQ(CodeOf(ErrorOf(svc_->SetResourceGroup(ctx_, User(org_), wiki, docs.ID))), "not_network_owner");

  // Five successful calls give five rows, including both repeated ones; the four refused calls add
  // none. The keys appear sorted, group before name, whatever order the service passes them in.
  EXPECT_THAT(
      AuditRows(org_, "resource.update"),
      ElementsAre(
          "resource.update|user|admin-1|resource|" + wiki + "|{\"group\":\"Tools\",\"name\":\"wiki\"}",
          "resource.update|user|admin-1|resource|" + wiki + "|{\"group\":\"Tools\",\"name\":\"wiki\"}",
          "resource.update|user|admin-1|resource|" + wiki + "|{\"group\":\"Docs\",\"name\":\"wiki\"}",
          "resource.update|user|admin-1|resource|" + wiki + "|{\"group\":\"\",\"name\":\"wiki\"}",
          "resource.update|user|admin-1|resource|" + wiki + "|{\"group\":\"\",\"name\":\"wiki\"}"));

  // Deleting a group leaves its apps, ungrouped.
  Must(svc_->SetResourceGroup(ctx_, Admin(org_), wiki, docs.ID));
  // The app is still in this group when it is deleted, so the read that follows shows the app
  // surviving without a group.
  Must(svc_->DeleteAppGroup(ctx_, Admin(org_), docs.ID));
  EXPECT_FALSE(Must(svc_->GetResource(ctx_, Admin(org_), wiki)).Group);
  EXPECT_THAT(Listed(), ElementsAre("Tools 0 0"));
  EXPECT_THAT(events_.Lines(), IsEmpty());
}

}  // namespace
}  // namespace kestramar::core::testing
