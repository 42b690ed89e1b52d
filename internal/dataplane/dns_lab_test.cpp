// DNS as a user of a kernel-TUN node sees it, in a lab namespace of its
// own (the case runs again under `ip netns exec`, so "/etc/resolv.conf" is
// the namespace's): two unbounds, one standing for the node's DNS stub
// (127.0.0.1:5353) and one as the namespace's original nameserver
// (127.0.0.1:53), and dig reading "/etc/resolv.conf". Both unbounds know
// every name, with different addresses, so each answer shows who gave it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "internal/dataplane/engine.h"
#include "internal/dataplane/keys.h"
#include "platform/base/read_file.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/dns/resolver_fixture.h"
#include "tests/netlab/lab.h"

namespace kestramar::dataplane {
namespace {

namespace dt = dns::testing;

// What dig finds for `name` through "/etc/resolv.conf".
std::string Dig(const std::string& name) {
  auto r = base::testutil::Sh("dig +short +time=2 +tries=2 " + name + " A 2>&1");
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

controlproto::Netmap SelfOnly() {
  controlproto::Netmap nm;
  nm.self.name = "self";
  nm.self.addresses = {netip::Addr::Parse("100.64.0.1").value()};
  nm.status.state = "active";
  return nm;
}

TEST(DnsLab, SplitRoutesReachTheStubAndEverythingElseTheOriginalNameserver) {
  if (netlab::ChildNamespace().empty()) {
    if (auto why = netlab::Unavailable({"unbound", "dig"}); !why.empty()) GTEST_SKIP() << why;
    auto lab = netlab::Lab::Create();
    ASSERT_TRUE(lab) << lab.error().message();
    auto ns = (*lab)->AddNamespace("d");
    ASSERT_TRUE(ns);
    auto out = netlab::RunTestInNamespace(**lab, *ns, "DnsLab.SplitRoutesReachTheStubAndEverythingElseTheOriginalNameserver");
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return;
  }
  base::testutil::TempDir stubDir, origDir;
  dt::PeerProcess stub, orig;
  ASSERT_TRUE(dt::StartUnboundHere(
      stub, stubDir.path().string(),
      {.local_data = {"app.corp.test. 60 IN A 192.0.2.1", "other.test. 60 IN A 192.0.2.91"}, .listen = "127.0.0.1@5353"}))
      << stub.Output();
  ASSERT_TRUE(dt::StartUnboundHere(
      orig, origDir.path().string(),
      {.local_data = {"app.corp.test. 60 IN A 192.0.2.92", "other.test. 60 IN A 192.0.2.2"}, .listen = "127.0.0.1@53"}))
      << orig.Output();
  const auto original = base::ReadWholeFile("/etc/resolv.conf");
  ASSERT_TRUE(original);
  ASSERT_EQ(Dig("other.test"), "192.0.2.2") << "the namespace asks its own nameserver before the engine";

  auto started = Start(NewNodeKey().privateText, Options{});
  ASSERT_TRUE(started) << started.error().message();
  auto& e = **started;
  ASSERT_TRUE(e.Apply(SelfOnly()));
  ASSERT_TRUE(e.SetDNS(DNSSettings{.Resolver = netip::AddrPort(netip::Addr::V4(127, 0, 0, 1), 5353),
                                   .Routes = {"corp.test"}}));
  const auto ours = base::ReadWholeFile("/etc/resolv.conf");
  ASSERT_TRUE(ours);
  EXPECT_NE(ours->find("nameserver 100.100.100.100"), std::string::npos) << *ours;

  EXPECT_EQ(Dig("app.corp.test"), "192.0.2.1") << "a routed name goes to the stub";
  EXPECT_EQ(Dig("other.test"), "192.0.2.2") << "any other name goes to the original nameserver";

  e.Close();
  const auto restored = base::ReadWholeFile("/etc/resolv.conf");
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, *original) << "restored byte for byte";
}

}  // namespace
}  // namespace kestramar::dataplane
