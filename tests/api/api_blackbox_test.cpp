// The REST API of the running executable, with curl over HTTPS: the audit
// list paged to its end, the JSON 404 of unknown paths and methods, and the
// tenancy sweep (a caller of organisation bravo calls every operation of
// the document with organisation alpha's ids).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "internal/api/gen/operations.h"
#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "tests/common/seed_lines.h"
#include "tests/common/served.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using kestramar::base::testutil::Sh;

constexpr std::string_view kPublicURL = "https://api.example.test";
constexpr int kAuditRecords = 250;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Reply {
  int status = 0;
  json::value body;
  std::string text(std::string_view key) const {
    const auto* o = body.if_object();
    const auto* v = o ? o->if_contains(key) : nullptr;
    return v && v->is_string() ? std::string(v->get_string()) : "";
  }
};

class ApiBlackBox : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string key = kestramar::base::Base64Encode(std::string(32, 'a'));
    const std::string data = dir_.File("data");
    const auto seeded = Sh(fmt::format("{} '{}' '{}' '{}' {}", KM_API_SEED, data, key, kPublicURL, kAuditRecords));
    ASSERT_EQ(seeded.status, 0) << seeded.out;
    seed_ = kestramar::testutil::SeedLines(seeded.out);
    ASSERT_EQ(seed_.size(), 4u) << seeded.out;
    server_ = kestramar::testutil::Served::Start(KM_SERVER_BIN, kPublicURL, key, data);
    ASSERT_TRUE(server_.error.empty()) << server_.error;
    addr_ = server_.addr;
  }
  void TearDown() override {
    EXPECT_EQ(server_.Stop(), 0) << (server_.process ? server_.process->err() : "");
  }

  // One request; `body` is written to a file for curl when set.
  Reply Curl(const std::string& method, const std::string& target, const std::string& token,
             const std::string& body = "", const std::string& type = "application/json") {
    std::string cmd = fmt::format("curl -sk --http2 --max-time 20 -X {} -H 'Authorization: Bearer {}'", method, token);
    if (!body.empty()) {
      const std::string file = dir_.File("body");
      std::ofstream(file, std::ios::binary) << body;
      cmd += fmt::format(" -H 'Content-Type: {}' --data-binary '@{}'", type, file);
    }
    cmd += fmt::format(" -w '\\n%{{http_code}}' 'https://{}/api/v1{}'", addr_, target);
    const auto r = Sh(cmd);
    Reply reply;
    const auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) {
      ADD_FAILURE() << "curl: " << r.out;
      return reply;
    }
    reply.status = std::atoi(r.out.c_str() + nl + 1);
    boost::system::error_code ec;
    reply.body = json::parse(r.out.substr(0, nl), ec);
    if (ec) reply.body = nullptr;
    return reply;
  }

  kestramar::base::testutil::TempDir dir_{"km-api-"};
  std::map<std::string, std::string> seed_;
  kestramar::testutil::Served server_;
  std::string addr_;
};

TEST_F(ApiBlackBox, AuditPagesAndUnknownRoutes) {
  std::set<std::string> seen;
  std::string cursor;
  int pages = 0;
  for (; pages < 10; ++pages) {
    const Reply r = Curl("GET", "/org/audit-events?limit=50&action=seed.event" + (cursor.empty() ? "" : "&cursor=" + cursor),
                         seed_["alpha_token"]);
    ASSERT_EQ(r.status, 200) << json::serialize(r.body);
    const auto& items = r.body.at("items").as_array();
    for (const auto& item : items) seen.insert(std::string(item.at("targetId").as_string()));
    cursor = r.text("nextCursor");
    if (items.empty()) {
      EXPECT_TRUE(cursor.empty());
      break;
    }
    EXPECT_EQ(items.size(), 50u);
    ASSERT_FALSE(cursor.empty()) << pages;
  }
  EXPECT_EQ(pages, 5);  // five full pages, then the empty one
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kAuditRecords));

  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/no/such/path"}, {"DELETE", "/org/audit-events"}, {"GET", "/org/audit-events/"}}) {
    const Reply r = Curl(method, target, seed_["alpha_token"]);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.text("code"), "not_found") << target;
    EXPECT_EQ(r.text("message"), "endpoint not found") << target;
  }
  EXPECT_EQ(Curl("GET", "/org/audit-events", "kmr_pat_bad_bad").status, 401);
}

// Every operation of the table, called by bravo's owner with alpha's ids
// and a body the document accepts. An operation still in the stand-in
// table answers 404 "endpoint not found"; each handler adds its row below.
TEST_F(ApiBlackBox, TenancySweep) {
  const json::value doc = json::parse(ReadFile(KM_APIGEN_JSON));
  const json::value fixtures = json::parse(Sh(KM_RECORDS_DUMP).out);
  const std::string alpha_id = seed_["alpha_org"];
  const std::string png("\x89PNG\r\n\x1a\n", 8);

  struct Expect {
    int status;
    std::string code;
  };
  // The operations with handlers, and what bravo's owner gets from them.
  const std::map<std::string, Expect, std::less<>> built = {
      {"ListAuditEvents", {200, ""}},
  };

  int swept = 0;
  for (const auto& op : kestramar::apigen::Operations()) {
    const auto& item = doc.at("paths").at(op.path).as_object();
    std::string method(op.method);
    for (char& c : method) c = static_cast<char>(std::tolower(c));
    const auto& o = item.at(method).as_object();
    // Path and query values from the operation's parameters.
    std::vector<json::value> params;
    if (const auto* p = item.if_contains("parameters")) params.insert(params.end(), p->as_array().begin(), p->as_array().end());
    if (const auto* p = o.if_contains("parameters")) params.insert(params.end(), p->as_array().begin(), p->as_array().end());
    std::string path(op.path), query;
    for (json::value p : params) {
      if (const auto* ref = p.as_object().if_contains("$ref")) {
        const std::string name(ref->as_string().subview().substr(ref->as_string().subview().rfind('/') + 1));
        p = doc.at("components").at("parameters").at(name);
      }
      const auto& po = p.as_object();
      const std::string name(po.at("name").as_string());
      const auto& schema = po.contains("schema") ? po.at("schema").as_object() : json::object();
      std::string value = "alpha";
      if (const auto* f = schema.if_contains("format"); f && f->as_string() == "uuid") value = alpha_id;
      if (const auto* m = schema.if_contains("minLength")) value = std::string(std::max<std::size_t>(m->to_number<std::size_t>(), 5), 'a');
      if (const auto* pat = schema.if_contains("pattern"); pat && std::string_view(pat->as_string()).find("svg") != std::string_view::npos)
        value = "alpha.svg";
      if (po.at("in").as_string() == "path") {
        path.replace(path.find("{" + name + "}"), name.size() + 2, value);
      } else if (po.contains("required") && po.at("required").as_bool()) {
        query += (query.empty() ? "?" : "&") + name + "=" + value;
      }
    }
    std::string body, type = "application/json";
    if (const auto* rb = o.if_contains("requestBody")) {
      const auto& content = rb->as_object().at("content").as_object();
      if (const auto* j = content.if_contains("application/json")) {
        const auto* ref = j->as_object().at("schema").as_object().if_contains("$ref");
        const std::string name = ref ? std::string(ref->as_string().subview().substr(ref->as_string().subview().rfind('/') + 1)) : "";
        const auto* fx = fixtures.as_object().if_contains(name);
        body = fx ? json::serialize(fx->as_array().at(1)) : "{}";
      } else {
        body = png;
        type = "image/png";
      }
    }
    const Reply r = Curl(std::string(op.method), path + query, seed_["bravo_token"], body, type);
    ++swept;
    const std::string_view perm = op.permission;
    if (auto it = built.find(op.id); it != built.end()) {
      EXPECT_EQ(r.status, it->second.status) << op.id << " " << json::serialize(r.body);
      if (op.id == "ListAuditEvents") {
        for (const auto& e : r.body.at("items").as_array()) EXPECT_NE(e.at("targetType").as_string(), "seed");
      }
    } else if (perm.starts_with("superadmin")) {
      EXPECT_EQ(r.status, 401) << op.id << " " << json::serialize(r.body);
    } else {
      EXPECT_EQ(r.status, 404) << op.id << " " << op.method << " " << path + query << " " << json::serialize(r.body);
      EXPECT_EQ(r.text("message"), "endpoint not found") << op.id;
    }
  }
  EXPECT_EQ(swept, 221);
}

}  // namespace
