// The front serving the relay on a TLS listener that offers h2 and
// http/1.1: a relay client upgrades through the front's middleware, and the
// probe and no-content paths answer over either protocol.

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "internal/server/front.h"
#include "internal/server/self_signed.h"
#include "platform/base/encoding.h"
#include "platform/http/listener.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"
#include "platform/relay/client.h"
#include "platform/relay/server.h"

namespace kestramar::server {
namespace {

using namespace std::chrono_literals;

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// The relay's four paths as one handler, the shape the front mounts.
http::Handler RelayRoutes(relay::Server& r) {
  return [upgrade = r.UpgradeHandler(), probe = r.ProbeHandler(), nc = r.NoContentHandler()](
             http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
    if (req.Path() == "/relay") co_return co_await upgrade(w, req);
    if (req.Path() == "/generate_204") co_return co_await nc(w, req);
    co_return co_await probe(w, req);
  };
}

TEST(FrontRelay, TheFrontRoutesTheRelayPathsToTheRelay) {
  http::Runtime rt(2, 1);
  base::SystemClock clock;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("km-front-relay-{}", getpid());
  std::filesystem::create_directories(dir);
  auto cert = selfSigned(dir.string(), clock);
  ASSERT_TRUE(cert) << cert.error().message();
  const std::string der = (*cert)->LeafDer();
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), reinterpret_cast<unsigned char*>(digest.data()));

  // Every key is admitted by this verifier.
  http::ServerOptions vo;
  vo.handler = http::Plain([](http::ResponseWriter& w, http::Request&) { w.Write("{\"Allow\":true}"); });
  http::Server verifier(rt.io(), std::move(vo));
  auto vln = http::ListenTcp(rt.io(), "127.0.0.1:0");
  ASSERT_TRUE(vln);
  const std::string verify_url = "http://" + (*vln)->Addr() + "/admit";
  verifier.Serve(std::move(*vln), nullptr);

  relay::ServerOptions ro;
  ro.private_key = relay::NewPrivateKey();
  ro.verify_url = verify_url;
  ro.clock = &clock;
  ro.executor = rt.io().get_executor();
  auto relay_server = relay::Server::New(std::move(ro));
  ASSERT_TRUE(relay_server);
  ASSERT_TRUE((*relay_server)->Start(base::Context::Background()));

  FrontComponents c;
  c.serveRelay = RelayRoutes(**relay_server);
  http::TlsServerOptions t;
  t.default_certificate = *cert;
  t.alpn = {"h2", "http/1.1"};
  auto tls = http::TlsContext::NewServer(t);
  ASSERT_TRUE(tls);
  http::ServerOptions so;
  so.tls = *tls;
  so.handler = FrontHandler(base::Logger(), c);
  http::Server front(rt.io(), std::move(so));
  auto ln = http::ListenTcp(rt, "127.0.0.1:0");
  ASSERT_TRUE(ln);
  const std::string addr = (*ln)->Addr();
  front.Serve(std::move(*ln), nullptr);
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));

  // Two clients through the front exchange a datagram.
  std::mutex mu;
  std::condition_variable cv;
  int ups = 0;
  std::string got;
  auto make = [&](const relay::Key& priv) {
    relay::ClientOptions o;
    o.private_key = priv;
    o.node.ipv4 = "127.0.0.1";
    o.node.port = port;
    o.node.cert_name = "sha256-raw:" + base::HexEncode(digest);
    o.clock = &clock;
    o.executor = rt.io().get_executor();
    o.on_state = [&](bool up, const std::string&) {
      std::lock_guard lock(mu);
      ups += up ? 1 : 0;
      cv.notify_all();
    };
    o.on_datagram = [&](const relay::Key&, std::string_view d) {
      std::lock_guard lock(mu);
      got = std::string(d);
      cv.notify_all();
    };
    auto cl = relay::Client::New(std::move(o));
    EXPECT_TRUE(cl);
    EXPECT_TRUE((*cl)->Start(base::Context::Background()));
    return std::move(*cl);
  };
  auto a = make(relay::NewPrivateKey());
  auto b = make(relay::NewPrivateKey());
  a->Connect();
  b->Connect();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return ups == 2; }));
  }
  a->Send(b->PublicKey(), "through the front");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !got.empty(); }));
  }
  EXPECT_EQ(got, "through the front");

  // The other paths, over h2 and over http/1.1.
  const std::string base = fmt::format("curl -sk -o /dev/null -w '%{{http_code}} %{{http_version}}' -D - ");
  struct Case {
    std::string args, path, want;
  };
  const std::vector<Case> cases = {
      {"--http2", "/relay/probe", "200 2"},
      {"--http1.1", "/relay/probe", "200 1.1"},
      {"--http2", "/relay/latency-check", "200 2"},
      {"--http2 -I", "/relay/probe", "200 2"},
      {"--http2", "/generate_204", "204 2"},
      {"--http1.1", "/generate_204", "204 1.1"},
      {"--http2", "/relay", "426 2"},
      {"--http1.1", "/relay", "426 1.1"},
  };
  for (const auto& k : cases) {
    const std::string out = Shell(base + k.args + " https://" + addr + k.path);
    EXPECT_NE(out.find(k.want), std::string::npos) << k.args << " " << k.path << "\n" << out;
    if (k.path == "/relay/probe") {
      EXPECT_NE(base::ToLower(out).find("cache-control: no-store"), std::string::npos) << out;
    }
  }

  a->Close();
  b->Close();
  front.Close();
  (*relay_server)->Close();
  verifier.Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestramar::server
