#include "platform/openapi/router.h"

#include <gtest/gtest.h>

#include "platform/openapi/loader.h"

namespace kestramar::openapi {
namespace {

constexpr std::string_view kRoutes = R"({
  "openapi": "3.0.3",
  "servers": [{"url": "/api/v1"}],
  "paths": {
    "/org/devices": {"get": {"operationId": "ListDevices", "responses": {}}},
    "/org/devices/{id}": {
      "parameters": [{"name": "id", "in": "path", "required": true, "schema": {"type": "string"}}],
      "get": {"operationId": "GetDevice", "responses": {}},
      "patch": {"operationId": "UpdateDevice", "responses": {}}},
    "/org/devices/mine": {"get": {"operationId": "MyDevices", "responses": {}}},
    "/org/teams/{id}/members/{memberId}": {"delete": {"operationId": "RemoveMember",
      "parameters": [{"name": "id", "in": "path", "required": true}, {"name": "memberId", "in": "path", "required": true}],
      "responses": {}}},
    "/org/{kind}/mine/x": {"get": {"operationId": "KindMineX",
      "parameters": [{"name": "kind", "in": "path", "required": true}], "responses": {}}}
  }
})";

TEST(RouteFinder, Finds) {
  auto doc = Loader().LoadFromData(kRoutes);
  ASSERT_TRUE(doc) << doc.error().message();
  auto finder = RouteFinder::Build(*doc);
  ASSERT_TRUE(finder) << finder.error().message();
  struct Case {
    std::string method, path, op;  // op empty: no match
    std::vector<std::string> values;
  } cases[] = {
      {"GET", "/api/v1/org/devices", "ListDevices", {}},
      {"GET", "/api/v1/org/devices/abc", "GetDevice", {"abc"}},
      {"HEAD", "/api/v1/org/devices/abc", "GetDevice", {"abc"}},
      {"PATCH", "/api/v1/org/devices/a%2Fb", "UpdateDevice", {"a%2Fb"}},
      // Literal before value; a literal written with an escape is still it.
      {"GET", "/api/v1/org/devices/mine", "MyDevices", {}},
      {"GET", "/api/v1/org/devices/m%69ne", "MyDevices", {}},
      {"PATCH", "/api/v1/org/devices/mine", "UpdateDevice", {"mine"}},
      // A literal that leads nowhere gives way to the value.
      {"GET", "/api/v1/org/devices/mine/x", "KindMineX", {"devices"}},
      {"DELETE", "/api/v1/org/teams/t1/members/m2", "RemoveMember", {"t1", "m2"}},
      {"DELETE", "/api/v1/org/devices/abc", "", {}},
      {"GET", "/api/v1/org/devices/", "", {}},
      {"GET", "/api/v1/org/devices/abc/", "", {}},
      {"GET", "/api/v1", "", {}},
      {"GET", "/api/v10/org/devices", "", {}},
      {"GET", "/org/devices", "", {}},
      {"BREW", "/api/v1/org/devices", "", {}},
  };
  for (const auto& c : cases) {
    RouteMatch m;
    const bool found = finder->Find(c.method, c.path, m);
    EXPECT_EQ(found, !c.op.empty()) << c.method << " " << c.path;
    if (!found || c.op.empty()) continue;
    EXPECT_EQ(m.operation->operation_id, c.op) << c.path;
    std::vector<std::string> values(m.values.begin(), m.values.begin() + m.count);
    EXPECT_EQ(values, c.values) << c.path;
  }
  EXPECT_EQ(finder->PathNames(*doc->FindOperation("RemoveMember")), (std::vector<std::string>{"id", "memberId"}));
}

TEST(RouteFinder, RefusesBrokenDocuments) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"/a/{id}": {"get": {"operationId": "A", "responses": {}}}})", "without its path parameter"},
      {R"({"/a": {"get": {"operationId": "A", "parameters": [{"name": "id", "in": "path", "required": true}], "responses": {}}}})",
       "not in the template"},
      {R"({"/a": {"get": {"responses": {}}}})", "without operationId"},
  };
  for (const auto& [paths, want] : cases) {
    auto doc = Loader().LoadFromData(std::string(R"({"openapi":"3.0.3","paths":)") + std::string(paths) + "}");
    ASSERT_TRUE(doc) << doc.error().message();
    auto finder = RouteFinder::Build(*doc);
    ASSERT_FALSE(finder) << paths;
    EXPECT_NE(finder.error().message().find(want), std::string::npos) << finder.error().message();
  }
}

}  // namespace
}  // namespace kestramar::openapi
