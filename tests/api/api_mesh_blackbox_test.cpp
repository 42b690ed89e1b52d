// The mesh operations of the running executable, with curl over HTTPS, as
// a member and as the owner of an organisation that km-api-mesh-seed
// prepared: a pending registration approved, the device renamed and
// flagged, a WireGuard iPhone and its one-time profile, a network with a
// pre-auth key, and an internal domain whose certificate openssl verifies
// against the organisation CA.

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <string>

#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "tests/common/curl.h"
#include "tests/common/seed_lines.h"
#include "tests/common/served.h"

namespace {

namespace json = boost::json;
using kestramar::base::testutil::Sh;
using kestramar::testutil::CurlReply;

constexpr std::string_view kPublicURL = "https://mesh.example.test";

class MeshBlackBox : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string key = kestramar::base::Base64Encode(std::string(32, 'm'));
    const std::string data = dir_.File("data");
    const auto seeded = Sh(fmt::format("{} '{}' '{}' '{}'", KM_API_MESH_SEED, data, key, kPublicURL));
    ASSERT_EQ(seeded.status, 0) << seeded.out;
    seed_ = kestramar::testutil::SeedLines(seeded.out);
    ASSERT_EQ(seed_.size(), 5u) << seeded.out;
    server_ = kestramar::testutil::Served::Start(KM_SERVER_BIN, kPublicURL, key, data);
    ASSERT_TRUE(server_.error.empty()) << server_.error;
  }
  void TearDown() override {
    EXPECT_EQ(server_.Stop(), 0) << (server_.process ? server_.process->err() : "");
  }

  std::string URL(const std::string& target) const {
    return fmt::format("https://{}/api/v1{}", server_.addr, target);
  }
  // One request with the token (none when empty) and a JSON body (none
  // when empty).
  CurlReply Call(const std::string& method, const std::string& target, const std::string& token,
                 const std::string& body = "") {
    kestramar::testutil::CurlRequest req{.method = method, .url = URL(target)};
    if (!token.empty()) req.headers.push_back("Authorization: Bearer " + token);
    if (!body.empty()) {
      req.body_file = Write("body.json", body);
      req.headers.push_back("Content-Type: application/json");
    }
    return kestramar::testutil::Curl(req);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string file = dir_.File(name);
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  std::string Admin() { return seed_["admin_token"]; }
  std::string User() { return seed_["user_token"]; }

  kestramar::base::testutil::TempDir dir_{"km-mesh-"};
  std::map<std::string, std::string> seed_;
  kestramar::testutil::Served server_;
};

TEST_F(MeshBlackBox, RegistrationToCertificate) {
  // The pending registration, looked up without credentials and approved
  // by the member.
  const CurlReply looked = Call("GET", "/public/device-registrations/" + seed_["user_code"], "");
  ASSERT_EQ(looked.status, 200) << looked.raw;
  EXPECT_EQ(looked.text("hostname"), "laptop");
  const CurlReply approved =
      Call("POST", "/me/device-registrations/" + seed_["user_code"] + "/approve", User());
  ASSERT_EQ(approved.status, 200) << approved.raw;
  EXPECT_EQ(approved.text("ownerUserId"), seed_["user_id"]);
  EXPECT_EQ(approved.text("state"), "active");
  const std::string device = approved.text("id");

  const CurlReply flagged = Call("PATCH", "/org/devices/" + device, Admin(),
                                 R"({"name":"laptop-1","kind":"stationary_user","flags":["exit"]})");
  ASSERT_EQ(flagged.status, 200) << flagged.raw;
  EXPECT_EQ(flagged.text("name"), "laptop-1");
  EXPECT_EQ(json::serialize(flagged.body.at("flags")), R"(["exit"])");
  EXPECT_EQ(flagged.body.at("exitAllowLan").as_bool(), false);
  EXPECT_EQ(Call("PATCH", "/org/devices/" + device, User(), R"({"blocked":true})").text("code"), "forbidden");

  // A WireGuard iPhone and its profile link, good for one download.
  const CurlReply phone =
      Call("POST", "/me/wireguard-devices", User(),
           fmt::format(R"({{"platform":"iphone","gatewayId":"{}"}})", seed_["gateway_id"]));
  ASSERT_EQ(phone.status, 201) << phone.raw;
  const std::string link(phone.body.at("config").at("profileUrl").as_string());
  ASSERT_EQ(link.rfind(std::string(kPublicURL) + "/api/v1/wireguard/profile/", 0), 0u) << link;
  const std::string profile_url = URL(link.substr(link.find("/wireguard/profile/")));
  const auto download = Sh(fmt::format("curl -sk --http2 --max-time 20 -D - -o '{}' '{}'",
                                       dir_.File("profile.mobileconfig"), profile_url));
  EXPECT_NE(download.out.find(" 200"), std::string::npos) << download.out;
  for (const char* header : {"content-type: application/x-apple-aspen-config",
                             "content-disposition: attachment; filename=", "cache-control: no-store",
                             "x-content-type-options: nosniff"}) {
    EXPECT_NE(download.out.find(header), std::string::npos) << header << "\n" << download.out;
  }
  EXPECT_EQ(Sh(fmt::format("grep -c '<plist' '{}'", dir_.File("profile.mobileconfig"))).out, "1\n");
  const CurlReply again = kestramar::testutil::Curl({.url = profile_url});
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(again.text("code"), "config_gone");

  // A network with a pre-auth key, revoked.
  const CurlReply net = Call("POST", "/org/networks", Admin(), R"({"name":"lab","description":"servers"})");
  ASSERT_EQ(net.status, 201) << net.raw;
  const auto tomorrow = std::chrono::system_clock::now() + std::chrono::hours(24);
  const CurlReply key =
      Call("POST", "/org/auth-keys", Admin(),
           fmt::format(R"({{"description":"ci","reusable":true,"ephemeral":false,)"
                       R"("expiresAt":"{:%Y-%m-%dT%H:%M:%S}Z","flags":[],"networkId":"{}"}})",
                       fmt::gmtime(std::chrono::system_clock::to_time_t(tomorrow)), net.text("id")));
  ASSERT_EQ(key.status, 201) << key.raw;
  EXPECT_FALSE(key.text("token").empty());
  const std::string key_id(key.body.at("authKey").at("id").as_string());
  EXPECT_EQ(Call("POST", "/org/auth-keys/" + key_id + "/revoke", Admin()).status, 204);
  const CurlReply revoked = Call("GET", "/org/auth-keys/" + key_id, Admin());
  EXPECT_EQ(revoked.text("status"), "revoked");
  EXPECT_EQ(revoked.raw.find("token"), std::string::npos);

  // An internal name of an app on the device, with a certificate of the
  // organisation CA.
  const CurlReply app =
      Call("POST", "/org/resources", Admin(),
           fmt::format(
               R"({{"name":"wiki","description":"","hostDeviceId":"{}",)"
               R"("ports":[{{"protocol":"tcp","portFrom":443,"portTo":443,"mode":"https","name":"web"}}]}})",
               device));
  ASSERT_EQ(app.status, 201) << app.raw;
  const CurlReply domain =
      Call("POST", "/org/domains", Admin(),
           fmt::format(R"({{"fqdn":"wiki.corp","kind":"internal","resourceId":"{}","internalOnly":true,)"
                       R"("publicPaths":[],"injectHeaders":false}})",
                       app.text("id")));
  ASSERT_EQ(domain.status, 201) << domain.raw;
  const CurlReply certs = Call("GET", "/org/certificates", Admin());
  ASSERT_EQ(certs.status, 200) << certs.raw;
  ASSERT_EQ(certs.body.as_array().size(), 1u) << certs.raw;
  EXPECT_EQ(certs.body.at(0).at("fqdn").as_string(), "wiki.corp");
  const CurlReply ca = Call("GET", "/org/ca", Admin());
  ASSERT_EQ(ca.status, 200) << ca.raw;
  const std::string ca_file = Write("ca.pem", ca.text("certPem"));
  const std::string cert_file = Write("cert.pem", std::string(certs.body.at(0).at("certPem").as_string()));
  const auto verified = Sh(fmt::format("openssl verify -CAfile '{}' '{}' 2>&1", ca_file, cert_file));
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_NE(verified.out.find(": OK"), std::string::npos) << verified.out;
}

}  // namespace
