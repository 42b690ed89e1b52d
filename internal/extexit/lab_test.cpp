// The exits end to end between namespaces of the test's own: the WireGuard
// exit against wireguard-go, the OpenVPN exit against openvpn. As root with
// the tools installed; skipped otherwise.

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <memory>
#include <sstream>

#include "internal/extexit/config.h"
#include "internal/extexit/openvpn.h"
#include "internal/extexit/wireguard_tunnel.h"
#include "platform/base/testing/io_loop.h"
#include "platform/http/byte_stream.h"
#include "platform/base/testing/shell.h"
#include "tests/netlab/lab.h"

namespace kestramar::extexit {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace asio = boost::asio;

// An I/O loop whose thread works inside a namespace, so the sockets the
// exit makes there are the namespace's.
struct NamespacedLoop {
  explicit NamespacedLoop(const std::string& ns) {
    loop.Run([&]() -> base::Task<void> {
      inside = std::make_unique<netlab::InNamespace>(ns);
      co_return;
    }());
  }
  ~NamespacedLoop() {
    loop.Run([&]() -> base::Task<void> {
      inside.reset();
      co_return;
    }());
  }
  base::testutil::IoLoop loop;
  std::unique_ptr<netlab::InNamespace> inside;
};

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A GET of / over a connection through the tunnel; the whole answer.
base::Task<base::Result<std::string>> HttpGet(Tunnel& t, const base::Clock& clock, netip::AddrPort at) {
  auto ctx = base::Context::Background().WithTimeout(seconds(20), clock);
  auto conn = co_await t.Dial(ctx, "tcp", at);
  if (!conn) co_return base::Fail(conn.error());
  auto s = conn->TakeStream();
  const std::string req = "GET / HTTP/1.0\r\nHost: exit.test\r\n\r\n";
  co_await asio::async_write(*s, asio::buffer(req), asio::use_awaitable);
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf, n);
    if (ec) break;
  }
  s->Close();
  co_return out;
}

// An A query for `name` ("exit.test") as a DNS message with id 0x4b4d.
std::vector<std::uint8_t> Query(const std::string& name) {
  std::vector<std::uint8_t> q = {0x4b, 0x4d, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::istringstream in(name);
  for (std::string label; std::getline(in, label, '.');) {
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// Sends `datagram` through the tunnel and returns the first answer; a
// datagram lost before the tunnel settled is sent again, a bounded number of
// times.
base::Task<base::Result<std::vector<std::uint8_t>>> Exchange(Tunnel& t, const base::Clock& clock, netip::AddrPort at,
                                                             std::vector<std::uint8_t> datagram) {
  auto ctx = base::Context::Background().WithTimeout(seconds(20), clock);
  auto conn = co_await t.Dial(ctx, "udp", at);
  if (!conn) co_return base::Fail(conn.error());
  auto d = conn->TakeDatagram();
  std::vector<std::uint8_t> buf(65536);
  for (int i = 0; i < 10 && !ctx.Done(); ++i) {
    if (auto st = co_await d->Write(ctx, datagram); !st) co_return base::Fail(st.error());
    auto n = co_await d->Read(ctx.WithTimeout(seconds(1), clock), buf);
    if (n) {
      d->Close();
      buf.resize(*n);
      co_return buf;
    }
  }
  d->Close();
  co_return base::Fail("no answer");
}

std::string UnboundConfig(const std::string& scratch, const std::string& at) {
  return "server:\n  interface: " + at + "\n  port: 53\n  access-control: 0.0.0.0/0 allow\n"
         "  do-daemonize: no\n  chroot: \"\"\n  username: \"\"\n  pidfile: \"\"\n  use-syslog: no\n"
         "  directory: \"" + scratch + "\"\n  do-ip6: no\n  local-zone: \"test.\" static\n"
         "  local-data: \"exit.test. A 192.0.2.99\"\n";
}

std::string NginxConfig(const std::string& root, const std::string& at) {
  return "user root;\nworker_processes 1;\nerror_log " + root + "/nginx-error.log;\npid " + root + "/nginx.pid;\n"
         "events { worker_connections 64; }\nhttp {\n  access_log off;\n  client_body_temp_path " + root +
         ";\n  proxy_temp_path " + root + ";\n  fastcgi_temp_path " + root + ";\n  uwsgi_temp_path " + root +
         ";\n  scgi_temp_path " + root + ";\n  server {\n    listen " + at + ";\n    root " + root +
         "/www;\n  }\n}\n";
}

// Starts nginx serving a page that names `marker` on `at` in `ns`.
base::Status StartNginx(netlab::Lab& lab, const std::string& ns, const std::string& at, const std::string& marker) {
  const std::string root = lab.scratch() + "/nginx-" + ns;
  std::filesystem::create_directories(root + "/www");
  WriteFile(root + "/www/index.html", "<p>" + marker + "</p>\n");
  WriteFile(root + "/nginx.conf", NginxConfig(root, at));
  auto pid = lab.Start(ns, {"nginx", "-c", root + "/nginx.conf", "-g", "daemon off;"}, "nginx-" + ns);
  if (!pid) return base::Fail(pid.error());
  if (!netlab::WaitFor([&] { return lab.Exec(ns, "curl -sf http://" + at + "/ >/dev/null").status == 0; },
                       milliseconds(10000))) {
    return base::Fail("nginx did not come up: " + lab.Log("nginx-" + ns));
  }
  return base::Ok();
}

base::Status StartUnbound(netlab::Lab& lab, const std::string& ns, const std::string& at) {
  const std::string conf = lab.scratch() + "/unbound-" + ns + ".conf";
  WriteFile(conf, UnboundConfig(lab.scratch(), at));
  auto pid = lab.Start(ns, {"unbound", "-d", "-c", conf}, "unbound-" + ns);
  if (!pid) return base::Fail(pid.error());
  if (!netlab::WaitFor([&] { return lab.Exec(ns, "dig +short +time=1 +tries=1 @" + at + " exit.test").out.find("192.0.2.99") != std::string::npos; },
                       milliseconds(10000))) {
    return base::Fail("unbound did not come up: " + lab.Log("unbound-" + ns));
  }
  return base::Ok();
}

// The counts `wg show IF transfer` prints: received and sent bytes.
std::pair<std::uint64_t, std::uint64_t> Transfer(netlab::Lab& lab, const std::string& ns, const std::string& ifname) {
  auto out = lab.Wg(ns, "show " + ifname + " transfer");
  std::uint64_t rx = 0, tx = 0;
  if (out) {
    std::istringstream in(*out);
    std::string key;
    in >> key >> rx >> tx;
  }
  return {rx, tx};
}

TEST(WireGuardExitLab, AgainstWireguardGo) {
  if (auto why = netlab::Unavailable({"wireguard-go", "wg", "nginx", "unbound", "dig", "curl", "python3"}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  auto created = netlab::Lab::Create();
  ASSERT_TRUE(created) << created.error().message();
  netlab::Lab& lab = **created;
  const std::string x = *lab.AddNamespace("x"), g = *lab.AddNamespace("g");
  ASSERT_TRUE(lab.AddVeth({x, "vx", {"10.213.0.1/24"}, 9100}, {g, "vg", {"10.213.0.2/24"}, 9100}));
  auto server = lab.WgKeyPair(), client = lab.WgKeyPair();
  ASSERT_TRUE(server && client);
  auto wgif = lab.StartWireguardGo(x, "wg");
  ASSERT_TRUE(wgif) << wgif.error().message();
  WriteFile(lab.scratch() + "/server.key", server->first + "\n");
  ASSERT_TRUE(lab.Wg(x, "set " + *wgif + " listen-port 51820 private-key " + lab.scratch() + "/server.key peer " +
                            client->second + " allowed-ips 10.2.0.2/32"));
  ASSERT_TRUE(lab.Run(x, "ip addr add 10.2.0.1/24 dev " + *wgif + " && ip link set " + *wgif + " up mtu 9000"));
  ASSERT_TRUE(StartNginx(lab, x, "10.2.0.1:80", "page of the provider"));
  ASSERT_TRUE(StartUnbound(lab, x, "10.2.0.1"));
  // One datagram's length, as the provider's side received it.
  ASSERT_TRUE(lab.Start(x, {"python3", "-c",
                            "import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                            "s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,1<<20)\ns.bind(('10.2.0.1',9999))\n"
                            "print('ready',flush=True)\nd,_=s.recvfrom(65536)\nprint('got',len(d),d==b'x'*len(d),flush=True)\ns.sendto(d,_)\n"},
                        "udp-sink"));
  ASSERT_TRUE(netlab::WaitFor([&] { return lab.Log("udp-sink").find("ready") != std::string::npos; }, milliseconds(10000)));

  // The client file as a provider hands it out, checked and parsed as the
  // gateway does.
  const std::string file = "[Interface]\nPrivateKey = " + client->first + "\nAddress = 10.2.0.2/32\nDNS = 10.2.0.1\n"
                           "MTU = 9000\n\n[Peer]\nPublicKey = " + server->second +
                           "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 10.213.0.1:51820\nPersistentKeepalive = 25\n";
  ASSERT_TRUE(Check("wireguard", file));
  auto config = ParseWireGuard(file);
  ASSERT_TRUE(config) << config.error().message();

  NamespacedLoop in_g(g);
  base::SystemClock clock;
  std::vector<std::string> logged;
  std::mutex log_mu;
  auto tunnel = in_g.loop.Run(StartWireGuard(
      base::Context::Background(), *config,
      [&](std::string_view line) {
        std::lock_guard lock(log_mu);
        logged.emplace_back(line);
      },
      WireGuardEnv{in_g.loop.io.get_executor(), &clock, {}, {}}));
  ASSERT_TRUE(tunnel) << tunnel.error().message();

  auto page = in_g.loop.Run(HttpGet(**tunnel, clock, *netip::AddrPort::Parse("10.2.0.1:80")));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_NE(page->find("200 OK"), std::string::npos) << *page;
  EXPECT_NE(page->find("page of the provider"), std::string::npos) << *page;
  const auto after_get = Transfer(lab, x, *wgif);
  EXPECT_GT(after_get.first, 0u);
  EXPECT_GT(after_get.second, 0u);
  auto hs = lab.Wg(x, "show " + *wgif + " latest-handshakes");
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->find("\t0\n"), std::string::npos) << *hs;

  auto answer = in_g.loop.Run(Exchange(**tunnel, clock, *netip::AddrPort::Parse("10.2.0.1:53"), Query("exit.test")));
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_GE(answer->size(), 16u);
  EXPECT_EQ((*answer)[0], 0x4b);
  EXPECT_EQ((*answer)[3] & 0x0f, 0) << "rcode";
  const std::vector<std::uint8_t> a = {192, 0, 2, 99};
  EXPECT_TRUE(std::search(answer->begin(), answer->end(), a.begin(), a.end()) != answer->end());

  // An 8,000-byte datagram goes whole over the 9,000-byte MTU, and comes
  // back whole.
  const std::vector<std::uint8_t> big(8000, 'x');
  auto sent = in_g.loop.Run([&]() -> base::Task<base::Result<std::size_t>> {
    auto conn = co_await (*tunnel)->Dial(base::Context::Background(), "udp", *netip::AddrPort::Parse("10.2.0.1:9999"));
    if (!conn) co_return base::Fail(conn.error());
    auto d = conn->TakeDatagram();
    if (auto st = co_await d->Write(base::Context::Background(), big); !st) co_return base::Fail(st.error());
    std::vector<std::uint8_t> back(65536);
    auto n = co_await d->Read(base::Context::Background().WithTimeout(seconds(10), clock), back);
    d->Close();
    if (n && !std::all_of(back.begin(), back.begin() + *n, [](std::uint8_t b) { return b == 'x'; })) {
      co_return base::Fail("the echo is corrupted");
    }
    co_return n;
  }());
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, 8000u);
  EXPECT_TRUE(netlab::WaitFor([&] { return lab.Log("udp-sink").find("got 8000 True") != std::string::npos; },
                              milliseconds(10000)))
      << lab.Log("udp-sink");
  const auto after_all = Transfer(lab, x, *wgif);
  EXPECT_GT(after_all.first, after_get.first + 8000);

  (*tunnel)->Close();
  std::lock_guard lock(log_mu);
  for (const auto& l : logged) EXPECT_TRUE(l.starts_with("external exit: ")) << l;
}

// The lines of `ip route` in `ns`, sorted.
std::vector<std::string> Routes(netlab::Lab& lab, const std::string& ns) {
  auto out = lab.Run(ns, "ip -4 route show table all | grep -v '^local\\|^broadcast' | sort");
  std::vector<std::string> lines;
  std::istringstream in(out ? *out : "");
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(OpenVPNExitLab, AgainstOpenvpn) {
  if (auto why = netlab::Unavailable({"openvpn", "make-cadir", "nginx", "unbound", "dig", "curl", "nft"}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  auto created = netlab::Lab::Create();
  ASSERT_TRUE(created) << created.error().message();
  netlab::Lab& lab = **created;
  const std::string g = *lab.AddNamespace("g"), o = *lab.AddNamespace("o"), i = *lab.AddNamespace("i");
  ASSERT_TRUE(lab.AddVeth({g, "vg", {"10.214.0.2/24"}}, {o, "vo", {"10.214.0.1/24"}}));
  ASSERT_TRUE(lab.AddVeth({o, "vi", {"10.215.0.1/24"}}, {i, "vj", {"10.215.0.2/24"}}));
  const std::string to_i = *lab.Name("vi");

  // The provider's PKI and server, which pushes a default route, a route and
  // a DNS server; its clients leave masqueraded towards I.
  const std::string pki = lab.scratch() + "/pki";
  auto made = base::testutil::Sh(
      "mkdir -p " + pki + " && cd " + pki + " && make-cadir ers >/dev/null && cd ers && "
      "export EASYRSA_BATCH=1 EASYRSA_ALGO=ec EASYRSA_CURVE=prime256v1 && ./easyrsa init-pki && "
      "./easyrsa build-ca nopass && ./easyrsa build-server-full server nopass && "
      "./easyrsa build-client-full client1 nopass && openvpn --genkey tls-crypt " + pki + "/tc.key");
  ASSERT_EQ(made.status, 0) << made.out;
  const std::string ers = pki + "/ers/pki";
  WriteFile(lab.scratch() + "/server.conf",
            "dev tun\nproto udp\nlocal 10.214.0.1\nport 1194\ndh none\nca " + ers + "/ca.crt\ncert " + ers +
                "/issued/server.crt\nkey " + ers + "/private/server.key\ntls-crypt " + pki +
                "/tc.key\nserver 10.98.0.0 255.255.255.0\ntopology subnet\n"
                "push \"redirect-gateway def1\"\npush \"route 10.215.0.0 255.255.255.0\"\n"
                "push \"dhcp-option DNS 10.215.0.2\"\nkeepalive 10 60\nverb 3\n");
  ASSERT_TRUE(lab.Run(o, "sysctl -qw net.ipv4.ip_forward=1 && nft add table ip " + lab.prefix() + "nat && nft add chain ip " +
                             lab.prefix() + "nat post '{ type nat hook postrouting priority 100; }' && nft add rule ip " +
                             lab.prefix() + "nat post ip saddr 10.98.0.0/24 oifname " + to_i + " masquerade"));
  ASSERT_TRUE(lab.Start(o, {"openvpn", "--config", lab.scratch() + "/server.conf"}, "ovpn-server"));
  ASSERT_TRUE(netlab::WaitFor([&] { return lab.Log("ovpn-server").find("Initialization Sequence Completed") != std::string::npos; },
                              milliseconds(15000)))
      << lab.Log("ovpn-server");
  ASSERT_TRUE(StartNginx(lab, i, "10.215.0.2:80", "page behind the provider"));
  ASSERT_TRUE(StartUnbound(lab, i, "10.215.0.2"));

  // G sends I's network elsewhere: only a socket bound to the tunnel gets there.
  ASSERT_TRUE(lab.Run(g, "ip route add 10.215.0.0/24 via 10.214.0.9"));
  const auto routes_before = Routes(lab, g);

  const auto file = [&](const char* tag, const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return std::string("<") + tag + ">\n" + ss.str() + "</" + tag + ">\n";
  };
  const std::string client = "client\nproto udp\nremote 10.214.0.1 1194\nnobind\nremote-cert-tls server\n" +
                             file("ca", ers + "/ca.crt") + file("cert", ers + "/issued/client1.crt") +
                             file("key", ers + "/private/client1.key") + file("tls-crypt", pki + "/tc.key");
  ASSERT_TRUE(Check("openvpn", client));

  const std::string dev = *lab.Name("x0");
  std::vector<std::string> logged;
  std::mutex log_mu;
  base::SystemClock clock;
  NamespacedLoop in_g(g);
  base::Result<std::unique_ptr<Tunnel>> tunnel = base::Fail("not started");
  {
    netlab::InNamespace here(g);  // the program runs in G
    ASSERT_TRUE(here.ok());
    tunnel = StartOpenVPN(client, lab.scratch() + "/exits", dev,
                          [&](std::string_view line) {
                            std::lock_guard lock(log_mu);
                            logged.emplace_back(line);
                          },
                          {&clock, ""});
  }
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  ASSERT_TRUE(netlab::WaitFor([&] { return lab.Exec(g, "ip -4 addr show dev " + dev + " | grep -q inet").status == 0; },
                              milliseconds(20000)))
      << lab.Exec(g, "ip addr").out;

  auto page = in_g.loop.Run(HttpGet(**tunnel, clock, *netip::AddrPort::Parse("10.215.0.2:80")));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_NE(page->find("page behind the provider"), std::string::npos) << *page;
  auto answer = in_g.loop.Run(Exchange(**tunnel, clock, *netip::AddrPort::Parse("10.215.0.2:53"), Query("exit.test")));
  ASSERT_TRUE(answer) << answer.error().message();
  const std::vector<std::uint8_t> a = {192, 0, 2, 99};
  EXPECT_TRUE(std::search(answer->begin(), answer->end(), a.begin(), a.end()) != answer->end());

  // G's routes: what they held, plus the interface's own network only.
  const auto routes_after = Routes(lab, g);
  std::vector<std::string> added;
  std::set_difference(routes_after.begin(), routes_after.end(), routes_before.begin(), routes_before.end(),
                      std::back_inserter(added));
  ASSERT_EQ(added.size(), 1u) << ::testing::PrintToString(routes_after);
  EXPECT_EQ(added[0].find("10.98.0.0/24 dev " + dev), 0u) << added[0];
  EXPECT_TRUE(std::includes(routes_after.begin(), routes_after.end(), routes_before.begin(), routes_before.end()));

  // A TUN of another name, made by hand without an address.
  const std::string bare = *lab.Name("x1");
  ASSERT_TRUE(lab.Run(g, "ip tuntap add dev " + bare + " mode tun"));
  auto local = in_g.loop.Run([&]() -> base::Task<base::Result<netip::Addr>> { co_return tunnelLocal(bare); }());
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(), "the external tunnel has no address");

  (*tunnel)->Close();
  std::lock_guard lock(log_mu);
  EXPECT_TRUE(logged.empty()) << logged.front();
}

}  // namespace
}  // namespace kestramar::extexit
