// The README's first steps against the running executable, as a new
// operator takes them with curl: the setup page the server announces, the
// example on it run as printed, the second factor it names, then the first
// organisation and its owner. Each answer must lead to the next step.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "tests/common/curl.h"
#include "tests/common/served.h"

namespace {

namespace json = boost::json;
using kestramar::base::testutil::Sh;
using Reply = kestramar::testutil::CurlReply;

constexpr std::string_view kPublicURL = "https://localhost:8443";

// The value of `key=` in the server's log; empty when absent.
std::string Logged(const std::string& log, const std::string& key) {
  const auto at = log.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 2;
  return log.substr(start, log.find_first_of(" \n", start) - start);
}

// Each text between <code> and </code> of an HTML page.
std::vector<std::string> CodeOf(const std::string& html) {
  std::vector<std::string> out;
  for (auto at = html.find("<code>"); at != std::string::npos; at = html.find("<code>", at)) {
    at += 6;
    out.push_back(html.substr(at, html.find("</code>", at) - at));
  }
  return out;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

class SetupRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string key = Sh(std::string(KM_SERVER_BIN) + " genkey").out;
    while (!key.empty() && key.back() == '\n') key.pop_back();
    server_ = kestramar::testutil::Served::Start(KM_SERVER_BIN, kPublicURL, key, dir_.File("data"));
    ASSERT_TRUE(server_.error.empty()) << server_.error;
    // The public URL names localhost:8443; curl is sent to the real port.
    connect_to_ = "--connect-to localhost:8443:" + server_.addr;
  }
  void TearDown() override { EXPECT_EQ(server_.Stop(), 0) << (server_.process ? server_.process->err() : ""); }

  Reply Api(const std::string& jar, const std::string& method, const std::string& target,
            const std::string& body = "") {
    kestramar::testutil::CurlRequest req{.method = method,
                                         .url = std::string(kPublicURL) + "/api/v1" + target,
                                         .jar = dir_.File("jar-" + jar),
                                         .args = connect_to_};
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

  kestramar::base::testutil::TempDir dir_{"km-setup-road-"};
  kestramar::testutil::Served server_;
  std::string connect_to_;
};

TEST_F(SetupRoad, FromTheAnnouncedUrlToAnOrganisationWithAnOwner) {
  const std::string& log = server_.process->err();
  const std::string url = Logged(log, "url");
  const std::string token = Logged(log, "setup_token");
  ASSERT_EQ(url, std::string(kPublicURL) + "/setup") << log;
  ASSERT_FALSE(token.empty()) << log;

  // The announced page, fetched with the self-signed certificate as the
  // README says, names the setup call with an example.
  const std::string cert = dir_.File("data") + "/tls/selfsigned.crt";
  const auto page = Sh(fmt::format("curl -sf --cacert '{}' {} '{}'", cert, connect_to_, url));
  ASSERT_EQ(page.status, 0) << page.out;
  std::string example;
  for (const std::string& code : CodeOf(page.out))
    if (code.starts_with("curl ")) example = code;
  ASSERT_NE(example.find("/api/v1/setup"), std::string::npos) << page.out;

  // The example as printed, with the token, the data directory and the
  // real port filled in.
  ReplaceAll(example, "DATA_DIR", dir_.File("data"));
  ReplaceAll(example, "TOKEN", token);
  ReplaceAll(example, "curl ", "curl -s " + connect_to_ + " ");
  const auto setup = Sh(fmt::format("cd '{}' && {}", dir_.path().string(), example));
  ASSERT_EQ(setup.status, 0) << example << "\n" << setup.out;
  EXPECT_EQ(json::parse(setup.out).at("stage"), "enroll") << setup.out;
  // The example's cookie jar is the one the next steps use.
  std::filesystem::copy_file(dir_.File("jar"), dir_.File("jar-admin"));

  // Every instance call waits for the second factor, as the page says.
  const Reply early = Api("admin", "GET", "/instance/orgs");
  EXPECT_EQ(early.status, 401) << early.raw;
  EXPECT_EQ(early.text("message"), "second factor required") << early.raw;
  const Reply totp = Api("admin", "POST", "/instance/me/totp");
  ASSERT_EQ(totp.status, 200) << totp.raw;
  const auto code = Sh("oathtool --totp -b '" + totp.text("secret") + "'");
  ASSERT_EQ(code.status, 0) << code.out;
  const Reply full = Api("admin", "POST", "/instance/me/totp/confirm",
                         json::serialize(json::object{{"code", code.out.substr(0, 6)}}));
  ASSERT_EQ(full.status, 200) << full.raw;
  EXPECT_EQ(full.text("stage"), "full");

  // The first organisation and its owner, a local account by invitation.
  const Reply org = Api("admin", "POST", "/instance/orgs", R"({"name":"First Org","slug":"first"})");
  ASSERT_EQ(org.status, 201) << org.raw;
  const Reply invited = Api("admin", "POST", "/instance/orgs/" + org.text("id") + "/invitations",
                            R"({"email":"owner@first.test","orgRole":"owner","local":true})");
  ASSERT_EQ(invited.status, 201) << invited.raw;
  const std::string link = invited.text("url");
  const std::string invitation = link.substr(link.rfind('/') + 1);
  const Reply accepted = Api("owner", "POST", "/public/invitations/" + invitation + "/local",
                             R"({"name":"First Owner","password":"owner password 1"})");
  ASSERT_EQ(accepted.status, 200) << accepted.raw;
  const Reply me = Api("owner", "GET", "/me");
  ASSERT_EQ(me.status, 200) << me.raw;
  EXPECT_EQ(me.text("orgRole"), "owner");
  EXPECT_EQ(me.body.at("org").at("slug"), "first");
}

}  // namespace
