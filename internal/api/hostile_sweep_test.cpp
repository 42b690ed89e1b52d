// Sweeps of every operation of the document with hostile input: values far
// longer than any real client sends, in every string query parameter and
// every string body field, and state-changing calls of a signed-in owner
// made without the CSRF header.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <iterator>
#include <set>
#include <string>
#include <vector>

// The records first: the fixture's Written names their writers.
#include "internal/api/api_test_fixture.h"
#include "internal/api/convert.h"
#include "internal/api/gen/operations.h"
#include "platform/base/testing/read_file.h"
#include "platform/base/testing/shell.h"
#include "tests/api/sweep_call.h"

namespace kestramar::api {
namespace {

namespace json = boost::json;

using kestramar::base::testutil::ReadFile;

// The object a schema node stands for, through "$ref".
const json::object& Resolved(const json::value& doc, const json::value& node) {
  const json::object& o = node.as_object();
  const auto* ref = o.if_contains("$ref");
  if (!ref) return o;
  std::string_view path = ref->as_string();
  path.remove_prefix(2);  // "#/"
  const json::value* at = &doc;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    at = &at->at(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return Resolved(doc, *at);
}

bool IsText(const json::object& schema) {
  const auto* t = schema.if_contains("type");
  return (!t || t->as_string() == "string") && !schema.contains("enum") && !schema.contains("properties") &&
         !schema.contains("allOf") && !schema.contains("items");
}

// The names of the string properties of an object schema (with allOf).
void TextProperties(const json::value& doc, const json::object& schema, std::set<std::string>& out) {
  if (const auto* all = schema.if_contains("allOf"))
    for (const auto& part : all->as_array()) TextProperties(doc, Resolved(doc, part), out);
  if (const auto* props = schema.if_contains("properties"))
    for (const auto& kv : props->as_object())
      if (IsText(Resolved(doc, kv.value()))) out.emplace(kv.key());
}

// The paths of the string leaves of a value ("a", "b.0", "c.d").
void TextLeaves(const json::value& v, const std::string& at, std::vector<std::string>& out) {
  const auto below = [&](std::string_view step) { return at.empty() ? std::string(step) : at + "." + std::string(step); };
  if (v.is_string() && !at.empty()) out.push_back(at);
  if (v.is_object())
    for (const auto& kv : v.as_object()) TextLeaves(kv.value(), below(kv.key()), out);
  if (v.is_array())
    for (std::size_t i = 0; i < v.as_array().size(); ++i) TextLeaves(v.as_array()[i], below(std::to_string(i)), out);
}

// `v` with the value at `path` (dotted, as TextLeaves gives it) set to
// `text`; a missing last step is added to its object.
json::value WithText(json::value v, std::string_view path, const std::string& text) {
  json::value* at = &v;
  while (true) {
    const std::size_t dot = path.find('.');
    const std::string step(path.substr(0, dot));
    json::value* next = nullptr;
    if (at->is_object()) {
      next = &at->as_object()[step];
    } else {
      next = &at->as_array().at(std::stoul(step));
    }
    if (dot == std::string_view::npos) {
      *next = json::string(text);
      return v;
    }
    at = next;
    path.remove_prefix(dot + 1);
  }
}

class HostileSweepTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    if (HasFatalFailure()) return;
    doc_ = json::parse(ReadFile(KM_APIGEN_JSON));
    fixtures_ = json::parse(base::testutil::Sh(KM_RECORDS_DUMP).out);
    owner_ = MakeUser(alpha_.ID, "owner");
    bearer_ = BearerAuth(SeedAccessToken(alpha_.ID, owner_).token);
    session_ = CookieAuth(kSessionCookie, SeedWebSession(alpha_.ID, owner_).token);
  }
  const json::object& OperationObject(const apigen::OperationInfo& op) const {
    std::string method(op.method);
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return doc_.at("paths").at(op.path).at(method).as_object();
  }
  // `call` as `auth` sends it; with the CSRF header when `csrf`.
  Reply Send(const testutil::SweepCall& call, const std::pair<std::string, std::string>& auth, bool csrf) {
    http::Headers h;
    if (!auth.first.empty()) h.Add(auth.first, auth.second);
    if (csrf) h.Add("X-Kestramar-CSRF", "1");
    if (!call.body.empty()) h.Add("Content-Type", call.type);
    http::Request r(call.method, "/api/v1" + call.target, std::move(h), call.body);
    return HandlerTest::Send(r);
  }
  // Who may call `op`: the superadmin, the organisation's owner by token,
  // or anyone.
  std::pair<std::string, std::string> CallerOf(const apigen::OperationInfo& op) const {
    if (op.permission.starts_with("superadmin")) return CookieAuth(kAdminCookie, root_token_);
    if (op.permission == "public") return {};
    return bearer_;
  }
  // Every row of every table, sorted.
  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    for (const std::string& table : db::testing::Column(
             db_->Writer(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
      for (std::string& row : db::testing::Rows(db_->Writer(), "SELECT * FROM \"" + table + "\""))
        out.push_back(table + ": " + std::move(row));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  json::value doc_, fixtures_;
  std::string owner_;
  std::pair<std::string, std::string> bearer_, session_;
};

// A 100 KB value in every string query parameter and in every string body
// field of every operation, as a caller the operation lets through: never
// a server failure.
TEST_F(HostileSweepTest, LongValuesNeverAnswerAServerFailure) {
  const std::string huge(100 * 1024, 'a');
  int sent = 0;
  for (const auto& op : apigen::Operations()) {
    SCOPED_TRACE(std::string(op.id));
    const testutil::SweepCall base = testutil::SweepCallOf(doc_, fixtures_, op, owner_);
    const auto auth = CallerOf(op);
    const auto expect_no_failure = [&](const testutil::SweepCall& call, const std::string& what) {
      const Reply r = Send(call, auth, true);
      ++sent;
      EXPECT_LT(r.status, 500) << what << ": " << r.body;
    };

    std::vector<json::value> params;
    const auto& item = doc_.at("paths").at(op.path).as_object();
    for (const json::object* holder : {&item, &OperationObject(op)})
      if (const auto* p = holder->if_contains("parameters"))
        params.insert(params.end(), p->as_array().begin(), p->as_array().end());
    for (const json::value& p : params) {
      const json::object& po = Resolved(doc_, p);
      if (po.at("in").as_string() != "query") continue;
      if (po.contains("schema") && !IsText(Resolved(doc_, po.at("schema")))) continue;
      testutil::SweepCall call = base;
      call.target += (call.target.find('?') == std::string::npos ? "?" : "&") + std::string(po.at("name").as_string()) +
                     "=" + huge;
      expect_no_failure(call, std::string(po.at("name").as_string()));
    }

    if (base.type != "application/json" || base.body.empty()) continue;
    const json::value body = json::parse(base.body);
    std::vector<std::string> fields;
    TextLeaves(body, "", fields);
    std::set<std::string> top;
    const auto& content = OperationObject(op).at("requestBody").at("content").as_object();
    TextProperties(doc_, Resolved(doc_, content.at("application/json").at("schema")), top);
    for (const std::string& name : top)
      if (std::find(fields.begin(), fields.end(), name) == fields.end()) fields.push_back(name);
    for (const std::string& field : fields) {
      testutil::SweepCall call = base;
      call.body = json::serialize(WithText(body, field, huge));
      expect_no_failure(call, field);
    }
  }
  EXPECT_GT(sent, 0);
}

// The owner's web session calls every state-changing operation without the
// CSRF header: each is refused, and nothing stored changes. Logout, which
// would end the session, comes last.
TEST_F(HostileSweepTest, NoStateChangesWithoutTheCsrfHeader) {
  std::vector<apigen::OperationInfo> ops(apigen::Operations().begin(), apigen::Operations().end());
  std::stable_partition(ops.begin(), ops.end(), [](const auto& op) { return op.id != "Logout"; });
  const std::vector<std::string> before = Stored();
  for (const auto& op : ops) {
    if (op.method == "GET") continue;
    SCOPED_TRACE(std::string(op.id));
    const Reply r = Send(testutil::SweepCallOf(doc_, fixtures_, op, owner_), session_, false);
    if (op.permission.starts_with("superadmin")) {
      EXPECT_EQ(r.status, 401) << r.body;
    } else {
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(r.code(), "csrf");
    }
  }
  const std::vector<std::string> after = Stored();
  std::vector<std::string> gone, added;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  EXPECT_TRUE(gone.empty() && added.empty()) << "before:\n"
                                             << fmt::format("{}", fmt::join(gone, "\n")) << "\nafter:\n"
                                             << fmt::format("{}", fmt::join(added, "\n"));
}

}  // namespace
}  // namespace kestramar::api
