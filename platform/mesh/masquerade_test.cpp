#include "platform/mesh/masquerade.h"

#include <gtest/gtest.h>

#include "platform/mesh/mesh_packets_test.h"

namespace kestramar::mesh {
namespace {

using namespace testutil;
namespace tu = packet::testutil;

// The node is 100.64.0.1 / fd7a::1; the peers of 100.80.0.0/16 and
// fd7b::/64 know it as 100.80.9.9 / fd7b::99.
Masquerade Table() {
  netip::PrefixTable<MasqRecord> t;
  t.Insert(P("100.80.0.0/16"), MasqRecord{{1}, A("100.80.9.9"), A("fd7b::99")});
  t.Insert(P("fd7b::/64"), MasqRecord{{1}, A("100.80.9.9"), A("fd7b::99")});
  // A record without an IPv4 masquerade address.
  t.Insert(P("100.81.0.0/16"), MasqRecord{{2}, netip::Addr(), A("fd7b::98")});
  t.Insert(P("fd7c::/64"), MasqRecord{{2}, netip::Addr(), A("fd7b::98")});
  return Masquerade(A("100.64.0.1"), A("fd7a::1"), std::move(t));
}

// One packet between two addresses, built with every checksum computed in
// full; `udp_zero` sends an IPv4 UDP datagram without a checksum.
using Build = std::function<Packet(const netip::Addr& src, const netip::Addr& dst)>;

Packet ZeroUdpChecksum(Packet p) {
  p[26] = p[27] = 0;
  return p;
}

// The payload word that makes the UDP checksum from `src` to `dst` compute
// to 0 (sent as 0xFFFF).
Packet UdpComputingToZero(const netip::Addr& src, const netip::Addr& dst) {
  for (std::uint32_t w = 0; w < 65536; ++w) {
    Packet payload{static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
    Packet p = Ip(17, src, dst, tu::Udp(1000, 2000, payload));
    if (p[46] == 0xFF && p[47] == 0xFF) return payload;
  }
  ADD_FAILURE() << "no such payload";
  return {};
}

TEST(MasqueradeTest, RewritesMatchFullRecomputationBothWays) {
  const Masquerade m = Table();
  const Packet zero6 = UdpComputingToZero(A("fd7b::99"), A("fd7b::5"));
  struct Case {
    const char* name;
    std::string own, masq, peer;
    Build build;
  } cases[] = {
      {"ipv4 tcp", "100.64.0.1", "100.80.9.9", "100.80.0.5",
       [](auto s, auto d) { return Ip(6, s, d, tu::Tcp(1000, 443, 0x12, {}, {1, 2, 3})); }},
      {"ipv4 udp", "100.64.0.1", "100.80.9.9", "100.80.0.5",
       [](auto s, auto d) { return Ip(17, s, d, tu::Udp(1000, 53, {7, 7, 7})); }},
      {"ipv4 udp without checksum", "100.64.0.1", "100.80.9.9", "100.80.0.5",
       [](auto s, auto d) { return ZeroUdpChecksum(Ip(17, s, d, tu::Udp(1000, 53, {7, 7, 7}))); }},
      {"ipv4 icmp echo", "100.64.0.1", "100.80.9.9", "100.80.0.5",
       [](auto s, auto d) { return Ip(1, s, d, tu::Icmp(8, 0, 5, 1, {1, 2})); }},
      {"ipv6 tcp", "fd7a::1", "fd7b::99", "fd7b::5",
       [](auto s, auto d) { return Ip(6, s, d, tu::Tcp(1000, 443, 0x02, {}, {})); }},
      {"ipv6 udp computing to zero", "fd7a::1", "fd7b::99", "fd7b::5",
       [&](auto s, auto d) { return Ip(17, s, d, tu::Udp(1000, 2000, zero6)); }},
      {"ipv6 icmpv6 echo", "fd7a::1", "fd7b::99", "fd7b::5",
       [](auto s, auto d) { return Ip(58, s, d, tu::Icmp(128, 0, 5, 1, {1, 2, 3})); }},
      {"ipv6 only masquerade of its record", "fd7a::1", "fd7b::98", "fd7c::5",
       [](auto s, auto d) { return Ip(17, s, d, tu::Udp(1, 2, {3})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto own = A(c.own), masq = A(c.masq), peer = A(c.peer);
    Packet out = c.build(own, peer);
    ASSERT_TRUE(m.Outbound(out, Info(out)));
    EXPECT_EQ(out, c.build(masq, peer));
    Packet in = c.build(peer, masq);
    ASSERT_TRUE(m.Inbound(in, Info(in)));
    EXPECT_EQ(in, c.build(peer, own));
  }
}

TEST(MasqueradeTest, LeavesOtherTrafficAlone) {
  const Masquerade m = Table();
  const Packet cases[] = {
      UdpPacket("100.64.0.2", 1, "100.80.0.5", 2),   // not from the own address
      UdpPacket("100.64.0.1", 1, "100.82.0.5", 2),   // outside the table
      UdpPacket("100.64.0.1", 1, "100.81.0.5", 2),   // record without an IPv4 masquerade
  };
  for (const auto& c : cases) {
    Packet p = c;
    EXPECT_FALSE(m.Outbound(p, Info(p)));
    EXPECT_EQ(p, c);
  }
  Packet in = UdpPacket("100.80.0.5", 2, "100.64.0.1", 1);  // to the own address, not the masquerade
  EXPECT_FALSE(m.Inbound(in, Info(in)));
}

TEST(MasqueradeTest, ErrorsQuotingMasqueradedPacketsAreRewrittenWhole) {
  const Masquerade m = Table();
  struct Case {
    const char* name;
    std::string own, masq, peer;
    std::uint8_t proto, type;
    Packet quoted_l4;
  } cases[] = {
      {"icmpv4 quoting udp", "100.64.0.1", "100.80.9.9", "100.80.0.5", 1, 3, tu::Udp(1000, 53, {1, 2, 3})},
      {"icmpv4 quoting tcp", "100.64.0.1", "100.80.9.9", "100.80.0.5", 1, 3, tu::Tcp(1000, 80, 0x02, {}, {})},
      {"icmpv6 quoting udp", "fd7a::1", "fd7b::99", "fd7b::5", 58, 1, tu::Udp(1000, 53, {1, 2, 3})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto own = A(c.own), masq = A(c.masq), peer = A(c.peer);
    const std::uint8_t qp = c.quoted_l4.size() == 11 ? 17 : 6;
    auto error = [&](auto s, auto d, auto qs, auto qd) {
      return Ip(c.proto, s, d, tu::Icmp(c.type, 3, 0, 0, Ip(qp, qs, qd, c.quoted_l4)));
    };
    // The peer's error about a packet this node sent under its masquerade.
    Packet in = error(peer, masq, masq, peer);
    ASSERT_TRUE(m.Inbound(in, Info(in)));
    EXPECT_EQ(in, error(peer, own, own, peer));
    // This node's error about a packet the peer sent to the masquerade.
    Packet out = error(own, peer, peer, own);
    ASSERT_TRUE(m.Outbound(out, Info(out)));
    EXPECT_EQ(out, error(masq, peer, peer, masq));
  }
}

}  // namespace
}  // namespace kestramar::mesh
