// ICMP: echo answers in both families, the echo hook of promiscuous
// stacks, port unreachable with its rate limit, and errors reaching the
// endpoint they name.

#include <gtest/gtest.h>

#include "platform/packet/checksum.h"
#include "platform/packet/packets_test.h"
#include "platform/packet/views.h"
#include "platform/ustack/queue_link.h"
#include "platform/ustack/testing.h"

namespace kestramar::ustack {
namespace {

namespace pt = packet::testutil;
using testutil::A;
using testutil::P;

// A stack with one address per family on a queue link. Members are destroyed in reverse order, so
// the stack goes before the link, clock and loop it was built on.
struct OneStack {
  explicit OneStack(Options options = {})
      : clock(std::chrono::system_clock::now()), stack(loop.io.get_executor(), clock, base::Logger(), options) {
    // ASSERT macros cannot be used in a constructor, so a failed setup aborts.
    if (!stack.CreateNic(1, link) || !stack.AddAddress(1, P("100.64.0.1/32")) ||
        !stack.AddAddress(1, P("fd00::1/128"))) {
      std::abort();
    }
  }
  // Injects one packet, lets the stack finish with it and takes at most one packet of output. An
  // empty result means that the stack sent nothing.
  std::optional<PacketBuf> Exchange(std::uint16_t proto, const pt::Packet& p) {
    link->Inject(proto, p);
    testutil::Settle(stack);
    return link->ReadOutbound();
  }
  testutil::Loop loop;
  // Time stands still unless a test advances it, so the error bucket refills only when told to.
  base::ManualClock clock;
  // A queue of 1,024 holds the 998 errors the rate limit test leaves unread, so that its count
  // shows the limit and not queue drops.
  std::shared_ptr<QueueLink> link = std::make_shared<QueueLink>(1024, 1280);
  Stack stack;
};

const netip::Addr kIcmpPeer4 = netip::Addr::V4(100, 64, 0, 9), kIcmpOwn4 = netip::Addr::V4(100, 64, 0, 1);

TEST(Icmp, EchoRequestsToOwnAddressesAreAnswered) {
  OneStack s;
  const auto peer6 = A("fd00::9"), own6 = A("fd00::1");
  const pt::Packet body = {1, 2, 3, 4, 5};
  // Type 8 is the IPv4 echo request. Identifier 77 and sequence 3 must come back unchanged in a
  // reply of type 0.
  auto r4 = s.Exchange(kIpv4, pt::Ipv4(packet::kProtoIcmp4, kIcmpPeer4, kIcmpOwn4, pt::Icmp(8, 0, 77, 3, body)));
  ASSERT_TRUE(r4);
  auto ip4 = packet::Ipv4View::Parse(r4->bytes());
  ASSERT_TRUE(ip4 && ip4->ChecksumValid());
  EXPECT_EQ(ip4->Src(), kIcmpOwn4);
  EXPECT_EQ(ip4->Dst(), kIcmpPeer4);
  auto icmp4 = packet::Icmp4View::Parse(ip4->Payload());
  ASSERT_TRUE(icmp4 && icmp4->ChecksumValid());
  EXPECT_EQ(icmp4->Type(), 0);
  EXPECT_EQ(icmp4->Id(), 77);
  EXPECT_EQ(icmp4->Sequence(), 3);
  EXPECT_EQ(std::vector<std::uint8_t>(icmp4->Body().begin(), icmp4->Body().end()), body);

  // ICMPv6 has its own numbers: 128 asks and 129 answers.
  auto r6 = s.Exchange(kIpv6, pt::Ipv6(packet::kProtoIcmp6, peer6, own6, pt::Icmp(128, 0, 5, 6, body),
                                       packet::kProtoIcmp6, 0));
  ASSERT_TRUE(r6);
  auto ip6 = packet::Ipv6View::Parse(r6->bytes());
  ASSERT_TRUE(ip6);
  EXPECT_EQ(ip6->Src(), own6);
  EXPECT_EQ(ip6->HopLimit(), 64);
  auto icmp6 = packet::Icmp6View::Parse(ip6->Transport());
  ASSERT_TRUE(icmp6);
  EXPECT_EQ(icmp6->Type(), 129);
  // The pseudo-header is that of the reply, from the stack's own address to the peer.
  EXPECT_TRUE(icmp6->ChecksumValid(packet::PseudoHeaderSum6(own6, peer6, packet::kProtoIcmp6,
                                                             static_cast<std::uint32_t>(ip6->Transport().size()))));
  // Both families add to the same counter: one IPv4 and one IPv6 reply.
  EXPECT_EQ(s.stack.counters().echo_replies, 2u);
}

TEST(Icmp, PromiscuousEchoToOtherAddressesGoesToTheHookOrIsDropped) {
  OneStack s(Options{.promiscuous = true});
  const auto request = pt::Ipv4(packet::kProtoIcmp4, kIcmpPeer4, A("8.8.8.8"), pt::Icmp(8, 0, 1, 1, {}));
  // Before a hook is set, an echo to a foreign address is counted as a drop and gets no reply.
  EXPECT_FALSE(s.Exchange(kIpv4, request));
  EXPECT_EQ(s.stack.counters()[Drop::kIcmpEchoUnhandled], 1u);
  std::vector<pt::Packet> hooked;
  s.stack.SetEchoHook([&](std::span<const std::uint8_t> p) { hooked.emplace_back(p.begin(), p.end()); });
  EXPECT_FALSE(s.Exchange(kIpv4, request));
  ASSERT_EQ(hooked.size(), 1u);
  // The hook sees the whole IP packet, header included, and not just the ICMP message.
  EXPECT_EQ(hooked[0], request);
  // Its own address is still answered by the stack.
  EXPECT_TRUE(s.Exchange(kIpv4, pt::Ipv4(packet::kProtoIcmp4, kIcmpPeer4, kIcmpOwn4, pt::Icmp(8, 0, 1, 1, {}))));
  // Still one: the echo to the stack's own address went round the hook.
  EXPECT_EQ(hooked.size(), 1u);
}

// The bucket is checked in three steps: one error in each family, a burst that empties it, then a
// partial refill.
TEST(Icmp, ClosedPortsAnswerUnreachableAtMostAThousandASecond) {
  OneStack s;
  const auto udp4 = pt::Ipv4(packet::kProtoUdp, kIcmpPeer4, kIcmpOwn4, pt::Udp(1234, 9, {1, 2}));
  auto err = s.Exchange(kIpv4, udp4);
  ASSERT_TRUE(err);
  auto ip = packet::Ipv4View::Parse(err->bytes());
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->Dst(), kIcmpPeer4);
  auto icmp = packet::Icmp4View::Parse(ip->Payload());
  ASSERT_TRUE(icmp && icmp->ChecksumValid());
  EXPECT_EQ(icmp->Type(), 3);
  EXPECT_EQ(icmp->Code(), 3);
  // The datagram is far shorter than the IPv4 quote limit of 548 bytes, so it comes back whole.
  EXPECT_EQ(std::vector<std::uint8_t>(icmp->Body().begin(), icmp->Body().end()), udp4);

  // The IPv6 error draws on the same bucket as the IPv4 one, which is why two tokens are gone
  // before the burst.
  auto err6 = s.Exchange(kIpv6, pt::Ipv6(packet::kProtoUdp, A("fd00::9"), A("fd00::1"), pt::Udp(1234, 9, {1}),
                                         packet::kProtoUdp, 0));
  ASSERT_TRUE(err6);
  auto icmp6 = packet::Icmp6View::Parse(packet::Ipv6View::Parse(err6->bytes())->Transport());
  ASSERT_TRUE(icmp6);
  EXPECT_EQ(icmp6->Type(), 1);
  EXPECT_EQ(icmp6->Code(), 4);

  // The bucket holds 1,000 errors a second: 998 are left of this second.
  for (int round = 0; round < 3; ++round) {
    // Three rounds of 500 make 1,500 datagrams against 998 tokens, so 502 are refused. The clock
    // does not move, so nothing is refilled between rounds.
    for (int i = 0; i < 500; ++i) s.link->Inject(kIpv4, udp4);
    testutil::Settle(s.stack);
  }
  std::size_t errors = 0;
  while (s.link->ReadOutbound()) ++errors;
  EXPECT_EQ(errors, 998u);
  EXPECT_EQ(s.stack.counters()[Drop::kIcmpRateLimited], 502u);
  // A tenth of a second brings back 1,000 * 0.1 = 100 tokens to an empty bucket, so 100 of the
  // next 200 datagrams are answered.
  s.clock.Advance(std::chrono::milliseconds(100));
  for (int i = 0; i < 200; ++i) s.link->Inject(kIpv4, udp4);
  testutil::Settle(s.stack);
  errors = 0;
  while (s.link->ReadOutbound()) ++errors;
  EXPECT_EQ(errors, 100u);
}

TEST(Icmp, PromiscuousStacksSendNoUnreachable) {
  OneStack s(Options{.promiscuous = true});
  // The datagram is for an address the stack does hold, so it is promiscuous mode that silences
  // the error. The drop is still counted.
  EXPECT_FALSE(s.Exchange(kIpv4, pt::Ipv4(packet::kProtoUdp, kIcmpPeer4, kIcmpOwn4, pt::Udp(1234, 9, {1}))));
  EXPECT_EQ(s.stack.counters()[Drop::kUdpNoEndpoint], 1u);
}

// Covers the whole round trip: one stack sends to a port nobody listens on, the other answers with
// an ICMP error, and IcmpError stores it on the sending endpoint.
TEST(Icmp, AnUnreachablePortRefusesTheConnectedEndpointsNextRead) {
  testutil::Loop loop;
  testutil::Pair pair(loop);
  // One round per family, since port unreachable is code 3 in ICMPv4 but code 4 in ICMPv6.
  for (const char* to : {"100.64.0.2", "fd00::2"}) {
    SCOPED_TRACE(to);
    auto conn = pair.a->DialUdp({}, {A(to), 9});
    ASSERT_TRUE(conn);
    const std::uint8_t byte = 1;
    ASSERT_TRUE((*conn)->Send({&byte, 1}));
    std::uint8_t buf[4];
    // The deadline turns a lost error into a failed check on the error's kind, not a test that
    // hangs.
    auto r = testutil::RunTask(loop.io.get_executor(),
                               (*conn)->Read(base::Context::Background().WithDeadline(
                                                 std::chrono::steady_clock::now() + std::chrono::seconds(10)),
                                             buf));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kConnectionRefused)) << r.error().message();
  }
}

}  // namespace
}  // namespace kestramar::ustack
