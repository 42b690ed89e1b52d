#include "internal/extexit/config.h"
#include "internal/extexit/client_files_testing.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace kestramar::extexit {
namespace {

// Two fixed keys in base64 (32 bytes each).
constexpr const char* kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
constexpr const char* kPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

std::string WG(const std::string& iface_extra, const std::string& peer_extra,
               const std::string& allowed = "0.0.0.0/0") {
  return "[Interface]\nPrivateKey = " + std::string(kPriv) + "\nAddress = 10.64.0.2/32\n" + iface_extra +
         "[Peer]\nPublicKey = " + kPub + "\nEndpoint = vpn.example.net:51820\nAllowedIPs = " + allowed + "\n" +
         peer_extra;
}

std::string Err(const base::Status& st) { return st ? std::string("ok") : st.error().message(); }

TEST(ExtExitWireGuardTest, Cases) {
  struct Case {
    std::string name, text, want;  // want "ok" or the message of Check
  };
  const std::string big_comment = "# " + std::string(65536 - WG("", "").size() - 3, 'x') + "\n";
  const Case cases[] = {
      {"plain", WG("", ""), "ok"},
      {"exactly max bytes", WG("", "") + big_comment, "ok"},
      {"one byte over", WG("", "") + big_comment + " ", "the configuration is too large"},
      {"empty", "", "[Interface] needs a PrivateKey"},
      {"section case and spaces",
       "[ INTERFACE ]\nprivatekey=" + std::string(kPriv) + "\naddress=10.0.0.1\n[ Peer]\nPUBLICKEY=" + kPub +
           "\nendpoint=h:1\nallowedips=::/0\n",
       "ok"},
      {"unknown section", "[Peers]\n", "line 1: unknown section \"peers\""},
      {"no equals", "[Interface]\n\n# c\nPrivateKey\n", "line 4: expected key = value"},
      {"private key in peer", WG("", "PrivateKey = " + std::string(kPriv) + "\n"),
       "line 8: unknown key \"privatekey\""},
      {"key before section", "PrivateKey = x\n", "line 1: unknown key \"privatekey\""},
      {"bad key", "[Interface]\nPrivateKey = AAAA\n", "line 2: invalid key"},
      {"mtu 575", WG("MTU = 575\n", ""), "line 4: MTU out of range"},
      {"mtu 9001", WG("MTU = 9001\n", ""), "line 4: MTU out of range"},
      {"mtu 576", WG("MTU = 576\n", ""), "ok"},
      {"mtu 9000", WG("MTU = 9000\n", ""), "ok"},
      {"mtu not a number", WG("MTU = 1e3\n", ""), "line 4: invalid integer \"1e3\""},
      {"listen port 65536", WG("ListenPort = 65536\n", ""), "line 4: ListenPort out of range"},
      {"listen port 0", WG("ListenPort = 0\n", ""), "ok"},
      {"postup empty", WG("PostUp =\n", ""), "line 4: hooks are not allowed"},
      {"predown", WG("PreDown = rm -rf /\n", ""), "line 4: hooks are not allowed"},
      {"ignored keys", WG("Table = off\nFwMark = 0x10\nSaveConfig = true\n", ""), "ok"},
      {"endpoint colon first",
       "[Interface]\nPrivateKey=" + std::string(kPriv) + "\n[Peer]\nEndpoint = :51820\n",
       "line 4: endpoint needs host:port"},
      {"endpoint no colon", "[Peer]\nEndpoint = host\n", "line 2: endpoint needs host:port"},
      {"endpoint port 0", "[Peer]\nEndpoint = host:0\n", "line 2: invalid endpoint port"},
      {"endpoint empty port", "[Peer]\nEndpoint = host:\n", "line 2: invalid endpoint port"},
      {"endpoint v6 without brackets", "[Peer]\nEndpoint = 2001:db8::1:51820\n", "[Interface] needs a PrivateKey"},
      {"bad prefix", WG("", "", "10.0.0.0/33"), "line 7: invalid prefix \"10.0.0.0/33\""},
      {"bad address", WG("", "", "0.0.0.0/0, nope"), "line 7: invalid address \"nope\""},
      {"keepalive off", WG("", "PersistentKeepalive = off\n"), "ok"},
      {"keepalive Off", WG("", "PersistentKeepalive = Off\n"), "line 8: invalid integer \"Off\""},
      {"keepalive 65535", WG("", "PersistentKeepalive = 65535\n"), "ok"},
      {"keepalive 65536", WG("", "PersistentKeepalive = 65536\n"), "line 8: PersistentKeepalive out of range"},
      {"keepalive negative", WG("", "PersistentKeepalive = -1\n"), "line 8: PersistentKeepalive out of range"},
      {"no default route", WG("", "", "10.0.0.0/8"), "AllowedIPs must contain 0.0.0.0/0 or ::/0"},
      {"default route added", WG("", "", "10.0.0.0/8, ::/0"), "ok"},
      {"host bits kept /0", WG("", "", "1.2.3.4/0"), "ok"},
      {"two peers", WG("", "[Peer]\nPublicKey = " + std::string(kPub) + "\n"), "exactly one [Peer] is needed"},
      {"no address", "[Interface]\nPrivateKey=" + std::string(kPriv) + "\n", "[Interface] needs an Address"},
      {"no public key",
       "[Interface]\nPrivateKey=" + std::string(kPriv) + "\nAddress=10.0.0.1\n[Peer]\nEndpoint=h:1\n",
       "[Peer] needs a PublicKey"},
      {"no endpoint",
       "[Interface]\nPrivateKey=" + std::string(kPriv) + "\nAddress=10.0.0.1\n[Peer]\nPublicKey=" + kPub + "\n",
       "[Peer] needs an Endpoint"},
      {"comment cut", WG("MTU = 1280 ; small\n", "# AllowedIPs = bogus\n"), "ok"},
      {"crlf", "[Interface]\r\nPrivateKey = " + std::string(kPriv) + "\r\nPostUp = x\r\n",
       "line 3: hooks are not allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(Err(Check("wireguard", c.text)), c.want) << c.name;
}

TEST(ExtExitWireGuardTest, ParsedFields) {
  const std::string text =
      "[Interface]\nPrivateKey = " + std::string(kPriv) +
      "\nAddress = 10.64.0.2/24, fd00::2\nAddress = fe80::1%eth0\nDNS = 10.64.0.1, corp.example, ::1\n"
      "ListenPort = 5000\n[Peer]\nPublicKey = " + kPub + "\nPresharedKey = " + kPub +
      "\nEndpoint = [2001:db8::1]:51820\nAllowedIPs = 10.0.0.0/8\nPersistentKeepalive = 25\n";
  auto client = ParseWireGuardClient(text);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_FALSE(ParseWireGuard(text));
  ASSERT_EQ(client->Addresses.size(), 3u);
  EXPECT_EQ(client->Addresses[0].bits(), 24);
  EXPECT_EQ(client->Addresses[0].addr(), *netip::Addr::Parse("10.64.0.2"));  // host bits kept
  EXPECT_EQ(client->Addresses[1].bits(), 128);
  EXPECT_EQ(client->Addresses[2].addr(), *netip::Addr::Parse("fe80::1"));  // zone dropped
  ASSERT_EQ(client->DNS.size(), 2u);
  EXPECT_EQ(client->DNS[1], *netip::Addr::Parse("::1"));
  EXPECT_EQ(client->MTU, 1420);
  EXPECT_EQ(client->ListenPort, 5000);
  EXPECT_TRUE(client->Peer.PresharedKey.has_value());
  EXPECT_EQ(client->Peer.Endpoint, "[2001:db8::1]:51820");
  EXPECT_EQ(client->Peer.Keepalive, 25);
  EXPECT_EQ(*key(kPriv), client->PrivateKey);
  auto hp = splitHostPort("[2001:db8::1]:51820");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->first, "2001:db8::1");
  EXPECT_EQ(hp->second, 51820);
}

TEST(ExtExitCheckTest, UnknownType) {
  EXPECT_EQ(Err(Check("WireGuard", WG("", ""))), "unknown type \"WireGuard\"");
  EXPECT_EQ(Err(Check("ipsec", "")), "unknown type \"ipsec\"");
}

constexpr const char* kOvpnBase = "client\nremote-cert-tls server\nremote vpn.example.net 1194 udp\n";

TEST(ExtExitOpenVPNTest, Cases) {
  struct Case {
    std::string name, text, want;
  };
  const std::string base = "client\nremote vpn.example.net 1194\n";
  const std::string pad = "# " + std::string(65536 - base.size() - 3, 'x') + "\n";
  const Case cases[] = {
      {"plain", base, "ok"},
      {"exactly max bytes", base + pad, "ok"},
      {"one byte over", base + pad + " ", "the configuration is too large"},
      {"empty", "", "the configuration needs a remote"},
      {"unknown directives pass", kOvpnBase, "ok"},
      {"ca file", base + "ca /etc/ca.crt\n", "line 3: ca must be inlined"},
      {"ca alone", base + "ca\n", "ok"},
      {"ca inline", base + "--ca [inline]\n", "ok"},
      {"--ca file", base + "--ca ca.crt\n", "line 3: ca must be inlined"},
      {"ca INLINE case-sensitive", base + "ca [INLINE]\n", "line 3: ca must be inlined"},
      {"ca block", base + "<ca>\n-----BEGIN CERTIFICATE-----\n</ca>\n", "ok"},
      {"ca block capitals", base + "<CA>\nx\n</ca>\n", "ok"},
      {"block with spaces", base + "< ca >\nx\n</ca>\n", "line 3: block < ca > is not allowed"},
      {"connection block", base + "<connection>\nremote a\n</connection>\n",
       "line 3: block <connection> is not allowed"},
      {"auth-user-pass without block", base + "auth-user-pass\n",
       "auth-user-pass needs an inline <auth-user-pass> block"},
      {"auth-user-pass with block", base + "auth-user-pass\n<auth-user-pass>\nu\np\n</auth-user-pass>\n", "ok"},
      {"auth-user-pass block alone", base + "<auth-user-pass>\nu\np\n</auth-user-pass>\n", "ok"},
      {"up", base + "up /bin/sh\n", "line 3: up is not allowed"},
      {"script-security any case", base + "Script-Security 2\n", "line 3: script-security is not allowed"},
      {"--plugin", base + "--plugin x.so\n", "line 3: plugin is not allowed"},
      {"engine", base + "engine dynamic\n", "line 3: engine is not allowed"},
      {"providers", base + "providers legacy default\n", "line 3: providers is not allowed"},
      {"pkcs11-providers", base + "pkcs11-providers /lib/p11.so\n", "line 3: pkcs11-providers is not allowed"},
      {"replay-persist", base + "replay-persist /tmp/f\n", "line 3: replay-persist is not allowed"},
      {"genkey", base + "genkey secret /tmp/k\n", "line 3: genkey is not allowed"},
      {"remote alone", "client\nremote\n", "line 2: remote needs a host"},
      {"not client", "remote vpn.example.net\n", "the configuration must be a client configuration (client)"},
      {"tls-client", "tls-client\nremote h\n", "ok"},
      {"pull", "pull\nremote h\n", "ok"},
      {"unclosed key", base + "<key>\nx\n", "block <key> is not closed"},
      {"up inside block", base + "<ca>\nup /bin/sh\n<cert>\n</ca>\n", "ok"},
      {"stray closing tag", base + "</ca>\n", "ok"},
      {"comments", base + "# up x\n; up y\n", "ok"},
      // Proxy credentials come inline or not at all: a file argument would be
      // read by openvpn and sent to the proxy.
      {"http-proxy auth file", base + "http-proxy 10.0.0.1 3128 /etc/shadow basic\n",
       "line 3: http-proxy is not allowed"},
      {"http-proxy auto", base + "http-proxy 10.0.0.1 3128 auto\n", "ok"},
      {"http-proxy auto-nct", base + "--http-proxy 10.0.0.1 3128 auto-nct\n", "ok"},
      {"http-proxy empty", base + "http-proxy 10.0.0.1 3128 \"\" basic\n", "ok"},
      {"http-proxy plain", base + "http-proxy 10.0.0.1 3128\n", "ok"},
      {"http-proxy inline credentials",
       base + "http-proxy 10.0.0.1 3128 [inline] basic\n<http-proxy-user-pass>\nu\np\n</http-proxy-user-pass>\n", "ok"},
      {"socks-proxy auth file", base + "socks-proxy 10.0.0.1 1080 /root/creds\n",
       "line 3: socks-proxy is not allowed"},
      {"socks-proxy plain", base + "socks-proxy 10.0.0.1 1080\n", "ok"},
      {"http-proxy-user-pass file", base + "http-proxy-user-pass /etc/shadow\n",
       "line 3: http-proxy-user-pass must be inlined"},
  };
  for (const auto& c : cases) EXPECT_EQ(Err(Check("openvpn", c.text)), c.want) << c.name;
}

TEST(ExtExitCheckTest, TablesAreDisjoint) {
  for (auto name : inlineDirectives()) {
    for (auto refused : refusedDirectives()) EXPECT_NE(name, refused);
  }
}

TEST(ExtExitRealInputTest, WireGuardFromWgTool) {
  const auto text = testing::WireGuardClientFile();
  if (!text) GTEST_SKIP() << "wg is not installed";
  EXPECT_EQ(Err(Check("wireguard", *text)), "ok") << *text;
}

TEST(ExtExitRealInputTest, OpenVPNWithInlinePki) {
  const auto real = testing::OpenVPNClientFile();
  if (!real) GTEST_SKIP() << "easy-rsa or openvpn is not installed";
  const std::string text =
      "client\ndev tun-x\n";  // dev is refused: checked below, then the real file without it
  EXPECT_EQ(Err(Check("openvpn", text + "remote h\n")), "line 2: dev is not allowed");
  EXPECT_EQ(Err(Check("openvpn", *real)), "ok") << *real;
}

}  // namespace
}  // namespace kestramar::extexit
