/*
 * Drives the SCIM group routes with JSON requests and checks the answers, the stored membership
 * and audit rows, and the roles that follow from them. The fixture creates three users per test;
 * its helpers build request bodies from their ids, send them, and read membership straight from
 * the database. A role obtained for a team name is held by the members of the group bearing that
 * name, so tests compare role holdings before and after groups are created, patched, replaced or
 * deleted. Refusal tests also check that the stored state did not move.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/scim/scim_testing.h"

namespace kestramar::scim {
namespace {

using db::testing::Must;

using testing::Answer;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

class ScimGroups : public testing::ScimTest {
 protected:
  // A fatal assertion inside the base SetUp returns only from that function, so the failure is
  // checked here before any user is created on a half-built fixture.
  void SetUp() override {
    ScimTest::SetUp();
    if (HasFatalFailure()) return;
    ann_ = CreateUser(R"({"userName":"ann@example.test"})");
    bob_ = CreateUser(R"({"userName":"bob@example.test"})");
    cid_ = CreateUser(R"({"userName":"cid@example.test"})");
  }
  // Builds the JSON list of member references, such as [{"value":"a"},{"value":"b"}]. A comma is
  // added once the text is longer than the opening bracket, so the first entry gets none and no
  // ids give "[]". Ids are inserted without JSON escaping.
  static std::string Refs(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (const auto& id : ids) out += (out.size() > 1 ? "," : "") + std::string(R"({"value":")") + id + "\"}";
    return out + "]";
  }
  // The name goes into the JSON text unescaped, so callers pass names without quotes or
  // backslashes. Without members the request still sends an empty list.
  std::string Group(const std::string& name, const std::vector<std::string>& members = {}) {
    return CreateGroup(R"({"displayName":")" + name + R"(","members":)" + Refs(members) + "}");
  }
  // Reads the table rather than the endpoint's answer, so a test sees what was stored. Rows come
  // ordered by user id; an expected list of several ids must pass through Sorted first.
  std::vector<std::string> Members(const std::string& group) {
    return db::testing::Column(db_->Writer(),
                               "SELECT user_id FROM scim_group_members WHERE group_id = ?1 ORDER BY user_id",
                               {group});
  }
  std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // Takes the whole operations list as JSON text, brackets included, and wraps it in the request
  // object.
  Answer Patch(const std::string& id, const std::string& ops) {
    return Do("PATCH", "/Groups/" + id, R"({"Operations":)" + ops + "}");
  }
  std::string ann_, bob_, cid_;
};

TEST_F(ScimGroups, CreateWithAMemberGrantsTheIdpTeamRole) {
  // The role is obtained before the group exists, so ann can only hold it through the POST that
  // follows.
  const std::string role = IdpTeamRole("Engineering");
  const Answer a = Do("POST", "/Groups",
                      R"({"displayName":"Engineering","externalId":"g-1","members":)" + Refs({ann_}) + "}");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = a.Text("id");
  EXPECT_EQ(a.Text("schemas.0"), "urn:ietf:params:scim:schemas:core:2.0:Group");
  EXPECT_EQ(a.Text("externalId"), "g-1");
  EXPECT_EQ(a.Text("members.0.value"), ann_);
  EXPECT_EQ(a.Text("members.0.display"), "ann@example.test");
  EXPECT_EQ(a.Text("members.0.$ref"), "https://access.example.test/scim/v2/acme/Users/" + ann_);
  EXPECT_EQ(a.Text("meta.location"), "https://access.example.test/scim/v2/acme/Groups/" + id);
  EXPECT_TRUE(HoldsRole(ann_, role));
  EXPECT_FALSE(HoldsRole(bob_, role));
  EXPECT_EQ(Do("GET", "/Users/" + ann_).Text("groups.0.display"), "Engineering");
  EXPECT_THAT(AuditRows(org_, "scim.group"), ElementsAre(::testing::HasSubstr("scim.group.create|scim|")));

  // Deleting the group takes the memberships its name gave.
  EXPECT_EQ(Do("DELETE", "/Groups/" + id).status, 204);
  // Losing the role proves that deletion undoes the grant and does not just hide the group.
  EXPECT_FALSE(HoldsRole(ann_, role));
  EXPECT_EQ(Do("GET", "/Groups/" + id).Text("detail"), "group not found");
}

TEST_F(ScimGroups, CreateRefusals) {
  // One user comes from a second identity provider of the same organisation, the other is made
  // without naming a provider. Neither may become a member through this SCIM endpoint.
  const std::string foreign = MakeIdpUser(org_, InsertIdp(org_, "idp-2"), {});
  const std::string local = MakeUser(org_);
  // The third id contains a quote. It is escaped once to make the request valid JSON, and the
  // answer must show it escaped again inside its own quotes: "no\"body".
  for (const std::string& who : {foreign, local, std::string("no\"body")}) {
    const Answer a = Do("POST", "/Groups",
                        R"({"displayName":"G","members":[{"value":")" +
                            (who == "no\"body" ? std::string("no\\\"body") : who) + "\"}]}");
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.Text("detail"),
              "unknown member " + std::string(who == "no\"body" ? "\"no\\\"body\"" : "\"" + who + "\""));
    EXPECT_EQ(a.At("scimType"), nullptr);
  }
  // A refused member must not leave behind a group without members.
  EXPECT_EQ(Count("SELECT count(*) FROM scim_groups"), 0);
  // A blank name, a missing name, a body that is not JSON and members of the wrong type all get
  // the same answer, even the last, which does carry a name.
  for (const char* bad : {R"({"displayName":"  "})", "{}", "nope", R"({"displayName":"G","members":"x"})"}) {
    const Answer a = Do("POST", "/Groups", bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.Text("scimType"), "invalidValue") << bad;
    EXPECT_EQ(a.Text("detail"), "displayName is required") << bad;
  }
  // Names are compared exactly: a second "Ops" conflicts, while "ops" is accepted, which leaves
  // two groups.
  Group("Ops");
  const Answer dup = Do("POST", "/Groups", R"({"displayName":"Ops"})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.Text("scimType"), "uniqueness");
  Group("ops");  // another group
  EXPECT_EQ(Count("SELECT count(*) FROM scim_groups"), 2);
}

TEST_F(ScimGroups, ListFiltersExactlyAndExcludesMembers) {
  Group("Beta", {ann_});
  Group("alpha", {bob_});
  Group("Alpha");
  // Capitals sort before small letters in byte order, hence Alpha, Beta, alpha; a case-insensitive
  // sort would place alpha before Beta.
  const Answer all = Do("GET", "/Groups");
  EXPECT_EQ(all.Int("totalResults"), 3);
  // By display name, byte order.
  EXPECT_EQ(all.Text("Resources.0.displayName") + all.Text("Resources.1.displayName") +
                all.Text("Resources.2.displayName"),
            "AlphaBetaalpha");
  EXPECT_EQ(all.Text("Resources.1.members.0.value"), ann_);
  // The filter decodes to displayName eq "alpha". Bob as the member shows that the lower-case
  // group was matched and not "Alpha", which has no members.
  const Answer exact = Do("GET", "/Groups?filter=displayName%20eq%20%22alpha%22");
  EXPECT_EQ(exact.Int("totalResults"), 1);
  EXPECT_EQ(exact.Text("Resources.0.members.0.value"), bob_);
  // Of three groups, startIndex 2 is the second, so a count of 2 takes the last two. Leaving out
  // members removes the key itself instead of sending an empty list.
  const Answer lean = Do("GET", "/Groups?excludedAttributes=members&count=2&startIndex=2");
  EXPECT_EQ(lean.Int("itemsPerPage"), 2);
  for (const auto& r : lean.At("Resources")->as_array())
    EXPECT_EQ(r.as_object().if_contains("members"), nullptr);
  const Answer bad = Do("GET", "/Groups?filter=externalId%20eq%20%22x%22");
  EXPECT_EQ(bad.Text("detail"), "unsupported filter attribute");
}

TEST_F(ScimGroups, PatchForms) {
  const std::string role = IdpTeamRole("Team");
  // Each row gives the members before, one operation, and the members and name expected after. The
  // name defaults to "Team", so only the renaming rows set it.
  const struct {
    std::string name;
    std::vector<std::string> before;
    std::string ops;
    std::vector<std::string> after;
    std::string display_name = "Team";
  } cases[] = {
      {"add", {}, R"([{"op":"Add","path":"members","value":)" + Refs({ann_}) + "}]", {ann_}},
      {"remove listed",
       {ann_, bob_},
       R"([{"op":"Remove","path":"members","value":)" + Refs({ann_}) + "}]",
       {bob_}},
      {"remove without value", {ann_, bob_}, R"([{"op":"remove","path":"members"}])", {}},
      {"replace",
       {ann_, bob_},
       R"([{"op":"replace","path":"Members","value":)" + Refs({cid_}) + "}]",
       {cid_}},
      {"filter path",
       {ann_, bob_},
       R"([{"op":"remove","path":"members[value eq \")" + bob_ + R"(\"]"}])",
       {ann_}},
      {"filter path, other op",
       {ann_},
       R"([{"op":"add","path":"members[value eq \")" + bob_ + R"(\"]"}])",
       {ann_}},
      {"rename without path",
       {ann_},
       R"([{"op":"replace","value":{"displayName":"Renamed"}}])",
       {ann_},
       "Renamed"},
      {"replace members without path", {ann_}, R"([{"op":"replace","value":{"members":[]}}])", {}},
      {"add members without path", {ann_}, R"([{"op":"add","value":{"members":[]}}])", {ann_}},
      {"rename by path, op not looked at",
       {},
       R"([{"op":"remove","path":"displayName","value":"Other"}])",
       {},
       "Other"},
      {"unknown removal ignored",
       {ann_},
       R"([{"op":"remove","path":"members","value":[{"value":"nobody"}]}])",
       {ann_}},
      {"external id path does nothing",
       {ann_},
       R"([{"op":"replace","path":"externalId","value":"x"}])",
       {ann_}},
  };
  // Every row creates a group called "Team", and names are unique, so the group of the row before
  // must be gone first.
  std::string previous;
  for (const auto& c : cases) {
    // Through the endpoint, so that the members lose what the name gave.
    if (!previous.empty()) {
      ASSERT_EQ(Do("DELETE", "/Groups/" + previous).status, 204);
    }
    const std::string id = previous = Group("Team", c.before);
    const Answer a = Patch(id, c.ops);
    ASSERT_EQ(a.status, 200) << c.name << a.body;
    EXPECT_EQ(Members(id), Sorted(c.after)) << c.name;
    EXPECT_EQ(a.Text("displayName"), c.display_name) << c.name;
    // Reconciled: the "idp" role follows the group's name and members.
    for (const std::string& u : {ann_, bob_, cid_}) {
      // A user should hold the role only when listed after the operation and the group is still
      // called "Team". After the rename to "Renamed" ann remains a member but must lose the role.
      const bool member = std::find(c.after.begin(), c.after.end(), u) != c.after.end();
      EXPECT_EQ(HoldsRole(u, role), member && c.display_name == "Team") << c.name << " " << u;
    }
  }
  // Each row sends a single operation, so the audited count is 1.
  EXPECT_THAT(AuditRows(org_, "scim.group.patch").back(), ::testing::EndsWith(R"(|{"operations":1})"));
}

TEST_F(ScimGroups, PatchRefusalsWriteNothing) {
  const std::string foreign = MakeIdpUser(org_, InsertIdp(org_, "idp-2"), {});
  // Occupies the name that the renaming row below tries to take.
  Group("Taken");
  const std::string id = Group("Team", {ann_});
  const struct {
    std::string name, ops;
    int status;
    std::string type, detail;
  } cases[] = {
      {"second operation fails",
       R"([{"op":"add","path":"members","value":)" + Refs({bob_}) +
           R"(},{"op":"add","path":"members","value":)" + Refs({foreign}) + "}]",
       400, "", "unknown member \"" + foreign + "\""},
      {"members value is a text", R"([{"op":"remove","path":"members","value":"everyone"}])", 400,
       "invalidValue", "members must be a list of member references"},
      {"members value is an object", R"([{"op":"replace","path":"members","value":{"value":"x"}}])", 400,
       "invalidValue", "members must be a list of member references"},
      {"value without path not an object", R"([{"op":"replace","value":"x"}])", 400, "", "invalid value"},
      {"members without path not a list", R"([{"op":"replace","value":{"members":"x"}}])", 400, "",
       "invalid value"},
      {"rename onto another group", R"([{"op":"replace","path":"displayName","value":"Taken"}])", 409,
       "uniqueness", "resource already exists"},
  };
  // All rows patch the same group, so each must leave ann as the sole member for the next. In the
  // first row adding bob is valid by itself; his absence shows that the failing second operation
  // undoes it.
  for (const auto& c : cases) {
    const Answer a = Patch(id, c.ops);
    EXPECT_EQ(a.status, c.status) << c.name << a.body;
    EXPECT_EQ(a.Text("scimType"), c.type) << c.name;
    EXPECT_EQ(a.Text("detail"), c.detail) << c.name;
    EXPECT_EQ(Members(id), std::vector<std::string>{ann_}) << c.name;
  }
  EXPECT_EQ(Do("GET", "/Groups/" + id).Text("displayName"), "Team");
  // A request without Operations decodes to an empty list, and the route refuses that instead of
  // reporting success.
  EXPECT_EQ(Patch(id, "{}").Text("scimType"), "invalidSyntax");
  // No refused patch may leave an audit row.
  EXPECT_THAT(AuditRows(org_, "scim.group.patch"), ElementsAre());
}

TEST_F(ScimGroups, ReplaceClearsTheExternalIdAndSetsMembers) {
  const std::string role = IdpTeamRole("Team");
  Group("Taken");
  const std::string id =
      CreateGroup(R"({"displayName":"Team","externalId":"g","members":)" + Refs({ann_, bob_}) + "}");
  // The body omits externalId, and a PUT sets the whole resource, so the stored "g" must
  // disappear. Likewise cid replaces ann and bob instead of joining them.
  const Answer a = Do("PUT", "/Groups/" + id, R"({"displayName":"Team","members":)" + Refs({cid_}) + "}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.At("externalId"), nullptr);
  EXPECT_EQ(Members(id), std::vector<std::string>{cid_});
  EXPECT_FALSE(HoldsRole(ann_, role));
  EXPECT_TRUE(HoldsRole(cid_, role));
  // Checked before the further PUTs, because exactly one audit row is expected here.
  EXPECT_THAT(AuditRows(org_, "scim.group.replace"),
              ElementsAre(::testing::EndsWith(R"(|{"display_name":"Team","members":1})")));
  EXPECT_EQ(Do("PUT", "/Groups/" + id, R"({"displayName":"Team","members":[]})").status, 200);
  EXPECT_TRUE(Members(id).empty());
  // The same rules hold as on creation: a taken name conflicts, a blank one is refused, and an
  // unknown id gives 404 even with a valid body.
  EXPECT_EQ(Do("PUT", "/Groups/" + id, R"({"displayName":"Taken"})").status, 409);
  EXPECT_EQ(Do("PUT", "/Groups/" + id, R"({"displayName":" "})").Text("detail"), "displayName is required");
  EXPECT_EQ(Do("PUT", "/Groups/nope", R"({"displayName":"x"})").status, 404);
}

// Deleting a user through SCIM leaves the membership row in place, so the group still lists the
// id.
TEST_F(ScimGroups, ADeletedUserStaysAMember) {
  const std::string id = Group("Team", {ann_});
  ASSERT_EQ(Do("DELETE", "/Users/" + ann_).status, 204);
  EXPECT_EQ(Do("GET", "/Groups/" + id).Text("members.0.value"), ann_);
}

}  // namespace
}  // namespace kestramar::scim
