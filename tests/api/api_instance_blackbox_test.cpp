// The instance console of the running executable, with curl over HTTPS: a
// superadmin signs in with a password and a TOTP code from oathtool, then
// creates an organisation, brands it, invites its first owner, enters it
// through support access, pages the instance audit log, creates an instance
// gateway, resets its enrolment and uploads VPN exits built by the real
// tools.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "internal/extexit/client_files_testing.h"
#include "tests/common/curl.h"
#include "tests/common/seed_lines.h"
#include "tests/common/served.h"

namespace {

namespace json = boost::json;
using kestramar::base::testutil::Sh;

// Given to seeder and server, and expected again at the start of the invitation link, which the
// server builds from it.
constexpr std::string_view kPublicURL = "https://console.example.test";
// Name and password go to the seeder, which creates the account, and again into the login request
// of SignIn; both uses must match.
constexpr std::string_view kAdmin = "root";
constexpr std::string_view kAdminPassword = "black-box root password";

using Reply = kestramar::testutil::CurlReply;

// Each test starts with its own data, server and empty cookie jar, so nobody is signed in yet and
// every test has to call SignIn before it uses the console.
class InstanceConsoleBlackBox : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string key = kestramar::base::Base64Encode(std::string(32, 'k'));
    const std::string data = dir_.File("data");
    // The 0 stands where the access log test passes its number of audit records, so none are asked
    // for. The two arguments after it name the superadmin.
    const auto seeded =
        Sh(fmt::format("{} '{}' '{}' '{}' 0 '{}' '{}'", KM_API_SEED, data, key, kPublicURL, kAdmin, kAdminPassword));
    ASSERT_EQ(seeded.status, 0) << seeded.out;
    seed_ = kestramar::testutil::SeedLines(seeded.out);
    server_ = kestramar::testutil::Served::Start(KM_SERVER_BIN, kPublicURL, key, data);
    ASSERT_TRUE(server_.error.empty()) << server_.error;
  }
  void TearDown() override { EXPECT_EQ(server_.Stop(), 0) << (server_.process ? server_.process->err() : ""); }

  // One request with the browser's cookie jar; state-changing methods carry
  // the CSRF header.
  Reply Curl(const std::string& method, const std::string& target, const std::string& body = "") {
    // Every request shares one jar, so a cookie set by any answer is sent with the next, as in a
    // browser.
    kestramar::testutil::CurlRequest req{.method = method,
                                         .url = fmt::format("https://{}/api/v1{}", server_.addr, target),
                                         .jar = dir_.File("jar")};
    if (method != "GET") req.headers.push_back("X-Kestramar-CSRF: 1");
    if (!body.empty()) {
      req.body_file = dir_.File("body");
      // The stream closes at the end of the statement, so the file is complete when curl opens it.
      // Each request overwrites the body of the one before.
      std::ofstream(req.body_file, std::ios::binary) << body;
      req.headers.push_back("Content-Type: application/json");
    }
    Reply reply = kestramar::testutil::Curl(req);
    // Only marks the test as failed and still returns the reply; the caller's own check of the
    // status decides whether to go on.
    if (reply.status == 0) ADD_FAILURE() << "curl gave no status for " << method << " " << target;
    return reply;
  }
  // The jar's value of cookie `name`; empty when it holds none.
  std::string JarCookie(std::string_view name) {
    // Before the first cookie is stored the file may not exist. The loop then reads nothing and
    // the result is "".
    std::ifstream in(dir_.File("jar"));
    std::string line;
    std::string value;
    while (std::getline(in, line)) {
      // curl writes the Netscape format, seven fields to a line: domain, subdomain flag, path,
      // secure flag, expiry, name, value. Name and value are thus f[5] and f[6]. HttpOnly cookies
      // start with #HttpOnly_ joined to the domain, so they still split into seven. Shorter lines
      // leave the last fields empty and do not match.
      std::istringstream fields(line);
      std::string f[7];
      for (auto& x : f) fields >> x;
      if (f[5] == name) value = f[6];
    }
    return value;
  }

  // Password, then a TOTP enrolment confirmed with oathtool's code: the
  // session is then complete.
  void SignIn() {
    // Building the object and serialising it escapes the values, so the credentials may hold any
    // character.
    const Reply login = Curl("POST", "/instance/auth/login",
                             json::serialize(json::object{{"username", kAdmin}, {"password", kAdminPassword}}));
    ASSERT_EQ(login.status, 200) << login.raw;
    // The seeded account has no second factor, so the password alone leads to a session that may
    // only enrol one.
    ASSERT_EQ(login.text("stage"), "enroll") << login.raw;
    const Reply begin = Curl("POST", "/instance/me/totp");
    ASSERT_EQ(begin.status, 200) << begin.raw;
    // -b tells oathtool that the secret is base32. The code depends on the current time, so it is
    // confirmed right after it is made.
    const auto code = Sh("oathtool --totp -b '" + begin.text("secret") + "'");
    ASSERT_EQ(code.status, 0) << code.out;
    // Takes the six digits and drops the newline that oathtool prints behind them.
    const Reply confirm =
        Curl("POST", "/instance/me/totp/confirm", json::serialize(json::object{{"code", code.out.substr(0, 6)}}));
    ASSERT_EQ(confirm.status, 200) << confirm.raw;
    // Asks the server again rather than relying on the confirmation: the session in the jar itself
    // must have moved from "enroll" to "full".
    const Reply session = Curl("GET", "/instance/auth/session");
    ASSERT_EQ(session.text("stage"), "full") << session.raw;
  }

  kestramar::base::testutil::TempDir dir_{"km-console-"};
  std::map<std::string, std::string> seed_;
  kestramar::testutil::Served server_;
};

TEST_F(InstanceConsoleBlackBox, OrganisationBrandingInvitationAndSupportAccess) {
  // An ASSERT inside SignIn leaves only SignIn. This wrapper ends the test as well, since every
  // later request would fail for want of a session.
  ASSERT_NO_FATAL_FAILURE(SignIn());
  const Reply org = Curl("POST", "/instance/orgs", R"({"name":"Charlie Labs","slug":"charlie"})");
  ASSERT_EQ(org.status, 201) << org.raw;
  const std::string id = org.text("id");
  const Reply branded =
      Curl("PATCH", "/instance/orgs/" + id, R"({"brandingName":"Charlie","brandingColors":{"primary":"#0a0b0c","accent":"#ffffff"}})");
  ASSERT_EQ(branded.status, 200) << branded.raw;
  // Reading the organisation again must give exactly what the update answered, which shows that
  // the branding was stored and not merely echoed.
  EXPECT_EQ(Curl("GET", "/instance/orgs/" + id).body, branded.body);

  const Reply invited = Curl("POST", "/instance/orgs/" + id + "/invitations", R"({"email":"first@charlie.test","orgRole":"owner"})");
  ASSERT_EQ(invited.status, 201) << invited.raw;
  const std::string url = invited.text("url");
  // rfind with position 0 can match only at the start, so this is a test for the prefix.
  EXPECT_EQ(url.rfind(std::string(kPublicURL) + "/invite/kmr_inv_", 0), 0u) << url;
  const Reply invitations = Curl("GET", "/instance/orgs/" + id + "/invitations");
  ASSERT_EQ(invitations.status, 200);
  // Looks for the part of the link behind its last underscore. For a link ending in kmr_inv_ab_cd
  // that is cd, so the list may show the rest of the token but not its final part.
  EXPECT_EQ(invitations.raw.find(url.substr(url.rfind('_') + 1)), std::string::npos);

  // Without this check a cookie from the superadmin's own sign-in could pass for the one that
  // support access is meant to set.
  ASSERT_TRUE(JarCookie("__Host-kestramar_session").empty());
  const Reply support = Curl("POST", "/instance/orgs/" + id + "/support", R"({"reason":"ticket 1234"})");
  ASSERT_EQ(support.status, 201) << support.raw;
  EXPECT_FALSE(JarCookie("__Host-kestramar_session").empty());
  // The same browser now acts inside the organisation.
  const Reply inside = Curl("GET", "/org/audit-events");
  EXPECT_EQ(inside.status, 200) << inside.raw;
  // Ending the access must take effect on the server: the next request is refused with 401,
  // whatever cookie the jar still holds.
  EXPECT_EQ(Curl("POST", "/instance/support-accesses/" + support.text("id") + "/end").status, 204);
  EXPECT_EQ(Curl("GET", "/org/audit-events").status, 401);

  // The instance audit log, three records a page, to its end.
  std::set<std::string> ids, actions;
  std::string cursor;
  int pages = 0;
  // The bound of 100 stops a cursor that never ends. The loop leaves before the increment, so
  // pages is one less than the number of requests.
  for (; pages < 100; ++pages) {
    const Reply page = Curl("GET", "/instance/audit-events?limit=3" + (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(page.status, 200) << page.raw;
    for (const auto& e : page.body.at("items").as_array()) {
      // insert reports false for an id already in the set, which catches pages that overlap.
      EXPECT_TRUE(ids.insert(std::string(e.at("id").as_string())).second) << "repeated";
      actions.insert(std::string(e.at("action").as_string()));
    }
    cursor = page.text("nextCursor");
    if (cursor.empty()) break;
  }
  // Fetches the log in one request as the measure for the paged run: fewer ids there would mean
  // that records were skipped between pages. This holds while the log has no more than 500
  // records.
  const Reply all = Curl("GET", "/instance/audit-events?limit=500");
  EXPECT_EQ(ids.size(), all.body.at("items").as_array().size());
  EXPECT_GT(pages, 1);
  // One action comes from SignIn, the other three from the requests of this test, so the log must
  // cover both the account and the organisation.
  for (const char* action : {"superadmin.totp.enable", "org.create", "org.update", "invitation.create"}) {
    EXPECT_TRUE(actions.contains(action)) << action << " in " << json::serialize(all.body);
  }
}

TEST_F(InstanceConsoleBlackBox, GatewayEnrolmentAndVPNExitUploads) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  const Reply made = Curl("POST", "/instance/gateways",
                          R"({"name":"edge-1","hostname":"edge1.example.net","publicAddresses":["198.51.100.7"],"relay":true,"entry":true,"exit":true,"allOrgs":true,"regionCode":"fra"})");
  ASSERT_EQ(made.status, 201) << made.raw;
  // The id sits inside the "gateway" object, while the enrolment token stands beside it at the top
  // level.
  const std::string id(made.body.at("gateway").at("id").as_string());
  const std::string first = made.text("enrollmentToken");
  ASSERT_EQ(first.rfind("kmr_node_", 0), 0u) << first;
  const Reply reset = Curl("POST", "/instance/gateways/" + id + "/reset-enrollment");
  ASSERT_EQ(reset.status, 200) << reset.raw;
  const std::string second = reset.text("enrollmentToken");
  // A reset has to issue a new token, not repeat the one from the creation.
  EXPECT_NE(second, first);
  // Neither the single gateway nor the list may show the final part of a token, and that goes for
  // the replaced token as well as the current one.
  for (const Reply& r : {Curl("GET", "/instance/gateways/" + id), Curl("GET", "/instance/gateways")}) {
    EXPECT_EQ(r.status, 200);
    for (const std::string& t : {first, second}) EXPECT_EQ(r.raw.find(t.substr(t.rfind('_') + 1)), std::string::npos);
  }

  // Client files made by the real tools: keys from wg, a PKI from easy-rsa.
  const auto wg = kestramar::extexit::testing::WireGuardClientFile();
  // A missing tool fails the test and does not skip it, so the machine that runs it needs wg,
  // easy-rsa and openvpn.
  ASSERT_TRUE(wg) << "wg is not installed";
  const Reply wg_exit = Curl("POST", "/instance/gateways/" + id + "/vpn-exits",
                             json::serialize(json::object{{"name", "wg-upstream"}, {"type", "wireguard"}, {"config", *wg}}));
  EXPECT_EQ(wg_exit.status, 201) << wg_exit.raw;
  // PrivateKey is the name of the key's line in a WireGuard file; its absence shows that the
  // uploaded file is not sent back as it came.
  EXPECT_EQ(wg_exit.raw.find("PrivateKey"), std::string::npos);
  const auto ovpn = kestramar::extexit::testing::OpenVPNClientFile();
  ASSERT_TRUE(ovpn) << "easy-rsa or openvpn is not installed";
  const Reply ovpn_exit = Curl("POST", "/instance/gateways/" + id + "/vpn-exits",
                               json::serialize(json::object{{"name", "ovpn-upstream"}, {"type", "openvpn"}, {"config", *ovpn}}));
  EXPECT_EQ(ovpn_exit.status, 201) << ovpn_exit.raw;

  const Reply refused = Curl("POST", "/instance/gateways/" + id + "/vpn-exits",
                             json::serialize(json::object{{"name", "broken"}, {"type", "openvpn"}, {"config", "client\ndev tun9\n"}}));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.text("code"), "invalid_external_exit_config");
  // Two exits for three uploads: the WireGuard and the OpenVPN one are kept, and the refused
  // upload has left nothing behind.
  EXPECT_EQ(Curl("GET", "/instance/gateways/" + id).body.at("vpnExits").as_array().size(), 2u);
}

}  // namespace
