// The access operations of the running executable, with curl over HTTPS,
// as an organisation's admins would use them: an app with ports, its icon
// and group, a device check and a rule that needs a second admin's
// approval, a share offered to another organisation and accepted there
// without a body (HTTP/1.1 and HTTP/2), an OIDC client whose secret the
// token endpoint takes, and a second signing key.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "tests/common/curl.h"
#include "tests/common/seed_lines.h"
#include "tests/common/served.h"

namespace {

namespace json = boost::json;
using kestramar::base::testutil::Sh;

// The seeding program and the server are given this same URL; the request URLs are built from
// server_.addr instead.
constexpr std::string_view kPublicURL = "https://access.example.test";

// The reply with the response head, lower-cased.
struct Answer : kestramar::testutil::CurlReply {
  // Values are lower-cased along with names, so a string searched for in here must be written in
  // lower case throughout.
  std::string headers;
};

// One curl call: the protocol ("--http1.1" or "--http2"), the method, the
// URL path under the server, extra arguments; the head and body are
// captured in files.
struct Request {
  std::string method = "GET";
  std::string path;
  std::string token;
  std::string body;  // sent from a file when not empty
  // Sent as the Content-Type only when body is not empty; a request without data carries neither.
  std::string type = "application/json";
  std::string proto = "--http2";
  // Handed on as CurlRequest::args; the token endpoint calls put their -u credentials here.
  std::string extra;
};

// Seeds a data directory, runs the server on it and turns a Request into a curl call. The fixture
// is built anew for a test, so its directory, seeded ids and server are not shared with another
// test.
class AccessBlackBox : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string key = kestramar::base::Base64Encode(std::string(32, 'k'));
    const std::string data = dir_.File("data");
    // Seeding comes before the server starts, and both get the same data directory, key and public
    // URL, so the server finds the seeded organisations, users and tokens.
    const auto seeded = Sh(fmt::format("{} '{}' '{}' '{}'", KM_API_ACCESS_SEED, data, key, kPublicURL));
    ASSERT_EQ(seeded.status, 0) << seeded.out;
    seed_ = kestramar::testutil::SeedLines(seeded.out);
    // The count is checked here because seed_[...] on a missing name would insert an empty string,
    // and the test would then fail much later with an empty token or id in a request.
    ASSERT_EQ(seed_.size(), 7u) << seeded.out;
    server_ = kestramar::testutil::Served::Start(KM_SERVER_BIN, kPublicURL, key, data);
    ASSERT_TRUE(server_.error.empty()) << server_.error;
  }
  // GoogleTest calls this even after a fatal failure in SetUp, when there may be no process; hence
  // the null check before its error output is read.
  void TearDown() override { EXPECT_EQ(server_.Stop(), 0) << (server_.process ? server_.process->err() : ""); }

  Answer Curl(const Request& q) {
    kestramar::testutil::CurlRequest req{.method = q.method,
                                         .url = fmt::format("https://{}{}", server_.addr, q.path),
                                         .proto = q.proto,
                                         .head_file = dir_.File("head"),
                                         .args = q.extra};
    if (!q.token.empty()) req.headers.push_back("Authorization: Bearer " + q.token);
    // An empty body means no body file and no Content-Type at all, which is how the test sends a
    // POST without data. An empty payload therefore cannot be sent as an explicit zero-length
    // file.
    if (!q.body.empty()) {
      req.body_file = dir_.File("body");
      // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
      // and closed before curl reads it. Binary mode keeps the bytes as given, which the icon
      // upload relies on.
      std::ofstream(req.body_file, std::ios::binary) << q.body;
      req.headers.push_back("Content-Type: " + q.type);
    }
    // Initialisers in braces are evaluated from left to right, so curl has finished and written
    // the head file before Slurp reads it. The files have fixed names and are reused, so calls
    // must run one after another.
    Answer a{kestramar::testutil::Curl(req), Slurp(req.head_file)};
    // std::tolower is undefined for negative values other than EOF, and a plain char may be
    // negative, so the byte goes through unsigned char first.
    for (char& c : a.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return a;
  }
  // An API call as the holder of `token`.
  Answer Api(const std::string& token, const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& proto = "--http2") {
    return Curl({.method = method, .path = "/api/v1" + path, .token = token, .body = body, .proto = proto});
  }
  // A file that cannot be opened yields an empty string, not an error.
  static std::string Slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared before server_ because members are destroyed in reverse order: the directory outlives
  // the server that works in it.
  kestramar::base::testutil::TempDir dir_{"km-access-"};
  std::map<std::string, std::string> seed_;
  kestramar::testutil::Served server_;
};

// One long test, since later steps use the ids made by earlier ones. ASSERT guards replies whose
// contents are needed further on; EXPECT is used where the rest can still run.
TEST_F(AccessBlackBox, AnOrganisationsAccessFromAppToSigningKey) {
  const std::string owner = seed_["alpha_token"], second = seed_["alpha_admin_token"], bravo = seed_["bravo_token"];

  // An app with ports on the owner's device, its icon and its group.
  Answer a = Api(owner, "POST", "/org/resources",
                 fmt::format(R"({{"name":"wiki","description":"the wiki","hostDeviceId":"{}","ports":[)"
                             R"({{"protocol":"tcp","portFrom":443,"portTo":443,"mode":"https","name":"web"}}]}})",
                             seed_["alpha_device"]));
  ASSERT_EQ(a.status, 201) << a.raw;
  // The variable a is overwritten by the next call, so ids needed later are copied out of it at
  // once.
  const std::string app = a.text("id");
  EXPECT_EQ(a.body.at("ports").as_array().size(), 1u);
  // The eight-byte PNG signature followed by six bytes that are no image data: the upload is
  // expected to be accepted on this much and returned unchanged.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  a = Curl({.method = "PUT", .path = "/api/v1/org/resources/" + app + "/icon", .token = owner, .body = png,
            .type = "image/png"});
  ASSERT_EQ(a.status, 200) << a.raw;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(a.text("icon").rfind("upload:", 0), 0u) << a.raw;
  a = Api(owner, "GET", "/org/resources/" + app + "/icon");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.raw, png);
  // The icon is a user's upload served from the application's origin. nosniff holds the browser to
  // the declared type, and the sandboxed policy keeps scripts from running if the file is opened
  // as a document.
  for (const char* h : {"content-type: image/png", "x-content-type-options: nosniff",
                        "cross-origin-resource-policy: same-origin",
                        "content-security-policy: default-src 'none'; style-src 'unsafe-inline'; sandbox"}) {
    EXPECT_NE(a.headers.find(h), std::string::npos) << h << "\n" << a.headers;
  }
  a = Api(owner, "POST", "/org/app-groups", R"({"name":"Tools"})");
  ASSERT_EQ(a.status, 201) << a.raw;
  // The argument is evaluated before a is assigned, so a.text("id") is still the id of the group
  // just created.
  a = Api(owner, "PUT", "/org/resources/" + app + "/group", fmt::format(R"({{"groupId":"{}"}})", a.text("id")));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at("group").at("name").as_string(), "Tools");

  // A device check, and a rule that needs approval: not by its creator,
  // then by the second admin.
  a = Api(owner, "POST", "/org/device-checks",
          R"({"name":"managed","description":"","minAgentVersion":"","os":[],"forbidRoot":false,)"
          R"("requireDiskEncryption":false,"requireScreenLock":false})");
  ASSERT_EQ(a.status, 201) << a.raw;
  // Here a still holds the device check's reply, so its id becomes deviceCheckId, while app is the
  // resource.
  a = Api(owner, "POST", "/org/access-rules",
          fmt::format(R"({{"subject":{{"type":"user","id":"{}"}},"resourceId":"{}","portIds":[],"description":"",)"
                      R"("path":"any","deviceCheckId":"{}","approvalRequired":true}})",
                      seed_["alpha_user"], app, a.text("id")));
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.text("status"), "pending_approval");
  const std::string rule = a.text("id");
  // The refusal must leave the rule pending, or the second admin's approval below would have
  // nothing to approve.
  EXPECT_EQ(Api(owner, "POST", "/org/access-rules/" + rule + "/approve").text("code"), "own_access_rule");
  a = Api(second, "POST", "/org/access-rules/" + rule + "/approve");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.text("status"), "active");

  // Shares to bravo, accepted there with POST and no data: the subjects
  // chosen while offered stay, over either protocol.
  for (const std::string proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    // Only the accept calls vary the protocol; the offer and the subjects go over the default
    // HTTP/2. The second pass offers the same app to bravo again, after the first share was
    // accepted.
    a = Api(owner, "POST", "/org/shares",
            fmt::format(R"({{"resourceId":"{}","targetOrgSlug":"bravo","description":"","portIds":[]}})", app));
    ASSERT_EQ(a.status, 201) << a.raw;
    const std::string share = a.text("id");
    a = Api(bravo, "PUT", "/org/shares/" + share + "/subjects",
            fmt::format(R"({{"subjects":[{{"type":"user","id":"{}"}}]}})", seed_["bravo_user"]));
    ASSERT_EQ(a.status, 200) << a.raw;
    // The empty body makes Curl leave out both data and Content-Type.
    a = Api(bravo, "POST", "/org/shares/" + share + "/accept", "", proto);
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.text("status"), "accepted");
    EXPECT_EQ(a.body.at("subjects").as_array().size(), 1u);
    // Accepting is not repeatable: once accepted, the share is no longer on offer and a second
    // call gets an error code.
    EXPECT_EQ(Api(bravo, "POST", "/org/shares/" + share + "/accept", "", proto).text("code"), "share_not_offered");
  }

  // An OIDC client: its secret, shown once, is what the token endpoint
  // takes from this client; a wrong one is refused.
  a = Api(owner, "POST", "/org/oidc-clients",
          R"({"name":"Portal","redirectUris":["https://portal.example.test/cb"],"scopes":["openid"],)"
          R"("claims":{"email":true,"name":true,"groups":false},"silentLogin":false,"requireFreshInteractive":false})");
  ASSERT_EQ(a.status, 201) << a.raw;
  const std::string secret = a.text("secret");
  const std::string client_id(a.body.at("client").at("clientId").as_string());
  EXPECT_EQ(secret.rfind("kmr_ocs_", 0), 0u) << a.raw;
  // The creation reply is the only one to carry the secret; the list must not contain it anywhere
  // in its raw text.
  EXPECT_EQ(Api(owner, "GET", "/org/oidc-clients").raw.find(secret), std::string::npos);
  // The authorization code is deliberately unknown, so no call succeeds. The error tells how far
  // it got: 401 invalid_client means the credentials were refused, 400 invalid_grant means they
  // passed and the code was then rejected.
  const auto token = [&](const std::string& with) {
    return Curl({.method = "POST",
                 .path = "/o/alpha/oauth/token",
                 .body = "grant_type=authorization_code&code=unknown&redirect_uri=https://portal.example.test/cb",
                 .type = "application/x-www-form-urlencoded",
                 .extra = fmt::format("-u '{}:{}'", client_id, with)});
  };
  const Answer wrong = token("kmr_ocs_wrong_wrong");
  EXPECT_EQ(wrong.status, 401) << wrong.raw;
  EXPECT_EQ(wrong.text("error"), "invalid_client") << wrong.raw;
  const Answer right = token(secret);
  EXPECT_EQ(right.status, 400) << right.raw;
  EXPECT_EQ(right.text("error"), "invalid_grant") << "the client passed, the code did not: " << right.raw;
  a = Curl({.path = "/o/alpha/.well-known/openid-configuration"});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_NE(a.text("token_endpoint"), "");

  // A rotation leaves two RS256 keys published.
  const auto rs256 = [&] {
    const Answer keys = Curl({.path = "/o/alpha/oauth/keys"});
    EXPECT_EQ(keys.status, 200) << keys.raw;
    int n = 0;
    // A reply that is not a JSON object counts as 0 keys, so the test reports a failed expectation
    // instead of an exception from at().
    if (keys.body.is_object()) {
      for (const auto& k : keys.body.at("keys").as_array()) n += k.at("alg").as_string() == "RS256";
    }
    return n;
  };
  const int before = rs256();
  EXPECT_EQ(Api(owner, "POST", "/org/signing-keys/rotate", R"({"alg":"RS256"})").status, 204);
  // The old key stays published beside the new one. With 1 key before, 2 are expected; with 2, 3;
  // with none yet, still 2, hence the max.
  EXPECT_EQ(rs256(), std::max(before, 1) + 1);

  // Tenancy: bravo's owner with alpha's ids of every kind finds none of
  // them, and alpha's rows and audit records stay as they were.
  a = Api(owner, "POST", "/org/devices/" + seed_["alpha_device"] + "/routes", R"({"cidr":"10.20.0.0/24"})");
  ASSERT_EQ(a.status, 201) << a.raw;
  const std::string route = "/org/devices/" + seed_["alpha_device"] + "/routes/" + a.text("id");
  // Offered to charlie, not bravo: bravo is a party to the earlier shares, and only a share it has
  // no part in should be not found for it.
  a = Api(owner, "POST", "/org/shares",
          fmt::format(R"({{"resourceId":"{}","targetOrgSlug":"charlie","description":"","portIds":[]}})", app));
  ASSERT_EQ(a.status, 201) << a.raw;
  const std::string share = "/org/shares/" + a.text("id");
  // The lists are read as alpha's owner, and the steps above put at least one entry in each, so
  // at(0) exists.
  const std::string group(Api(owner, "GET", "/org/app-groups").body.at(0).at("id").as_string());
  const std::string check(Api(owner, "GET", "/org/device-checks").body.at(0).at("id").as_string());
  const std::string client(Api(owner, "GET", "/org/oidc-clients").body.at(0).at("id").as_string());
  // Joins the raw replies, so a change to a listed row shows as a difference, and so does an audit
  // record added to alpha by one of bravo's refused calls.
  const auto alpha_state = [&] {
    std::string all;
    for (const char* list : {"/org/resources", "/org/app-groups", "/org/access-rules", "/org/device-checks",
                             "/org/routes", "/org/shares", "/org/oidc-clients", "/org/audit-events?limit=500"}) {
      all += Api(owner, "GET", list).raw;
    }
    return all;
  };
  // Taken after the last change made as alpha; a further change by alpha between here and the
  // final comparison would break it.
  const std::string before_sweep = alpha_state();
  const std::string resource_body = fmt::format(
      R"({{"name":"taken","description":"","hostDeviceId":"{}","ports":[)"
      R"({{"protocol":"tcp","portFrom":80,"portTo":80,"mode":"http","name":"web"}}]}})",
      seed_["alpha_device"]);
  // Mixes bravo's own user with alpha's app, and is sent to the id of alpha's rule.
  const std::string rule_body = fmt::format(
      R"({{"subject":{{"type":"user","id":"{}"}},"resourceId":"{}","portIds":[],"description":"","path":"any",)"
      R"("approvalRequired":false}})",
      seed_["bravo_user"], app);
  // The method, the path below /api/v1, the body and the status expected when bravo's owner sends
  // it. Ids in the path give 404; app-group-order names the foreign group in its body and gives
  // 400.
  struct Call {
    std::string method, path, body;
    int status;
  } calls[] = {
      {"GET", "/org/resources/" + app, "", 404},
      {"GET", "/org/resources/" + app + "/access-check?userId=" + seed_["bravo_user"], "", 404},
      {"PUT", "/org/resources/" + app, resource_body, 404},
      {"DELETE", "/org/resources/" + app, "", 404},
      {"GET", "/org/resources/" + app + "/icon", "", 404},
      {"PUT", "/org/resources/" + app + "/group", "{}", 404},
      {"PUT", "/org/app-groups/" + group, R"({"name":"Mine"})", 404},
      {"DELETE", "/org/app-groups/" + group, "", 404},
      {"PUT", "/org/app-group-order", fmt::format(R"({{"ids":["{}"]}})", group), 400},
      {"PUT", "/org/access-rules/" + rule, rule_body, 404},
      {"DELETE", "/org/access-rules/" + rule, "", 404},
      {"POST", "/org/access-rules/" + rule + "/approve", "", 404},
      {"PUT", "/org/device-checks/" + check,
       R"({"name":"x","description":"","minAgentVersion":"","os":[],"forbidRoot":false,)"
       R"("requireDiskEncryption":false,"requireScreenLock":false})",
       404},
      {"DELETE", "/org/device-checks/" + check, "", 404},
      {"POST", "/org/devices/" + seed_["alpha_device"] + "/routes", R"({"cidr":"10.30.0.0/24"})", 404},
      {"PATCH", route, R"({"approved":true})", 404},
      {"DELETE", route, "", 404},
      {"GET", "/org/devices/" + seed_["alpha_device"] + "/containers", "", 404},
      {"POST", share + "/accept", "", 404},
      {"PUT", share + "/subjects", R"({"subjects":[]})", 404},
      {"POST", share + "/revoke", "", 404},
      {"PUT", "/org/oidc-clients/" + client,
       R"({"name":"Mine","redirectUris":["https://portal.example.test/cb"],"scopes":["openid"],)"
       R"("claims":{"email":true,"name":true,"groups":false},"silentLogin":false,"requireFreshInteractive":false})",
       404},
      {"POST", "/org/oidc-clients/" + client + "/rotate-secret", "", 404},
      {"DELETE", "/org/oidc-clients/" + client, "", 404},
  };
  // EXPECT lets the sweep go on after a failure. A DELETE that got through would show both as a
  // wrong status here and as a difference in alpha's state at the end.
  for (const auto& c : calls) {
    const Answer b = Api(bravo, c.method, c.path, c.body);
    EXPECT_EQ(b.status, c.status) << c.method << " " << c.path << " " << b.raw;
    if (c.status == 404) {
      EXPECT_EQ(b.text("code"), "not_found") << c.path;
    }
  }
  // Kept out of the table because Api always sends JSON, while an icon needs its own content type.
  a = Curl({.method = "PUT", .path = "/api/v1/org/resources/" + app + "/icon", .token = bravo, .body = png,
            .type = "image/png"});
  EXPECT_EQ(a.status, 404) << a.raw;
  // Bravo has accepted two shares of alpha's app by now, yet its own resource list stays empty.
  EXPECT_EQ(Api(bravo, "GET", "/org/resources").body, json::array());
  EXPECT_EQ(alpha_state(), before_sweep);
}

}  // namespace
