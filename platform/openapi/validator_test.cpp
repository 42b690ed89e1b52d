#include "platform/openapi/validator.h"

#include <gtest/gtest.h>

#include "platform/openapi/loader.h"

namespace kestramar::openapi {
namespace {

constexpr std::string_view kDoc = R"({
  "openapi": "3.0.3",
  "servers": [{"url": "/api/v1"}],
  "paths": {
    "/things/{id}": {
      "parameters": [{"name": "id", "in": "path", "required": true, "schema": {"type": "string", "format": "uuid"}}],
      "put": {"operationId": "PutThing",
        "parameters": [
          {"name": "limit", "in": "query", "schema": {"type": "integer", "minimum": 1, "maximum": 500, "default": 100}},
          {"name": "mode", "in": "query", "schema": {"type": "string", "enum": ["a", "b"]}},
          {"name": "q", "in": "query", "schema": {"type": "string"}},
          {"name": "raw", "in": "query"},
          {"name": "who", "in": "query", "required": true, "schema": {"type": "string", "pattern": "^[a-z]{2,4}$"}}],
        "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Thing"}}}},
        "responses": {}}},
    "/logo": {"put": {"operationId": "PutLogo",
      "requestBody": {"required": true, "content": {"image/png": {"schema": {"type": "string", "format": "binary"}}}},
      "responses": {}}},
    "/plain": {"post": {"operationId": "PostPlain",
      "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Plain"}}}},
      "responses": {}}},
    "/opt": {"post": {"operationId": "Opt",
      "requestBody": {"content": {"application/json": {"schema": {"type": "object"}}}}, "responses": {}}}
  },
  "components": {"schemas": {
    "Mapping": {"type": "object", "required": ["value", "orgRole"], "properties": {
      "value": {"type": "string", "minLength": 1},
      "orgRole": {"type": "string", "enum": ["owner", "admin"]}}},
    "Plain": {"type": "object", "required": ["name", "roleMappings"], "additionalProperties": false, "properties": {
      "name": {"type": "string", "pattern": "^[a-z]{1,8}$"},
      "roleMappings": {"type": "array", "maxItems": 3, "items": {"$ref": "#/components/schemas/Mapping"}},
      "opts": {"type": "object", "properties": {"ttl": {"type": "integer", "default": 60}, "on": {"type": "boolean"}}},
      "passkeys": {"type": "boolean", "default": false}}},
    "Base": {"type": "object", "properties": {"note": {"type": "string", "maxLength": 3, "nullable": true}}},
    "Thing": {"allOf": [{"$ref": "#/components/schemas/Base"}, {"type": "object", "required": ["name"],
      "properties": {
        "name": {"type": "string", "minLength": 1, "maxLength": 5},
        "email": {"type": "string", "format": "email"},
        "at": {"type": "string", "format": "date-time"},
        "count": {"type": "integer", "minimum": 0, "maximum": 10},
        "ratio": {"type": "number", "exclusiveMaximum": true, "maximum": 1},
        "code": {"type": "string", "pattern": "^[0-9]{6}$"},
        "config": {"type": "string", "maxLength": 20000},
        "tags": {"type": "array", "maxItems": 2, "items": {"type": "string"}},
        "roleMappings": {"type": "array", "items": {"$ref": "#/components/schemas/Mapping"}},
        "strict": {"type": "object", "additionalProperties": false, "properties": {"a": {"type": "boolean"}}},
        "free": {"type": "object", "additionalProperties": {"type": "integer"}},
        "hours": {"type": "integer", "default": 168},
        "local": {"type": "boolean", "default": false}}}]}
  }}
})";

class Validation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto doc = Loader().LoadFromData(kDoc);
    ASSERT_TRUE(doc) << doc.error().message();
    doc_ = std::make_unique<Document>(std::move(*doc));
    auto v = RequestValidator::Compile(*doc_);
    ASSERT_TRUE(v) << v.error().message();
    v_ = std::make_unique<RequestValidator>(std::move(*v));
  }
  std::optional<ValidationFailure> Run(std::string_view op, std::string_view id, std::string_view query,
                                       std::optional<std::string> body,
                                       std::string_view type = "application/json") {
    const std::string_view values[] = {id};
    RequestInput in;
    in.path_values = values;
    in.raw_query = query;
    in.content_type = type;
    in.body = body ? &*body : nullptr;
    out_ = {};
    return v_->Validate(*doc_->FindOperation(op), in, out_);
  }
  std::unique_ptr<Document> doc_;
  std::unique_ptr<RequestValidator> v_;
  Rewritten out_;
};

constexpr std::string_view kID = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";

TEST_F(Validation, Bodies) {
  struct Case {
    std::string body;
    std::string location, reason;  // both empty: accepted
  } cases[] = {
      {R"({"name":"ab","extra":{"x":1}})", "", ""},
      {R"({"name":"ab","note":null,"email":"a.b@example.test","at":"2024-02-29T10:00:00.5+01:00","count":10,)"
       R"("ratio":0.5,"code":"123456","tags":["x","y"],"roleMappings":[{"value":"v","orgRole":"admin"}],)"
       R"("strict":{"a":true},"free":{"k":3}})",
       "", ""},
      {R"({})", "name", "must have required property 'name'"},
      {R"({"name":5})", "name", "must be string"},
      {R"({"name":"abcdef"})", "name", "must NOT have more than 5 characters"},
      {R"({"name":"\u00e9\u00e9\u00e9\u00e9\u00e9"})", "", ""},  // five code points, ten bytes
      {R"({"name":""})", "name", "must NOT have fewer than 1 characters"},
      {R"({"name":"a","note":"abcd"})", "note", "must NOT have more than 3 characters"},
      {R"({"name":"a","email":"not-an-address"})", "email", "must match format \"email\""},
      {R"({"name":"a","at":"2023-02-29T10:00:00Z"})", "at", "must match format \"date-time\""},
      {R"({"name":"a","count":1.5})", "count", "must be integer"},
      {R"({"name":"a","count":11})", "count", "must be <= 10"},
      {R"({"name":"a","count":-1})", "count", "must be >= 0"},
      {R"({"name":"a","ratio":1})", "ratio", "must be < 1"},
      {R"({"name":"a","code":"12345"})", "code", "must match pattern \"^[0-9]{6}$\""},
      {R"({"name":"a","tags":["x","y","z"]})", "tags", "must NOT have more than 2 items"},
      {R"({"name":"a","tags":["x",1]})", "tags.1", "must be string"},
      {R"({"name":"a","roleMappings":[{"value":"v","orgRole":"admin"},{"value":1,"orgRole":"admin"}]})",
       "roleMappings.1.value", "must be string"},
      {R"({"name":"a","roleMappings":[{"value":"v","orgRole":"king"}]})", "roleMappings.0.orgRole",
       "must be equal to one of the allowed values"},
      {R"({"name":"a","roleMappings":[{"orgRole":"admin"}]})", "roleMappings.0.value",
       "must have required property 'value'"},
      {R"({"name":"a","strict":{"b":1}})", "strict.b", "must NOT have additional properties"},
      {R"({"name":"a","free":{"k":"x"}})", "free.k", "must be integer"},
      {R"([1])", "", "must be object"},
  };
  for (const auto& c : cases) {
    auto bad = Run("PutThing", kID, "who=abc", c.body);
    if (c.reason.empty()) {
      EXPECT_FALSE(bad) << c.body << ": " << bad->Text();
      continue;
    }
    ASSERT_TRUE(bad) << c.body;
    EXPECT_EQ(bad->kind, FailureKind::kBody) << c.body;
    EXPECT_TRUE(bad->schema) << c.body;
    EXPECT_EQ(bad->location, c.location) << c.body;
    EXPECT_EQ(bad->reason, c.reason) << c.body;
  }
  auto bad = Run("PutThing", kID, "who=abc", std::string(R"({"name":"a","tags":["x",1]})"));
  EXPECT_EQ(bad->Text(), "request body has an error: tags.1: must be string");
}

TEST_F(Validation, Parameters) {
  struct Case {
    std::string id, query;
    std::string param, reason;  // empty: accepted
    bool schema = true;
  } cases[] = {
      {std::string(kID), "who=abc&limit=500&mode=b", "", ""},
      {std::string(kID), "who=a%62c&x=1", "", ""},
      {"not-a-uuid", "who=abc", "id", "must match format \"uuid\""},
      {std::string(kID), "", "who", "in query is required", false},
      {std::string(kID), "who=abcde", "who", "must match pattern \"^[a-z]{2,4}$\""},
      {std::string(kID), "who=abc&limit=0", "limit", "must be >= 1"},
      {std::string(kID), "who=abc&limit=501", "limit", "must be <= 500"},
      {std::string(kID), "who=abc&limit=ten", "limit", "must be integer"},
      {std::string(kID), "who=abc&limit=1.5", "limit", "must be integer"},
      {std::string(kID), "who=abc&mode=c", "mode", "must be equal to one of the allowed values"},
  };
  for (const auto& c : cases) {
    auto bad = Run("PutThing", c.id, c.query, std::string(R"({"name":"a"})"));
    if (c.reason.empty()) {
      EXPECT_FALSE(bad) << c.query << ": " << bad->Text();
      continue;
    }
    ASSERT_TRUE(bad) << c.query;
    EXPECT_EQ(bad->kind, FailureKind::kParameter) << c.query;
    EXPECT_EQ(bad->parameter, c.param) << c.query;
    EXPECT_EQ(bad->reason, c.reason) << c.query;
    EXPECT_EQ(bad->schema, c.schema) << c.query;
    EXPECT_TRUE(bad->location.empty());
  }
  EXPECT_EQ(Run("PutThing", kID, "who=abc&limit=0", std::string("{}"))->Text(),
            "parameter \"limit\" has an error: must be >= 1");
}

// Strings the document leaves unbounded are held to the default bounds,
// in parameters and at any depth of a body; a bound of the document's own
// stands, above the default too.
TEST_F(Validation, UnboundedStringsHaveADefaultBound) {
  const StringBounds bounds;
  const std::string at_param(bounds.parameter, 'a'), over_param(bounds.parameter + 1, 'a');
  const std::string at_body(bounds.body, 'a'), over_body(bounds.body + 1, 'a');
  struct Case {
    std::string query, body;
    std::string where, reason;  // empty: accepted
  } cases[] = {
      {"who=abc&q=" + at_param + "&raw=" + at_param, R"({"name":"a"})", "", ""},
      {"who=abc&q=" + over_param, R"({"name":"a"})", "q", "must NOT have more than 1024 characters"},
      {"who=abc&raw=" + over_param, R"({"name":"a"})", "raw", "must NOT have more than 1024 characters"},
      {"who=abc", R"({"name":"a","tags":[")" + at_body + R"("]})", "", ""},
      {"who=abc", R"({"name":"a","tags":[")" + over_body + R"("]})", "tags.0", "must NOT have more than 8192 characters"},
      {"who=abc", R"({"name":"a","roleMappings":[{"value":")" + over_body + R"(","orgRole":"admin"}]})",
       "roleMappings.0.value", "must NOT have more than 8192 characters"},
      {"who=abc", R"({"name":"a","config":")" + std::string(20000, 'c') + R"("})", "", ""},
      {"who=abc", R"({"name":"a","config":")" + std::string(20001, 'c') + R"("})", "config",
       "must NOT have more than 20000 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where + " " + c.reason);
    auto bad = Run("PutThing", kID, c.query, c.body);
    if (c.reason.empty()) {
      EXPECT_FALSE(bad) << bad->Text();
      continue;
    }
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->kind == FailureKind::kParameter ? bad->parameter : bad->location, c.where);
    EXPECT_EQ(bad->reason, c.reason);
  }
  // The same through the pass that validates while parsing.
  auto bad = Run("PostPlain", kID, "", R"({"name":"a","roleMappings":[{"value":")" + over_body + R"(","orgRole":"admin"}]})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->location, "roleMappings.0.value");
}

// A schema without allOf: bodies take the pass that validates while
// parsing, which must agree with the full check on verdict, first fault
// and the defaults it writes in.
TEST_F(Validation, PlainBodies) {
  struct Case {
    std::string body;
    std::string location, reason;  // both empty: accepted
    std::optional<std::string> rewritten;
  } cases[] = {
      {R"({"name":"ab","roleMappings":[{"value":"v","orgRole":"admin"}],"opts":{"ttl":5},"passkeys":true})", "", "",
       std::nullopt},
      {R"({"name":"ab","roleMappings":[],"opts":{"on":true}})", "", "",
       R"({"name":"ab","roleMappings":[],"opts":{"on":true,"ttl":60},"passkeys":false})"},
      {R"({"name":"abc","roleMappings":[],"passkeys":true})", "", "", std::nullopt},
      {R"({"name":"aBc","roleMappings":[],"passkeys":true})", "name", "must match pattern \"^[a-z]{1,8}$\""},
      // A missing required property comes before a member's fault.
      {R"({"roleMappings":[{"value":1,"orgRole":"admin"}]})", "name", "must have required property 'name'"},
      {R"({"name":"ab","roleMappings":[{"value":"v","orgRole":"king"}]})", "roleMappings.0.orgRole",
       "must be equal to one of the allowed values"},
      {R"({"name":"ab","roleMappings":[{"value":"v","orgRole":"admin"}],"opts":{"ttl":"x"}})", "opts.ttl",
       "must be integer"},
      {R"({"name":"ab","roleMappings":[],"other":1})", "other", "must NOT have additional properties"},
      {R"({"name":"ab","roleMappings":[{},{},{},{}]})", "roleMappings", "must NOT have more than 3 items"},
      {R"({"name":"ab","roleMappings":null})", "roleMappings", "must be array"},
  };
  for (const auto& c : cases) {
    auto bad = Run("PostPlain", kID, "", c.body);
    if (c.reason.empty()) {
      EXPECT_FALSE(bad) << c.body << ": " << bad->Text();
      EXPECT_EQ(out_.body, c.rewritten) << c.body;
      continue;
    }
    ASSERT_TRUE(bad) << c.body;
    EXPECT_EQ(bad->location, c.location) << c.body;
    EXPECT_EQ(bad->reason, c.reason) << c.body;
  }
  for (std::string body : {R"({"name":"ab","roleMappings":[]} x)", R"({"name":"ab",)"}) {
    auto bad = Run("PostPlain", kID, "", body);
    ASSERT_TRUE(bad) << body;
    EXPECT_FALSE(bad->schema) << body;
    EXPECT_TRUE(bad->reason.starts_with("is not valid JSON")) << body;
  }
}

TEST_F(Validation, DefaultsAreWrittenInOnlyWhenAbsent) {
  EXPECT_FALSE(Run("PutThing", kID, "who=abc", std::string(R"({"name":"a"})")));
  EXPECT_EQ(out_.raw_query, "who=abc&limit=100");
  EXPECT_EQ(out_.body, R"({"name":"a","hours":168,"local":false})");
  EXPECT_FALSE(Run("PutThing", kID, "who=abc&limit=3", std::string(R"({"name":"a","hours":1,"local":true})")));
  EXPECT_FALSE(out_.raw_query);
  EXPECT_FALSE(out_.body);
}

TEST_F(Validation, BodiesAndContentTypes) {
  struct Case {
    std::string op, type;
    std::optional<std::string> body;
    FailureKind kind;
    bool ok;
  } cases[] = {
      {"PutLogo", "image/png", std::string("\x89PNG", 4), FailureKind::kRequest, true},
      {"PutLogo", "IMAGE/PNG", std::string("\x89PNG", 4), FailureKind::kRequest, true},
      {"PutLogo", "image/gif", std::string("GIF8"), FailureKind::kRequest, false},
      {"PutLogo", "image/png", std::nullopt, FailureKind::kBody, false},
      {"PutThing", "image/png", std::string(R"({"name":"abcdefgh"})"), FailureKind::kRequest, false},
      {"PutThing", "", std::string(R"({"name":"a"})"), FailureKind::kRequest, false},
      {"PutThing", "application/json; charset=utf-8", std::string(R"({"name":"a"})"), FailureKind::kBody, true},
      {"PutThing", "application/json", std::string(R"({"name":)"), FailureKind::kBody, false},
      {"PutThing", "application/json", std::nullopt, FailureKind::kBody, false},
      {"Opt", "", std::nullopt, FailureKind::kBody, true},
  };
  for (const auto& c : cases) {
    auto bad = Run(c.op, kID, "who=abc", c.body, c.type);
    EXPECT_EQ(!bad, c.ok) << c.op << " " << c.type << (bad ? ": " + bad->Text() : "");
    if (bad) {
      EXPECT_EQ(bad->kind, c.kind) << c.op << " " << c.type;
    }
  }
  EXPECT_TRUE(v_->ImageBody(*doc_->FindOperation("PutLogo")));
  EXPECT_FALSE(v_->ImageBody(*doc_->FindOperation("PutThing")));
}

TEST(ValidatorCompile, RefusesWhatItCannotApply) {
  for (std::string_view schema : {R"({"type": "strin"})", R"({"type": "string", "pattern": "(["})",
                                  R"({"oneOf": [{"type": "string"}]})", R"({"type": "string", "maxLength": "x"})"}) {
    const std::string json = std::string(R"({"openapi":"3.0.3","paths":{"/a":{"post":{"operationId":"A",)"
                                         R"("requestBody":{"content":{"application/json":{"schema":)") +
                             std::string(schema) + "}}},\"responses\":{}}}}}";
    auto doc = Loader().LoadFromData(json);
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_FALSE(RequestValidator::Compile(*doc)) << schema;
  }
}

}  // namespace
}  // namespace kestramar::openapi
