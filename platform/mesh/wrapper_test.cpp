/*
 * Checks the wrapper's routing from both ends. Packets written to the host end of an in-memory
 * pipe enter as device reads, and a Reader on the wrapper collects what goes on to peers; packets
 * written to the wrapper itself take the arriving path, and a Reader on the host end collects what
 * is delivered. Hooks and metrics account for packets that reach neither. Handlers posted to the
 * context run only inside RunUntil or Settle, so each test sets up its traffic, turns the context,
 * then compares counts.
 */
#include "platform/mesh/wrapper.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>

#include "platform/mesh/device_reader_test.h"
#include "platform/mesh/mesh_packets_test.h"
#include "platform/packet/pipe.h"

namespace kestramar::mesh {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

// The prefixes must be valid: one bad input makes Build return an error, and its result is
// dereferenced unchecked.
netip::IPSet Prefixes(std::initializer_list<std::string_view> prefixes) {
  netip::IPSetBuilder b;
  for (auto p : prefixes) b.AddPrefix(P(p));
  return *b.Build();
}

class WrapperTest : public ::testing::Test {
 protected:
  // Runs the context in at most 2000 slices of 5 ms, about ten seconds, testing `done` before
  // each. The restart is needed because a context that ran out of work stays stopped. A failed
  // ASSERT here returns from this helper only; the calling test goes on.
  void RunUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(done());
  }
  // For checks that something did not happen, and for letting handlers run after Close while the
  // test's locals still exist. If poll uses up all work the context stops, and run_for returns at
  // once.
  void Settle() {
    io_.restart();
    io_.poll();
    io_.run_for(std::chrono::milliseconds(50));
  }

  // Outlives the wrappers and pipes, which are locals of the test bodies.
  boost::asio::io_context io_;
  // Moves only when a test advances it, so a ping cannot time out on a slow machine.
  base::ManualClock clock_{base::TimePoint(std::chrono::hours(1000))};
};

TEST_F(WrapperTest, DivertedPacketsReachTheStackAndNotPeers) {
  auto [host, dev] = packet::MakePacketPipe(io_.get_executor());
  Wrapper w(io_.get_executor(), std::move(dev), clock_);
  std::vector<Packet> stack;
  w.SetStackHook([&](std::span<const std::uint8_t> p) { stack.emplace_back(p.begin(), p.end()); });
  // Protocol 6 is TCP and port 0 matches any, so UDP to the same address must still go to peers.
  w.SetDivert({DivertRule{{A("100.100.100.101"), A("fd7a:6b6d:7273::101")}, 6, 0}});
  w.Start();
  Reader wg{w};
  wg.Next();

  const Packet syn = TcpPacket("100.64.0.1", 40000, "100.100.100.101", 443, 0x02);
  Write(*host, syn);
  Write(*host, UdpPacket("100.64.0.1", 40000, "100.100.100.101", 443));  // another protocol: to peers
  const Packet to_peer = TcpPacket("100.64.0.1", 40000, "100.64.0.7", 443, 0x02);
  Write(*host, to_peer);
  // Four bytes cannot hold the 20-byte header that 0x45 announces.
  Write(*host, Packet{0x45, 0, 0, 99});  // malformed: dropped
  RunUntil([&] { return wg.got.size() == 2; });
  ASSERT_EQ(stack.size(), 1u);
  EXPECT_EQ(stack[0], syn);
  EXPECT_EQ(wg.got.back(), to_peer);
  EXPECT_EQ(Read(w.metrics().outbound_malformed), 1u);
  EXPECT_EQ(Read(w.metrics().diverted), 1u);
  w.Close();
  Settle();
}

TEST_F(WrapperTest, PacketsAlreadyWaitingAreTakenInBurstsAndQueriesHandedOverBeforeEachEnds) {
  auto [host, dev] = packet::MakePacketPipe(io_.get_executor());
  Wrapper w(io_.get_executor(), std::move(dev), clock_);
  std::vector<std::uint16_t> queries;  // source ports, in the order handed over
  std::vector<std::size_t> bursts;     // how many queries each burst end saw
  w.SetDnsHandler([&](std::span<const std::uint8_t>, const PacketInfo& info) { queries.push_back(info.src_port); },
                  [&] { bursts.push_back(queries.size()); });
  // Before reading starts: five queries, a packet for a peer (which the
  // reader takes and asks again from inside its completion, so the burst
  // goes on), then kDeviceBurst + 3 queries.
  for (std::uint16_t i = 0; i < 5; ++i) Write(*host, UdpPacket("100.64.0.1", 40000 + i, "100.100.100.100", 53));
  // Port 53 alone does not make a DNS query: this address is a peer's, so the packet must pass the
  // handler by.
  const Packet to_peer = UdpPacket("100.64.0.1", 40000, "100.64.0.7", 53);
  Write(*host, to_peer);
  // 35 more queries, so 5 + 1 + 35 = 41 packets wait. The first burst takes 32, of which 31 are
  // queries; the second takes the other 9, and its end sees all 40.
  const std::uint16_t more = Wrapper::kDeviceBurst + 3;
  for (std::uint16_t i = 0; i < more; ++i) Write(*host, UdpPacket("100.64.0.1", 41000 + i, "100.100.100.100", 53));
  w.Start();
  Reader wg{w};
  wg.Next();
  RunUntil([&] { return wg.got.size() == 1 && queries.size() == 5u + more; });
  EXPECT_EQ(wg.got[0], to_peer);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(queries[i], i < 5 ? 40000 + i : 41000 + (i - 5)) << i;
  }
  // The first burst is cut at kDeviceBurst packets, one of them the
  // peer's; what is left makes the next.
  EXPECT_EQ(bursts, (std::vector<std::size_t>{Wrapper::kDeviceBurst - 1, 5u + more}));
  w.Close();
  Settle();
}

TEST_F(WrapperTest, ArrivingPacketsPassTheFilterThenTheHooksVerdict) {
  auto [host, dev] = packet::MakePacketPipe(io_.get_executor());
  // Start is not called: it begins reading the device, and this test only writes towards it.
  Wrapper w(io_.get_executor(), std::move(dev), clock_);
  Reader kernel{*host};
  kernel.Next();
  std::vector<Packet> stack;
  w.SetStackHook([&](std::span<const std::uint8_t> p) { stack.emplace_back(p.begin(), p.end()); });

  const Packet admitted = TcpPacket("100.64.0.7", 40000, "100.64.0.1", 22, 0x02);
  // No filter yet: everything is dropped.
  Write(w, admitted);
  // Nothing is expected to arrive, so there is no condition to wait for.
  Settle();
  EXPECT_TRUE(kernel.got.empty());

  FilterSpec spec;
  spec.matches.push_back(FilterMatch{{6}, {P("100.64.0.0/16")}, {{P("100.64.0.1/32"), 22, 22}}});
  spec.local = Prefixes({"100.64.0.1/32"});
  w.SetFilter(Filter::Make(spec, nullptr, clock_));

  // Without a hook: to the device.
  Write(w, admitted);
  RunUntil([&] { return kernel.got.size() == 1; });

  HookVerdict verdict = HookVerdict::kAccept;
  // Captures `verdict` by reference, so the loop below changes the answer without replacing the
  // hook.
  w.SetPostFilterHook([&](std::span<const std::uint8_t>, const PacketInfo&) { return verdict; });
  for (HookVerdict v : {HookVerdict::kAccept, HookVerdict::kToStack, HookVerdict::kDrop}) {
    verdict = v;
    Write(w, admitted);
  }
  Write(w, TcpPacket("100.64.0.7", 40000, "100.64.0.1", 23, 0x02));  // the filter drops it first
  Settle();
  // One packet from before the hook was set and one from kAccept.
  EXPECT_EQ(kernel.got.size(), 2u);
  EXPECT_EQ(stack.size(), 1u);
  EXPECT_EQ(Read(w.metrics().hook_drops), 1u);
  // The packet written before SetFilter and the one to port 23.
  EXPECT_EQ(Read(w.metrics().filter_drops), 2u);
  w.Close();
  host->Close();
  Settle();
}

TEST_F(WrapperTest, InjectedPacketsAreTrackedAndQueueIsBounded) {
  Wrapper w(io_.get_executor(), nullptr, clock_);
  FilterSpec spec;
  // No matches are given, so only a tracked flow can let an arriving packet in.
  spec.local = Prefixes({"100.64.0.1/32"});
  w.SetFilter(Filter::Make(spec, nullptr, clock_));
  for (std::size_t i = 0; i < Wrapper::kInjectQueue; ++i) {
    ASSERT_TRUE(w.InjectToPeers(UdpPacket("100.64.0.1", 5000, "100.64.0.7", 53)).has_value());
  }
  // With no reader yet, all 256 places are taken and the next packet is refused.
  EXPECT_FALSE(w.InjectToPeers(UdpPacket("100.64.0.1", 5000, "100.64.0.7", 53)).has_value());
  EXPECT_EQ(Read(w.metrics().inject_drops), 1u);
  // The injected query opened a flow: its answer passes.
  EXPECT_EQ(w.CurrentFilter()->Inbound(Info(UdpPacket("100.64.0.7", 53, "100.64.0.1", 5000))),
            Filter::Verdict::kAccept);
  // Created only after the flow check above, which shows that injecting, not reading, opens the
  // flow.
  Reader wg{w};
  wg.Next();
  RunUntil([&] { return wg.got.size() == Wrapper::kInjectQueue; });
  w.Close();
  Settle();
}

// Two nodes whose wrappers are joined by an in-memory pipe standing in for
// WireGuard: what one wrapper's reader gets is written into the other.
struct Node {
  // Members are destroyed in reverse order, so the readers go before the wrapper and host they
  // read from.
  std::unique_ptr<packet::PipeDevice> host;
  std::unique_ptr<Wrapper> wrapper;
  std::unique_ptr<Reader> wg, kernel;
};

TEST_F(WrapperTest, PingBetweenTwoWrappers) {
  auto make = [&](const char* v4, const char* v6) {
    auto [host, dev] = packet::MakePacketPipe(io_.get_executor());
    Node n{std::move(host), std::make_unique<Wrapper>(io_.get_executor(), std::move(dev), clock_), nullptr, nullptr};
    // Ping sends from these own addresses; the masquerade table stays empty.
    n.wrapper->SetMasquerade(A(v4), A(v6), {});
    FilterSpec spec;  // the filter admits nothing: pings are answered before it
    spec.local = Prefixes({std::string(v4) + "/32", std::string(v6) + "/128"});
    n.wrapper->SetFilter(Filter::Make(spec, nullptr, clock_));
    n.wrapper->Start();
    n.wg = std::make_unique<Reader>(Reader{*n.wrapper});
    n.kernel = std::make_unique<Reader>(Reader{*n.host});
    n.kernel->Next();
    return n;
  };
  Node a = make("100.64.0.1", "fd7a::1"), b = make("100.64.0.2", "fd7a::2");
  // Set before either reader starts, so that no packet is read without being carried across.
  a.wg->on_packet = [&](const Packet& p) { Write(*b.wrapper, p); };
  b.wg->on_packet = [&](const Packet& p) { Write(*a.wrapper, p); };
  a.wg->Next();
  b.wg->Next();

  std::vector<base::Result<std::chrono::nanoseconds>> results;
  for (const char* to : {"100.64.0.2", "fd7a::2"}) {
    a.wrapper->Ping(A(to), [&](auto r) { results.push_back(std::move(r)); });
  }
  RunUntil([&] { return results.size() == 2; });
  for (const auto& r : results) EXPECT_TRUE(r.has_value());

  // Ten a second are answered; the eleventh waits out its time.
  results.clear();
  // With the first IPv4 ping these make ten while the clock stands still. All nine are answered,
  // so the IPv6 ping did not use up the same allowance.
  for (int i = 0; i < 9; ++i) a.wrapper->Ping(A("100.64.0.2"), [&](auto r) { results.push_back(std::move(r)); });
  RunUntil([&] { return results.size() == 9; });
  for (const auto& r : results) EXPECT_TRUE(r.has_value());
  a.wrapper->Ping(A("100.64.0.2"), [&](auto r) { results.push_back(std::move(r)); });
  Settle();
  // The limited ping is still waiting: its timer follows the manual clock, which has not moved.
  EXPECT_EQ(results.size(), 9u);
  EXPECT_EQ(Read(b.wrapper->metrics().ping_limited), 1u);
  clock_.Advance(Wrapper::kPingTimeout);
  RunUntil([&] { return results.size() == 10; });
  ASSERT_FALSE(results.back().has_value());
  EXPECT_EQ(results.back().error().message(), "ping timed out");

  // Neither requests nor replies may surface at a host.
  EXPECT_TRUE(a.kernel->got.empty());
  EXPECT_TRUE(b.kernel->got.empty());
  // These filters admit nothing, so a ping that got as far as one would be counted here.
  EXPECT_EQ(Read(a.wrapper->metrics().filter_drops) + Read(b.wrapper->metrics().filter_drops), 0u);
  for (Node* n : {&a, &b}) {
    // Both ends are closed because each has a reader of its own.
    n->wrapper->Close();
    n->host->Close();
  }
  Settle();
}

}  // namespace
}  // namespace kestramar::mesh
