// A local user of the running executable in Chromium (browser.mjs, scenario
// "served"): signs in with a password, enrols TOTP with a code from
// oathtool and a passkey with the virtual authenticator, then signs in
// again with the passkey alone; the account page shows both factors. The
// browser reaches the server on loopback inside the test's own lo-only
// namespace (run_in_netns.sh).

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <string>

#include "platform/base/encoding.h"
#include "tests/signin/browser_steps.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "tests/common/served.h"

namespace {

namespace json = boost::json;
using kestramar::base::testutil::Sh;

constexpr std::string_view kPublicURL = "https://signin.example.test";

TEST(SigninServed, PasswordTotpThenPasskeyAlone) {
  if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists(KM_SIGNIN_BROWSER_MODULES)) {
    GTEST_SKIP() << "Chromium or the browser driver is not installed (scripts/setup.sh installs both unless KM_BROWSER_TESTS=0)";
  }
  kestramar::base::testutil::TempDir dir("km-signin-served-");
  const std::string key = kestramar::base::Base64Encode(std::string(32, 'c'));
  const std::string data = dir.File("data");
  const auto seeded =
      Sh(fmt::format("KM_SEED_OWNER_PASSWORD='owner password 1' {} '{}' '{}' '{}' 0", KM_API_SEED, data, key, kPublicURL));
  ASSERT_EQ(seeded.status, 0) << seeded.out;
  auto server = kestramar::testutil::Served::Start(KM_SERVER_BIN, kPublicURL, key, data);
  ASSERT_TRUE(server.error.empty()) << server.error;

  // The server's certificate is its own self-signed one: the driver's
  // forwarding on loopback does not check it.
  const auto run = Sh(fmt::format("NODE_TLS_REJECT_UNAUTHORIZED=0 KM_NODE_MODULES={} node {} https://{} {} {} served 2>{}",
                                  KM_SIGNIN_BROWSER_MODULES, KM_SIGNIN_BROWSER_SCRIPT, server.addr, kPublicURL,
                                  dir.path().string(), dir.File("stderr")));
  EXPECT_EQ(run.status, 0) << Sh("cat " + dir.File("stderr")).out;
  auto steps = kestramar::testutil::BrowserSteps(run.out);
  auto status = [&](const std::string& name) {
    return steps.contains(name) ? steps[name].at("status").to_number<int>() : -1;
  };
  auto body = [&](const std::string& name) {
    return steps.contains(name) ? json::parse(steps[name].at("body").as_string()) : json::value();
  };
  EXPECT_EQ(body("served_password").at("step"), "done");
  EXPECT_EQ(status("served_totp"), 204);
  EXPECT_EQ(status("served_register"), 201) << json::serialize(body("served_register"));
  EXPECT_EQ(status("served_signed_out"), 401);
  EXPECT_EQ(body("served_passkey").at("step"), "done") << json::serialize(body("served_passkey"));
  const json::value security = body("served_security");
  EXPECT_EQ(security.at("totp"), true) << json::serialize(security);
  EXPECT_EQ(security.at("passkeys").as_array().size(), 1u);
  EXPECT_EQ(security.at("password"), true);
  EXPECT_EQ(server.Stop(), 0) << server.process->err();
}

}  // namespace
