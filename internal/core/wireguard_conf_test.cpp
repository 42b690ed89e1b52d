#include "internal/core/wireguard_conf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/encoding.h"
#include "platform/base/testing/temp_dir.h"

namespace kestramar::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

netip::Addr A(std::string_view t) { return *netip::Addr::Parse(t); }
netip::Prefix P(std::string_view t) { return *netip::Prefix::Parse(t); }

const std::string kListener = "Fd3x1sGnXcUWVsvw8eYtj5Zg0P4CQFwJ0s+Ec1rZGnE=";
const std::string kClient = "q2mCwbBvF7yEwCBTuBO5wz0Xa6Cg0E5f7XlHc5fD8nE=";
const std::string kPrivate = "gI6EdUSYvn8ugXOt8QQD6Yc+JyiZxIhp3GInSWRfWGE=";

wgConfParams Phone(std::string platform = "iphone") {
  wgConfParams p;
  p.Platform = std::move(platform);
  p.ClientPublicKey = kClient;
  p.ListenerPublicKey = kListener;
  p.Addresses = {A("100.64.0.7"), A("fd7a:115c:a1e0::7")};
  p.AllowedIPs = wgAllowedIPs("phone", {"100.64.0.0/10", "fd12:3456:789a::/48", "198.18.0.0/15"});
  p.DNS = wgDNS({"corp.example", "lab.example"});
  p.Endpoint = "gw.example.test:51820";
  p.DeviceID = "dev-1";
  p.DeviceName = "Phone";
  p.OrgName = "Acme";
  return p;
}

wgConfParams Fritzbox() {
  wgConfParams p = Phone("fritzbox");
  p.LANAddress = P("192.168.178.1/24");
  p.AllowedIPs = wgAllowedIPs("network", {"100.64.0.0/10"});
  p.Endpoint = "192.0.2.1:51820";
  return p;
}

TEST(WireGuardConf, RendersTheLinesOfEachPlatform) {
  wgConfParams issued = Phone();
  issued.PrivateKey = kPrivate;
  const std::string peer =
      "\n[Peer]\nPublicKey = " + kListener +
      "\nAllowedIPs = 100.64.0.0/10, fd12:3456:789a::/48, 198.18.0.0/15, 100.100.100.100/32, "
      "fd7a:115c:a1e0::53/128, 100.100.100.101/32, fd7a:6b6d:7273::101/128\n"
      "Endpoint = gw.example.test:51820\nPersistentKeepalive = 25\n";
  const std::string iface = "Address = 100.64.0.7/32, fd7a:115c:a1e0::7/128\n"
                            "DNS = 100.100.100.100, fd7a:115c:a1e0::53, corp.example, lab.example\n"
                            "MTU = 1280\n";
  wgConfParams no_endpoint = Fritzbox();
  no_endpoint.Endpoint.clear();
  const struct {
    const char* name;
    wgConfParams p;
    std::string want;
  } cases[] = {
      {"own key: no private key line", Phone(), "[Interface]\n" + iface + peer},
      {"server-made key as the second line", issued, "[Interface]\nPrivateKey = " + kPrivate + "\n" + iface + peer},
      {"FRITZ!Box: its LAN address only, no DNS or MTU", Fritzbox(),
       "[Interface]\nAddress = 192.168.178.1/24\n\n[Peer]\nPublicKey = " + kListener +
           "\nAllowedIPs = 100.64.0.0/10, 100.100.100.100/32, fd7a:115c:a1e0::53/128\n"
           "Endpoint = 192.0.2.1:51820\nPersistentKeepalive = 25\n"},
      {"no endpoint: nothing after the sign", no_endpoint, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = renderWireGuardConf(c.p);
    if (c.want.empty()) {
      EXPECT_THAT(got, HasSubstr("\nEndpoint = \nPersistentKeepalive"));
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_THAT(got, Not(HasSubstr("\r")));
  }
}

TEST(WireGuardConf, AllowedIPsMaskRangesListEachOnceAndKeepOrder) {
  const struct {
    const char* kind;
    std::vector<std::string> ranges;
    std::string want;
  } cases[] = {
      {"phone", {"100.64.0.0/10", "fd12:3456:789a::/48", "198.18.0.0/15"},
       "100.64.0.0/10, fd12:3456:789a::/48, 198.18.0.0/15, 100.100.100.100/32, fd7a:115c:a1e0::53/128, "
       "100.100.100.101/32, fd7a:6b6d:7273::101/128"},
      {"network", {"100.64.0.0/10", "fd12:3456:789a::/48", "198.18.0.0/15"},
       "100.64.0.0/10, fd12:3456:789a::/48, 198.18.0.0/15, 100.100.100.100/32, fd7a:115c:a1e0::53/128"},
      {"network", {"100.64.0.5/10", "100.64.0.0/10", "not a range", "100.100.100.100/32"},
       "100.64.0.0/10, 100.100.100.100/32, fd7a:115c:a1e0::53/128"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinPrefixes(wgAllowedIPs(c.kind, c.ranges)), c.want) << c.kind;
  }
  EXPECT_EQ(wgDNS({"corp.example", "lab.example"}),
            (std::vector<std::string>{"100.100.100.100", "fd7a:115c:a1e0::53", "corp.example", "lab.example"}));
}

TEST(WireGuardConf, IssuedHashFollowsWhatReachesTheClient) {
  const std::string base = wireGuardIssuedHash(Phone());
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);

  wgConfParams with_key = Phone();
  with_key.PrivateKey = kPrivate;
  EXPECT_EQ(wireGuardIssuedHash(with_key), base) << "the private key is not part of the hash";

  wgConfParams port = Phone();
  port.Endpoint = "gw.example.test:51821";
  EXPECT_NE(wireGuardIssuedHash(port), base);

  wgConfParams other_client = Phone();
  other_client.ClientPublicKey = kListener;
  EXPECT_NE(wireGuardIssuedHash(other_client), base);

  wgConfParams ca = Phone();
  ca.CAPEM = "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n";
  EXPECT_NE(wireGuardIssuedHash(ca), base) << "an iPhone's CA is part of its configuration";
  wgConfParams ca_blank = Phone();
  ca_blank.CAPEM = " \n";
  EXPECT_EQ(wireGuardIssuedHash(ca_blank), base) << "the CA is trimmed";

  wgConfParams router = Phone("router");
  wgConfParams router_ca = router;
  router_ca.CAPEM = ca.CAPEM;
  EXPECT_EQ(wireGuardIssuedHash(router_ca), wireGuardIssuedHash(router)) << "a router gets no profile";
  EXPECT_NE(wireGuardIssuedHash(router), base) << "the platform is part of the hash";
}

TEST(WireGuardConf, FileNamesAreSanitisedAndCutTo15) {
  const struct {
    const char* name;
    const char* ext;
    const char* want;
  } cases[] = {
      {"living-room-tv-box", ".conf", "living-room-tv.conf"},
      {"living-room-tv-box", ".mobileconfig", "living-room-tv.mobileconfig"},
      {"Kitchen Box", ".conf", "kitchen-box.conf"},
      {"fifteen-chars-x", ".conf", "fifteen-chars-x.conf"},
      {"abcdefghijklmn-pq", ".conf", "abcdefghijklmn.conf"},  // a dash at the cut is trimmed
      {"", ".conf", "device.conf"},
  };
  for (const auto& c : cases) EXPECT_EQ(wgFilename(c.name, c.ext), c.want) << c.name;
}

TEST(WireGuardConf, KeysAreParsedStrictlyAndCanonically) {
  const std::string zero = base::Base64Encode(std::string(32, '\0'));
  const std::string b31 = base::Base64Encode(std::string(31, '\x01'));
  const std::string b33 = base::Base64Encode(std::string(33, '\x01'));
  const std::string raw = kClient.substr(0, 43);  // without its padding
  const struct {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {kClient, kClient},
      {"  " + kClient + "\t\n", kClient},
      {zero, std::nullopt},
      {b31, std::nullopt},
      {b33, std::nullopt},
      {raw, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWGKey(c.text), c.want) << c.text;

  const auto [priv, pub] = wgKeyPair();
  EXPECT_EQ(priv.size(), 44u);
  EXPECT_EQ(parseWGKey(pub), pub);
  const std::string bytes = *base::Base64Decode(priv);
  EXPECT_EQ(bytes[0] & 7, 0);
  EXPECT_EQ(bytes[31] & 0xC0, 0x40);
  EXPECT_NE(wgKeyPair().first, priv);
}

TEST(WireGuardConf, EscapesEveryCharacterOfTheTable) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"A & B", "A &amp; B"},
      {"<a href=\"x\">'", "&lt;a href=&#34;x&#34;&gt;&#39;"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {std::string("x\x01y", 3), "x\xEF\xBF\xBDy"},
      {"bad \xC3 byte", "bad \xEF\xBF\xBD byte"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate is not UTF-8
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},                          // U+FFFE is no XML character
      {"Grüße 🙂", "Grüße 🙂"},
  };
  for (const auto& c : cases) EXPECT_EQ(plist::esc(c.in), c.want) << c.in;
}

TEST(WireGuardConf, ProfileHoldsTheCAOnlyForACertificate) {
  wgConfParams p = Phone();
  p.OrgName = "Smith & Sons";
  const std::string conf = renderWireGuardConf(p);
  const std::string bare = renderMobileconfig(conf, p);
  EXPECT_THAT(bare, HasSubstr("<string>Smith &amp; Sons (Phone)</string>\n"));
  EXPECT_THAT(bare, HasSubstr("<key>WgQuickConfig</key>\n<string>[Interface]&#xA;Address = "));
  EXPECT_THAT(bare, Not(HasSubstr("com.apple.security.root")));
  EXPECT_EQ(bare.substr(0, 39), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  EXPECT_EQ(bare.substr(bare.size() - 9), "</plist>\n");

  p.CAPEM = "-----BEGIN PRIVATE KEY-----\nAAEC\n-----END PRIVATE KEY-----\n"
            "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n";
  EXPECT_THAT(renderMobileconfig(conf, p), Not(HasSubstr("com.apple.security.root")))
      << "only the first block is looked at";

  p.CAPEM = "-----BEGIN CERTIFICATE-----\nAAEC\nAw==\n-----END CERTIFICATE-----\n";
  const std::string with_ca = renderMobileconfig(conf, p);
  EXPECT_THAT(with_ca, HasSubstr("<key>PayloadCertificateFileName</key>\n<string>ca.cer</string>\n"
                                 "<key>PayloadContent</key>\n<data>AAECAw==</data>\n</dict>\n</array>\n"));
  EXPECT_THAT(with_ca, HasSubstr("<string>Smith &amp; Sons CA</string>"));
}

TEST(WireGuardConf, ProfileUUIDsAreStablePerDeviceAndPayload) {
  std::set<std::string> seen;
  for (const char* device : {"dev-1", "dev-2"}) {
    for (const char* payload : {"profile", "vpn", "ca"}) {
      const std::string u = profileUUID(device, payload);
      EXPECT_EQ(u, profileUUID(device, payload));
      EXPECT_EQ(u.size(), 36u);
      EXPECT_EQ(u[14], '5');
      EXPECT_EQ(u.find_first_of("abcdef"), std::string::npos);
      seen.insert(u);
    }
  }
  EXPECT_EQ(seen.size(), 6u);
}

// ---- Against the real tools: wg, wg-quick, xmllint, plistutil, openssl
// and Python 3. A test skips when its tool is not installed.

struct Ran {
  int status = -1;
  std::string out;
};
Ran Shell(const std::string& cmd) {
  Ran r;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  r.status = pclose(f);
  return r;
}
bool Have(const std::string& tool) { return Shell("command -v " + tool).status == 0; }
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::string Python() { return Have("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

TEST(WireGuardConfTools, KeyPairsAgreeWithWg) {
  if (!Have("wg")) GTEST_SKIP() << "wg not installed";
  base::testutil::TempDir dir;
  std::string privs, want;
  for (int i = 0; i < 1000; ++i) {
    const auto [priv, pub] = wgKeyPair();
    privs += priv + "\n";
    want += pub + "\n";
  }
  Write(dir.File("keys"), privs);
  const Ran got = Shell("while read -r k; do printf '%s\\n' \"$k\" | wg pubkey || exit 1; done < " + dir.File("keys"));
  ASSERT_EQ(got.status, 0) << got.out;
  EXPECT_EQ(got.out, want);

  for (int i = 0; i < 5; ++i) {
    const Ran pub = Shell("wg genkey | wg pubkey");
    ASSERT_EQ(pub.status, 0);
    const std::string key = pub.out.substr(0, pub.out.find('\n'));
    EXPECT_EQ(parseWGKey(pub.out), key);
  }
}

TEST(WireGuardConfTools, WgQuickAcceptsEveryPlatform) {
  if (!Have("wg-quick")) GTEST_SKIP() << "wg-quick not installed";
  base::testutil::TempDir dir;
  for (const char* platform : {"iphone", "ipad", "android_tv", "other", "router", "fritzbox"}) {
    for (const bool with_key : {false, true}) {
      SCOPED_TRACE(std::string(platform) + (with_key ? " with key" : " without key"));
      wgConfParams p = std::string(platform) == "fritzbox" ? Fritzbox() : Phone(platform);
      if (with_key) p.PrivateKey = wgKeyPair().first;
      const std::string path = dir.File(wgFilename("living-room-tv-box", ".conf"));
      Write(path, renderWireGuardConf(p));
      const Ran r = Shell("wg-quick strip " + path);
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_THAT(r.out, HasSubstr("PublicKey = " + kListener));
      if (with_key) {
        EXPECT_THAT(r.out, HasSubstr("PrivateKey = " + p.PrivateKey));
      }
    }
  }
}

TEST(WireGuardConfTools, ProfilesReadBackInEveryReader) {
  if (!Have("xmllint") || !Have("plistutil") || !Have("openssl")) GTEST_SKIP() << "xmllint, plistutil or openssl missing";
  base::testutil::TempDir dir;
  const Ran made = Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                       "-subj '/CN=Acme CA' -keyout " + dir.File("ca.key") + " -out " + dir.File("ca.pem"));
  ASSERT_EQ(made.status, 0) << made.out;
  std::stringstream pem;
  pem << std::ifstream(dir.File("ca.pem")).rdbuf();

  for (const bool with_ca : {false, true}) {
    SCOPED_TRACE(with_ca ? "with CA" : "without CA");
    wgConfParams p = Phone();
    p.OrgName = "Smith & <Sons> \"Ltd\"";
    p.DeviceName = "Tom's iPhone";
    p.PrivateKey = wgKeyPair().first;
    if (with_ca) p.CAPEM = pem.str();
    const std::string conf = renderWireGuardConf(p);
    const std::string file = dir.File(wgFilename(p.DeviceName, ".mobileconfig"));
    Write(file, renderMobileconfig(conf, p));
    Write(dir.File("want.conf"), conf);

    const Ran lint = Shell("xmllint --noout " + file);
    EXPECT_EQ(lint.status, 0) << lint.out;
    const Ran conv = Shell("plistutil -i " + file + " -o " + dir.File("out.bin"));
    EXPECT_EQ(conv.status, 0) << conv.out;
    const std::string script =
        "import plistlib,sys\n"
        "d=plistlib.load(open(sys.argv[1],'rb'))\n"
        "c=d['PayloadContent']\n"
        "assert d['PayloadDisplayName']=='Smith & <Sons> \"Ltd\" (Tom\\'s iPhone)', d['PayloadDisplayName']\n"
        "assert c[0]['VendorConfig']['WgQuickConfig']==open(sys.argv[2]).read()\n"
        "assert c[0]['VPN']['OnDemandRules']==[{'Action':'Connect'}]\n"
        "print(len(c))\n"
        "if len(c)>1: open(sys.argv[3],'wb').write(c[1]['PayloadContent'])\n";
    Write(dir.File("check.py"), script);
    const Ran py = Shell(Python() + " " + dir.File("check.py") + " " + file + " " + dir.File("want.conf") + " " +
                       dir.File("ca.der"));
    ASSERT_EQ(py.status, 0) << py.out;
    EXPECT_EQ(py.out, with_ca ? "2\n" : "1\n");
    if (with_ca) {
      const Ran der = Shell("openssl x509 -inform DER -noout -subject -in " + dir.File("ca.der"));
      EXPECT_EQ(der.status, 0) << der.out;
      EXPECT_THAT(der.out, HasSubstr("Acme CA"));
    }
  }
}

TEST(WireGuardConfTools, ProfileUUIDsMatchPython) {
  std::string want;
  std::string script = "import uuid\n";
  for (const char* device : {"dev-1", "0190c1d2-aaaa-7bbb-8ccc-000000000001"}) {
    for (const char* payload : {"profile", "vpn", "ca"}) {
      script += std::string("print(str(uuid.uuid5(uuid.NAMESPACE_URL, 'kestramar:wireguard:") + device + ":" +
                payload + "')).upper())\n";
      want += profileUUID(device, payload) + "\n";
    }
  }
  base::testutil::TempDir dir;
  Write(dir.File("uuids.py"), script);
  const Ran r = Shell(Python() + " " + dir.File("uuids.py"));
  if (r.status != 0 && !Have(Python())) GTEST_SKIP() << "no Python 3";
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, want);
}

}  // namespace
}  // namespace kestramar::core
