/*
 * Checks path cleaning, document loading and the lookups on a loaded document. Load builds a
 * Loader and parses in one step; the tests on operations, reference chains and servers feed it the
 * shared kDocument, while those on refusals and external documents write small JSON texts inline.
 * Resolved values are often compared by address, since two references to one target must yield the
 * same node and not equal copies.
 */
#include "platform/openapi/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "platform/openapi/document_json.h"

namespace kestramar::openapi {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The Loader is a temporary, so the checks that follow read a Document which has outlived both it
// and its options.
base::Result<Document> Load(std::string_view json, LoaderOptions options = {}) {
  return Loader(std::move(options)).LoadFromData(json);
}

TEST(CleanPath, ResolvesSlashesDotsAndParents) {
  // In "a/../../b.json" the first ".." removes "a" and the second finds nothing left to remove, so
  // it stays: "../b.json". With a leading slash there is no parent to keep, so "/../a.json"
  // becomes "/a.json".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},
      {"a.json", "a.json"},
      {"./a.json", "a.json"},
      {"a//b///c.json", "a/b/c.json"},
      {"a/./b/../c.json", "a/c.json"},
      {"a/b/", "a/b"},
      {"../../a.json", "../../a.json"},
      {"a/../../b.json", "../b.json"},
      {"/../a.json", "/a.json"},
      {"//x/./y/..", "/x"},
      {"/", "/"},
      {"a/..", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// "/things/{id}" stands before "/a" and "put" before "delete", so the order of the text differs
// from the order the test expects. The pointer token "a~1b%20c" names the key "a/b c": "%20" is a
// space and "~1" a slash. The "$ref" under "default" is plain data; taken for a reference it would
// name another document, and the load would fail for lack of a resolver.
constexpr std::string_view kDocument = R"({
  "openapi": "3.0.3",
  "servers": [{"url": "/api/v1", "description": "the API"}],
  "paths": {
    "/things/{id}": {
      "parameters": [
        {"$ref": "#/components/parameters/ID"},
        {"name": "verbose", "in": "query", "schema": {"type": "boolean"}}
      ],
      "put": {"operationId": "PutThing", "tags": ["things"],
              "parameters": [{"name": "verbose", "in": "query", "required": true, "schema": {"type": "string"}}],
              "responses": {"204": {"description": "Done"}}},
      "delete": {"operationId": "DeleteThing", "x-perm": "org:things.manage", "x-app": true, "x-other": 3,
                 "responses": {"204": {"description": "Deleted"}}}
    },
    "/a": {
      "get": {"operationId": "GetA", "tags": ["a", "b"],
              "responses": {"200": {"description": "OK", "content": {"application/json":
                  {"schema": {"$ref": "#/components/schemas/Outer"}}}}}}
    }
  },
  "components": {
    "parameters": {"ID": {"name": "id", "in": "path", "required": true,
                          "schema": {"$ref": "#/components/schemas/Uuid"}}},
    "schemas": {
      "Uuid": {"type": "string", "format": "uuid"},
      "Outer": {"$ref": "#/components/schemas/Middle"},
      "Middle": {"$ref": "#/components/schemas/a~1b%20c"},
      "a/b c": {"type": "object", "properties": {"n": {"type": "integer", "default": {"$ref": "not a reference"}}}}
    }
  }
})";

TEST(Loader, ListsOperationsByPathThenMethodWithTheirParameters) {
  auto doc = Load(kDocument);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->version(), "3.0.3");
  ASSERT_EQ(doc->servers().size(), 1u);
  EXPECT_EQ(doc->servers()[0].url, "/api/v1");
  EXPECT_EQ(doc->servers()[0].description, "the API");

  std::vector<std::string> order;
  for (const auto& op : doc->operations()) order.push_back(op.method + " " + op.path + " " + op.operation_id);
  // Paths sort first, which puts "/a" ahead, then methods within a path, DELETE before PUT.
  EXPECT_THAT(order, ElementsAre("GET /a GetA", "DELETE /things/{id} DeleteThing", "PUT /things/{id} PutThing"));

  const Operation* del = doc->FindOperation("DeleteThing");
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(del->index, 1u);
  EXPECT_EQ(del->StringExtension("x-perm"), "org:things.manage");
  EXPECT_TRUE(del->BoolExtension("x-app"));
  EXPECT_EQ(del->StringExtension("x-other"), "");  // not a string
  EXPECT_FALSE(doc->FindOperation("GetA")->BoolExtension("x-app"));
  EXPECT_THAT(doc->FindOperation("GetA")->tags, ElementsAre("a", "b"));
  EXPECT_EQ(doc->FindOperation("Missing"), nullptr);

  // The path item's parameters, the shared one reached through two references.
  ASSERT_EQ(del->parameters.size(), 2u);
  EXPECT_EQ(del->parameters[0].name, "id");
  EXPECT_EQ(del->parameters[0].in, ParameterIn::kPath);
  EXPECT_TRUE(del->parameters[0].required);
  EXPECT_EQ(del->parameters[0].type, "string");
  EXPECT_EQ(del->parameters[0].format, "uuid");
  EXPECT_FALSE(del->parameters[1].required);
  // The path item's first entry holds only a "$ref", so finding "name" shows that the lookup
  // returned the referenced parameter.
  EXPECT_EQ(ParameterObject(*doc, *del, 0).at("name").as_string(), "id");

  // The operation's own "verbose" replaces the path item's.
  const Operation* put = doc->FindOperation("PutThing");
  ASSERT_EQ(put->parameters.size(), 2u);
  // The replacement takes over position 1 and the count stays at two. The two versions differ in
  // both "required" and type, so a mix of them would show.
  EXPECT_EQ(put->parameters[1].name, "verbose");
  EXPECT_TRUE(put->parameters[1].required);
  EXPECT_EQ(put->parameters[1].type, "string");
  EXPECT_EQ(OperationObject(*doc, *put).at("operationId").as_string(), "PutThing");
}

TEST(Loader, ResolvesReferenceChainsAndPointerEscapes) {
  auto doc = Load(kDocument);
  ASSERT_TRUE(doc) << doc.error().message();
  const boost::json::value* outer = Schema(*doc, "Outer");
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer, Schema(*doc, "a/b c"));
  EXPECT_EQ(outer->at("type").as_string(), "object");
  EXPECT_EQ(Schema(*doc, "Nope"), nullptr);

  const auto& media = OperationObject(*doc, *doc->FindOperation("GetA"))
                          .at("responses").at("200").at("content").at("application/json").at("schema");
  EXPECT_EQ(&Resolve(*doc, media), outer);
  // A value that is no reference resolves to itself, literal data included.
  const auto& literal = outer->at("properties").at("n").at("default");
  // Both sides are addresses, so `literal` has to be a reference; a copied value would have an
  // address of its own.
  EXPECT_EQ(&Resolve(*doc, literal), &literal);
  EXPECT_EQ(Root(*doc).at("openapi").as_string(), "3.0.3");
}

TEST(Loader, RefusesBrokenDocumentsNamingThePlace) {
  // The place is itself a JSON pointer, so the path "/a" appears in it as "~1a" and an array
  // element by its index, as in "/x/0".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"openapi":"3.0.3","components":{"schemas":{"A":{"$ref":"#/components/schemas/B"}}}})",
       R"(/components/schemas/A: reference "#/components/schemas/B": no member "B")"},
      {R"({"openapi":"3.0.3","x":[{"$ref":"#/x/5"}]})", R"(/x/0: reference "#/x/5": no element "5")"},
      {R"({"openapi":"3.0.3","a":{"$ref":"#/b"},"b":{"$ref":"#/a"}})", "the references form a cycle"},
      {R"({"openapi":"3.0.3","a":{"$ref":"#/b%2"}})", "invalid percent escape"},
      {R"({"openapi":"3.0.3","a":{"$ref":"#b"}})", "a JSON pointer starts with"},
      {R"({"openapi":"3.0.3","a":{"$ref":"other.json#/A"}})",
       R"(/a: reference "other.json#/A": references to other documents are not allowed)"},
      {R"({"openapi":"3.0.3","paths":{"/a":{"get":{"operationId":"X"},"put":{"operationId":"X"}}}})",
       "operationId \"X\" is used twice"},
      {R"({"openapi":"3.0.3","paths":{"/a":{"get":{"parameters":[{"name":"q","in":"body"}]}}}})",
       R"(/paths/~1a/get: parameter "q" has location "body")"},
      {R"({"openapi":"2.0"})", "OpenAPI version \"2.0\" is not supported"},
      {R"({"info":{}})", "no \"openapi\" version"},
      {R"([1])", "not a JSON object"},
      {R"({"openapi":)", "parsing the document"},
  };
  for (const auto& [json, want] : cases) {
    auto doc = Load(json);
    ASSERT_FALSE(doc) << json;
    EXPECT_THAT(doc.error().message(), HasSubstr(want)) << json;
  }
}

TEST(Loader, AsksTheResolverForExternalDocumentsRelativeToTheReferrer) {
  std::vector<std::string> asked;
  LoaderOptions options;
  // The lambda keeps a reference to `asked`, so copies of `options` share that one list.
  options.resolve_external = [&](std::string_view url) -> base::Result<std::string> {
    asked.emplace_back(url);
    // "A" sits in dir/a.json, so its relative reference is joined to that document's directory;
    // the "#/A" in "A2" likewise points into a.json and not into the root document.
    if (CleanPath(url) == "dir/a.json") return R"({"A":{"$ref":"sub/../b.json#/B"},"A2":{"$ref":"#/A"}})";
    if (CleanPath(url) == "dir/b.json") return R"({"B":{"type":"string"}})";
    return base::Fail("path not found: " + CleanPath(url));
  };
  auto doc = Load(R"({"openapi":"3.0.3","s":{"$ref":"./dir//a.json#/A2"},"t":{"$ref":"dir/a.json#/A"}})", options);
  ASSERT_TRUE(doc) << doc.error().message();
  // URLs reach the resolver joined but not cleaned. "t" spells its document differently from "s",
  // yet both clean to dir/a.json, so it is not asked for again. The check must come before the
  // second Load, which adds to the list.
  EXPECT_THAT(asked, ElementsAre("./dir//a.json", "./dir//sub/../b.json"));  // each document once
  EXPECT_EQ(Resolve(*doc, Root(*doc).at("s")).at("type").as_string(), "string");
  EXPECT_EQ(&Resolve(*doc, Root(*doc).at("s")), &Resolve(*doc, Root(*doc).at("t")));

  auto missing = Load(R"({"openapi":"3.0.3","u":{"$ref":"x/./y//../z.json#/Z"}})", options);
  ASSERT_FALSE(missing);
  // The reference is quoted as written, while the resolver's own part shows the cleaned path: "."
  // is dropped and ".." removes "y".
  EXPECT_EQ(missing.error().message(), R"(/u: reference "x/./y//../z.json#/Z": path not found: x/z.json)");
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->message(), "path not found: x/z.json");
}

TEST(Document, ServersChangeOnlyInTheirOwnList) {
  auto doc = Load(kDocument);
  ASSERT_TRUE(doc);
  doc->set_servers({Server{"/elsewhere", ""}});
  EXPECT_EQ(doc->servers()[0].url, "/elsewhere");
  // The JSON tree keeps the servers as loaded. Boost.JSON writes members in insertion order, so
  // the text can be compared whole.
  EXPECT_EQ(boost::json::serialize(Root(*doc).at("servers")), R"([{"url":"/api/v1","description":"the API"}])");
  Document moved = std::move(*doc);
  EXPECT_EQ(moved.servers()[0].url, "/elsewhere");
  EXPECT_EQ(Schema(moved, "Outer")->at("type").as_string(), "object");  // resolved values survive the move
}

}  // namespace
}  // namespace kestramar::openapi
