// A device's tunnel into kestramar-server's own HTTPS front: the Python peer
// (tests/ctrlpeer/tunnel.py) speaks as an enrolled machine of a seeded
// organisation, opens the tunnel over its control channel and speaks TLS
// and HTTP/1.1 inside it. The REST API sees such a request as coming from
// inside the device's organisation; the same request over TCP does not.

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "tests/common/curl.h"
#include "tests/common/served.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using kestramar::base::testutil::Sh;

std::map<std::string, std::string> SeedLines(const std::string& out) {
  std::map<std::string, std::string> v;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
  return v;
}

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
  const fs::path dir = fs::temp_directory_path() / ("km-tunnel-" + std::to_string(getpid()));
  fs::remove_all(dir);
  struct removed {
    fs::path p;
    ~removed() { fs::remove_all(p); }
  } cleanup{dir};
  const std::string data = (dir / "data").string();
  const std::string key = kestramar::base::Base64Encode(std::string(32, 'k'));
  const std::string url = "https://localhost:8443";
  auto seeded = Sh(std::string(KM_CTRLMAP_SEED) + " " + data + " " + key + " " + url);
  ASSERT_EQ(seeded.status, 0) << seeded.out;
  auto v = SeedLines(seeded.out);
  ASSERT_FALSE(v["owner_token"].empty()) << seeded.out;

  auto served = kestramar::testutil::Served::Start(KM_SERVER_BIN, url, key, data);
  ASSERT_TRUE(served.error.empty()) << served.error;
  const std::string ca = (dir / "data" / "tls" / "selfsigned.crt").string();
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
  auto direct = kestramar::testutil::Curl({.url = "https://" + served.addr + "/api/v1/me",
                                           .headers = {"Authorization: " + auth}});
  ASSERT_EQ(direct.status, 200) << direct.raw;
  EXPECT_EQ(direct.body.at("inVpn"), false);

  EXPECT_EQ(served.Stop(), 0) << served.process->err();
}

}  // namespace
