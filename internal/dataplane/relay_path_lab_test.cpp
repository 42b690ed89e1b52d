// Two netstack engines in namespaces A and B that reach each other only
// through namespace R, which routes between them and runs the relay. With
// R dropping forwarded UDP the peers talk through the relay; with UDP let
// through they find the direct path. Either way curl in A fetches a page
// from a small HTTP server on B's loopback, at B's mesh address. A third
// engine the relay does not admit gets nowhere. The relay runs
// standalone, then embedded in a TLS server of the test's own.

#include <gtest/gtest.h>

#include "internal/dataplane/testing/relay_lab.h"
#include "platform/relay/server.h"

namespace kestramar::dataplane {
namespace {

using namespace std::chrono_literals;
using testing::kLabRegion;
using testing::RelayLab;

constexpr std::uint16_t kSitePort = 8080;
constexpr std::string_view kSiteBody = "the page behind b\n";
// The frames the relay carries at least for one fetch: SYN, SYN-ACK, the
// request and the answer.
constexpr std::uint64_t kAtLeastRelayed = 4;

class RelayPathLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netlab::Unavailable({"nft"}); !why.empty()) GTEST_SKIP() << why;
    auto made = RelayLab::Create();
    ASSERT_TRUE(made) << made.error().message();
    lab = std::move(*made);
  }
  void TearDown() override {
    if (lab) lab->Close();
  }

  // curl in A through its forwarder to the site behind B: the body, or
  // what curl said.
  std::string FetchFromA() {
    auto got = lab->lab->Exec(lab->a.ns, fmt::format("curl -sS --max-time 20 http://127.0.0.1:{}/", forwarded));
    return got.status == 0 ? got.out : "curl failed: " + got.out;
  }

  // The path both forms share: relayed while R drops UDP, C refused, then
  // direct.
  void RelayedThenDirect(bool embedded) {
    auto& a = lab->a;
    auto& b = lab->b;
    auto& c = lab->c;
    auto begun = lab->Begin(embedded);
    ASSERT_TRUE(begun) << begun.error().message();
    if (embedded) {
      EXPECT_EQ(lab->relay->RelayAddr(), "");
    }
    ASSERT_TRUE(b.ServeSite(kSitePort, std::string(kSiteBody)));
    auto port = a.Forward(netip::AddrPort(b.mesh, kSitePort));
    ASSERT_TRUE(port) << port.error().message();
    forwarded = *port;

    base::Result<PingResult> got = base::Fail("not pinged");
    EXPECT_TRUE(lab->PingUntil(a, b, [](const PingResult& p) { return p.Relay == kLabRegion; }, &got))
        << (got ? got->Endpoint : got.error().message());
    if (got) {
      EXPECT_EQ(got->Endpoint, "");
      EXPECT_EQ(got->Peer, b.ns);
    }
    auto st = a.engine->Status();
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].Relay, std::to_string(kLabRegion));
    EXPECT_EQ(st[0].CurAddr, "");
    EXPECT_TRUE(netlab::WaitFor([&] { return a.Home() == kLabRegion; }, 30s)) << "home region " << a.Home();

    // The page comes through the relay: it forwarded at least the
    // connection's handshake, the request and the answer (the closing
    // packets may still be on their way when curl is done).
    relay::Server& srv = *lab->relay->relayServer();
    const std::uint64_t relayed = srv.Count(relay::Counter::kRelayed);
    EXPECT_EQ(FetchFromA(), kSiteBody);
    EXPECT_GE(srv.Count(relay::Counter::kRelayed), relayed + kAtLeastRelayed);

    // C is not admitted: the relay refuses it, and its pings of A go nowhere.
    EXPECT_FALSE(c.Ping(a.mesh, 2s));
    EXPECT_TRUE(srv.WaitUntil([&] { return srv.Count(relay::Counter::kNotAdmitted) >= 1; }, 30'000ms));

    // UDP let through: the direct path.
    ASSERT_TRUE(lab->DropUDP(false));
    EXPECT_TRUE(lab->PingUntil(a, b, [&](const PingResult& p) { return p.Endpoint == b.Direct(); }, &got))
        << (got ? got->Endpoint : got.error().message());
    EXPECT_TRUE(netlab::WaitFor([&] { return a.engine->Status().at(0).CurAddr == b.Direct(); }, 30s));
    EXPECT_EQ(FetchFromA(), kSiteBody);
  }

  std::unique_ptr<RelayLab> lab;
  std::uint16_t forwarded = 0;  // A's forwarder to the site
};

TEST_F(RelayPathLab, StandaloneRelayedThenDirectAndRestarted) {
  if (IsSkipped() || HasFatalFailure()) return;
  RelayedThenDirect(false);
  if (HasFatalFailure()) return;

  // R restarts on its directory: the same pin, the saved admission list,
  // and A and B back on it. With UDP dropped again they fall back to it,
  // and the page comes through it.
  const std::string pin = lab->relay->CertSHA256();
  lab->relay->Close();
  lab->relay.reset();
  ASSERT_TRUE(lab->StartRelayInR());
  EXPECT_EQ(lab->relay->CertSHA256(), pin);
  relay::Server& again = *lab->relay->relayServer();
  EXPECT_TRUE(again.WaitUntil([&] { return again.Clients() >= 2; }, 60'000ms)) << again.Clients();
  ASSERT_TRUE(lab->DropUDP(true));
  base::Result<PingResult> got = base::Fail("not pinged");
  EXPECT_TRUE(lab->PingUntil(lab->a, lab->b, [](const PingResult& p) { return p.Relay == kLabRegion; }, &got))
      << (got ? got->Endpoint : got.error().message());
  const std::uint64_t relayed = again.Count(relay::Counter::kRelayed);
  EXPECT_EQ(FetchFromA(), kSiteBody);
  EXPECT_GE(again.Count(relay::Counter::kRelayed), relayed + kAtLeastRelayed);
}

TEST_F(RelayPathLab, EmbeddedRelayedThenDirect) {
  if (IsSkipped() || HasFatalFailure()) return;
  RelayedThenDirect(true);
}

}  // namespace
}  // namespace kestramar::dataplane
