#include "internal/scim/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/errors.h"
#include "internal/scim/scim_testing.h"
#include "platform/http/testing/recorder.h"

namespace kestramar::scim {
namespace {

using db::testing::Must;

using testing::Answer;
using testing::ScimTest;

TEST(ScimFilter, AcceptsOnlyAttributeEqQuotedValue) {
  const struct {
    std::string text;
    bool ok;
    std::string attr, value;
  } cases[] = {
      {"userName eq \"ann@example.test\"", true, "userName", "ann@example.test"},
      {" \t externalId\neq\r\f\"x\"  ", true, "externalId", "x"},
      {R"(userName eq "a\"b")", true, "userName", "a\"b"},
      {R"(userName eq "a\\b\n")", true, "userName", R"(a\\b\n)"},  // other pairs stay as sent
      {"userName eq \"\"", true, "userName", ""},
      {"userName EQ \"x\"", false, "", ""},
      {"emails.value eq \"x\"", false, "", ""},
      {"userName eq x", false, "", ""},
      {"userName eq \"x\" and active eq \"true\"", false, "", ""},
      {"userName co \"x\"", false, "", ""},
      {"userNameeq \"x\"", false, "", ""},
      {"userName eq\"x\"", false, "", ""},
      {R"(userName eq "x\")", false, "", ""},  // the closing quote is escaped
      {"userName eq \"x", false, "", ""},
  };
  for (const auto& c : cases) {
    auto f = parseFilter(c.text);
    ASSERT_EQ(f.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(f.error().message(), kFilterDetail);
      continue;
    }
    ASSERT_TRUE(f->has_value()) << c.text;
    EXPECT_EQ((*f)->attr, c.attr) << c.text;
    EXPECT_EQ((*f)->value, c.value) << c.text;
  }
  EXPECT_EQ(kFilterDetail.size(), 49u);
  auto none = parseFilter("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(ScimClientIP, DropsPortAndBrackets) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.7:51000", "192.0.2.7"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"192.0.2.7", "192.0.2.7"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clientIP(in), want) << in;
}

TEST(ScimFail, MapsConflictRefusalDomainErrorAndTheRest) {
  auto sink = std::make_shared<base::MemoryLogSink>();
  base::Logger log(sink, base::LogLevel::kDebug);
  const struct {
    base::Failure f;
    int status;
    std::string type, detail;
  } cases[] = {
      {conflict().Wrap("write"), 409, "uniqueness", "resource already exists"},
      {refuse(400, "invalidValue", "nope").Wrap("write"), 400, "invalidValue", "nope"},
      {core::ErrNotFound("user").Wrap("write"), 404, "", "user not found"},
      {base::Failure("disk on fire"), 500, "", "internal error"},
  };
  for (const auto& c : cases) {
    http::Recorder w;
    fail(w, log, c.f);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/scim+json");
    EXPECT_THAT(w.body(), ::testing::HasSubstr("\"status\":\"" + std::to_string(c.status) + "\""));
    EXPECT_THAT(w.body(), ::testing::HasSubstr("\"detail\":\"" + c.detail + "\""));
    EXPECT_EQ(w.body().find("scimType") != std::string::npos, !c.type.empty()) << w.body();
    EXPECT_TRUE(w.body().ends_with("}\n"));
  }
  std::string logs;
  for (const auto& line : sink->Lines()) logs += line + "\n";
  EXPECT_THAT(logs, ::testing::HasSubstr("level=ERROR msg=scim err=\"disk on fire\""));
  EXPECT_EQ(logs.find("user not found"), std::string::npos);
}

TEST_F(ScimTest, EveryRefusedTokenIs401WithoutScimType) {
  // Another organisation with its own endpoint and token.
  const std::string other = MakeOrg("other").ID;
  InsertIdp(other, "idp-o");
  const std::string other_token = Must(svc_->EnableSCIM(ctx_, Owner(other), "idp-o"));
  const std::string before = token_;
  struct Case {
    std::string name, authorization, slug = "acme";
  };
  std::vector<Case> cases = {
      {"no header", ""},
      {"lower-case scheme", "bearer " + token_},
      {"no blank", "Bearer" + token_},
      {"malformed token", "Bearer kmr_scim_nonsense"},
      {"other organisation's token", "Bearer " + other_token},
      {"unknown organisation", "Bearer " + token_, "nobody"},
  };
  const auto check = [&](const Case& c) {
    for (const char* path : {"/ServiceProviderConfig", "/ResourceTypes", "/Schemas", "/Users", "/Groups/x"}) {
      const Answer a = DoAs(c.authorization, c.slug, "GET", path);
      EXPECT_EQ(a.status, 401) << c.name << " " << path;
      EXPECT_EQ(a.Text("status"), "401") << c.name;
      EXPECT_EQ(a.Text("detail"), "invalid token") << c.name;
      EXPECT_EQ(a.Text("schemas.0"), "urn:ietf:params:scim:api:messages:2.0:Error") << c.name;
      EXPECT_EQ(a.At("scimType"), nullptr) << c.name;
    }
  };
  for (const auto& c : cases) check(c);

  // Blanks around the token are accepted.
  EXPECT_EQ(DoAs("Bearer   " + token_ + "  ", "acme", "GET", "/Users").status, 200);

  // Enabling again retires the earlier token.
  token_ = Must(svc_->EnableSCIM(ctx_, Owner(org_), idp_));
  check({"earlier token", "Bearer " + before});
  EXPECT_EQ(Do("GET", "/Users").status, 200);

  // A suspended organisation refuses its own token; so does a disabled
  // endpoint.
  Exec("UPDATE orgs SET status = 'suspended' WHERE id = ?1", {org_});
  check({"suspended organisation", "Bearer " + token_});
  Exec("UPDATE orgs SET status = 'active' WHERE id = ?1", {org_});
  Exec("UPDATE scim_endpoints SET status = 'disabled' WHERE org_id = ?1", {org_});
  check({"disabled endpoint", "Bearer " + token_});
  Must(svc_->DisableSCIM(ctx_, Owner(org_)));
  check({"no endpoint", "Bearer " + token_});
}

TEST_F(ScimTest, AnEndpointWithoutItsProviderIs500) {
  Exec("PRAGMA foreign_keys = OFF");
  Exec("UPDATE scim_endpoints SET idp_id = 'gone' WHERE org_id = ?1", {org_});
  const Answer a = Do("GET", "/Users");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Text("detail"), "SCIM endpoint has no identity provider");
}

TEST_F(ScimTest, DiscoveryResources) {
  const Answer sp = Do("GET", "/ServiceProviderConfig");
  EXPECT_EQ(sp.status, 200);
  EXPECT_EQ(sp.content_type, "application/scim+json");
  EXPECT_EQ(sp.Text("schemas.0"), "urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig");
  EXPECT_EQ(sp.At("patch.supported")->as_bool(), true);
  EXPECT_EQ(sp.Int("filter.maxResults"), 1000);
  for (const char* off : {"bulk.supported", "sort.supported", "etag.supported", "changePassword.supported"})
    EXPECT_EQ(sp.At(off)->as_bool(), false) << off;
  EXPECT_EQ(sp.Text("authenticationSchemes.0.type"), "oauthbearertoken");

  const Answer types = Do("GET", "/ResourceTypes");
  EXPECT_EQ(types.Int("totalResults"), 2);
  EXPECT_EQ(types.Text("Resources.0.endpoint"), "/Users");
  EXPECT_EQ(types.Text("Resources.1.schema"), "urn:ietf:params:scim:schemas:core:2.0:Group");
  EXPECT_EQ(types.At("startIndex"), nullptr);

  const Answer schemas = Do("GET", "/Schemas");
  EXPECT_EQ(schemas.Text("Resources.0.id"), "urn:ietf:params:scim:schemas:core:2.0:User");
  EXPECT_EQ(schemas.Text("Resources.1.name"), "Group");
  EXPECT_EQ(schemas.At("Resources.0.attributes"), nullptr);

  // A path under the mount point that no route matches is the router's.
  EXPECT_EQ(Do("GET", "/Bulk").status, 404);
}

TEST_F(ScimTest, PagingCutsTheListInMemory) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 5; ++i) {
    ids.push_back(CreateUser(R"({"userName":"u)" + std::to_string(i) + R"(@example.test"})"));
    now_ms_ += 1000;  // the list is in creation order
  }
  const struct {
    std::string query;
    std::int64_t start, per_page;
    std::vector<int> resources;  // 1-based positions
  } cases[] = {
      {"", 1, 5, {1, 2, 3, 4, 5}},
      {"?count=0", 1, 0, {}},
      {"?count=2", 1, 2, {1, 2}},
      {"?count=5000", 1, 5, {1, 2, 3, 4, 5}},
      {"?count=-1", 1, 5, {1, 2, 3, 4, 5}},
      {"?count=x", 1, 5, {1, 2, 3, 4, 5}},
      {"?startIndex=0&count=1", 1, 1, {1}},
      {"?startIndex=-3&count=1", 1, 1, {1}},
      {"?startIndex=x&count=1", 1, 1, {1}},
      {"?startIndex=4&count=10", 4, 2, {4, 5}},
      {"?startIndex=6", 6, 0, {}},
      {"?startIndex=9223372036854775807&count=1000", 9223372036854775807, 0, {}},
  };
  for (const auto& c : cases) {
    const Answer a = Do("GET", "/Users" + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.Int("totalResults"), 5) << c.query;
    EXPECT_EQ(a.Int("startIndex"), c.start) << c.query;
    EXPECT_EQ(a.Int("itemsPerPage"), c.per_page) << c.query;
    const auto* resources = a.At("Resources");
    ASSERT_NE(resources, nullptr) << c.query;
    std::vector<std::string> got, want;
    for (const auto& r : resources->as_array()) got.push_back(std::string(r.at("id").as_string()));
    for (int p : c.resources) want.push_back(ids[p - 1]);
    EXPECT_EQ(got, want) << c.query;
  }
}

TEST(ScimPaging, CountIsCappedAt1000) {
  const std::pair<std::string, std::int64_t> cases[] = {{"/x?count=5000", 1000},
                                                        {"/x?count=1000", 1000},
                                                        {"/x?count=-1", 100},
                                                        {"/x", 100},
                                                        {"/x?count=%2B7", 7}};
  for (const auto& [target, count] : cases) {
    http::Request req("GET", target);
    EXPECT_EQ(paging(req).count, count) << target;
  }
}

TEST_F(ScimTest, FiltersAreRefusedOrAppliedPerList) {
  for (const char* path :
       {"/Users?filter=userName%20EQ%20%22x%22", "/Users?filter=emails.value%20eq%20%22x%22",
        "/Users?filter=userName%20eq%20x", "/Groups?filter=displayName%20eq%20x"}) {
    const Answer a = Do("GET", path);
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.Text("scimType"), "invalidFilter") << path;
    EXPECT_EQ(a.Text("detail"), kFilterDetail) << path;
  }
  CreateUser(R"({"userName":"say\"hi@example.test"})");
  const Answer escaped = Do("GET", "/Users?filter=userName%20eq%20%22say%5C%22hi%40example.test%22");
  EXPECT_EQ(escaped.Int("totalResults"), 1) << escaped.body;
}

TEST_F(ScimTest, LastSyncMovesAfterAWriteOnly) {
  EXPECT_EQ(LastSync(), -1);
  now_ms_ += 60'000;
  const std::string id = CreateUser(R"({"userName":"ann@example.test"})");
  const std::int64_t after_create = LastSync();
  EXPECT_GE(after_create, Count("SELECT created_at FROM users WHERE id = ?1", {id}));
  now_ms_ += 60'000;
  Do("GET", "/Users/" + id);
  Do("GET", "/Users");
  Do("PATCH", "/Users/" + id,
     R"({"Operations":[{"op":"replace","path":"active","value":"yes"}]})");  // refused
  EXPECT_EQ(LastSync(), after_create);
  Do("DELETE", "/Users/" + id);
  EXPECT_GT(LastSync(), after_create);
}

TEST_F(ScimTest, BodiesOverTheLimitAreDecodingFailures) {
  const std::string big =
      R"({"userName":"x@example.test","displayName":")" + std::string(kMaxBody, 'a') + "\"}";
  const Answer a = Do("POST", "/Users", big);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.Text("scimType"), "invalidValue");
  EXPECT_EQ(Do("POST", "/Users", "{\"userName\":\"x\"} {}").status, 400);  // one value only
}

}  // namespace
}  // namespace kestramar::scim
