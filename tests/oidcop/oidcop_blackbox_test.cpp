// The organisation's OpenID Connect provider of the running executable over
// HTTPS on loopback, driven by the pinned relying-party library (rp.mjs):
// discovery and the key set, sign-ins of a confidential (Basic and POST), a
// public and an ES256 client with a web session and their code exchanges,
// userinfo, introspection, refresh rotation with reuse detection,
// revocation, end session, and the authorization errors that must never
// redirect to an unregistered URI.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <map>
#include <regex>
#include <string>

#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "tests/common/seed_lines.h"
#include "tests/common/served.h"

namespace {

namespace json = boost::json;
using kestramar::base::testutil::Sh;

// A loopback port free a moment ago: the public URL names the listener's
// port, so it is chosen before the server starts.
int UnusedPort() {
  // The address leaves sin_port at zero, so bind lets the kernel pick a free port and getsockname
  // reads it back. If a step fails, port stays 0, which SetUp refuses.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// Yields an empty string when v is no object, the key is absent or its value is no string, so a
// comparison fails with a readable message. The at() calls in the test throw instead.
std::string Text(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* s = o ? o->if_contains(key) : nullptr;
  return s && s->is_string() ? std::string(s->get_string()) : "";
}

// Gives a test its own data directory, seeded clients and running server. SetUp keeps a fixed
// order: the port settles the public URL, the seeder needs that URL, and the server opens the
// directory once the seeder has exited.
class OidcProviderBlackBox : public ::testing::Test {
 protected:
  void SetUp() override {
    const int port = UnusedPort();
    ASSERT_NE(port, 0);
    public_url_ = fmt::format("https://127.0.0.1:{}", port);
    // The seeder and the server must get the same key, since they work on the same data directory.
    const std::string key = kestramar::base::Base64Encode(std::string(32, 'k'));
    data_ = dir_.File("data");
    const auto seeded = Sh(fmt::format("{} '{}' '{}' '{}'", KM_OIDCOP_SEED, data_, key, public_url_));
    ASSERT_EQ(seeded.status, 0) << seeded.out;
    seed_ = kestramar::testutil::SeedLines(seeded.out);
    // The seeder prints ten "name=value" lines. The count matters because seed_[...] in the test
    // would turn a missing name into an empty string without complaint.
    ASSERT_EQ(seed_.size(), 10u) << seeded.out;
    server_ = kestramar::testutil::Served::Start(KM_SERVER_BIN, public_url_, key, data_,
                                                 fmt::format("127.0.0.1:{}", port));
    ASSERT_TRUE(server_.error.empty()) << server_.error;
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, so process can still be null here.
    EXPECT_EQ(server_.Stop(), 0) << (server_.process ? server_.process->err() : "");
  }

  // Declared before server_, and so destroyed after it: the directory outlives the server object
  // that uses it.
  kestramar::base::testutil::TempDir dir_{"km-oidcop-"};
  std::string public_url_, data_;
  std::map<std::string, std::string> seed_;
  kestramar::testutil::Served server_;
};

TEST_F(OidcProviderBlackBox, RelyingPartySignsInAndErrorsStayAtTheProvider) {
  const std::string issuer = public_url_ + "/o/acme";
  // Node reads NODE_EXTRA_CA_CERTS once at startup, so the server's self-signed certificate has to
  // come through the environment. The placeholders are filled by position; a new variable needs
  // its argument at the same place in the list.
  const auto r = Sh(fmt::format(
      "NODE_EXTRA_CA_CERTS='{}/tls/selfsigned.crt' KM_ISSUER='{}' KM_COOKIE='{}' KM_CONFIDENTIAL_ID='{}' "
      "KM_CONFIDENTIAL_SECRET='{}' KM_CONFIDENTIAL_REDIRECT='{}' KM_CONFIDENTIAL_LOGOUT='{}' KM_PUBLIC_ID='{}' "
      "KM_PUBLIC_REDIRECT='{}' KM_ES_ID='{}' KM_ES_SECRET='{}' KM_ES_REDIRECT='{}' node '{}' '{}'",
      data_, issuer, seed_["cookie"], seed_["confidential_id"], seed_["confidential_secret"],
      seed_["confidential_redirect"], seed_["confidential_logout"], seed_["public_id"], seed_["public_redirect"],
      seed_["es_id"], seed_["es_secret"], seed_["es_redirect"], KM_OIDCOP_RP, KM_OIDCOP_DEPS));
  ASSERT_EQ(r.status, 0) << r.out;
  boost::system::error_code ec;
  // The parser also rejects text after the document, so the script may print nothing but one JSON
  // value.
  const json::value out = json::parse(r.out, ec);
  ASSERT_FALSE(ec) << r.out;

  const json::value& d = out.at("discovery");
  EXPECT_EQ(Text(d, "issuer"), issuer);
  EXPECT_EQ(Text(d, "authorization_endpoint"), issuer + "/oauth/authorize");
  EXPECT_EQ(Text(d, "jwks_uri"), issuer + "/oauth/keys");
  // Compares the whole array, so an additional method such as "plain" fails too.
  EXPECT_EQ(d.at("code_challenge_methods_supported"), json::parse(R"(["S256"])"));
  EXPECT_EQ(d.at("authorization_response_iss_parameter_supported"), json::value(true));
  EXPECT_FALSE(out.at("jwks").at("keys").as_array().empty()) << out.at("jwks");

  // Each sign-in goes authorize → login (the web session is reused) →
  // callback → the client with a code the strict checks accept; the code
  // exchange gives an ID token that the library validated against the key
  // set, with the right algorithm and at_hash.
  const std::regex code_form("[A-Za-z0-9_-]{43}");  // 32 bytes, unpadded base64url
  for (const auto& [which, alg] : std::map<std::string, std::string>{
           {"confidential", "RS256"}, {"post", "RS256"}, {"public", "RS256"}, {"es256", "ES256"}}) {
    SCOPED_TRACE(which);
    const json::value& s = out.at("signins").at(which);
    // Without "params" the at() below would throw. This assertion prints the whole sign-in
    // instead, and ends the test, not just this round of the loop.
    ASSERT_TRUE(s.as_object().contains("params")) << s;
    std::vector<std::string> paths;
    for (const auto& hop : s.at("hops").as_array()) paths.push_back(Text(hop, "path"));
    EXPECT_EQ(paths, (std::vector<std::string>{"/o/acme/oauth/authorize", "/o/acme/oauth/login",
                                              "/o/acme/oauth/authorize/callback"}))
        << s;
    const json::value& p = s.at("params");
    // regex_match needs the whole string to fit: 32 bytes are 256 bits, at 6 bits a character
    // 42.67, hence 43 characters.
    EXPECT_TRUE(std::regex_match(Text(p, "code"), code_form)) << p;
    EXPECT_EQ(Text(p, "iss"), issuer);
    EXPECT_EQ(s.at("check").at("ok"), json::value(true)) << s;
    EXPECT_TRUE(s.at("error").is_null()) << s;
    EXPECT_EQ(Text(s, "alg"), alg) << s;
    EXPECT_EQ(s.at("at_hash_ok"), json::value(true)) << s;
    EXPECT_EQ(s.at("refresh_token"), json::value(true)) << s;
    EXPECT_EQ(Text(s.at("claims"), "iss"), issuer) << s;
  }
  // The portal releases the e-mail address.
  const std::string email = Text(out.at("signins").at("confidential").at("claims"), "email");
  // Must hold for the userinfo comparison below to mean anything, as two missing addresses would
  // both read as "" and be equal.
  EXPECT_FALSE(email.empty()) << out.at("signins").at("confidential");

  EXPECT_EQ(out.at("userinfo").at("ok"), json::value(true)) << out.at("userinfo");
  EXPECT_EQ(Text(out.at("userinfo").at("value"), "email"), email);
  const json::value& intro = out.at("introspection");
  EXPECT_EQ(intro.at("ok"), json::value(true)) << intro;
  EXPECT_EQ(intro.at("value").at("active"), json::value(true)) << intro;
  EXPECT_EQ(Text(intro.at("value"), "client_id"), seed_["confidential_id"]);
  // The refusal has to come as an ordinary introspection answer with "active" false, because the
  // check reads it from "value".
  EXPECT_EQ(out.at("introspection_by_other").at("value").at("active"), json::value(false))
      << out.at("introspection_by_other");
  EXPECT_EQ(out.at("flipped_userinfo_status"), json::value(401));

  const json::value& rf = out.at("refresh");
  EXPECT_EQ(rf.at("ok"), json::value(true)) << rf;
  EXPECT_EQ(rf.at("rotated"), json::value(true)) << rf;
  EXPECT_FALSE(Text(rf.at("claims"), "sid").empty()) << rf;
  // A nonce ties an ID token to its authorization request, and a refresh has none.
  EXPECT_FALSE(rf.at("claims").as_object().contains("nonce")) << rf;
  // Presenting the spent refresh token again also ends what came from it: the successor no longer
  // refreshes and its access token gets 401.
  EXPECT_EQ(Text(rf.at("old_again"), "error"), "invalid_grant") << rf;
  EXPECT_EQ(Text(rf.at("successor"), "error"), "invalid_grant") << rf;
  EXPECT_EQ(rf.at("successor_userinfo_status"), json::value(401)) << rf;

  const json::value& cc = out.at("cross_client");
  // Another client gets "invalid_grant", yet the owner's own use must still be "ok": a foreign
  // attempt may not use up the code or the refresh token.
  EXPECT_EQ(cc.at("code"), json::parse(R"({"status":400,"error":"invalid_grant"})")) << cc;
  EXPECT_EQ(Text(cc, "code_owner"), "ok") << cc;
  EXPECT_EQ(cc.at("refresh"), json::parse(R"({"status":400,"error":"invalid_grant"})")) << cc;
  EXPECT_EQ(Text(cc, "refresh_owner"), "ok") << cc;

  // Revoking another client's token or an unknown one is answered like a success, but the other
  // client's token keeps working; only the owner's call ends it. Member order does not matter in
  // this comparison.
  EXPECT_EQ(out.at("revocation"),
            json::parse(R"({"other":true,"after_other":true,"own":true,"after_own":"invalid_grant","unknown":true})"));

  const json::value& es = out.at("end_session");
  EXPECT_EQ(es.at("registered").at("status"), json::value(302)) << es;
  EXPECT_EQ(Text(es.at("registered"), "location"), seed_["confidential_logout"] + "?state=bye-state") << es;
  EXPECT_EQ(es.at("unregistered").at("status"), json::value(200)) << es;
  EXPECT_TRUE(es.at("unregistered").at("location").is_null()) << es;
  // The session ends in both cases; an unregistered URI costs only the redirect.
  for (const char* which : {"registered", "unregistered"}) {
    EXPECT_EQ(Text(es.at(which), "refresh_after"), "invalid_grant") << es;
  }

  const json::value& t = out.at("token_response_type");
  ASSERT_TRUE(t.as_object().contains("check")) << t;
  // One hop means the authorization endpoint refuses at once, before any login.
  EXPECT_EQ(t.at("hops").as_array().size(), 1u) << t;
  EXPECT_EQ(Text(t.at("check"), "error"), "unsupported_response_type") << t;
  EXPECT_EQ(Text(t.at("params"), "iss"), issuer);

  for (const auto& [name, c] : out.at("unregistered").as_object()) {
    SCOPED_TRACE(std::string(name));
    EXPECT_FALSE(c.at("redirected").as_bool()) << c;
    EXPECT_EQ(c.at("status"), json::value(400)) << c;
    EXPECT_FALSE(Text(c, "body").empty()) << c;  // a page that says what is wrong
  }
  // An empty object would pass the loop above without a single check, so the number of cases is
  // fixed here.
  EXPECT_EQ(out.at("unregistered").as_object().size(), 5u);
}

}  // namespace
