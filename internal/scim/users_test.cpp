#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/browser.h"
#include "internal/core/idp_client.h"
#include "internal/core/jit_users.h"
#include "internal/core/login.h"
#include "internal/scim/protocol.h"
#include "internal/scim/scim_testing.h"
#include "internal/secrets/password.h"
#include "internal/store/store.h"

namespace kestramar::scim {
namespace {

using db::testing::Must;

using testing::Answer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ScimUsers : public testing::ScimTest {
 protected:
  std::string Column(const std::string& id, const std::string& column) {
    return db::testing::Scalar(db_->Writer(),
                               "SELECT coalesce(" + column + ", '<null>') FROM users WHERE id = ?1", {id});
  }
  Answer Patch(const std::string& id, const std::string& ops) {
    return Do("PATCH", "/Users/" + id,
              R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":)" + ops + "}");
  }
  // "action|details" of the endpoint's audit rows for users, oldest first;
  // also checks they carry the endpoint's actor.
  std::vector<std::string> UserAudit(const std::string& target = "") {
    std::vector<std::string> out;
    const std::string endpoint = db::testing::Scalar(db_->Writer(), "SELECT id FROM scim_endpoints");
    for (const std::string& row : AuditRows(org_, "user.")) {
      std::vector<std::string> f;
      for (std::size_t at = 0;;) {
        const auto bar = row.find('|', at);
        f.push_back(row.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        if (bar == std::string::npos) break;
        at = bar + 1;
      }
      if (!target.empty() && f[4] != target) continue;
      EXPECT_EQ(f[1], "scim") << row;
      EXPECT_EQ(f[2], endpoint) << row;
      out.push_back(f[0] + "|" + f.back());
    }
    return out;
  }
};

TEST_F(ScimUsers, CreateStoresTheRulesAndAnswersTheResource) {
  const Answer a = Do("POST", "/Users", R"({
    "schemas":["urn:ietf:params:scim:schemas:core:2.0:User"], "userName":"Ann.Lee", "externalId":"ext-1",
    "name":{"givenName":" Ann","familyName":"Lee  "},
    "emails":[{"value":"other@example.test","type":"home"},{"value":"Ann.Lee@Example.TEST","primary":true}]})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.content_type, "application/scim+json");
  const std::string id = a.Text("id");
  EXPECT_EQ(a.Text("schemas.0"), "urn:ietf:params:scim:schemas:core:2.0:User");
  EXPECT_EQ(a.Text("userName"), "Ann.Lee");
  EXPECT_EQ(a.Text("externalId"), "ext-1");
  EXPECT_EQ(a.Text("displayName"), "Ann Lee");
  EXPECT_EQ(a.Text("name.formatted"), "Ann Lee");
  EXPECT_EQ(a.Text("emails.0.value"), "ann.lee@example.test");
  EXPECT_EQ(a.Text("emails.0.type"), "work");
  EXPECT_EQ(a.At("active")->as_bool(), true);
  EXPECT_EQ(a.At("groups"), nullptr);
  EXPECT_EQ(a.Text("meta.resourceType"), "User");
  EXPECT_EQ(a.Text("meta.location"), "https://access.example.test/scim/v2/acme/Users/" + id);
  EXPECT_EQ(a.Text("meta.created"), "2023-11-14T22:13:20Z");  // milliseconds dropped
  EXPECT_EQ(Column(id, "idp_id") + " " + Column(id, "subject") + " " + Column(id, "org_role") + " " +
                Column(id, "org_role_source") + " " + Column(id, "issuer"),
            "idp-1 ext-1 user idp https://idp-1.example.test");
  EXPECT_THAT(UserAudit(), ElementsAre(R"(user.create|{"source":"scim","user_name":"Ann.Lee"})"));

  // Without e-mails a user name with an at sign is the e-mail; without an
  // external id the resource says "scim:" and its id.
  const Answer b = Do("POST", "/Users", R"({"userName":"Bo@Example.test","active":false})");
  ASSERT_EQ(b.status, 201) << b.body;
  EXPECT_EQ(b.Text("emails.0.value"), "bo@example.test");
  EXPECT_EQ(b.Text("externalId"), "scim:" + b.Text("id"));
  EXPECT_EQ(b.At("active")->as_bool(), false);
  EXPECT_EQ(Column(b.Text("id"), "status"), "suspended");
  EXPECT_EQ(b.At("displayName"), nullptr);
  EXPECT_TRUE(b.At("name")->as_object().empty());

  const Answer c = Do("POST", "/Users", R"({"userName":"carl"})");
  ASSERT_EQ(c.status, 201) << c.body;
  EXPECT_EQ(c.At("emails"), nullptr);
  EXPECT_EQ(Column(c.Text("id"), "email"), "");

  for (const char* bad : {"", "{}", R"({"userName":""})", R"({"userName":7})", "[1]", "{",
                          R"({"userName":"x","active":"no"})"}) {
    const Answer r = Do("POST", "/Users", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.Text("scimType"), "invalidValue") << bad;
    EXPECT_EQ(r.Text("detail"), "userName is required") << bad;
  }
}

TEST_F(ScimUsers, CreateLinksAnEarlierUserOfTheProviderByEmail) {
  const std::string local = MakeUser(org_);
  const std::string elsewhere = MakeIdpUser(org_, InsertIdp(org_, "idp-2"), {});
  // Two users of idp-1 share an e-mail: the earlier one is linked.
  const std::string later = MakeIdpUser(org_, idp_, {});
  const std::string earlier = MakeIdpUser(org_, idp_, {});
  Exec("UPDATE users SET email = 'pat@example.test', created_at = 5 WHERE id = ?1", {later});
  Exec("UPDATE users SET email = 'pat@example.test', created_at = 2, status = 'suspended' WHERE id = ?1",
       {earlier});

  const Answer a = Do("POST", "/Users", R"({"userName":"pat","emails":[{"value":"PAT@example.test"}],
                                          "displayName":"Other Name","active":true})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Text("id"), earlier);
  EXPECT_EQ(a.Text("displayName"), "User " + earlier);  // name, status and role stay
  EXPECT_EQ(a.At("active")->as_bool(), false);
  EXPECT_EQ(a.Text("externalId"), earlier);  // its subject, as the request has none
  EXPECT_EQ(a.Text("userName"), "pat");
  EXPECT_THAT(UserAudit(), ElementsAre(R"(user.scim.link|{"user_name":"pat"})"));

  // Linked once, never again: the next create with that e-mail takes the
  // later user, then a new one.
  EXPECT_EQ(CreateUser(R"({"userName":"pat2","externalId":"e2","emails":[{"value":"pat@example.test"}]})"),
            later);
  EXPECT_EQ(Column(later, "scim_external_id"), "e2");
  const std::string fresh = CreateUser(R"({"userName":"pat3","emails":[{"value":"pat@example.test"}]})");
  EXPECT_NE(fresh, later);
  EXPECT_NE(fresh, earlier);

  // A local account or another provider's user with the e-mail is not
  // linked.
  for (const std::string& other : {local, elsewhere}) {
    const std::string email = Column(other, "email");
    const std::string id = CreateUser(R"({"userName":")" + email + R"("})");
    EXPECT_NE(id, other);
    EXPECT_EQ(Column(id, "idp_id"), "idp-1");
  }
}

TEST_F(ScimUsers, ExternalIdsAreUniqueAmongLiveUsersAndFreedByDeletion) {
  const std::string id = CreateUser(R"({"userName":"a@example.test","externalId":"same"})");
  const Answer dup = Do("POST", "/Users", R"({"userName":"b@example.test","externalId":"same"})");
  EXPECT_EQ(dup.status, 409) << dup.body;
  EXPECT_EQ(dup.Text("scimType"), "uniqueness");
  EXPECT_EQ(dup.Text("detail"), "resource already exists");

  // An identity provider deletes the user, looks it up by its external id,
  // finds nothing, and creates it again: a new user takes the identity.
  const auto by_external = [&] {
    std::vector<std::string> ids;
    const Answer a = Do("GET", "/Users?filter=externalId%20eq%20%22same%22");
    EXPECT_EQ(a.status, 200) << a.body;
    for (const auto& r : a.At("Resources")->as_array()) ids.push_back(std::string(r.at("id").as_string()));
    return ids;
  };
  EXPECT_EQ(Do("DELETE", "/Users/" + id).status, 204);
  EXPECT_TRUE(by_external().empty());
  const Answer again = Do("POST", "/Users", R"({"userName":"a@example.test","externalId":"same"})");
  ASSERT_EQ(again.status, 201) << again.body;
  const std::string renewed = again.Text("id");
  EXPECT_NE(renewed, id);
  EXPECT_EQ(again.Text("externalId"), "same");
  EXPECT_EQ(by_external(), std::vector<std::string>{renewed});
  EXPECT_EQ(Column(renewed, "subject"), "same");
  // The deleted row stays, without the identity it gave up.
  EXPECT_EQ(Column(id, "status"), "deleted");
  EXPECT_EQ(Column(id, "scim_external_id"), "<null>");
  EXPECT_EQ(Column(id, "subject"), "deleted:" + id + ":same");
  EXPECT_THAT(UserAudit(id), ElementsAre(HasSubstr("user.create|"), HasSubstr("user.delete|"),
                                         R"(user.scim.release|{"external_id":"same","subject":"same"})"));
  EXPECT_THAT(UserAudit(renewed), ElementsAre(HasSubstr("user.create|")));

  // A replace or patch onto another live user's external id is refused whole.
  const std::string other = CreateUser(R"({"userName":"c@example.test","externalId":"c"})");
  const Answer put = Do("PUT", "/Users/" + other, R"({"externalId":"same","displayName":"New"})");
  EXPECT_EQ(put.status, 409) << put.body;
  const Answer patch = Patch(other, R"([{"op":"add","path":"externalId","value":"same"}])");
  EXPECT_EQ(patch.status, 409) << patch.body;
  EXPECT_EQ(Column(other, "name"), "");
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 3);
}

TEST_F(ScimUsers, ReplaceKeepsWhatItLeavesOutAndReactivates) {
  const std::string id =
      CreateUser(R"({"userName":"dee@example.test","externalId":"d","displayName":"Dee"})");
  ASSERT_EQ(Do("PUT", "/Users/" + id, R"({"userName":"dee-2","active":false})").status, 200);
  EXPECT_EQ(Column(id, "status") + " " + Column(id, "status_reason"), "suspended scim");
  EXPECT_EQ(Column(id, "email") + "|" + Column(id, "name") + "|" + Column(id, "scim_external_id"),
            "dee@example.test|Dee|d");

  const Answer a = Do("PUT", "/Users/" + id, R"({"userName":"dee-2"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.At("active")->as_bool(), true);
  EXPECT_EQ(Column(id, "status_reason"), "");
  EXPECT_EQ(a.Text("userName"), "dee-2");
  EXPECT_THAT(UserAudit(), ElementsAre(::testing::StartsWith("user.create|"),
                                       "user.suspend|{\"reason\":\"scim\",\"sessions_revoked\":0}",
                                       "user.scim.replace|{}", "user.activate|{}", "user.scim.replace|{}"));
  EXPECT_EQ(Do("PUT", "/Users/" + id, "not json").Text("scimType"), "invalidSyntax");
}

TEST_F(ScimUsers, PatchOperations) {
  const struct {
    std::string name, ops;
    int status;
    std::string column, want;  // the column after the request
    std::string audit_active;  // the `active` audited ("" when refused)
  } cases[] = {
      {"value object, op in any case", R"([{"op":"Replace","value":{"active":false}}])", 200, "status",
       "suspended", "false"},
      {"text False", R"([{"op":"replace","path":"active","value":"False"}])", 200, "status", "suspended",
       "false"},
      {"text yes", R"([{"op":"replace","path":"active","value":"yes"}])", 400, "status", "active", ""},
      {"lone remove", R"([{"op":"remove","path":"name.familyName"}])", 200, "name", "Eve", "null"},
      {"work e-mail path",
       R"([{"op":"replace","path":"emails[type eq \"work\"].value","value":"Eve@NEW.test"}])", 200, "email",
       "eve@new.test", "null"},
      {"e-mail list",
       R"([{"op":"add","path":"emails","value":[{"value":"x@a.test"},{"value":"Y@a.test","primary":true}]}])",
       200, "email", "y@a.test", "null"},
      {"name object", R"([{"op":"replace","path":"name","value":{"givenName":"Eva","familyName":"B"}}])", 200,
       "name", "Eva B", "null"},
      {"later pair wins",
       R"([{"op":"add","path":"displayName","value":"One"},{"op":"add","value":{"name.formatted":"Two"}}])",
       200, "name", "Two", "null"},
      {"non-text keeps", R"([{"op":"replace","path":"userName","value":5}])", 200, "scim_user_name",
       "eve@example.test", "null"},
      {"value not an object", R"([{"op":"replace","value":"x"}])", 400, "name", "Eve", ""},
      {"no operations", R"([])", 200, "name", "Eve", "null"},
  };
  for (const auto& c : cases) {
    const std::string id = CreateUser(R"({"userName":"eve@example.test","displayName":"Eve"})");
    const Answer a = Patch(id, c.ops);
    EXPECT_EQ(a.status, c.status) << c.name << a.body;
    EXPECT_EQ(Column(id, c.column), c.want) << c.name;
    if (c.audit_active.empty()) {
      EXPECT_EQ(a.Text("scimType"), "invalidValue") << c.name;
      EXPECT_THAT(UserAudit(id), ElementsAre(::testing::StartsWith("user.create|"))) << c.name;
    } else {
      EXPECT_THAT(UserAudit(id), ::testing::Contains("user.scim.patch|{\"active\":" + c.audit_active + "}"))
          << c.name;
    }
    Exec("UPDATE users SET status = 'deleted' WHERE id = ?1", {id});
  }
  const std::string id = CreateUser(R"({"userName":"f@example.test"})");
  EXPECT_EQ(Patch(id, R"([{"op":"replace","path":"active","value":"yes"}])").Text("detail"),
            "active must be boolean");
  EXPECT_EQ(Patch(id, R"([{"op":"replace","value":1}])").Text("detail"),
            "value must be an object without path");
  EXPECT_EQ(Do("PATCH", "/Users/" + id, R"({"Operations":{}})").Text("scimType"), "invalidSyntax");
  // The member name is matched without regard to case.
  EXPECT_EQ(
      Do("PATCH", "/Users/" + id, R"({"operations":[{"OP":"add","Path":"active","VALUE":false}]})").status,
      200);
  EXPECT_EQ(Column(id, "status"), "suspended");
  EXPECT_EQ(Patch(id, R"([{"op":"add","path":"active","value":"1"}])").status, 200);
  EXPECT_EQ(Column(id, "status"), "active");
}

TEST_F(ScimUsers, DeletedAndForeignUsersAreNotFound) {
  const std::string id = CreateUser(R"({"userName":"gone@example.test"})");
  const Answer del = Do("DELETE", "/Users/" + id);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(Column(id, "status") + " " + Column(id, "status_reason"), "deleted scim");
  const std::string local = MakeUser(org_);
  const std::string foreign = MakeIdpUser(org_, InsertIdp(org_, "idp-2"), {});
  for (const std::string& who : {id, local, foreign, std::string("nobody")}) {
    for (const char* method : {"GET", "PUT", "PATCH", "DELETE"}) {
      const std::string m = method;
      const Answer a = Do(method, "/Users/" + who,
                          m == "PATCH" ? R"({"Operations":[]})"
                          : m == "PUT" ? "{}"
                                       : "");
      EXPECT_EQ(a.status, 404) << method << " " << who;
      EXPECT_EQ(a.Text("detail"), "user not found") << method;
      EXPECT_EQ(a.At("scimType"), nullptr);
    }
  }
  EXPECT_EQ(Do("GET", "/Users").Int("totalResults"), 0);
  EXPECT_THAT(UserAudit(), ElementsAre(::testing::StartsWith("user.create|"), HasSubstr("user.delete|")));
}

TEST_F(ScimUsers, ListFilters) {
  CreateUser(R"({"userName":"Åsa@Example.test","externalId":"Ext-A"})");
  CreateUser(R"({"userName":"bob","externalId":"ext-b","emails":[{"value":"Bob@example.test"}]})");
  MakeUser(org_);  // a local account is never listed
  const struct {
    std::string filter;
    std::vector<std::string> user_names;
  } cases[] = {
      {"", {"Åsa@Example.test", "bob"}},
      {R"(userName eq "åsa@example.TEST")", {"Åsa@Example.test"}},
      {R"(USERNAME eq "BOB")", {"bob"}},
      {R"(externalId eq "Ext-A")", {"Åsa@Example.test"}},
      {R"(externalId eq "ext-a")", {}},
      {R"(emails eq "BOB@example.test")", {"bob"}},
      {R"(email eq "åsa@example.test")", {"Åsa@Example.test"}},
  };
  for (const auto& c : cases) {
    std::string query = "/Users";
    if (!c.filter.empty()) {
      query += "?filter=";
      for (unsigned char ch : c.filter) query += fmt::format("%{:02X}", ch);
    }
    const Answer a = Do("GET", query);
    ASSERT_EQ(a.status, 200) << c.filter << a.body;
    std::vector<std::string> names;
    for (const auto& r : a.At("Resources")->as_array())
      names.push_back(std::string(r.at("userName").as_string()));
    EXPECT_EQ(names, c.user_names) << c.filter;
  }
  Exec("DELETE FROM users");
  const Answer a = Do("GET", "/Users?filter=displayName%20eq%20%22x%22");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.Text("scimType"), "invalidFilter");
  EXPECT_EQ(a.Text("detail"), "unsupported filter attribute");
}

// Text beyond any real attribute is refused before anything is stored,
// with the attribute it was found in; so is an overlong filter.
TEST_F(ScimUsers, OverlongTextIsRefusedWithItsAttribute) {
  const std::string id = CreateUser(R"({"userName":"kim","emails":[{"value":"kim@example.test"}]})");
  const std::string huge(100 * 1024, 'a');
  const std::string at_bound(kMaxText, 'b');
  const struct {
    std::string method, path, body, detail;
  } cases[] = {
      {"POST", "/Users", R"({"userName":")" + huge + R"("})", "userName"},
      {"POST", "/Users", R"({"userName":"x","emails":[{"value":")" + huge + R"("}]})", "emails.0.value"},
      {"POST", "/Users", R"({"userName":"x","name":{"givenName":")" + huge + R"("}})", "name.givenName"},
      {"POST", "/Users", R"({"userName":"x",")" + huge + R"(":1})", "(name)"},
      {"PUT", "/Users/" + id, R"({"userName":"kim","displayName":")" + huge + R"("})", "displayName"},
      {"PATCH", "/Users/" + id,
       R"({"Operations":[{"op":"replace","path":"displayName","value":")" + huge + R"("}]})",
       "Operations.0.value"},
      {"POST", "/Groups", R"({"displayName":")" + huge + R"("})", "displayName"},
  };
  const std::string name_before = Column(id, "name");
  const std::int64_t users = Count("SELECT count(*) FROM users WHERE org_id = ?1", {org_});
  const std::int64_t groups = Count("SELECT count(*) FROM scim_groups WHERE org_id = ?1", {org_});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.detail);
    const Answer a = Do(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 400) << a.body.substr(0, 200);
    EXPECT_EQ(a.Text("scimType"), "invalidValue");
    EXPECT_EQ(a.Text("detail"), c.detail + " is longer than 8192 bytes");
  }
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE org_id = ?1", {org_}), users);
  EXPECT_EQ(Count("SELECT count(*) FROM scim_groups WHERE org_id = ?1", {org_}), groups);
  EXPECT_EQ(Column(id, "name"), name_before);
  // At the bound a value is taken.
  const Answer kept = Do("PUT", "/Users/" + id, R"({"userName":"kim","displayName":")" + at_bound + R"("})");
  EXPECT_EQ(kept.status, 200) << kept.body.substr(0, 200);

  const Answer f = Do("GET", "/Users?filter=userName%20eq%20%22" + huge + "%22");
  EXPECT_EQ(f.status, 400);
  EXPECT_EQ(f.Text("scimType"), "invalidFilter");
}

// A provisioned user may share a local owner's e-mail address, and is
// still another person: it is never linked to the local account (by a
// later create or an upstream sign-in), the password sign-in with that
// address reaches only the local account, and the owner's sessions,
// passkeys and tokens stay the owner's.
TEST_F(ScimUsers, AUserWithALocalOwnersEmailNeverBecomesTheOwner) {
  const std::string email = "owner@example.test";
  const std::string password = "correct horse battery";
  const std::string owner = MakeUser(org_, "owner");
  Exec("UPDATE users SET email = ?1, password_hash = ?2 WHERE id = ?3", {email, secrets::HashPassword(password, core::testing::kTestPasswordCost), owner});
  const auto session = SeedWebSession(org_, owner);
  const auto token = SeedAccessToken(org_, owner);
  Exec("INSERT INTO user_passkeys (id, org_id, user_id, name, credential_id, credential, created_at) "
       "VALUES ('pk-1', ?1, ?2, 'key', x'0102', '{}', 1)",
       {org_, owner});
  const auto owner_row = [&] {
    return db::testing::Rows(db_->Writer(),
                             "SELECT coalesce(idp_id, ''), issuer, subject, email, org_role, coalesce(password_hash, ''), "
                             "coalesce(scim_external_id, ''), coalesce(scim_user_name, ''), status "
                             "FROM users WHERE id = ?1",
                             {owner});
  };
  const auto before = owner_row();

  const std::string first = CreateUser(R"({"userName":")" + email + R"(","emails":[{"value":"OWNER@example.test"}]})");
  const std::string second =
      CreateUser(R"({"userName":"owner2","externalId":"e-2","emails":[{"value":")" + email + R"("}]})");
  for (const std::string& id : {first, second}) {
    EXPECT_NE(id, owner);
    EXPECT_EQ(Column(id, "idp_id"), idp_);
    EXPECT_EQ(Column(id, "email"), email);
    EXPECT_EQ(Column(id, "org_role"), "user");
  }
  EXPECT_NE(first, second);

  // An upstream sign-in of the provider with that address, verified: it
  // takes over a provisioned user, never the local account.
  core::idp::Identity identity;
  identity.Issuer = "https://idp-1.example.test";
  identity.Subject = "upstream-owner";
  identity.Email = email;
  identity.EmailVerified = true;
  identity.Name = "Upstream Owner";
  const sqlcgen::Idp idp = Must(svc_->Store.Org(org_).GetIdp(ctx_, idp_));
  core::LoginUser signed_in;
  ASSERT_TRUE(svc_->Store.Write(ctx_, [&](store::Tx& tx) -> base::Status {
    KM_ASSIGN_OR_RETURN(signed_in, core::upsertLoginUser(ctx_, tx, org_, identity, nullptr, idp));
    return base::Ok();
  }));
  EXPECT_NE(signed_in.User.ID, owner);
  EXPECT_EQ(signed_in.User.IdpID.value_or(""), idp_);

  // The password sign-in with the address is the owner's: it asks for the
  // owner's passkey, the one factor of the account.
  const core::LoginStep step = Must(svc_->LoginPassword(core::WithBrowser(ctx_, "browser-1"), "192.0.2.9", "test",
                                                        {.Email = email, .Password = password}));
  EXPECT_EQ(step.Step, "second_factor");
  EXPECT_THAT(step.Methods, ElementsAre("passkey"));

  // The owner is as before, and holds what it held.
  EXPECT_EQ(owner_row(), before);
  EXPECT_EQ(Must(svc_->ResolveOrgSession(ctx_, session.token, "192.0.2.9")).UserID, owner);
  EXPECT_EQ(Must(svc_->ResolveBearer(ctx_, token.token, "192.0.2.9")).UserID, owner);
  EXPECT_EQ(Count("SELECT count(*) FROM user_passkeys WHERE user_id = ?1", {owner}), 1);
  for (const std::string& id : {first, second, signed_in.User.ID}) {
    EXPECT_EQ(Count("SELECT count(*) FROM user_passkeys WHERE user_id = ?1", {id}), 0) << id;
    EXPECT_EQ(Count("SELECT count(*) FROM access_tokens WHERE user_id = ?1", {id}), 0) << id;
    EXPECT_EQ(Count("SELECT count(*) FROM user_sessions WHERE user_id = ?1", {id}), 0) << id;
  }
}

}  // namespace
}  // namespace kestramar::scim
