// The SCIM endpoint of the running executable, driven with curl over HTTPS
// by the request shapes identity providers send (fixtures/), checked for
// the RFC 7644 message shapes.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/encoding.h"
#include "platform/base/testing/read_file.h"
#include "platform/base/testing/shell.h"
#include "tests/common/served.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using kestramar::base::testutil::Sh;

constexpr std::string_view kPublicURL = "https://scim.example.test";
constexpr std::string_view kUserURN = "urn:ietf:params:scim:schemas:core:2.0:User";
constexpr std::string_view kGroupURN = "urn:ietf:params:scim:schemas:core:2.0:Group";
constexpr std::string_view kListURN = "urn:ietf:params:scim:api:messages:2.0:ListResponse";
constexpr std::string_view kErrorURN = "urn:ietf:params:scim:api:messages:2.0:Error";

using kestramar::base::testutil::ReadFile;

std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

struct Reply {
  int status = 0;
  std::string content_type;
  std::string raw;
  json::value body;
  const json::value* at(std::string_view pointer) const {
    boost::system::error_code ec;
    return body.find_pointer(pointer, ec);
  }
  std::string text(std::string_view pointer) const {
    const json::value* v = at(pointer);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
  }
};

class ScimBlackBox : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("km-scim-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string key = kestramar::base::Base64Encode(std::string(32, 's'));
    const std::string data = (dir_ / "data").string();
    const auto seeded = Sh(std::string(KM_SCIM_SEED) + " '" + data + "' '" + key + "' '" +
                           std::string(kPublicURL) + "' acme");
    ASSERT_EQ(seeded.status, 0) << seeded.out;
    ASSERT_TRUE(seeded.out.starts_with("token=")) << seeded.out;
    token_ = seeded.out.substr(6, seeded.out.find('\n') - 6);
    server_ = kestramar::testutil::Served::Start(KM_SERVER_BIN, kPublicURL, key, data);
    ASSERT_TRUE(server_.error.empty()) << server_.error;
    addr_ = server_.addr;
  }
  void TearDown() override {
    EXPECT_EQ(server_.Stop(), 0) << (server_.process ? server_.process->err() : "");
    fs::remove_all(dir_);
  }

  // A fixture with {{USER_ID}} replaced, written where curl reads it.
  std::string Fixture(const std::string& name, const std::string& user_id = "") {
    std::string text = ReadFile(fs::path(KM_SCIM_FIXTURES) / name);
    for (std::size_t at; (at = text.find("{{USER_ID}}")) != std::string::npos;) text.replace(at, 11, user_id);
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  Reply Curl(const std::string& method, const std::string& path, const std::string& body_file = "",
             const std::string& authorization = "") {
    std::string cmd = "curl -sk --max-time 20 -X " + method +
                      " -H 'Authorization: " + (authorization.empty() ? "Bearer " + token_ : authorization) +
                      "'";
    if (!body_file.empty()) {
      cmd += " -H 'Content-Type: application/scim+json' --data-binary '@" + body_file + "'";
    }
    cmd += " -w '\\n%{http_code} %{content_type}' 'https://" + addr_ + "/scim/v2/acme" + path + "'";
    const auto r = Sh(cmd);
    Reply reply;
    const auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) {
      ADD_FAILURE() << "curl: " << r.out;
      return reply;
    }
    reply.raw = r.out.substr(0, nl);
    const std::string tail = r.out.substr(nl + 1);
    reply.status = std::atoi(tail.c_str());
    if (const auto sp = tail.find(' '); sp != std::string::npos) reply.content_type = tail.substr(sp + 1);
    boost::system::error_code ec;
    reply.body = json::parse(reply.raw, ec);
    if (ec) reply.body = nullptr;
    if (reply.status != 204) {
      EXPECT_EQ(reply.content_type, "application/scim+json") << method << " " << path;
    }
    return reply;
  }

  // The checks every User or Group resource answered must pass; the
  // resource is kept for the cross-checks.
  void Resource(const json::value& r, std::string_view urn, std::string_view collection) {
    ASSERT_TRUE(r.is_object()) << json::serialize(r);
    EXPECT_EQ(json::serialize(r.at("schemas")), "[\"" + std::string(urn) + "\"]");
    const std::string id(r.at("id").as_string());
    const auto& meta = r.at("meta").as_object();
    EXPECT_EQ(meta.at("location").as_string(),
              std::string(kPublicURL) + "/scim/v2/acme/" + std::string(collection) + "/" + id);
    EXPECT_EQ(meta.at("resourceType").as_string(), collection == "Users" ? "User" : "Group");
    for (const char* t : {"created", "lastModified"}) {
      const std::string when(meta.at(t).as_string());
      EXPECT_TRUE(when.size() == 20 && when.back() == 'Z') << when;
    }
    resources_.push_back(r);
  }
  void List(const Reply& r, std::int64_t total) {
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.text("/schemas/0"), kListURN);
    ASSERT_NE(r.at("/Resources"), nullptr) << r.raw;
    EXPECT_EQ(r.at("/totalResults")->as_int64(), total) << r.raw;
    EXPECT_EQ(static_cast<std::int64_t>(r.at("/Resources")->as_array().size()),
              r.at("/itemsPerPage")->as_int64());
  }
  // A filter the server accepted, kept for the cross-checks.
  Reply Filtered(const std::string& collection, const std::string& filter, std::int64_t total) {
    const Reply r = Curl("GET", "/" + collection + "?filter=" + Escape(filter));
    List(r, total);
    filters_.push_back(json::string(filter));
    return r;
  }
  // A PATCH fixture with the resource before and after, for the
  // cross-checks.
  Reply Patch(const std::string& collection, const std::string& id, const std::string& fixture,
              const std::string& user_id = "") {
    const Reply before = Curl("GET", "/" + collection + "/" + id);
    const std::string file = Fixture(fixture, user_id);
    const Reply after = Curl("PATCH", "/" + collection + "/" + id, file);
    EXPECT_EQ(after.status, 200) << fixture << after.raw;
    patches_.push_back(json::object{{"name", fixture},
                                    {"before", before.body},
                                    {"request", json::parse(ReadFile(file))},
                                    {"after", after.body}});
    return after;
  }

  // Runs the checks of the pinned npm packages (checkers/) on record.json.
  void CrossCheck() {
    const char* deps = std::getenv("KESTRAMAR_DEPS_DIR");
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    const fs::path root = deps != nullptr ? fs::path(deps)
                          : cache != nullptr
                              ? fs::path(cache) / "kestramar"
                              : fs::path(home != nullptr ? home : "/root") / ".cache" / "kestramar";
    const fs::path checkers = root / KM_SCIM_CHECKERS_DIR;
    ASSERT_TRUE(fs::exists(checkers / ".installed")) << checkers << " is missing: run scripts/setup.sh";
    const auto r = Sh("cd '" + checkers.string() + "' && node '" + std::string(KM_SCIM_CROSSCHECK) + "' '" +
                      (dir_ / "record.json").string() + "' 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(fmt::format("cross-checks passed: {} resources, {} filters, {} patches",
                                     resources_.size(), filters_.size(), patches_.size())),
              std::string::npos)
        << r.out;
  }

  fs::path dir_;
  std::string token_, addr_;
  kestramar::testutil::Served server_;
  json::array resources_, filters_, patches_;
};

TEST_F(ScimBlackBox, ProvisioningAsIdentityProvidersDoIt) {
  // Refusals are SCIM error messages.
  const Reply no_token = Curl("GET", "/Users", "", "Basic eDp5");
  EXPECT_EQ(no_token.status, 401);
  EXPECT_EQ(no_token.text("/schemas/0"), kErrorURN);
  EXPECT_EQ(no_token.text("/status"), "401");
  EXPECT_EQ(no_token.text("/detail"), "invalid token");

  // The outer chain wraps the endpoint; a path no route matches is the
  // route table's 404.
  const std::string headers =
      kestramar::base::ToLower(Sh("curl -sk -D - -o /dev/null -H 'Authorization: Bearer " + token_ +
                                  "' https://" + addr_ + "/scim/v2/acme/Schemas")
                                   .out);
  EXPECT_NE(headers.find("x-content-type-options: nosniff"), std::string::npos) << headers;
  EXPECT_EQ(
      Sh("curl -sk -H 'Authorization: Bearer " + token_ + "' https://" + addr_ + "/scim/v2/acme/Bulk").out,
      "404 page not found\n");

  const Reply sp = Curl("GET", "/ServiceProviderConfig");
  EXPECT_EQ(sp.status, 200);
  EXPECT_EQ(sp.at("/filter/maxResults")->as_int64(), 1000);

  // The provider first looks the user up, then creates it.
  List(Filtered("Users", "userName eq \"Ann.Lee@Example.test\"", 0), 0);
  const Reply created = Curl("POST", "/Users", Fixture("user_create.json"));
  ASSERT_EQ(created.status, 201) << created.raw;
  Resource(created.body, kUserURN, "Users");
  const std::string ann = created.text("/id");
  EXPECT_EQ(created.text("/emails/0/value"), "ann.lee@example.test");
  EXPECT_EQ(created.text("/externalId"), "00u1a2b3c4");
  Filtered("Users", "userName eq \"ann.lee@example.test\"", 1);
  Filtered("Users", "externalId eq \"00u1a2b3c4\"", 1);
  const Reply dup = Curl("POST", "/Users", Fixture("user_create.json"));
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.text("/scimType"), "uniqueness");
  EXPECT_EQ(dup.text("/status"), "409");

  // A user who signed in before is linked by e-mail.
  const Reply linked = Curl("POST", "/Users", Fixture("user_create_link.json"));
  ASSERT_EQ(linked.status, 201) << linked.raw;
  Resource(linked.body, kUserURN, "Users");
  EXPECT_EQ(linked.text("/id"), "user-signed-in");
  EXPECT_EQ(linked.text("/displayName"), "Early Bird");
  EXPECT_EQ(linked.text("/externalId"), "sub-early");

  const Reply off = Patch("Users", ann, "user_patch_deactivate.json");
  EXPECT_EQ(off.at("/active")->as_bool(), false);
  Resource(off.body, kUserURN, "Users");
  const Reply mail = Patch("Users", ann, "user_patch_work_email.json");
  EXPECT_EQ(mail.text("/emails/0/value"), "ann.lee@new.example.test");
  const Reply on = Patch("Users", ann, "user_patch_value_object.json");
  EXPECT_EQ(on.at("/active")->as_bool(), true);
  EXPECT_EQ(on.text("/displayName"), "Ann Lee-Smith");
  Resource(on.body, kUserURN, "Users");

  // Groups: create, add and remove a member, replace without externalId.
  const Reply group = Curl("POST", "/Groups", Fixture("group_create.json"));
  ASSERT_EQ(group.status, 201) << group.raw;
  Resource(group.body, kGroupURN, "Groups");
  const std::string gid = group.text("/id");
  const Reply added = Patch("Groups", gid, "group_patch_add.json", ann);
  EXPECT_EQ(added.text("/members/0/value"), ann);
  EXPECT_EQ(added.text("/members/0/$ref"), std::string(kPublicURL) + "/scim/v2/acme/Users/" + ann);
  Resource(added.body, kGroupURN, "Groups");
  EXPECT_EQ(Curl("GET", "/Users/" + ann).text("/groups/0/display"), "Engineering");
  const Reply removed = Patch("Groups", gid, "group_patch_remove.json", ann);
  EXPECT_EQ(removed.at("/members"), nullptr) << removed.raw;
  const Reply replaced = Curl("PUT", "/Groups/" + gid, Fixture("group_replace.json", ann));
  EXPECT_EQ(replaced.status, 200) << replaced.raw;
  EXPECT_EQ(replaced.at("/externalId"), nullptr);
  EXPECT_EQ(replaced.text("/members/0/value"), ann);
  Resource(replaced.body, kGroupURN, "Groups");
  Filtered("Groups", "displayName eq \"Engineering\"", 1);
  const Reply lean = Curl("GET", "/Groups?excludedAttributes=members");
  List(lean, 1);
  EXPECT_EQ(lean.at("/Resources/0/members"), nullptr);

  // Paging.
  const Reply first = Curl("GET", "/Users?startIndex=1&count=1");
  List(first, 2);
  EXPECT_EQ(first.at("/itemsPerPage")->as_int64(), 1);
  const Reply past = Curl("GET", "/Users?startIndex=3&count=10");
  List(past, 2);
  EXPECT_TRUE(past.at("/Resources")->as_array().empty());
  const Reply users = Curl("GET", "/Users");
  for (const auto& r : users.at("/Resources")->as_array()) Resource(r, kUserURN, "Users");

  // Deprovisioning.
  const Reply gone = Curl("DELETE", "/Users/" + ann);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.raw, "");
  const Reply missing = Curl("GET", "/Users/" + ann);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.text("/detail"), "user not found");
  // Provisioned again as the provider does it: a look-up by external id
  // that finds nothing, then the same create, which makes a new user.
  Filtered("Users", "externalId eq \"00u1a2b3c4\"", 0);
  const Reply again = Curl("POST", "/Users", Fixture("user_create.json"));
  ASSERT_EQ(again.status, 201) << again.raw;
  Resource(again.body, kUserURN, "Users");
  EXPECT_NE(again.text("/id"), ann);
  Filtered("Users", "externalId eq \"00u1a2b3c4\"", 1);

  // What the cross-checks read.
  std::ofstream(dir_ / "record.json") << json::serialize(
      json::object{{"resources", resources_}, {"filters", filters_}, {"patches", patches_}});
  CrossCheck();
}

}  // namespace
