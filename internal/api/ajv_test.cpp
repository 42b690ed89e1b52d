// Our request validator beside ajv with ajv-formats on every JSON request
// body of the document: the fixtures of the body's schema and mutations of
// them (testdata/ajv_bodies.cjs) get the same accept or refuse, and a
// refused mutation the same location.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "internal/api/server.h"
#include "platform/base/testing/shell.h"
#include "platform/openapi/validator.h"

namespace kestramar::api {
namespace {

namespace json = boost::json;

TEST(AgainstAjv, RequestBodies) {
  if (!std::filesystem::exists(std::string(KM_AJV_CHECKERS) + "/node_modules/ajv"))
    GTEST_SKIP() << "the checkers are not installed (scripts/setup.sh)";
  const auto out = base::testutil::Sh(std::string(KM_NODE) + " " + KM_AJV_SCRIPT + " " + KM_AJV_CHECKERS + " " +
                                      KM_APIGEN_JSON + " " + KM_RECORDS_DUMP);
  ASSERT_EQ(out.status, 0) << out.out;
  const json::value cases = json::parse(out.out);
  auto doc = Spec();
  ASSERT_TRUE(doc) << doc.error().message();
  auto validator = openapi::RequestValidator::Compile(*doc);
  ASSERT_TRUE(validator) << validator.error().message();
  int compared = 0, refused = 0;
  for (const auto& c : cases.as_array()) {
    const std::string op(c.at("op").as_string()), mutation(c.at("mutation").as_string());
    const std::string body(c.at("body").as_string());
    const bool ajv_ok = c.at("ok").as_bool();
    const openapi::Operation* o = doc->FindOperation(op);
    ASSERT_NE(o, nullptr) << op;
    // Path and query values that pass, so that the body is what is judged.
    std::string query;
    for (const auto& p : o->parameters) {
      if (p.in == openapi::ParameterIn::kQuery && p.required) query += (query.empty() ? "" : "&") + p.name + "=abcdefgh";
    }
    const std::string_view uuid = "00000000-0000-4000-8000-000000000001";
    const std::string_view values[] = {uuid, uuid, uuid, uuid};
    openapi::RequestInput in;
    in.path_values = values;
    in.raw_query = query;
    in.content_type = "application/json";
    in.body = &body;
    openapi::Rewritten rewritten;
    auto bad = validator->Validate(*o, in, rewritten);
    if (bad && bad->kind == openapi::FailureKind::kParameter) continue;  // a required path or query value
    ++compared;
    EXPECT_EQ(!bad, ajv_ok) << op << " (" << mutation << "): " << body << (bad ? " ours: " + bad->Text() : "");
    if (bad && !ajv_ok) {
      ++refused;
      EXPECT_EQ(bad->location, std::string(c.at("location").as_string())) << op << " (" << mutation << "): " << body;
    }
  }
  RecordProperty("compared", compared);
  RecordProperty("refused", refused);
  EXPECT_GT(compared, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace kestramar::api
