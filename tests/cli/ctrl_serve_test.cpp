// The control channel of kestramar-server, tried as a new user would: the
// key document, the same key after a restart, the handshake of the
// independent Python peer (tests/ctrlpeer), and the channel closed when the
// process stops.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "tests/common/process.h"

namespace {

namespace fs = std::filesystem;
using kestramar::testutil::Env;
using kestramar::testutil::Process;

std::string HttpsAddr(const std::string& log) {
  const auto at = log.find(" https=");
  if (at == std::string::npos) return "";
  const auto start = at + 7;
  return log.substr(start, log.find_first_of(" \n", start) - start);
}

std::string SourceDir() {
  const char* src = std::getenv("KM_SOURCE_DIR");
  return src ? src : "../..";
}

// One scenario of the peer, its JSON answer.
boost::json::object Peer(const std::string& base, const std::string& ca, const std::string& scenario,
                         const std::string& arg = "") {
  const std::string cmd = "timeout 240 /usr/bin/python3 " + SourceDir() +
                          "/tests/ctrlpeer/peer.py " + base + " " + ca + " " + scenario + " '" + arg + "'";
  auto r = kestramar::base::testutil::Sh(cmd);
  boost::system::error_code ec;
  auto v = boost::json::parse(r.out, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << scenario << ": " << r.out;
    return {};
  }
  return v.as_object();
}

std::string KeyOf(const boost::json::object& key_doc) {
  boost::system::error_code ec;
  auto body = boost::json::parse(std::string(key_doc.at("body").as_string()), ec);
  if (ec || !body.is_object() || !body.as_object().contains("publicKey")) return "";
  return std::string(body.as_object().at("publicKey").as_string());
}

TEST(ControlServe, KeyHandshakeAndClosingOnStop) {
  if (kestramar::base::testutil::Sh("/usr/bin/python3 -c 'import h2, websockets, cryptography'").status != 0) {
    GTEST_SKIP() << "needs python3-h2, python3-websockets and python3-cryptography";
  }
  const fs::path dir = fs::temp_directory_path() / ("km-cli-ctrl-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Env env = {{"KESTRAMAR_PUBLIC_URL", "https://localhost:8443"},
             {"KESTRAMAR_MASTER_KEY", kestramar::base::Base64Encode(std::string(32, 'k'))},
             {"KESTRAMAR_DATA_DIR", (dir / "data").string()},
             {"KESTRAMAR_LISTEN_HTTPS", "127.0.0.1:0"},
             {"KESTRAMAR_LISTEN_HTTP", "-"}};
  const std::string ca = (dir / "data" / "tls" / "selfsigned.crt").string();

  std::string first_key;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "restart");
    Process server(KM_SERVER_BIN, {"serve"}, env);
    ASSERT_TRUE(server.WaitForStderr("msg=listening https=", std::chrono::seconds(120))) << server.err();
    const std::string base = "https://" + HttpsAddr(server.err());

    auto key = Peer(base, ca, "key");
    ASSERT_TRUE(key.contains("body"));
    EXPECT_EQ(key.at("content_type").as_string(), "application/json");
    const std::string pub = KeyOf(key);
    EXPECT_TRUE(pub.starts_with("mkey:")) << pub;
    EXPECT_EQ(pub.size(), 5u + 64u) << pub;
    if (start == 0) {
      first_key = pub;
    } else {
      EXPECT_EQ(pub, first_key);  // the stored key, not a new one
    }

    // The handshake completes; no inner route is installed at this stage.
    auto called = Peer(base, ca, "call", "{}");
    EXPECT_EQ(called["status"], "404") << boost::json::serialize(called);

    if (start == 1) {
      // A channel held open ends when the process stops. What is judged is
      // the order: the peer is open, the server is told to stop, the peer
      // sees the channel closed. The limits only stop a broken run: a
      // Python peer that loads its crypto and HTTP/2 modules, and a
      // sanitizer build that stops, take many seconds each on a loaded
      // 2-core machine.
      Process held("/usr/bin/python3", {SourceDir() + "/tests/ctrlpeer/hold.py", base, ca, "240"}, {});
      ASSERT_TRUE(held.WaitForStderr("open", std::chrono::seconds(120))) << held.err();
      server.Signal(SIGTERM);
      ASSERT_EQ(held.Wait(std::chrono::seconds(300)), 0) << held.err();
      boost::system::error_code ec;
      auto out = boost::json::parse(held.out(), ec);
      ASSERT_FALSE(ec) << held.out() << held.err();
      EXPECT_EQ(out.as_object()["closed"], true) << held.out();
    } else {
      server.Signal(SIGTERM);
    }
    EXPECT_EQ(server.Wait(std::chrono::seconds(120)), 0) << server.err();
  }
  fs::remove_all(dir);
}

}  // namespace
