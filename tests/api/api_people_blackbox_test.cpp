// The caller's and its organisation's operations of the running executable,
// with curl over HTTPS: an owner signed in by password walks through the
// description of itself, branding and logo, settings, a team with a role
// and a member, an invitation, a service account, a personal access token
// and signing out.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/encoding.h"
#include "platform/base/rfc3339.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "tests/common/curl.h"
#include "tests/common/process.h"
#include "tests/common/seed_lines.h"
#include "tests/common/served.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using kestramar::base::testutil::Sh;
using kestramar::testutil::CurlReply;

constexpr std::string_view kPublicURL = "https://people.example.test";
constexpr std::string_view kPassword = "black-box owner password";
// A provider whose issuer names no host that exists: nothing here asks it anything.
constexpr std::string_view kIdpBody =
    R"({"name":"corp","preset":"generic","issuer":"https://idp.invalid:9","clientId":"c","enabled":false,)"
    R"("roleMappings":[],"rolesClaimFormat":"string_array","rolesClaimPath":"groups","scopes":["openid"]})";

class PeopleBlackBox : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  // Seeds (with `seed_env` before the tool) and starts the server, inside
  // the network namespace `ns_` when set.
  void Start(const std::string& seed_env = "") {
    const std::string key = kestramar::base::Base64Encode(std::string(32, 'p'));
    const std::string data = dir_.File("data");
    const auto seeded = Sh(fmt::format("{} KM_SEED_OWNER_PASSWORD='{}' {} '{}' '{}' '{}' 0", seed_env,
                                       kPassword, KM_API_SEED, data, key, kPublicURL));
    ASSERT_EQ(seeded.status, 0) << seeded.out;
    seed_ = kestramar::testutil::SeedLines(seeded.out);
    ASSERT_FALSE(seed_["alpha_member"].empty()) << seeded.out;
    std::string program = KM_SERVER_BIN;
    if (!ns_.empty()) {
      program = dir_.File("server-in-ns");
      std::ofstream(program) << fmt::format("#!/bin/sh\nexec ip netns exec {} {} \"$@\"\n", ns_,
                                            KM_SERVER_BIN);
      fs::permissions(program, fs::perms::owner_all);
    }
    server_ = kestramar::testutil::Served::Start(program, kPublicURL, key, data);
    ASSERT_TRUE(server_.error.empty()) << server_.error;
  }
  void TearDown() override {
    EXPECT_EQ(server_.Stop(), 0) << (server_.process ? server_.process->err() : "");
  }

  // As the browser (its cookie jar and the CSRF header), or with `bearer`.
  CurlReply Api(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& type = "application/json", const std::string& bearer = "") {
    kestramar::testutil::CurlRequest req{.method = method,
                                         .url = fmt::format("https://{}/api/v1{}", server_.addr, target)};
    if (!ns_.empty()) req.prefix = "ip netns exec " + ns_;
    if (bearer.empty()) {
      req.jar = dir_.File("jar");
      if (method != "GET") req.headers.push_back("X-Kestramar-CSRF: 1");
    } else {
      req.headers.push_back("Authorization: Bearer " + bearer);
    }
    if (!body.empty()) {
      req.body_file = dir_.File("body");
      std::ofstream(req.body_file, std::ios::binary) << body;
      req.headers.push_back("Content-Type: " + type);
    }
    return kestramar::testutil::Curl(req);
  }
  CurlReply AsToken(const std::string& token, const std::string& method, const std::string& target) {
    return Api(method, target, "", "", token);
  }
  static std::string Tomorrow() {
    return kestramar::base::FormatRfc3339(std::chrono::system_clock::now() + std::chrono::hours(24));
  }

  kestramar::base::testutil::TempDir dir_{"km-people-"};
  std::string ns_;
  std::map<std::string, std::string> seed_;
  kestramar::testutil::Served server_;
};

TEST_F(PeopleBlackBox, OwnerWalkThrough) {
  const CurlReply login =
      Api("POST", "/public/login/password",
          fmt::format(R"({{"email":"alpha@example.test","password":"{}","slug":"alpha"}})", kPassword));
  ASSERT_EQ(login.status, 200) << login.raw;
  ASSERT_EQ(login.text("step"), "done") << login.raw;

  const CurlReply me = Api("GET", "/me");
  ASSERT_EQ(me.status, 200) << me.raw;
  EXPECT_EQ(me.text("kind"), "user");
  EXPECT_EQ(me.body.at("user").at("id").as_string(), seed_["alpha_user"]);
  EXPECT_EQ(me.body.at("org").at("slug").as_string(), "alpha");

  // Branding and logo.
  const CurlReply branded =
      Api("PATCH", "/org", R"({"brandingName":"Alpha Brand","brandingColors":{"primary":"#102030"}})");
  ASSERT_EQ(branded.status, 200) << branded.raw;
  EXPECT_EQ(branded.body.at("branding").at("name").as_string(), "Alpha Brand");
  const std::string png("\x89PNG\r\n\x1a\nlogo", 12);
  EXPECT_EQ(Api("PUT", "/org/logo", png, "image/png").status, 204);
  EXPECT_TRUE(Api("GET", "/org").body.at("branding").at("hasLogo").as_bool());

  // Settings back as they were read.
  const CurlReply settings = Api("GET", "/org/settings");
  ASSERT_EQ(settings.status, 200) << settings.raw;
  const CurlReply saved = Api("PUT", "/org/settings", settings.raw);
  EXPECT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(saved.body, settings.body);

  // A team with a role and a member in it.
  const CurlReply team = Api("POST", "/org/teams", R"({"name":"Ops","description":"on call"})");
  ASSERT_EQ(team.status, 201) << team.raw;
  const std::string team_id = team.text("id");
  const CurlReply role =
      Api("POST", "/org/teams/" + team_id + "/roles", R"({"name":"lead","source":"custom"})");
  ASSERT_EQ(role.status, 201) << role.raw;
  const CurlReply added =
      Api("POST", "/org/teams/" + team_id + "/members",
          fmt::format(R"({{"userId":"{}","roleId":"{}"}})", seed_["alpha_member"], role.text("id")));
  ASSERT_EQ(added.status, 201) << added.raw;
  ASSERT_EQ(added.body.at("members").as_array().size(), 1u);
  EXPECT_EQ(added.body.at("members").at(0).at("roleName").as_string(), "lead");
  EXPECT_EQ(Api("GET", "/org/teams/" + team_id).body, added.body);

  // An invitation whose link opens the invitation's public page.
  const CurlReply invited = Api("POST", "/org/invitations", R"({"email":"new@alpha.test","orgRole":"user"})");
  ASSERT_EQ(invited.status, 201) << invited.raw;
  const std::string url = invited.text("url");
  const std::string prefix = std::string(kPublicURL) + "/invite/";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  const CurlReply info = Api("GET", "/public/invitations/" + url.substr(prefix.size()));
  EXPECT_EQ(info.status, 200) << info.raw;

  // A service account's token calls GetMe.
  const CurlReply sa =
      Api("POST", "/org/service-accounts",
          fmt::format(R"({{"name":"ci","orgRole":"auditor","expiresAt":"{}"}})", Tomorrow()));
  ASSERT_EQ(sa.status, 201) << sa.raw;
  const CurlReply as_sa = AsToken(sa.text("token"), "GET", "/me");
  EXPECT_EQ(as_sa.status, 200) << as_sa.raw;
  EXPECT_EQ(as_sa.text("kind"), "service_account");

  // A personal access token, revoked by the organisation, then refused.
  const CurlReply pat =
      Api("POST", "/me/access-tokens", fmt::format(R"({{"name":"cli","expiresAt":"{}"}})", Tomorrow()));
  ASSERT_EQ(pat.status, 201) << pat.raw;
  const std::string token = pat.text("token");
  EXPECT_EQ(AsToken(token, "GET", "/me").status, 200);
  EXPECT_EQ(
      Api("DELETE", "/org/access-tokens/" + std::string(pat.body.at("accessToken").at("id").as_string()))
          .status,
      204);
  EXPECT_EQ(AsToken(token, "GET", "/me").status, 401);

  // SCIM: enabling again issues another token; the first is refused at the
  // endpoint from then on.
  const CurlReply idp = Api("POST", "/org/idps", std::string(kIdpBody));
  ASSERT_EQ(idp.status, 201) << idp.raw;
  const std::string enable = fmt::format(R"({{"idpId":"{}"}})", idp.text("id"));
  const CurlReply first = Api("POST", "/org/scim", enable);
  ASSERT_EQ(first.status, 200) << first.raw;
  const CurlReply second = Api("POST", "/org/scim", enable);
  ASSERT_EQ(second.status, 200) << second.raw;
  EXPECT_NE(first.text("token"), second.text("token"));
  const std::string scim = fmt::format("https://{}/scim/v2/alpha/Users", server_.addr);
  auto scim_status = [&](const std::string& token) {
    return kestramar::testutil::Curl({.url = scim, .headers = {"Authorization: Bearer " + token}}).status;
  };
  EXPECT_EQ(scim_status(second.text("token")), 200);
  EXPECT_EQ(scim_status(first.text("token")), 401);

  // Signing out clears the cookie; the session is gone.
  EXPECT_EQ(Api("POST", "/logout").status, 204);
  std::ifstream jar(dir_.File("jar"));
  const std::string cookies((std::istreambuf_iterator<char>(jar)), std::istreambuf_iterator<char>());
  EXPECT_EQ(cookies.find("__Host-kestramar_session"), std::string::npos) << cookies;
  EXPECT_EQ(Api("GET", "/me").status, 401);
}

// Alpha's owner makes one of each kind; bravo's owner, given their ids,
// finds none of them, lists none of them, and changes nothing of alpha's.
TEST_F(PeopleBlackBox, AlphasIdsAreUnknownToBravo) {
  ASSERT_EQ(Api("POST", "/public/login/password",
                fmt::format(R"({{"email":"alpha@example.test","password":"{}","slug":"alpha"}})", kPassword))
                .status,
            200);
  auto made = [&](const std::string& target, const std::string& body) {
    const CurlReply r = Api("POST", target, body);
    EXPECT_EQ(r.status, 201) << target << " " << r.raw;
    return r;
  };
  const std::string member = seed_["alpha_member"];
  const std::string team = made("/org/teams", R"({"name":"Ops","description":""})").text("id");
  const std::string role =
      made("/org/teams/" + team + "/roles", R"({"name":"lead","source":"custom"})").text("id");
  const std::string membership(
      made("/org/teams/" + team + "/members", fmt::format(R"({{"userId":"{}"}})", member))
          .body.at("members")
          .at(0)
          .at("id")
          .as_string());
  const std::string invitation(made("/org/invitations", R"({"email":"new@alpha.test","orgRole":"user"})")
                                   .body.at("invitation")
                                   .at("id")
                                   .as_string());
  const std::string expiry = fmt::format(R"({{"expiresAt":"{}"}})", Tomorrow());
  const std::string account(
      made("/org/service-accounts",
           fmt::format(R"({{"name":"ci","orgRole":"auditor","expiresAt":"{}"}})", Tomorrow()))
          .body.at("serviceAccount")
          .at("id")
          .as_string());
  const std::string token(
      made("/me/access-tokens", fmt::format(R"({{"name":"cli","expiresAt":"{}"}})", Tomorrow()))
          .body.at("accessToken")
          .at("id")
          .as_string());
  const std::string domain = made("/org/email-domains", R"({"domain":"alpha.test"})").text("id");
  const std::string idp_body(kIdpBody);
  const std::string idp = made("/org/idps", idp_body).text("id");

  const std::vector<std::string> lists = {
      "/org/users",         "/org/teams",         "/org/invitations", "/org/service-accounts",
      "/org/access-tokens", "/org/email-domains", "/org/idps"};
  auto alpha_view = [&] {
    std::string out;
    for (const auto& target : lists) out += Api("GET", target).raw;
    for (const auto& target :
         {"/org/teams/" + team, std::string("/org/scim"), std::string("/org/audit-events?limit=5")})
      out += Api("GET", target).raw;
    return out;
  };
  const std::string before = alpha_view();

  const std::string bravo = seed_["bravo_token"];
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"GET", "/org/users/" + member, ""},
      {"PATCH", "/org/users/" + member, "{}"},
      {"DELETE", "/org/users/" + member, ""},
      {"GET", "/org/teams/" + team, ""},
      {"PUT", "/org/teams/" + team, R"({"name":"Mine","description":""})"},
      {"DELETE", "/org/teams/" + team, ""},
      {"POST", "/org/teams/" + team + "/roles", R"({"name":"x","source":"custom"})"},
      {"PUT", "/org/teams/" + team + "/roles/" + role, R"({"name":"x","source":"custom"})"},
      {"DELETE", "/org/teams/" + team + "/roles/" + role, ""},
      {"POST", "/org/teams/" + team + "/members", fmt::format(R"({{"userId":"{}"}})", member)},
      {"DELETE", "/org/teams/" + team + "/members/" + membership, ""},
      {"DELETE", "/org/invitations/" + invitation, ""},
      {"POST", "/org/service-accounts/" + account + "/rotate", expiry},
      {"DELETE", "/org/service-accounts/" + account, ""},
      {"DELETE", "/org/access-tokens/" + token, ""},
      {"DELETE", "/me/access-tokens/" + token, ""},
      {"POST", "/org/email-domains/" + domain + "/verify", ""},
      {"DELETE", "/org/email-domains/" + domain, ""},
      {"GET", "/org/idps/" + idp, ""},
      {"PUT", "/org/idps/" + idp, idp_body},
      {"DELETE", "/org/idps/" + idp, ""},
      {"POST", "/org/scim", fmt::format(R"({{"idpId":"{}"}})", idp)},
  };
  for (const auto& c : cases) {
    const CurlReply r = Api(c.method, c.target, c.body, "application/json", bravo);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target << " " << r.raw;
    EXPECT_EQ(r.text("code"), "not_found") << c.target;
  }
  for (const auto& target : lists) {
    const CurlReply r = AsToken(bravo, "GET", target);
    EXPECT_EQ(r.status, 200) << target;
    for (const auto& id : {member, team, invitation, account, token, domain, idp, seed_["alpha_user"]})
      EXPECT_EQ(r.raw.find(id), std::string::npos) << target << " shows " << id;
  }
  EXPECT_EQ(alpha_view(), before);
}

// E-mail domain proofs through unbound as the instance's external
// resolver: the server, unbound and curl share a namespace that has only lo.
class PeopleDnsBlackBox : public PeopleBlackBox {
 protected:
  void SetUp() override {
    const std::string ns = fmt::format("kmpe-{}-{}", getpid(), std::rand() % 10000);
    if (Sh(fmt::format("ip netns add {}", ns)).status != 0) GTEST_SKIP() << "cannot make a network namespace";
    ns_ = ns;
    ASSERT_EQ(Sh(fmt::format("ip -n {} link set lo up", ns_)).status, 0);
    Start("KM_SEED_EXTERNAL_RESOLVER=127.0.0.1:5353");
  }
  void TearDown() override {
    unbound_.reset();
    PeopleBlackBox::TearDown();
    if (!ns_.empty()) static_cast<void>(Sh(fmt::format("ip netns del {}", ns_)));
  }
  // unbound on 127.0.0.1:5353 answering `records` ("name. TTL IN TXT ...")
  // and nothing else (it never recurses).
  void StartUnbound(const std::vector<std::string>& records) {
    std::string conf = fmt::format(
        "server:\n  username: \"\"\n  chroot: \"\"\n  directory: \"{}\"\n  pidfile: \"\"\n  use-syslog: no\n"
        "  interface: 127.0.0.1@5353\n  module-config: \"iterator\"\n  local-zone: \".\" static\n",
        dir_.File(""));
    for (const auto& r : records) conf += fmt::format("  local-data: '{}'\n", r);
    conf += "remote-control:\n  control-enable: no\n";
    std::ofstream(dir_.File("unbound.conf")) << conf;
    unbound_ = std::make_unique<kestramar::testutil::Process>(
        "/usr/sbin/ip",
        std::vector<std::string>{"netns", "exec", ns_, "/usr/sbin/unbound", "-d", "-c", dir_.File("unbound.conf")},
        kestramar::testutil::Env{});
    ASSERT_TRUE(unbound_->WaitForStderr("start of service")) << unbound_->err();
  }

  std::unique_ptr<kestramar::testutil::Process> unbound_;
};

TEST_F(PeopleDnsBlackBox, VerifyEmailDomainAgainstUnbound) {
  ASSERT_EQ(Api("POST", "/public/login/password",
                fmt::format(R"({{"email":"alpha@example.test","password":"{}","slug":"alpha"}})", kPassword))
                .status,
            200);
  const CurlReply proven = Api("POST", "/org/email-domains", R"({"domain":"corp.test"})");
  ASSERT_EQ(proven.status, 201) << proven.raw;
  const CurlReply unproven = Api("POST", "/org/email-domains", R"({"domain":"other.test"})");
  ASSERT_EQ(unproven.status, 201) << unproven.raw;
  StartUnbound(
      {fmt::format("{}. 60 IN TXT \"{}\"", proven.text("txtRecordName"), proven.text("txtRecordValue"))});

  const CurlReply verified = Api("POST", "/org/email-domains/" + proven.text("id") + "/verify");
  ASSERT_EQ(verified.status, 200) << verified.raw;
  EXPECT_TRUE(verified.body.at("verified").as_bool()) << verified.raw;
  // No record: 200, not verified, checked now.
  const CurlReply none = Api("POST", "/org/email-domains/" + unproven.text("id") + "/verify");
  ASSERT_EQ(none.status, 200) << none.raw;
  EXPECT_FALSE(none.body.at("verified").as_bool());
  EXPECT_FALSE(none.text("lastCheckAt").empty());

  // The resolver gone, the check fails; the domain stays verified.
  unbound_.reset();
  const CurlReply later = Api("POST", "/org/email-domains/" + proven.text("id") + "/verify");
  ASSERT_EQ(later.status, 200) << later.raw;
  EXPECT_TRUE(later.body.at("verified").as_bool());
  EXPECT_NE(later.text("lastCheckAt"), verified.text("lastCheckAt"));
}

}  // namespace
