// Where packets that came over WireGuard go: the userspace stack or the
// node's own interface, in kernel-TUN mode (a real TUN device, so in a lab
// namespace) and in netstack mode, over the recording mesh.

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/dataplane/engine_impl.h"
#include "internal/dataplane/keys.h"
#include "internal/dataplane/testing/recording_mesh.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/netip/literals_test.h"
#include "tests/netlab/lab.h"

namespace kestramar::dataplane {
namespace {

using mesh::HookVerdict;
using netip::Addr;
using netip::Prefix;
using testing::RecordingMesh;

using netip::testutil::A;

controlproto::Netmap JumpMap() {
  controlproto::Netmap nm;
  nm.self.name = "self";
  nm.self.addresses = {A("100.64.0.1"), A("fd7a:115c:a1e0::1")};
  nm.status.state = "active";
  nm.services.jump = controlproto::JumpService{
      .routes = {{.cidr = Prefix::Parse("192.168.50.0/24").value()},
                 {.cidr = Prefix::Parse("10.9.0.0/16").value(), .masquerade = true}}};
  return nm;
}

struct Verdicts {
  HookVerdict tcpIntercepted, tcpOtherPort, udpIntercepted, ownV6, otherPeer, kernelRoute, masqueradedRoute;
};

Verdicts HandOffs(bool netstack) {
  base::testutil::TempDir dir("km-handoff-");
  std::filesystem::create_directories(dir.path() / "sys/net/ipv4");
  std::filesystem::create_directories(dir.path() / "sys/net/ipv6/conf/all");
  RecordingMesh* mesh = nullptr;
  Options o;
  o.Netstack = netstack;
  o.Hosted = true;
  o.TUNName = "kmhand";
  auto e = StartWith(NewNodeKey().privateText, std::move(o),
                     StartHooks{.newMesh = testing::RecordingFactory(mesh),
                                .resolvConf = dir.File("resolv.conf"),
                                .procSys = dir.File("sys")});
  EXPECT_TRUE(e) << (e ? "" : e.error().message());
  if (!e) return {};
  EXPECT_TRUE((*e)->Apply(JumpMap()));
  // An intercept needs a handler to take effect; this one is never reached.
  (*e)->SetIntercept({netip::AddrPort(A("100.64.0.1"), 443)},
                     [](http::ByteStreamPtr, netip::AddrPort, netip::AddrPort) -> base::Task<void> { co_return; });
  HandOff hand;
  {
    std::lock_guard lock(mesh->mu);
    hand = mesh->handOff;
  }
  const auto to = [&](std::uint8_t proto, const char* dst, std::uint16_t port) {
    mesh::PacketInfo info;
    info.version = A(dst).Is4() ? 4 : 6;
    info.proto = proto;
    info.src = A("100.64.0.7");
    info.dst = A(dst);
    info.src_port = 40000;
    info.dst_port = port;
    return hand({}, info);
  };
  Verdicts v{
      .tcpIntercepted = to(6, "100.64.0.1", 443),
      .tcpOtherPort = to(6, "100.64.0.1", 80),
      .udpIntercepted = to(17, "100.64.0.1", 443),
      .ownV6 = to(6, "fd7a:115c:a1e0::1", 22),
      .otherPeer = to(6, "100.64.0.9", 443),
      .kernelRoute = to(6, "192.168.50.4", 80),
      .masqueradedRoute = to(6, "10.9.0.4", 80),
  };
  (*e)->Close();
  return v;
}

class HandOffLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (netlab::ChildNamespace().empty())
      if (auto why = netlab::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(HandOffLab, KernelTUNAndNetstack) {
  if (netlab::ChildNamespace().empty()) {
    auto lab = netlab::Lab::Create();
    ASSERT_TRUE(lab) << lab.error().message();
    auto ns = (*lab)->AddNamespace("h");
    ASSERT_TRUE(ns);
    auto out = netlab::RunTestInNamespace(**lab, *ns, "HandOffLab.KernelTUNAndNetstack");
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return;
  }
  const Verdicts kernel = HandOffs(false);
  EXPECT_EQ(kernel.tcpIntercepted, HookVerdict::kToStack);
  EXPECT_EQ(kernel.tcpOtherPort, HookVerdict::kAccept);
  EXPECT_EQ(kernel.udpIntercepted, HookVerdict::kAccept) << "only TCP is intercepted";
  EXPECT_EQ(kernel.ownV6, HookVerdict::kAccept);
  EXPECT_EQ(kernel.otherPeer, HookVerdict::kToStack);
  EXPECT_EQ(kernel.kernelRoute, HookVerdict::kAccept);
  EXPECT_EQ(kernel.masqueradedRoute, HookVerdict::kToStack);

  const Verdicts stack = HandOffs(true);
  EXPECT_EQ(stack.tcpIntercepted, HookVerdict::kToStack);
  EXPECT_EQ(stack.tcpOtherPort, HookVerdict::kToStack);
  EXPECT_EQ(stack.udpIntercepted, HookVerdict::kToStack);
  EXPECT_EQ(stack.ownV6, HookVerdict::kToStack);
  EXPECT_EQ(stack.kernelRoute, HookVerdict::kToStack) << "no kernel routes in netstack mode";
}

}  // namespace
}  // namespace kestramar::dataplane
