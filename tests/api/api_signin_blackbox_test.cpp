// Signing in to the running executable as a new user would, with curl and
// its cookie jar over HTTPS: the first superadmin from the announced setup
// token, sign-out and sign-in again, TOTP enrolment with codes from
// oathtool up to stage "full"; then a local user who signs in with a
// password and enrols TOTP on the account page.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>

#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "tests/common/curl.h"
#include "tests/common/served.h"

namespace {

namespace json = boost::json;
using kestramar::base::testutil::Sh;

constexpr std::string_view kPublicURL = "https://signin.example.test";
constexpr std::string_view kOwnerPassword = "owner password 1";

using Reply = kestramar::testutil::CurlReply;

class SigninBlackBox : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string key = kestramar::base::Base64Encode(std::string(32, 'b'));
    const std::string data = dir_.File("data");
    const auto seeded = Sh(fmt::format("KM_SEED_OWNER_PASSWORD='{}' {} '{}' '{}' '{}' 0", kOwnerPassword,
                                       KM_API_SEED, data, key, kPublicURL));
    ASSERT_EQ(seeded.status, 0) << seeded.out;
    server_ = kestramar::testutil::Served::Start(KM_SERVER_BIN, kPublicURL, key, data);
    ASSERT_TRUE(server_.error.empty()) << server_.error;
  }
  void TearDown() override {
    EXPECT_EQ(server_.Stop(), 0) << (server_.process ? server_.process->err() : "");
  }

  // One request of the browser whose cookies live in `jar`; state-changing
  // methods carry the CSRF header as the console sends it.
  Reply Curl(const std::string& jar, const std::string& method, const std::string& target,
             const std::string& body = "") {
    kestramar::testutil::CurlRequest req{.method = method,
                                         .url = fmt::format("https://{}/api/v1{}", server_.addr, target),
                                         .jar = dir_.File("jar-" + jar)};
    if (method != "GET") req.headers.push_back("X-Kestramar-CSRF: 1");
    if (!body.empty()) {
      req.body_file = dir_.File("body");
      std::ofstream(req.body_file, std::ios::binary) << body;
      req.headers.push_back("Content-Type: application/json");
    }
    Reply r = kestramar::testutil::Curl(req);
    EXPECT_NE(r.status, 0) << method << " " << target;
    return r;
  }
  // The current TOTP code of `secret`, from oathtool.
  static std::string Code(const std::string& secret, std::int64_t offset_s = 0) {
    const auto r = Sh(fmt::format("oathtool --totp -b --now=@{} {}", std::time(nullptr) + offset_s, secret));
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out.substr(0, r.out.find_first_of("\r\n"));
  }
  static std::string CodeBody(const std::string& code) { return fmt::format(R"({{"code":"{}"}})", code); }

  kestramar::base::testutil::TempDir dir_{"km-signin-"};
  kestramar::testutil::Served server_;
};

TEST_F(SigninBlackBox, FirstSuperadminThenALocalUser) {
  // The setup token the server announced in its log.
  const std::string& log = server_.process->err();
  const auto at = log.find("setup_token=");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string token = log.substr(at + 12, log.find_first_of(" \n", at + 12) - at - 12);
  EXPECT_EQ(Curl("a", "GET", "/public/meta").body.at("setupRequired"), true);

  const std::string setup =
      fmt::format(R"({{"setupToken":"{}","username":"first","password":"first password 1"}})", token);
  auto made = Curl("a", "POST", "/setup", setup);
  ASSERT_EQ(made.status, 200) << json::serialize(made.body);
  EXPECT_EQ(made.text("stage"), "enroll");
  EXPECT_EQ(Curl("a", "POST", "/setup", setup).status, 409);
  EXPECT_EQ(Curl("a", "GET", "/public/meta").body.at("setupRequired"), false);

  // Sign-out ends the session the cookie named; sign-in starts a new one.
  EXPECT_EQ(Curl("a", "POST", "/instance/auth/logout").status, 204);
  EXPECT_EQ(Curl("a", "GET", "/instance/auth/session").status, 401);
  auto login = Curl("a", "POST", "/instance/auth/login", R"({"username":"first","password":"first password 1"})");
  ASSERT_EQ(login.status, 200) << json::serialize(login.body);
  EXPECT_EQ(login.text("stage"), "enroll");

  // TOTP enrolment raises the session to "full".
  const std::string secret = Curl("a", "POST", "/instance/me/totp").text("secret");
  ASSERT_EQ(secret.size(), 32u);
  auto full = Curl("a", "POST", "/instance/me/totp/confirm", CodeBody(Code(secret)));
  ASSERT_EQ(full.status, 200) << json::serialize(full.body);
  EXPECT_EQ(full.text("stage"), "full");
  auto session = Curl("a", "GET", "/instance/auth/session");
  EXPECT_EQ(session.text("stage"), "full");
  EXPECT_EQ(session.body.at("superadmin").at("totpEnabled"), true);
  EXPECT_EQ(session.body.at("methods"), json::parse(R"(["totp"])"));
  // The next sign-in asks for the second factor.
  auto again = Curl("b", "POST", "/instance/auth/login", R"({"username":"first","password":"first password 1"})");
  EXPECT_EQ(again.text("stage"), "mfa");
  EXPECT_EQ(Curl("b", "POST", "/instance/auth/totp", CodeBody(Code(secret, 30))).text("stage"), "full");

  // A local user of organisation alpha: password, then TOTP on the account
  // page.
  auto signed_in = Curl("u", "POST", "/public/login/password",
                        fmt::format(R"({{"email":"alpha@example.test","password":"{}"}})", kOwnerPassword));
  ASSERT_EQ(signed_in.status, 200) << json::serialize(signed_in.body);
  EXPECT_EQ(signed_in.text("step"), "done");
  const std::string user_secret = Curl("u", "POST", "/me/totp").text("secret");
  ASSERT_FALSE(user_secret.empty());
  EXPECT_EQ(Curl("u", "POST", "/me/totp/confirm", CodeBody(Code(user_secret))).status, 204);
  auto security = Curl("u", "GET", "/me/security");
  ASSERT_EQ(security.status, 200) << json::serialize(security.body);
  EXPECT_EQ(security.body.at("totp"), true);
  EXPECT_EQ(security.body.at("password"), true);
  EXPECT_EQ(security.body.at("local"), true);
}

}  // namespace
