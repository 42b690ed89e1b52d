// A device's tunnel into kestramar-server's own HTTPS front: the Python peer
// (tests/ctrlpeer/tunnel.py) speaks as an enrolled machine of a seeded
// organisation, opens the tunnel over its control channel and speaks TLS
// and HTTP/1.1 inside it. The REST API sees such a request as coming from
// inside the device's organisation; the same request over TCP does not.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <string>

#include "platform/base/testing/shell.h"
#include "tests/common/curl.h"
#include "tests/common/served.h"
#include "tests/ctrlmap/seeded_dir.h"

namespace {

namespace json = boost::json;
using namespace kestramar;
using kestramar::base::testutil::Sh;

// The peer's answer (its last line) as JSON; null when it is none.
json::value LastLine(std::string out) {
  while (!out.empty() && out.back() == '\n') out.pop_back();
  boost::system::error_code ec;
  json::value v = json::parse(out.substr(out.rfind('\n') + 1), ec);
  return ec ? json::value() : v;
}

// The body of an HTTP/1.1 answer with a length (what the server sends for
// these small replies).
std::string BodyOf(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

TEST(DeviceTunnel, ReachesTheFrontAsTheDevicesOrganisation) {
  if (Sh("/usr/bin/python3 -c 'import h2, websockets, cryptography'").status != 0) {
    GTEST_SKIP() << "needs python3-h2, python3-websockets and python3-cryptography";
  }
  testutil::SeededDir seeded("km-tunnel");
  ASSERT_EQ(seeded.seed.status, 0) << seeded.seed.out;
  auto& v = seeded.values;
  ASSERT_FALSE(v["owner_token"].empty()) << seeded.seed.out;

  auto served = testutil::Served::Start(KM_SERVER_BIN, seeded.url, seeded.key, seeded.data);
  ASSERT_TRUE(served.error.empty()) << served.error;
  const std::string ca = seeded.CaFile();
  const char* src = std::getenv("KM_SOURCE_DIR");
  // One request inside a fresh tunnel as the newcomer's machine.
  auto tunnelled = [&](const std::string& request) {
    auto run = Sh("timeout 60 /usr/bin/python3 " + std::string(src ? src : "../..") + "/tests/ctrlpeer/tunnel.py https://" +
                  served.addr + " " + ca + " " + v["newcomer_machine"] + " https '" + request + "'");
    EXPECT_EQ(run.status, 0) << run.out;
    json::value out = LastLine(run.out);
    EXPECT_TRUE(out.is_object()) << run.out << served.process->err();
    return out.is_object() ? out.as_object() : json::object();
  };
  auto answer = [](const json::object& o) {
    const json::value* a = o.if_contains("answer");
    return a && a->is_string() ? std::string(a->as_string()) : std::string();
  };

  auto health = tunnelled(R"({"path": "/healthz", "host": "localhost:8443"})");
  EXPECT_EQ(health["status"], 200);
  EXPECT_TRUE(answer(health).starts_with("HTTP/1.1 200")) << answer(health);

  const std::string auth = "Bearer " + v["owner_token"];
  auto me = tunnelled(R"({"path": "/api/v1/me", "host": "localhost:8443", "headers": {"Authorization": ")" + auth +
                      R"("}})");
  ASSERT_TRUE(answer(me).starts_with("HTTP/1.1 200")) << answer(me);
  boost::system::error_code ec;
  json::value body = json::parse(BodyOf(answer(me)), ec);
  ASSERT_FALSE(ec || !body.is_object()) << answer(me);
  EXPECT_EQ(json::value_to<std::string>(body.at("org").at("id")), v["org"]);
  EXPECT_EQ(body.at("inVpn"), true);

  // The same caller over TCP is not inside the organisation's network.
  auto direct = testutil::Curl({.url = "https://" + served.addr + "/api/v1/me",
                                           .headers = {"Authorization: " + auth}});
  ASSERT_EQ(direct.status, 200) << direct.raw;
  EXPECT_EQ(direct.body.at("inVpn"), false);

  EXPECT_EQ(served.Stop(), 0) << served.process->err();
}

}  // namespace
