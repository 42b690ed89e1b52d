// The control channel against the independent Python peer in tests/ctrlpeer,
// over TLS on loopback.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <future>

#include "internal/control/peer_testing.h"
#include "internal/control/server.h"
#include "platform/base/asio_context.h"
#include "platform/http/runtime.h"

namespace kestramar::control {
namespace {

using namespace std::chrono_literals;

std::string Sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = st;
  return out;
}

// Inner routes for the test: an echo, a response that never ends and a
// stream held open until its request ends.
http::Handler TestRoutes() {
  return [](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    if (r.Path() == "/echo") {
      auto body = co_await r.ReadBody(1 << 20);
      const peerInfo* p = r.Context().Value(ctxKey);
      w.Header().Set("Content-Type", "application/json");
      w.Write(fmt::format("{{\"body\":{},\"peer\":{}}}\n", boost::json::serialize(boost::json::string(body ? *body : "")),
                          p ? "true" : "false"));
      co_return;
    }
    if (r.Path() == "/forever") {
      for (int i = 0;; ++i) {
        w.Write(fmt::format("message {}\n", i));
        if (!co_await w.FlushAsync()) co_return;
      }
    }
    if (r.Path() == "/hold") {
      IgnoreFailure(co_await base::Sleep(r.Context(), std::chrono::hours(1)), "ends with the request");
      co_return;
    }
    http::WriteNotFound(w);
  };
}

// A JSON value as text: strings bare, anything else serialized.
std::string S(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
}

class PeerTest : public testing::Test {
 protected:
  void SetUp() override {
    int st = 0;
    Sh("/usr/bin/python3 -c 'import websockets, h2, cryptography' 2>/dev/null", &st);
    if (st != 0) GTEST_SKIP() << "python3-websockets, python3-h2 or python3-cryptography missing";
    srv_ = std::make_unique<Server>(rt_.io(), controlproto::NewMachinePrivate(), TestRoutes(), base::Logger(), root_,
                                    clock_);
    ASSERT_NO_FATAL_FAILURE(tls_.Serve(rt_.io(), srv_->Handler(), "ctrlpeer"));
    base_ = tls_.Base();
  }
  void TearDown() override {
    root_.Cancel();
    tls_.Close();
  }
  boost::json::object Peer(const std::string& scenario, const std::string& arg = "") {
    std::string src = SourceDir();
    int st = 0;
    std::string out = Sh(fmt::format("timeout 60 /usr/bin/python3 {}/tests/ctrlpeer/peer.py {} {} {} '{}'", src, base_,
                                     tls_.CAFile(), scenario, arg),
                         &st);
    EXPECT_EQ(st, 0) << scenario << ": " << out;
    boost::system::error_code ec;
    auto v = boost::json::parse(out, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << scenario << ": " << out;
      return {};
    }
    return v.as_object();
  }

  http::Runtime rt_{2, 1};
  base::SystemClock clock_;
  base::Context root_ = base::Context::Background().WithCancel();
  std::unique_ptr<Server> srv_;
  LoopbackTLS tls_;
  std::string base_;
};

TEST_F(PeerTest, PeerChecksItsNoiseAgainstTheVectorsFirst) {
  std::string src = SourceDir();
  auto r = Peer("vectors", src + "/platform/noise/testdata");
  EXPECT_EQ(S(r["ok"]), "true");
}

TEST_F(PeerTest, KeyDocumentAndOrigins) {
  auto key = Peer("key");
  EXPECT_EQ(S(key["content_type"]), "application/json");
  EXPECT_EQ(S(key["body"]), "{\"publicKey\":\"" + srv_->pub_for_test().String() + "\",\"version\":1}\n");
  struct Case {
    std::string origin;
    int status;
  };
  const std::string port = base_.substr(base_.rfind(':') + 1);
  for (const Case& tc : {Case{"", 101}, Case{"https://127.0.0.1:" + port, 101}, Case{"https://evil.test", 403}}) {
    EXPECT_EQ(S(Peer("origin", tc.origin)["status"]), std::to_string(tc.status)) << tc.origin;
  }
}

TEST_F(PeerTest, CallsStreamsAndLimits) {
  auto call = Peer("call", "{\"hello\":1}");
  EXPECT_EQ(S(call["status"]), "200");
  EXPECT_EQ(S(call["body"]), "{\"body\":\"{\\\"hello\\\":1}\",\"peer\":true}\n");

  auto stream = Peer("stream", "3");
  EXPECT_EQ(S(stream["messages"]), "[\"message 0\",\"message 1\",\"message 2\"]");

  // The client is told the bound an instance gateway's channel may be
  // raised to; on an ordinary channel the 65th concurrent stream alone is
  // refused (RST_STREAM REFUSED_STREAM, 7) while the 64 others stay open;
  // after one of them ends, a new call is served on the same channel.
  auto streams = Peer("streams", "65");
  EXPECT_EQ(S(streams["limit"]), std::to_string(kGatewayChannelStreams));
  EXPECT_EQ(S(streams["refused"]), "[[65,7]]");
  EXPECT_EQ(S(streams["goaway"]), "null");
  EXPECT_EQ(S(streams["after"]), "200");

  // A message over 1 MiB closes the channel (1009: message too big).
  auto big = Peer("big", std::to_string((1 << 20) + 1));
  EXPECT_EQ(S(big["closed"]), "true");
}

// The read-header limit of the inner HTTP/2 server covers its preface: a
// peer that completes the handshake and then sends nothing is closed after
// 30 s (the server's own deadline, in real time).
TEST_F(PeerTest, NoPrefaceWithin30SecondsCloses) {
  auto silent = Peer("silent", "50");
  EXPECT_EQ(S(silent["closed"]), "true") << boost::json::serialize(silent);
  ASSERT_TRUE(silent["after"].is_number()) << boost::json::serialize(silent);
  EXPECT_GE(silent["after"].to_number<double>(), 29.0);
}

}  // namespace
}  // namespace kestramar::control
