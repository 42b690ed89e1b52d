// The relay: its files, the admission rule and endpoint, the route table,
// start failures, and a relay client's view of a dropped key.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "internal/dataplane/relay.h"
#include "platform/base/clock.h"
#include "platform/base/read_file.h"
#include "platform/base/watched_count.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/http/listener.h"
#include "platform/http/runtime.h"
#include "platform/http/testing/recorder.h"
#include "platform/relay/client.h"
#include "platform/relay/server.h"

namespace kestramar::dataplane {
namespace {

using base::testutil::Sh;
using base::testutil::TempDir;
using controlproto::NodeKey;

constexpr auto kRelayLimit = std::chrono::seconds(10);

NodeKey Key(int n) {
  controlproto::KeyBytes b{};
  b.fill(static_cast<std::uint8_t>(n));
  return NodeKey::FromBytes(b);
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string Read(const std::string& path) {
  auto t = base::ReadWholeFile(path);
  return t ? *t : "<missing>";
}

class RelayTest : public ::testing::Test {
 protected:
  std::string Dir() const { return tmp_.File("relay"); }
  std::string File(std::string_view name) const { return Dir() + "/" + std::string(name); }

  base::Result<std::shared_ptr<Relay>> Start(const std::function<void(RelayOptions&)>& tweak = nullptr) {
    RelayOptions o;
    o.Dir = Dir();
    o.HostName = "127.0.0.1";
    o.RelayAddr = "127.0.0.1:0";
    o.STUNAddr = "127.0.0.1:0";
    o.Runtime = &rt_;
    o.Clock = &clock_;
    o.Logf = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    };
    if (tweak) tweak(o);
    return StartRelay(std::move(o));
  }

  // The relay's admission answer to `body`: status and body.
  std::pair<int, std::string> Admit(Relay& r, std::string body) {
    http::Request req("POST", "/admit", {}, std::move(body));
    http::Recorder w;
    http::ServeRecorded([&r](http::ResponseWriter& w, http::Request& q) { return r.admit(w, q); }, req, w);
    return {w.status(), w.body()};
  }
  std::pair<int, std::string> AdmitKey(Relay& r, const NodeKey& k, std::string source = "192.0.2.1") {
    return Admit(r, fmt::format(R"({{"NodePublic":"{}","Source":"{}"}})", k.String(), source));
  }
  std::vector<std::string> Refusals() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.starts_with("relay: refused")) out.push_back(l);
    return out;
  }

  TempDir tmp_{"km-relay-"};
  http::Runtime rt_{2, 1};
  base::ManualClock clock_{base::FromUnixMillis(1'700'000'000'000)};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

const std::string kAllowed = R"({"Allow":true})"
                             "\n";
const std::string kRefused = R"({"Allow":false})"
                             "\n";

TEST_F(RelayTest, FilesOfStandaloneAndEmbeddedStarts) {
  auto first = Start();
  ASSERT_TRUE(first) << first.error().message();
  const std::string pin = (*first)->CertSHA256();
  EXPECT_TRUE(std::regex_match(pin, std::regex("[0-9a-f]{64}")));
  EXPECT_NE((*first)->RelayAddr(), "");
  EXPECT_NE((*first)->STUNAddr().port(), 0);
  EXPECT_EQ(ModeOf(Dir()), 0700u);
  for (auto f : {kRelayNodeKeyFile, kRelayCertFile, kRelayCertKeyFile}) EXPECT_EQ(ModeOf(File(f)), 0600u) << f;
  EXPECT_TRUE(std::regex_match(Read(File(kRelayNodeKeyFile)), std::regex("privkey:[0-9a-f]{64}")));
  EXPECT_TRUE(Read(File(kRelayCertKeyFile)).starts_with("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_EQ((*first)->allowedSet(), nullptr);
  EXPECT_EQ(AdmitKey(**first, Key(1)).second, kRefused) << "no saved list: everyone is refused";
  const std::string serverKey = Read(File(kRelayNodeKeyFile));
  (*first)->Close();

  auto again = Start();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->CertSHA256(), pin);
  EXPECT_EQ(Read(File(kRelayNodeKeyFile)), serverKey);
  (*again)->Close();
  const auto text = Sh("openssl x509 -noout -text -in " + File(kRelayCertFile));
  ASSERT_EQ(text.status, 0) << text.out;
  EXPECT_NE(text.out.find("IP Address:127.0.0.1"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("DNS:"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("TLS Web Server Authentication"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("prime256v1"), std::string::npos) << text.out;

  // A new host name, then a certificate with 30 days left: a new pair.
  auto renamed = Start([](RelayOptions& o) { o.HostName = "relay.test"; });
  ASSERT_TRUE(renamed) << renamed.error().message();
  const std::string pin2 = (*renamed)->CertSHA256();
  EXPECT_NE(pin2, pin);
  (*renamed)->Close();
  const auto named = Sh("openssl x509 -noout -text -in " + File(kRelayCertFile));
  EXPECT_NE(named.out.find("DNS:relay.test"), std::string::npos) << named.out;
  EXPECT_EQ(named.out.find("IP Address"), std::string::npos) << named.out;

  clock_.Advance(std::chrono::hours(24 * (3650 - 31)));
  auto kept = Start([](RelayOptions& o) { o.HostName = "relay.test"; });
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->CertSHA256(), pin2) << "31 days left is kept";
  (*kept)->Close();
  clock_.Advance(std::chrono::hours(24));
  auto renewed = Start([](RelayOptions& o) { o.HostName = "relay.test"; });
  ASSERT_TRUE(renewed);
  EXPECT_NE((*renewed)->CertSHA256(), pin2) << "30 days left is renewed";
  (*renewed)->Close();
  EXPECT_EQ(Read(File(kRelayNodeKeyFile)), serverKey) << "the server key outlives certificates";

  // Embedded: the server key only, the pin as given, no listener.
  TempDir other("km-relay-embedded-");
  auto embedded = Start([&](RelayOptions& o) {
    o.Dir = other.File("r");
    o.CertSHA256 = "sha256-raw:given";
  });
  ASSERT_TRUE(embedded) << embedded.error().message();
  EXPECT_EQ((*embedded)->CertSHA256(), "sha256-raw:given");
  EXPECT_EQ((*embedded)->RelayAddr(), "");
  EXPECT_TRUE(std::filesystem::exists(other.File("r/relay-node.key")));
  EXPECT_FALSE(std::filesystem::exists(other.File("r/relay.crt")));
  EXPECT_FALSE(std::filesystem::exists(other.File("r/relay.key")));
}

TEST_F(RelayTest, CorruptServerKeyFailsTheStartAndStays) {
  const std::string good = NewNodeKey().privateText;
  for (const std::string& bad : {good.substr(0, 40), std::string("garbage"), std::string(), good + "\n"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(makeDirs(Dir()));
    {
      std::ofstream(File(kRelayNodeKeyFile), std::ios::trunc) << bad;
    }
    auto r = Start();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("relay key ")) << r.error().message();
    EXPECT_EQ(r.error().message().find(bad.empty() ? "\x01" : bad), std::string::npos) << "the key text is not shown";
    EXPECT_EQ(Read(File(kRelayNodeKeyFile)), bad);
  }
}

TEST_F(RelayTest, WritesAreWholeOrNotAtAll) {
  ASSERT_TRUE(makeDirs(Dir()));
  const std::string path = File(kRelayNodeKeyFile);
  ASSERT_TRUE(writeFileAtomic(path, "old content"));
  auto st = writeFileAtomic(path, "new content", 0600, [] { return base::Status(base::Fail("injected")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "injected");
  EXPECT_EQ(Read(path), "old content");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  ASSERT_TRUE(writeFileAtomic(path, "new content"));
  EXPECT_EQ(Read(path), "new content");
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(RelayTest, AdmissionRuleAndEndpoint) {
  auto started = Start();
  ASSERT_TRUE(started) << started.error().message();
  Relay& r = **started;
  r.SetAllowed({Key(1), Key(2), Key(1)});
  EXPECT_EQ(r.allowedSet()->size(), 2u) << "duplicates collapse in the set";
  EXPECT_EQ(Read(File(kAllowlistFile)),
            fmt::format(R"(["{}","{}","{}"])", Key(1).String(), Key(2).String(), Key(1).String()))
      << "and stay in the file";
  EXPECT_EQ(ModeOf(File(kAllowlistFile)), 0600u);

  EXPECT_EQ(AdmitKey(r, Key(1)), std::make_pair(200, kAllowed));
  EXPECT_EQ(AdmitKey(r, Key(2), "2001:db8::1"), std::make_pair(200, kAllowed));
  EXPECT_TRUE(Refusals().empty());
  EXPECT_EQ(AdmitKey(r, Key(3)), std::make_pair(200, kRefused));
  EXPECT_EQ(Refusals(), std::vector<std::string>{"relay: refused [AwMDA] from 192.0.2.1"});
  EXPECT_EQ(AdmitKey(r, Key(3), "192.0.2.9").second, kRefused);
  EXPECT_EQ(Refusals().size(), 1u) << "the same key again within the minute";
  clock_.Advance(kRefusalLogEvery);
  EXPECT_EQ(AdmitKey(r, Key(3), "192.0.2.9").second, kRefused);
  EXPECT_EQ(AdmitKey(r, NodeKey{}).second, kRefused);
  EXPECT_EQ(Refusals(), (std::vector<std::string>{"relay: refused [AwMDA] from 192.0.2.1",
                                                  "relay: refused [AwMDA] from 192.0.2.9",
                                                  "relay: refused  from 192.0.2.1"}));

  const std::string bad = "bad request\n";
  const std::string padded = R"({"NodePublic":")" + Key(1).String() + R"(","Source":"192.0.2.1"  )";
  for (const std::string& body : {std::string("not json"), std::string(R"(["a"])"),
                                  padded + std::string(4096 - padded.size(), ' ') + "}",
                                  std::string(R"({"NodePublic":"nodekey:12","Source":"192.0.2.1"})"),
                                  std::string(R"({"NodePublic":")" + Key(1).String() + R"(","Source":"nowhere"})"),
                                  std::string(R"({"NodePublic":7})")}) {
    SCOPED_TRACE(body.substr(0, 80));
    EXPECT_EQ(Admit(r, body), std::make_pair(400, bad));
  }
  EXPECT_EQ(Admit(r, padded + std::string(4095 - padded.size(), ' ') + "}").second, kAllowed)
      << "an object that ends at byte 4,096 is read";

  r.SetAllowed({});
  EXPECT_EQ(AdmitKey(r, Key(1)).second, kRefused);
  EXPECT_EQ(Read(File(kAllowlistFile)), "[]");
  r.SetAllowed({Key(4)});
  r.Close();

  // A restart keeps the saved list until the first SetAllowed; an
  // unreadable list refuses everyone.
  auto again = Start();
  ASSERT_TRUE(again);
  EXPECT_EQ(AdmitKey(**again, Key(4)).second, kAllowed);
  (*again)->Close();
  for (const std::string& broken : {std::string(R"(["nodekey:12"])"), std::string("{"), std::string("null")}) {
    SCOPED_TRACE(broken);
    {
      std::ofstream(File(kAllowlistFile), std::ios::trunc) << broken;
    }
    auto loaded = Start();
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)->allowedSet() == nullptr, broken != "null") << "null loads as an empty set";
    EXPECT_EQ(AdmitKey(**loaded, Key(4)).second, kRefused);
  }

  // A save that fails leaves the set in memory in force.
  auto last = Start();
  ASSERT_TRUE(last);
  std::filesystem::remove(File(kAllowlistFile));
  std::filesystem::create_directory(File(kAllowlistFile));  // rename over a directory fails
  (*last)->SetAllowed({Key(5)});
  EXPECT_EQ(AdmitKey(**last, Key(5)).second, kAllowed);
}

TEST_F(RelayTest, RouteTable) {
  auto started = Start([](RelayOptions& o) { o.CertSHA256 = "0000"; });
  ASSERT_TRUE(started);
  const http::Handler h = (*started)->Handler();
  for (const char* path : {"/", "/index.html", "/relay/other", "/a/b?c=d"}) {
    SCOPED_TRACE(path);
    http::Request req("GET", path);
    http::Recorder w;
    http::ServeRecorded(h, req, w);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), kRelayFallbackBody);
  }
  http::Request req("GET", "/generate_204");
  http::Recorder w;
  http::ServeRecorded(h, req, w);
  EXPECT_EQ(w.status(), 204);
  http::Request probe("GET", "/relay/latency-check");
  http::Recorder pw;
  http::ServeRecorded(h, probe, pw);
  EXPECT_EQ(pw.status(), 200);
  EXPECT_EQ(pw.body(), "");
}

TEST_F(RelayTest, StunAddressInUseClosesWhatStarted) {
  auto first = Start();
  ASSERT_TRUE(first);
  const std::string stunAddr = (*first)->STUNAddr().ToString();
  // A TCP port that was free a moment ago, for the second relay's TLS
  // listener; another program on the machine may take it in between, and
  // then another is picked.
  std::string relayAddr;
  base::Result<std::shared_ptr<Relay>> second = base::Fail("not started");
  for (int attempt = 0; attempt < 5; ++attempt) {
    {
      auto ln = http::ListenTcp(rt_.io(), "127.0.0.1:0");
      ASSERT_TRUE(ln);
      relayAddr = (*ln)->Addr();
      (*ln)->Close();
    }
    second = Start([&](RelayOptions& o) {
      o.STUNAddr = stunAddr;
      o.RelayAddr = relayAddr;
    });
    if (second || !second.error().message().starts_with("relay listen ")) break;
  }
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("stun listen " + stunAddr + ": ")) << second.error().message();
  auto reuse = http::ListenTcp(rt_.io(), relayAddr);
  EXPECT_TRUE(reuse) << "the TLS listener was closed";

  auto taken = Start([&](RelayOptions& o) { o.RelayAddr = relayAddr; });
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().message().starts_with("relay listen " + relayAddr + ": ")) << taken.error().message();
}

// Relay clients against the standalone listener, pinned to its certificate.
TEST_F(RelayTest, DroppedKeyLosesItsConnectionAtOnce) {
  auto started = Start();
  ASSERT_TRUE(started) << started.error().message();
  Relay& r = **started;
  const auto port = static_cast<std::uint16_t>(std::stoi(r.RelayAddr().substr(r.RelayAddr().rfind(':') + 1)));

  struct Peer {
    relay::Key priv;
    NodeKey pub;
    std::unique_ptr<relay::Client> client;
  };
  // The second client's own up signal: the server counts a client before
  // the client has taken its greeting.
  base::WatchedCount second_up;
  std::vector<Peer> peers;
  for (int i = 0; i < 3; ++i) {
    const auto made = NewNodeKey();
    peers.push_back({parseNodePrivate(made.privateText)->bytes(), made.publicKey, nullptr});
  }
  r.SetAllowed({peers[0].pub, peers[1].pub});
  for (auto& p : peers) {
    relay::ClientOptions o;
    o.private_key = p.priv;
    o.node = {.host_name = "127.0.0.1", .ipv4 = "127.0.0.1", .port = port, .cert_name = "sha256-raw:" + r.CertSHA256()};
    o.clock = &clock_;
    o.executor = rt_.io().get_executor();
    if (&p == &peers[1]) {
      o.on_state = [&second_up](bool up, const std::string&) {
        if (up) second_up.TryAdd(1);
      };
    }
    auto c = relay::Client::New(std::move(o));
    ASSERT_TRUE(c) << c.error().message();
    p.client = std::move(*c);
    ASSERT_TRUE(p.client->Start(base::Context::Background()));
    p.client->Connect();
  }
  relay::Server& srv = *r.relayServer();
  ASSERT_TRUE(srv.WaitUntil([&] { return srv.Clients() == 2 && srv.Count(relay::Counter::kNotAdmitted) >= 1; },
                            std::chrono::milliseconds(kRelayLimit)));
  EXPECT_EQ(Refusals().size(), 1u) << "the third key, once";
  ASSERT_TRUE(second_up.WaitFor(1, std::chrono::milliseconds(kLimit)));

  r.SetAllowed({peers[1].pub});
  ASSERT_TRUE(srv.WaitUntil([&] { return srv.Count(relay::Counter::kRecheckClosed) == 1 && srv.Clients() == 1; },
                            std::chrono::milliseconds(kRelayLimit)));
  EXPECT_TRUE(peers[1].client->Up());
  for (auto& p : peers) p.client->Close();
}

// The standalone listener as common tools see it.
TEST_F(RelayTest, CurlAndOpensslSeeTheListener) {
  auto started = Start();
  ASSERT_TRUE(started);
  const std::string addr = (*started)->RelayAddr();
  const auto root = Sh("curl -sk https://" + addr + "/");
  EXPECT_EQ(root.status, 0) << root.out;
  EXPECT_EQ(root.out, kRelayFallbackBody);
  const auto nc = Sh("curl -sk -o /dev/null -w '%{http_code}' https://" + addr + "/generate_204");
  EXPECT_EQ(nc.out, "204");

  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    const auto s = Sh(fmt::format("openssl s_client -connect {} {} -alpn h2,http/1.1 </dev/null 2>&1", addr, version));
    EXPECT_NE(s.out.find("ALPN protocol: http/1.1"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find(version[6] == '2' ? "TLSv1.2" : "TLSv1.3"), std::string::npos) << s.out;
  }
  const auto old = Sh(fmt::format("openssl s_client -connect {} -tls1_1 -cipher DEFAULT@SECLEVEL=0 </dev/null 2>&1", addr));
  EXPECT_NE(old.status, 0) << old.out;
  EXPECT_EQ(old.out.find("ALPN protocol"), std::string::npos) << old.out;
}

}  // namespace
}  // namespace kestramar::dataplane
