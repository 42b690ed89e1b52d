// The road of a connection through a gateway, in namespaces C (client), G
// (gateway) and S (nginx and unbound). G's engines run in a child of this
// program under `ip netns exec G`, so that their host-name lookups read G's
// own resolv.conf (its unbound on 127.0.0.1); engines of C run on threads
// of that child that entered C. The parent makes the namespaces, the links
// and the peer processes, and hands the child what it needs in the
// environment.

#include <poll.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/dataplane/engine_impl.h"
#include "internal/dataplane/keys.h"
#include "internal/dataplane/testing/tunnel_answer.h"
#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "platform/http/byte_stream.h"
#include "platform/http/runtime.h"
#include "platform/netip/literals_test.h"
#include "tests/netlab/lab.h"

namespace kestramar::dataplane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using netip::Addr;
using netip::AddrPort;
using netip::Prefix;

using netip::testutil::P;
using netip::testutil::A;

constexpr std::uint16_t kGatewayPort = 41641;
constexpr std::uint16_t kSecondGatewayPort = 41642;
constexpr const char* kPage = "page of the road";

// The environment the parent hands the child.
constexpr const char* kEnvScratch = "KM_ROAD_SCRATCH";
constexpr const char* kEnvGatewayKey = "KM_ROAD_GATEWAY_KEY";
constexpr const char* kEnvPeerKey = "KM_ROAD_PEER_KEY";
constexpr const char* kEnvUnboundPid = "KM_ROAD_UNBOUND_PID";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string UnboundConf(const std::string& dir, const std::string& at, const std::vector<std::string>& records) {
  std::string c = "server:\n  username: \"\"\n  chroot: \"\"\n  directory: \"" + dir +
                  "\"\n  pidfile: \"\"\n  use-syslog: no\n  interface: " + at +
                  "\n  access-control: 10.0.0.0/8 allow\n  module-config: \"iterator\"\n"
                  "  local-zone: \".\" static\n";
  for (const auto& r : records) c += "  local-data: \"" + r + "\"\n";
  return c;
}

// The namespaces, their links and the processes of S and G. C reaches G
// on 10.80.1.0/24; S holds 10.0.0.5 (nginx and the unbound on 10.0.0.53),
// 10.0.0.7, and 10.1.0.5, which is outside G's jump route.
class RoadLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netlab::ChildNamespace().empty()) return;
    if (auto why = netlab::Unavailable({"wireguard-go", "wg", "nginx", "unbound", "dig", "curl"}); !why.empty())
      GTEST_SKIP() << why;
    auto made = netlab::Lab::Create();
    ASSERT_TRUE(made) << made.error().message();
    lab = std::move(*made);
    c = lab->AddNamespace("c").value();
    g = lab->AddNamespace("g").value();
    s = lab->AddNamespace("s").value();
    ASSERT_TRUE(lab->AddVeth({c, "cg", {"10.80.1.2/24"}}, {g, "gc", {"10.80.1.1/24"}}));
    ASSERT_TRUE(lab->AddVeth({g, "gs", {"10.0.0.1/24", "10.1.0.1/24"}},
                             {s, "sg", {"10.0.0.5/24", "10.0.0.53/24", "10.0.0.7/24", "10.1.0.5/24"}}));

    const std::string www = lab->scratch() + "/www";
    std::filesystem::create_directories(www);
    WriteFile(www + "/index.html", std::string(kPage) + "\n");
    const std::string root = lab->scratch();
    WriteFile(root + "/nginx.conf",
              "user root;\nworker_processes 1;\nerror_log " + root + "/nginx-error.log;\npid " + root +
                  "/nginx.pid;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
                  "  client_body_temp_path " + root + ";\n  proxy_temp_path " + root + ";\n  fastcgi_temp_path " +
                  root + ";\n  uwsgi_temp_path " + root + ";\n  scgi_temp_path " + root +
                  ";\n  server {\n    listen 80;\n    listen 8080;\n    root " + www + ";\n  }\n}\n");
    ASSERT_TRUE(lab->Start(s, {"nginx", "-c", root + "/nginx.conf", "-g", "daemon off;"}, "nginx"));
    std::filesystem::create_directories(root + "/unbound-s");
    WriteFile(root + "/unbound-s.conf",
              UnboundConf(root + "/unbound-s", "10.0.0.53@53", {"s.road.test. 60 IN A 10.0.0.5"}));
    ASSERT_TRUE(lab->Start(s, {"unbound", "-d", "-c", root + "/unbound-s.conf"}, "unbound-s"));
    // G's own resolver knows the host of the filter rule; the name of the
    // translation comes later.
    std::filesystem::create_directories(root + "/unbound-g");
    WriteFile(root + "/unbound-g.conf",
              UnboundConf(root + "/unbound-g", "127.0.0.1@53", {"web.road.test. 60 IN A 10.0.0.7"}));
    auto ub = lab->Start(g, {"unbound", "-d", "-c", root + "/unbound-g.conf"}, "unbound-g");
    ASSERT_TRUE(ub);
    unboundG = *ub;

    ASSERT_TRUE(netlab::WaitFor([&] { return lab->Exec(s, "curl -sf http://10.0.0.5:8080/ >/dev/null").status == 0; },
                                10s))
        << lab->Log("nginx");
    for (const auto& [ns, at, name] : {std::tuple{s, "10.0.0.53", "s.road.test"}, {g, "127.0.0.1", "web.road.test"}})
      ASSERT_TRUE(netlab::WaitFor(
          [&, ns = ns, at = at, name = name] {
            return lab->Exec(ns, std::string("dig +short +time=1 +tries=1 @") + at + " " + name).out.find("10.0.0.") !=
                   std::string::npos;
          },
          10s))
          << lab->Log("unbound-s") << lab->Log("unbound-g");
  }

  // Runs `test` again as a child in G with the environment it needs.
  void RunInGateway(const std::string& test) {
    ::setenv(kEnvScratch, lab->scratch().c_str(), 1);
    ::setenv(kEnvGatewayKey, gatewayKey.privateText.c_str(), 1);
    ::setenv(kEnvUnboundPid, std::to_string(unboundG).c_str(), 1);
    auto out = netlab::RunTestInNamespace(*lab, g, "RoadLab." + test);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
  }

  std::unique_ptr<netlab::Lab> lab;
  std::string c, g, s;
  pid_t unboundG = -1;
  NewNodeKeyResult gatewayKey = NewNodeKey();
};

// --- in the child ---

// The namespace of the same lab named `suffix`: the child's own is the
// lab's prefix + "-g".
std::string Sibling(const std::string& suffix) {
  const std::string own = netlab::ChildNamespace();
  return own.substr(0, own.size() - 1) + suffix;
}

base::testutil::CmdResult InC(const std::string& command) {
  return base::testutil::Sh("ip netns exec " + Sibling("c") + " /bin/sh -c '" + command + "' 2>&1");
}

void Logf(const char* who, std::string_view line) {
  std::fprintf(stderr, "[%s] %.*s\n", who, static_cast<int>(line.size()), line.data());
}

// An engine and the runtime it runs on, both made on a thread inside `ns`
// (empty: the calling thread's), so that its sockets and devices are there.
struct LabEngine {
  // The engine's own clock, whose timer thread ends with the test (its
  // per-thread crypto state freed while the library still runs).
  base::SystemClock clock;
  std::unique_ptr<http::Runtime> rt;
  std::shared_ptr<Engine> e;

  base::Status StartIn(const std::string& ns, const std::string& key, Options o) {
    std::promise<base::Status> done;
    std::thread([&] {
      std::optional<netlab::InNamespace> in;
      if (!ns.empty()) {
        in.emplace(ns);
        if (!in->ok()) {
          done.set_value(base::Fail("cannot enter " + ns));
          return;
        }
      }
      rt = std::make_unique<http::Runtime>(2, 1);
      o.Runtime = rt.get();
      o.Clock = &clock;
      auto started = Start(key, std::move(o));
      if (!started) {
        done.set_value(base::Fail(started.error()));
        return;
      }
      e = *started;
      done.set_value(base::Ok());
    }).join();
    return done.get_future().get();
  }
  ~LabEngine() {
    if (e) e->Close();
  }

  // A TCP connection from this engine through the mesh.
  base::Result<http::ByteStreamPtr> Dial(AddrPort to) {
    auto task = [](Engine* e, AddrPort dst) -> base::Task<base::Result<http::ByteStreamPtr>> {
      base::SystemClock clock;
      base::Context ctx = base::Context::Background().WithTimeout(15s, clock);
      auto c = co_await e->Dial(ctx, "tcp", dst);
      if (!c) co_return base::Fail(c.error());
      co_return c->TakeStream();
    };
    return asio::co_spawn(rt->io(), task(e.get(), to), asio::use_future).get();
  }
};

// Writes `request` and reads the answer to its end, then closes the stream.
std::string Exchange(http::ByteStreamPtr s, const std::string& request) {
  auto ex = s->get_executor();
  auto task = [](http::ByteStreamPtr s, std::string request) -> base::Task<std::string> {
    std::string got;
    auto [we, wn] = co_await asio::async_write(*s, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (!we) co_await asio::async_read(*s, asio::dynamic_buffer(got), asio::as_tuple(asio::use_awaitable));
    s->Close();
    co_return got;
  };
  return asio::co_spawn(ex, task(std::move(s), request), asio::use_future).get();
}

constexpr const char* kGet = "GET / HTTP/1.0\r\nHost: road\r\n\r\n";

controlproto::Node Record(const std::string& id, const controlproto::NodeKey& key, std::optional<controlproto::DiscoKey> disco,
                          Addr addr, AddrPort endpoint) {
  controlproto::Node n;
  n.id = id;
  n.name = id;
  n.nodeKey = key;
  if (disco) n.discoKey = *disco;
  n.addresses = {addr};
  n.endpoints = {endpoint};
  n.online = true;
  return n;
}

controlproto::Netmap MapOf(const std::string& name, Addr self, std::vector<controlproto::Node> peers) {
  controlproto::Netmap nm;
  nm.self.name = name;
  nm.self.addresses = {self};
  nm.status.state = "active";
  nm.peers = std::move(peers);
  return nm;
}

// G's services: the route 10.0.0.0/24 seen as 10.99.0.0/24, the name
// "named.road.test" seen as 10.98.0.1 for C, and an exit.
void GatewayServices(controlproto::Netmap& nm) {
  nm.services.jump = controlproto::JumpService{
      .routes = {{.cidr = P("10.0.0.0/24"), .virtual_ = P("10.99.0.0/24")}},
      .translations = {{.srcs = {P("100.64.0.2/32")}, .virtual_ = P("10.98.0.1/32"), .host = "named.road.test"}}};
  nm.services.exit = controlproto::ExitService{};
}

TEST_F(RoadLab, WireguardClientThroughTheGateway) {
  if (netlab::ChildNamespace().empty()) {
    auto keys = lab->WgKeyPair();
    ASSERT_TRUE(keys);
    auto dev = lab->StartWireguardGo(c, "wg");
    ASSERT_TRUE(dev) << dev.error().message();
    const std::string keyFile = lab->scratch() + "/c.key";
    WriteFile(keyFile, keys->first + "\n");
    const std::string gatewayPub = base::Base64Encode(std::string_view(
        reinterpret_cast<const char*>(gatewayKey.publicKey.bytes().data()), gatewayKey.publicKey.bytes().size()));
    ASSERT_TRUE(lab->Wg(c, "set " + *dev + " listen-port 51820 private-key " + keyFile + " peer " + gatewayPub +
                               " endpoint 10.80.1.1:" + std::to_string(kGatewayPort) +
                               " allowed-ips 100.64.0.1/32,10.99.0.0/24,10.98.0.0/24"));
    ASSERT_TRUE(lab->Run(c, "ip addr add 100.64.0.2/32 dev " + *dev + " && ip link set " + *dev +
                                " up mtu 1280 && ip route add 100.64.0.1/32 dev " + *dev +
                                " && ip route add 10.99.0.0/24 dev " + *dev + " && ip route add 10.98.0.0/24 dev " +
                                *dev));
    ::setenv(kEnvPeerKey, keys->second.c_str(), 1);
    RunInGateway("WireguardClientThroughTheGateway");
    return;
  }

  auto peerBytes = base::Base64Decode(Env(kEnvPeerKey));
  ASSERT_TRUE(peerBytes && peerBytes->size() == 32);
  controlproto::KeyBytes kb{};
  std::memcpy(kb.data(), peerBytes->data(), 32);
  const std::string gatewayKey = Env(kEnvGatewayKey);

  LabEngine gw;
  ASSERT_TRUE(gw.StartIn("", gatewayKey,
                         Options{.Netstack = true,
                                 .ListenPort = kGatewayPort,
                                 .Logf = [](std::string_view l) { Logf("g", l); },
                                 .Hosted = true}));
  auto nm = MapOf("g", A("100.64.0.1"),
                  {Record("c", controlproto::NodeKey::FromBytes(kb), std::nullopt, A("100.64.0.2"),
                          AddrPort(A("10.80.1.2"), 51820))});
  GatewayServices(nm);
  nm.filter.rules.push_back({.srcs = {P("100.64.0.2/32")},
                             .dsts = {{.net = P("10.0.0.5/32"), .first = 80, .last = 80},
                                      {.net = P("10.0.0.53/32"), .first = 53, .last = 53},
                                      {.host = "web.road.test", .first = 80, .last = 80},
                                      {.net = P("10.98.0.1/32"), .first = 80, .last = 80}}});
  ASSERT_TRUE(gw.e->Apply(nm));

  const auto curl = [](const std::string& url) { return InC("curl -s --connect-timeout 3 --max-time 5 " + url); };
  // The first request also waits for the handshake.
  EXPECT_TRUE(netlab::WaitFor([&] { return curl("http://10.99.0.5/").out.find(kPage) != std::string::npos; }, 30s))
      << curl("http://10.99.0.5/").out;
  // nginx listens on 8080 too, but no rule admits it: not even a SYN-ACK
  // comes back (curl's timeout, not a refusal).
  EXPECT_EQ(curl("http://10.99.0.5:8080/").status, 28);
  const auto dig = InC("dig +short +time=2 +tries=2 @10.99.0.53 s.road.test");
  EXPECT_EQ(dig.out, "10.0.0.5\n");
  // The rule naming a host admits it once G's resolver gave its address.
  EXPECT_TRUE(netlab::WaitFor([&] { return curl("http://10.99.0.7/").out.find(kPage) != std::string::npos; }, 20s));

  // The named translation: refused while G's unbound does not know the
  // name, then reaching it once it does.
  EXPECT_EQ(curl("http://10.98.0.1/").out.find(kPage), std::string::npos);
  const std::string dir = Env(kEnvScratch);
  WriteFile(dir + "/unbound-g.conf", UnboundConf(dir + "/unbound-g", "127.0.0.1@53",
                                                 {"web.road.test. 60 IN A 10.0.0.7",
                                                  "named.road.test. 60 IN A 10.0.0.5"}));
  ASSERT_EQ(::kill(std::stoi(Env(kEnvUnboundPid)), SIGHUP), 0);
  EXPECT_TRUE(netlab::WaitFor([&] { return curl("http://10.98.0.1/").out.find(kPage) != std::string::npos; }, 20s));
}

// A listener on G's 127.0.0.1 whose accept gives up after `limit`.
struct LoopbackListener {
  asio::io_context io;
  asio::ip::tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::uint16_t Port() const { return acc.local_endpoint().port(); }
  // Accepts one connection within `limit`, writes `text` on it and closes.
  bool Answer(std::chrono::seconds limit, const std::string& text) {
    // A blocking accept waits on without end once the socket's own time-out
    // passed, so the wait is a poll.
    pollfd p{.fd = acc.native_handle(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) != 1) return false;
    boost::system::error_code ec;
    auto conn = acc.accept(ec);
    if (ec) return false;
    asio::write(conn, asio::buffer(text), ec);
    return !ec;
  }
  // Whether a connection is waiting, without waiting for one.
  bool Pending() {
    acc.non_blocking(true);
    boost::system::error_code ec;
    auto conn = acc.accept(ec);
    acc.non_blocking(false);
    return !ec;
  }
};

// G1 (the exit, with G's services) and G2 beside it in G, both netstack
// engines, and the client C, with the maps both exit stages use: an exit
// that allows the LAN (a rule for every address, loopback too) and a G2
// that admits C to its own address. Checks fail the calling test; it
// returns when `HasFatalFailure()`.
struct ExitLab {
  const std::string g1Key = Env(kEnvGatewayKey);
  const NewNodeKeyResult g2Key = NewNodeKey(), cKey = NewNodeKey();
  LabEngine g1, g2, client;

  // Starts the three; `c` is the client's mode and `Tunnel` (port, log and
  // hosting are set here).
  void Start(bool g2NoLoopbackProxy, Options c) {
    ASSERT_TRUE(g1.StartIn("", g1Key, Options{.Netstack = true, .ListenPort = kGatewayPort,
                                               .Logf = [](std::string_view l) { Logf("g1", l); }, .Hosted = true}));
    ASSERT_TRUE(g2.StartIn("", g2Key.privateText,
                           Options{.Netstack = true, .ListenPort = kSecondGatewayPort,
                                   .Logf = [](std::string_view l) { Logf("g2", l); }, .Hosted = true,
                                   .NoLoopbackProxy = g2NoLoopbackProxy}));
    c.ListenPort = kGatewayPort;
    c.Logf = [](std::string_view l) { Logf("c", l); };
    c.Hosted = true;
    ASSERT_TRUE(client.StartIn(Sibling("c"), cKey.privateText, std::move(c)));
  }

  // The maps of all three, G1 seen by C with `g1Routes`; then C's exit
  // route 0.0.0.0/0 to G1, before any connection.
  void Apply(std::vector<Prefix> g1Routes) {
    const auto clientRecord = Record("c", cKey.publicKey, DiscoKeyOf(cKey.privateText).value(), A("100.64.0.2"),
                                     AddrPort(A("10.80.1.2"), kGatewayPort));
    auto m1 = MapOf("g1", A("100.64.0.1"), {clientRecord});
    GatewayServices(m1);
    m1.filter.rules.push_back(
        {.srcs = {P("100.64.0.2/32")}, .dsts = {{.net = P("0.0.0.0/0"), .first = 0, .last = 65535}}});
    ASSERT_TRUE(g1.e->Apply(m1));
    auto m2 = MapOf("g2", A("100.64.0.3"), {clientRecord});
    m2.filter.rules.push_back(
        {.srcs = {P("100.64.0.2/32")}, .dsts = {{.net = P("100.64.0.3/32"), .first = 0, .last = 65535}}});
    ASSERT_TRUE(g2.e->Apply(m2));

    auto g1Node = Record("g1", NodeKeyOf(g1Key).value(), DiscoKeyOf(g1Key).value(), A("100.64.0.1"),
                         AddrPort(A("10.80.1.1"), kGatewayPort));
    g1Node.routes = std::move(g1Routes);
    auto g2Node = Record("g2", g2Key.publicKey, DiscoKeyOf(g2Key.privateText).value(), A("100.64.0.3"),
                         AddrPort(A("10.80.1.1"), kSecondGatewayPort));
    ASSERT_TRUE(client.e->Apply(MapOf("c", A("100.64.0.2"), {g1Node, g2Node})));
    // G2's own address still goes to G2, though G1 takes every address.
    ASSERT_TRUE(client.e->SetExitRoutes({{"g1", {P("0.0.0.0/0")}}}, {}, false));
  }
};

TEST_F(RoadLab, NetstackClientUsesTheGatewayAsExit) {
  if (netlab::ChildNamespace().empty()) {
    RunInGateway("NetstackClientUsesTheGatewayAsExit");
    return;
  }
  LoopbackListener local;
  const std::uint16_t lp = local.Port();
  // G1 proxies its own address to its loopback; G2 is the built-in kind
  // that does not.
  ExitLab x;
  x.Start(true, Options{.Netstack = true});
  if (HasFatalFailure()) return;
  x.Apply({});
  if (HasFatalFailure()) return;
  LabEngine& client = x.client;

  // G1's own address reaches its loopback listener.
  auto own = client.Dial(AddrPort(A("100.64.0.1"), lp));
  ASSERT_TRUE(own) << own.error().message();
  ASSERT_TRUE(local.Answer(15s, "from g's loopback\n"));
  EXPECT_EQ(Exchange(std::move(*own), ""), "from g's loopback\n");

  // G2 refuses the same, and its listener sees nothing.
  auto refused = client.Dial(AddrPort(A("100.64.0.3"), lp));
  EXPECT_FALSE(refused);
  EXPECT_FALSE(local.Pending());

  // S's address outside G's jump route is reached through the exit.
  std::string page;
  EXPECT_TRUE(netlab::WaitFor(
      [&] {
        auto st = client.Dial(AddrPort(A("10.1.0.5"), 80));
        if (st) page = Exchange(std::move(*st), kGet);
        return page.find(kPage) != std::string::npos;
      },
      45s))
      << page;

  // Loopback through the exit is refused, never dialled on G.
  auto lo = client.Dial(AddrPort(A("127.0.0.1"), lp));
  EXPECT_FALSE(lo);
  EXPECT_FALSE(local.Pending());
}

constexpr const char* kTunnelAnswer = "the sign-in service";

// C as a kernel-TUN engine whose host programs use G1 as their exit and G1's
// jump route, with G2 beside G1 in G.
TEST_F(RoadLab, KernelClientThroughTheGateway) {
  if (netlab::ChildNamespace().empty()) {
    RunInGateway("KernelClientThroughTheGateway");
    return;
  }
  LoopbackListener local;
  const std::uint16_t lp = local.Port();
  // G2 proxies its own address to G's loopback, where G1 can send nothing
  // for that address: what answers there came through G2.
  testing::TunnelSeen seen;
  ExitLab x;
  x.Start(false, Options{.Tunnel = testing::AnswerTunnel(seen, kTunnelAnswer)});
  if (HasFatalFailure()) return;
  x.Apply({P("10.99.0.0/24")});
  if (HasFatalFailure()) return;

  const auto curl = [](const std::string& url) { return InC("curl -s --connect-timeout 3 --max-time 5 " + url); };
  // G1's jump route, by its virtual address; the first request also waits
  // for the handshake.
  EXPECT_TRUE(netlab::WaitFor([&] { return curl("http://10.99.0.5/").out.find(kPage) != std::string::npos; }, 30s))
      << curl("http://10.99.0.5/").out;
  // S's address outside the jump route, through the exit.
  EXPECT_NE(curl("http://10.1.0.5/").out.find(kPage), std::string::npos);

  // G2's own address goes to G2, although G1, already in use, takes every
  // address by its exit route.
  auto answered = std::async(std::launch::async, [&] { return local.Answer(15s, "from g2's loopback\n"); });
  const auto own = InC("timeout 15 bash -c \"cat </dev/tcp/100.64.0.3/" + std::to_string(lp) + "\"");
  EXPECT_TRUE(answered.get());
  EXPECT_EQ(own.out, "from g2's loopback\n");

  // A host connection to the sign-in service address reaches the client's
  // own `Tunnel`, not the exit.
  EXPECT_EQ(curl("http://100.100.100.101/").out, kTunnelAnswer);
  ASSERT_TRUE(seen.calls.WaitFor(1, 10s));
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.flows.size(), 1u);
  EXPECT_EQ(seen.flows[0].first.addr(), A("100.64.0.2"));
  EXPECT_EQ(seen.flows[0].second, AddrPort(A("100.100.100.101"), 80));
}

}  // namespace
}  // namespace kestramar::dataplane
