// The engine's stack over a wrapper with a device: what the host sends to an
// active service's address reaches the stack and its answers come back
// through the device; peers' flows and everything else keep their way.

#include "platform/mesh/engine_stack.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/mesh/device_reader_test.h"
#include "platform/mesh/mesh_packets_test.h"
#include "platform/mesh/wrapper.h"
#include "platform/packet/pipe.h"
#include "platform/ustack/tcp_conn.h"

namespace kestramar::mesh {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

constexpr std::uint8_t kSyn = 0x02, kAck = 0x10, kRst = 0x04;

class EngineStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [host, dev] = packet::MakePacketPipe(io_.get_executor());
    host_ = std::move(host);
    wrapper_ = std::make_unique<Wrapper>(io_.get_executor(), std::move(dev), clock_);
    FilterSpec spec;  // peers may open TCP to the IdP address
    spec.matches.push_back(FilterMatch{{6}, {P("100.64.0.0/16")}, {{P("100.100.100.101/32"), 0, 65535}}});
    netip::IPSetBuilder local;
    local.AddPrefix(P("100.100.100.101/32"));
    spec.local = *local.Build();
    wrapper_->SetFilter(Filter::Make(spec, nullptr, clock_));
    wrapper_->SetPostFilterHook([](std::span<const std::uint8_t>, const PacketInfo&) { return HookVerdict::kToStack; });

    stack_ = std::make_unique<EngineStack>(*wrapper_, io_.get_executor(), clock_, base::Logger());
    ASSERT_TRUE(stack_->Start());
    // The classifier: the host's own addresses are served, anyone else is
    // refused (the engine's rule for the IdP service).
    stack_->SetTcpFlowHandler([this](const ustack::TcpFlowId& id) {
      flows_.push_back(id);
      if (id.source.addr() != A("100.64.0.1") && id.source.addr() != A("fd7a::1")) return ustack::TcpForward::Refuse();
      return ustack::TcpForward::Handle(
          [this](std::unique_ptr<ustack::TcpConn> c, netip::AddrPort, netip::AddrPort) -> base::Task<void> {
            held_.push_back(std::move(c));
            co_return;
          });
    });
    NodeRecord self;
    self.addresses = {P("100.64.0.1/32"), P("fd7a::1/128")};
    ASSERT_TRUE(stack_->SetNetworkMap(self, Key{}, {}));
    stack_->SetServiceAddrs({{A("100.100.100.101"), "svc:idp"},
                             {A("fd7a:6b6d:7273::101"), "svc:idp"},
                             {A("100.100.100.102"), "svc:idle"}});
    stack_->SetActiveServices({"svc:idp"});
    wrapper_->Start();
    kernel_ = std::make_unique<Reader>(Reader{*host_});
    peers_ = std::make_unique<Reader>(Reader{*wrapper_});
    kernel_->Next();
    peers_->Next();
  }
  void TearDown() override {
    if (stack_) stack_->Close();
    held_.clear();
    if (wrapper_) wrapper_->Close();
    if (host_) host_->Close();
    io_.restart();
    io_.poll();
  }
  // Runs the loop until `done`; every step waits for an event.
  void RunUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < limit) {
      io_.restart();
      io_.run_one_for(100ms);
    }
    ASSERT_TRUE(done());
  }

  boost::asio::io_context io_;
  base::ManualClock clock_{base::TimePoint(std::chrono::hours(1000))};
  std::unique_ptr<packet::PipeDevice> host_;
  std::unique_ptr<Wrapper> wrapper_;
  std::unique_ptr<EngineStack> stack_;
  std::unique_ptr<Reader> kernel_, peers_;
  std::vector<ustack::TcpFlowId> flows_;
  std::vector<std::unique_ptr<ustack::TcpConn>> held_;
};

TEST_F(EngineStackTest, HostConnectionsToServiceAddressesAreAnsweredThroughTheDevice) {
  struct Case {
    const char *from, *to;
  };
  for (const Case& c : {Case{"100.64.0.1", "100.100.100.101"}, Case{"fd7a::1", "fd7a:6b6d:7273::101"}}) {
    SCOPED_TRACE(c.to);
    kernel_->got.clear();
    flows_.clear();
    Write(*host_, TcpPacket(c.from, 40000, c.to, 443, kSyn));
    RunUntil([&] { return !kernel_->got.empty(); });
    ASSERT_FALSE(kernel_->got.empty());
    const PacketInfo answer = Info(kernel_->got.front());
    EXPECT_EQ(answer.tcp_flags, kSyn | kAck);
    EXPECT_EQ(answer.src, A(c.to));
    EXPECT_EQ(answer.dst, A(c.from));
    EXPECT_EQ(answer.dst_port, 40000);
    ASSERT_EQ(flows_.size(), 1u);
    EXPECT_EQ(flows_[0].destination, netip::AddrPort(A(c.to), 443));
  }
  EXPECT_TRUE(peers_->got.empty()) << "nothing of the host's service flows goes to peers";
  EXPECT_EQ(Read(wrapper_->metrics().diverted), 2u);
}

TEST_F(EngineStackTest, PeersAndOtherDestinationsKeepTheirWay) {
  // An inactive service's address and any other destination: to peers.
  Write(*host_, TcpPacket("100.64.0.1", 40000, "100.100.100.102", 443, kSyn));
  Write(*host_, TcpPacket("100.64.0.1", 40001, "100.64.0.7", 22, kSyn));
  RunUntil([&] { return peers_->got.size() == 2; });
  ASSERT_EQ(peers_->got.size(), 2u);
  EXPECT_EQ(Info(peers_->got[0]).dst, A("100.100.100.102"));
  EXPECT_EQ(Info(peers_->got[1]).dst, A("100.64.0.7"));
  EXPECT_TRUE(flows_.empty());

  // A peer's connection to the service address is refused: the reset goes
  // back to the peer, not to the host.
  Write(*wrapper_, TcpPacket("100.64.0.7", 5000, "100.100.100.101", 443, kSyn));
  RunUntil([&] { return peers_->got.size() == 3; });
  ASSERT_EQ(peers_->got.size(), 3u);
  EXPECT_EQ(Info(peers_->got[2]).dst, A("100.64.0.7"));
  EXPECT_TRUE(Info(peers_->got[2]).tcp_flags & kRst);
  EXPECT_TRUE(kernel_->got.empty());

  // Services switched off: the host's packets to the address go to peers.
  stack_->SetActiveServices({});
  Write(*host_, TcpPacket("100.64.0.1", 40002, "100.100.100.101", 443, kSyn));
  RunUntil([&] { return peers_->got.size() == 4; });
  ASSERT_EQ(peers_->got.size(), 4u);
  EXPECT_EQ(Info(peers_->got[3]).dst, A("100.100.100.101"));
  EXPECT_EQ(flows_.size(), 1u);
}

}  // namespace
}  // namespace kestramar::mesh
