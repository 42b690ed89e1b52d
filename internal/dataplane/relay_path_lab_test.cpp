// Two netstack engines in namespaces A and B that reach each other only
// through namespace R, which routes between them and runs the relay
// standalone. With R dropping forwarded UDP the peers talk through the
// relay; with UDP let through they find the direct path. A third engine
// the relay does not admit gets nowhere.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/dataplane/engine.h"
#include "internal/dataplane/keys.h"
#include "internal/dataplane/relay.h"
#include "platform/base/clock.h"
#include "platform/base/encoding.h"
#include "platform/http/listener.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"
#include "platform/http/testing/self_signed.h"
#include "platform/relay/server.h"
#include "tests/netlab/lab.h"

namespace kestramar::dataplane {
namespace {

using namespace std::chrono_literals;
using netip::Addr;

constexpr int kRegion = 7;
constexpr std::uint16_t kListenPort = 41641;

Addr A(const char* s) { return Addr::Parse(s).value(); }

struct Node {
  std::string ns;
  std::string underlay;  // the address R routes to it
  Addr mesh;
  NewNodeKeyResult key = NewNodeKey();
  std::unique_ptr<http::Runtime> rt;
  std::shared_ptr<Engine> engine;
  std::mutex mu;
  int home = 0;

  controlproto::Node Record(int n) const {
    controlproto::Node p;
    p.id = "n" + std::to_string(n);
    p.name = ns;
    p.addresses = {mesh};
    p.nodeKey = key.publicKey;
    p.discoKey = DiscoKeyOf(key.privateText).value();
    p.endpoints = {netip::AddrPort(A(underlay.c_str()), kListenPort)};
    p.homeRelay = kRegion;
    p.online = true;
    return p;
  }
  int Home() {
    std::lock_guard lock(mu);
    return home;
  }
  base::Result<PingResult> Ping(Addr to, std::chrono::milliseconds limit) {
    base::SystemClock clock;
    base::Context ctx = base::Context::Background().WithTimeout(limit, clock);
    return boost::asio::co_spawn(rt->io(), engine->Ping(ctx, to), boost::asio::use_future).get();
  }
};

class RelayPathLab : public ::testing::Test {
 public:
  void SetUp() override {
    if (auto why = netlab::Unavailable({"nft"}); !why.empty()) GTEST_SKIP() << why;
    auto made = netlab::Lab::Create();
    ASSERT_TRUE(made) << made.error().message();
    lab = std::move(*made);
    r = lab->AddNamespace("r").value();
    for (auto* n : {&a, &b, &c}) n->ns = lab->AddNamespace(n == &a ? "a" : n == &b ? "b" : "c").value();
    const struct {
      Node* n;
      int net;
    } links[] = {{&a, 1}, {&b, 2}, {&c, 3}};
    for (const auto& l : links) {
      const std::string side = fmt::format("10.81.{}.", l.net);
      l.n->underlay = side + "2";
      l.n->mesh = Addr::V4(100, 64, 0, static_cast<std::uint8_t>(l.net));
      ASSERT_TRUE(lab->AddVeth({r, fmt::format("r{}", l.net), {side + "1/24"}},
                               {l.n->ns, "up0", {side + "2/24"}}));
      ASSERT_TRUE(lab->Run(l.n->ns, "ip route add 10.81.0.0/16 via " + side + "1"));
    }
    ASSERT_TRUE(lab->Run(r, "sysctl -qw net.ipv4.ip_forward=1"));
    auto table = lab->Run(r, "nft add table inet lab && "
                             "nft add chain inet lab forwarded '{ type filter hook forward priority 0; }'");
    ASSERT_TRUE(table) << table.error().message();
    DropUDP(true);
  }
  // The relay in R, standalone or embedded in a server of the test's, and
  // the three engines.
  void Begin(bool embedded) {
    StartRelayInR(embedded);
    if (HasFatalFailure()) return;
    for (auto* n : {&a, &b, &c}) StartEngine(*n);
  }
  void TearDown() override {
    for (auto* n : {&a, &b, &c})
      if (n->engine) n->engine->Close();
    if (front) front->Close();
    if (relay) relay->Close();
  }

  void DropUDP(bool drop) {
    auto ran = lab->Run(r, drop ? "nft add rule inet lab forwarded meta l4proto udp drop" : "nft flush chain inet lab forwarded");
    ASSERT_TRUE(ran) << ran.error().message();
  }
  void StartRelayInR(bool embedded = false) {
    netlab::InNamespace in(r);
    ASSERT_TRUE(in.ok());
    if (!rtR) rtR = std::make_unique<http::Runtime>(2, 1);
    std::shared_ptr<const http::Certificate> cert;
    std::string pin;
    if (embedded) {
      auto made = http::testing::SelfSigned(lab->scratch() + "/front", "10.81.1.1");
      ASSERT_TRUE(made) << made.error().message();
      cert = *made;
      const std::string der = cert->LeafDer();
      unsigned char md[32];
      unsigned int n = 0;
      ASSERT_EQ(EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr), 1);
      pin = base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
    }
    auto started = StartRelay(RelayOptions{.Dir = lab->scratch() + "/relay",
                                           .HostName = "10.81.1.1",
                                           .RelayAddr = "0.0.0.0:8443",
                                           .STUNAddr = "0.0.0.0:3478",
                                           .CertSHA256 = pin,
                                           .Runtime = rtR.get()});
    ASSERT_TRUE(started) << started.error().message();
    relay = *started;
    if (!embedded) return;
    EXPECT_EQ(relay->RelayAddr(), "");
    // The embedding server: its own certificate and listener, the relay's
    // route table.
    http::TlsServerOptions t;
    t.default_certificate = cert;
    t.alpn = {"http/1.1"};
    auto tls = http::TlsContext::NewServer(t);
    ASSERT_TRUE(tls) << tls.error().message();
    http::ServerOptions so;
    so.tls = *tls;
    so.handler = relay->Handler();
    front = std::make_unique<http::Server>(rtR->io(), std::move(so));
    auto ln = http::ListenTcp(*rtR, "0.0.0.0:8443");
    ASSERT_TRUE(ln) << ln.error().message();
    front->Serve(std::move(*ln), nullptr);
  }
  void StartEngine(Node& n) {
    netlab::InNamespace in(n.ns);
    ASSERT_TRUE(in.ok());
    n.rt = std::make_unique<http::Runtime>(2, 1);
    Options o;
    o.Netstack = true;
    o.Hosted = true;
    o.ListenPort = kListenPort;
    o.Runtime = n.rt.get();
    o.OnLive = [&n](const std::vector<netip::AddrPort>&, int home) {
      std::lock_guard lock(n.mu);
      n.home = home;
    };
    auto e = Start(n.key.privateText, std::move(o));
    ASSERT_TRUE(e) << e.error().message();
    n.engine = *e;
  }
  controlproto::Netmap MapFor(const Node& self, std::vector<const Node*> peers) const {
    controlproto::Netmap nm;
    nm.self = self.Record(0);
    nm.status.state = "active";
    int i = 1;
    for (const Node* p : peers) nm.peers.push_back(p->Record(++i));
    controlproto::RelayRegion region;
    region.id = kRegion;
    region.code = "r7";
    region.name = "r7";
    region.nodes.push_back({.name = "r",
                            .hostName = "10.81.1.1",
                            .ipv4 = "10.81.1.1",
                            .relayPort = 8443,
                            .stunPort = 3478,
                            .certSha256 = relay->CertSHA256()});
    nm.relays.regions = {region};
    return nm;
  }
  // Pings `to` from `from` until `done` holds of an answer.
  bool PingUntil(Node& from, const Node& to, const std::function<bool(const PingResult&)>& done,
                 base::Result<PingResult>* last) {
    return netlab::WaitFor(
        [&] {
          *last = from.Ping(to.mesh, 2s);
          return *last && done(**last);
        },
        60s);
  }

  std::unique_ptr<netlab::Lab> lab;
  std::string r;
  Node a, b, c;
  std::unique_ptr<http::Runtime> rtR;
  std::shared_ptr<Relay> relay;
  std::unique_ptr<http::Server> front;  // embedded: the server that mounts the relay
};

// The common path of both forms: relayed while R drops UDP, C refused,
// then direct.
void RelayedThenDirect(RelayPathLab& t);

TEST_F(RelayPathLab, StandaloneRelayedThenDirectAndRestarted) {
  if (IsSkipped() || HasFatalFailure()) return;
  Begin(false);
  if (HasFatalFailure()) return;
  RelayedThenDirect(*this);

  // R restarts on its directory: the same pin, the saved admission list,
  // and A and B back on it.
  const std::string pin = relay->CertSHA256();
  relay->Close();
  relay.reset();
  StartRelayInR();
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->CertSHA256(), pin);
  relay::Server& again = *relay->relayServer();
  EXPECT_TRUE(again.WaitUntil([&] { return again.Clients() >= 2; }, 60'000ms)) << again.Clients();
}

TEST_F(RelayPathLab, EmbeddedRelayedThenDirect) {
  if (IsSkipped() || HasFatalFailure()) return;
  Begin(true);
  if (HasFatalFailure()) return;
  RelayedThenDirect(*this);
}

void RelayedThenDirect(RelayPathLab& t) {
  auto& relay = t.relay;
  auto& a = t.a;
  auto& b = t.b;
  auto& c = t.c;
  relay->SetAllowed({a.key.publicKey, b.key.publicKey});
  ASSERT_TRUE(a.engine->Apply(t.MapFor(a, {&b})));
  ASSERT_TRUE(b.engine->Apply(t.MapFor(b, {&a, &c})));
  ASSERT_TRUE(c.engine->Apply(t.MapFor(c, {&a})));

  // UDP dropped between A and B: the relay carries the ping.
  base::Result<PingResult> got = base::Fail("not pinged");
  EXPECT_TRUE(t.PingUntil(a, b, [](const PingResult& p) { return p.Relay == kRegion; }, &got))
      << (got ? got->Endpoint : got.error().message());
  if (got) {
    EXPECT_EQ(got->Endpoint, "");
    EXPECT_EQ(got->Peer, b.ns);
  }
  auto st = a.engine->Status();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].Relay, std::to_string(kRegion));
  EXPECT_EQ(st[0].CurAddr, "");
  EXPECT_TRUE(netlab::WaitFor([&] { return a.Home() == kRegion; }, 30s)) << "home region " << a.Home();

  // C is not admitted: the relay refuses it, and its pings of A go nowhere.
  relay::Server& srv = *relay->relayServer();
  EXPECT_FALSE(c.Ping(a.mesh, 2s));
  EXPECT_TRUE(srv.WaitUntil([&] { return srv.Count(relay::Counter::kNotAdmitted) >= 1; }, 30'000ms));

  // UDP let through: the direct path.
  t.DropUDP(false);
  const std::string direct = b.underlay + ":" + std::to_string(kListenPort);
  EXPECT_TRUE(t.PingUntil(a, b, [&](const PingResult& p) { return p.Endpoint == direct; }, &got))
      << (got ? got->Endpoint : got.error().message());
  EXPECT_TRUE(netlab::WaitFor([&] { return a.engine->Status().at(0).CurAddr == direct; }, 30s));
}

}  // namespace
}  // namespace kestramar::dataplane
