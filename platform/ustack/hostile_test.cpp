// Hostile and malformed input: each form is dropped and counted under its
// reason, and nothing else in the stack changes.

#include <gtest/gtest.h>

#include "platform/packet/packets_test.h"
#include "platform/ustack/queue_link.h"
#include "platform/ustack/testing.h"

namespace kestramar::ustack {
namespace {

namespace pt = packet::testutil;
using pt::Packet;
using testutil::A;
using testutil::P;

const netip::Addr kPeer4 = netip::Addr::V4(100, 64, 0, 9), kOwn4 = netip::Addr::V4(100, 64, 0, 1);
const netip::Addr kPeer6 = *netip::Addr::Parse("fd00::9"), kOwn6 = *netip::Addr::Parse("fd00::1");

Packet Chain(std::initializer_list<Packet> parts) {
  Packet out;
  for (const auto& p : parts) pt::Append(out, p);
  return out;
}

struct Row {
  std::string name;
  std::uint16_t protocol;
  Packet bytes;
  std::optional<Drop> drop;  // none: a valid packet, delivered
};

std::vector<Row> Rows() {
  const Packet udp = pt::Udp(1000, 53, {1, 2, 3});
  const Packet v4 = pt::Ipv4(packet::kProtoUdp, kPeer4, kOwn4, udp);
  const Packet v6 = pt::Ipv6(packet::kProtoUdp, kPeer6, kOwn6, udp, packet::kProtoUdp, 0);
  std::vector<Row> rows;
  auto row = [&](std::string name, std::uint16_t proto, Packet p, std::optional<Drop> drop, auto&& change) {
    change(p);
    rows.push_back({std::move(name), proto, std::move(p), drop});
  };
  auto same = [](Packet&) {};
  const auto malformed = Drop::kMalformedIp;
  row("valid ipv4", kIpv4, v4, std::nullopt, same);
  row("valid ipv6", kIpv6, v6, std::nullopt, same);
  row("ipv4 udp without checksum", kIpv4, v4, std::nullopt, [](Packet& p) { pt::Put16(p, 26, 0); });
  row("empty", kIpv4, v4, malformed, [](Packet& p) { p.clear(); });
  row("ipv4 truncated header", kIpv4, v4, malformed, [](Packet& p) { p.resize(19); });
  row("ipv4 ihl below 5", kIpv4, v4, malformed, [](Packet& p) { p[0] = 0x44; });
  row("ipv4 ihl past the end", kIpv4, v4, malformed, [](Packet& p) { p[0] = 0x4f; p.resize(40); });
  row("ipv4 total length past the end", kIpv4, v4, malformed,
      [](Packet& p) { pt::Put16(p, 2, static_cast<std::uint16_t>(p.size() + 1)); });
  row("ipv4 total length below the header", kIpv4, v4, malformed, [](Packet& p) { pt::Put16(p, 2, 19); });
  row("version 5", kIpv4, v4, Drop::kWrongVersion, [](Packet& p) { p[0] = 0x55; });
  row("ipv6 bytes as ipv4", kIpv4, v6, Drop::kWrongVersion, same);
  row("ipv6 truncated header", kIpv6, v6, malformed, [](Packet& p) { p.resize(39); });
  row("ipv6 payload length past the end", kIpv6, v6, malformed,
      [](Packet& p) { pt::Put16(p, 4, static_cast<std::uint16_t>(p.size() - 39)); });
  row("ipv6 extension header past the end", kIpv6,
      pt::Ipv6(0, kPeer6, kOwn6, Chain({{packet::kProtoUdp, 1, 0, 0, 0, 0, 0, 0}, udp}), packet::kProtoUdp, 8, false),
      Drop::kMalformedTransport, same);
  Packet nine;
  for (int i = 0; i < 9; ++i) pt::Append(nine, {60, 0, 1, 4, 0, 0, 0, 0});
  nine[8 * 8] = packet::kProtoUdp;
  pt::Append(nine, udp);
  row("ipv6 chain of nine extension headers", kIpv6, pt::Ipv6(60, kPeer6, kOwn6, nine, packet::kProtoUdp, 72, false),
      malformed, same);
  row("ipv6 routing header of type 0", kIpv6,
      pt::Ipv6(43, kPeer6, kOwn6, Chain({{packet::kProtoUdp, 0, 0, 0, 0, 0, 0, 0}, udp}), packet::kProtoUdp, 8),
      Drop::kRoutingType0, same);
  row("ipv4 udp header cut", kIpv4, v4, Drop::kMalformedTransport, [](Packet& p) {
    p.resize(26);
    pt::Put16(p, 2, 26);
    pt::Put16(p, 10, 0);
    pt::Put16(p, 10, static_cast<std::uint16_t>(~pt::PlainSum(p.data(), 20)));
  });
  row("ipv4 bad header checksum", kIpv4, v4, Drop::kBadIpChecksum, [](Packet& p) { p[10] ^= 1; });
  row("ipv4 bad udp checksum", kIpv4, v4, Drop::kBadTransportChecksum, [](Packet& p) { p.back() ^= 1; });
  row("ipv6 bad udp checksum", kIpv6, v6, Drop::kBadTransportChecksum, [](Packet& p) { p.back() ^= 1; });
  row("ipv6 udp without checksum", kIpv6, v6, Drop::kUdpZeroChecksum6, [](Packet& p) { pt::Put16(p, 46, 0); });
  row("ipv4 bad icmp checksum", kIpv4,
      pt::Ipv4(packet::kProtoIcmp4, kPeer4, kOwn4, pt::Icmp(8, 0, 1, 1, {9, 9})), Drop::kBadTransportChecksum,
      [](Packet& p) { p.back() ^= 1; });
  row("ipv4 to another address", kIpv4, pt::Ipv4(packet::kProtoUdp, kPeer4, kPeer4, udp), Drop::kNotForUs, same);
  row("ipv4 unknown protocol", kIpv4, pt::Ipv4(99, kPeer4, kOwn4, udp), Drop::kUnknownProtocol, same);

  // Fragments: the flags-and-offset field of IPv4, a fragment header of IPv6.
  const Packet data(16, 0xAB);
  row("ipv4 fragment past 65535", kIpv4, pt::Ipv4(packet::kProtoUdp, kPeer4, kOwn4, data, 0x2000 | 8190),
      Drop::kFragmentTooLong, same);
  // A first fragment of 16 bytes cannot hold a TCP header.
  row("ipv4 tiny first fragment", kIpv4, pt::Ipv4(packet::kProtoTcp, kPeer4, kOwn4, Packet(16, 1), 0x2000),
      Drop::kTinyFragment, same);
  row("ipv4 fragment not a multiple of 8", kIpv4, pt::Ipv4(packet::kProtoUdp, kPeer4, kOwn4, Packet(12, 1), 0x2001),
      Drop::kBadFragment, same);
  auto frag6 = [&](std::uint16_t offset_field, const Packet& payload, std::uint8_t next = packet::kProtoUdp) {
    Packet h = {next, 0, 0, 0, 0, 0, 0x12, 0x34};
    pt::Put16(h, 2, offset_field);
    return pt::Ipv6(44, kPeer6, kOwn6, Chain({h, payload}), packet::kProtoUdp, 8, false);
  };
  row("ipv6 fragment past 65535", kIpv6, frag6(static_cast<std::uint16_t>(8190 << 3 | 1), data),
      Drop::kFragmentTooLong, same);
  row("ipv6 tiny first fragment", kIpv6, frag6(1, Packet(16, 1), packet::kProtoTcp), Drop::kTinyFragment, same);
  return rows;
}

TEST(Hostile, EachMalformedFormIsDroppedAndCountedAndNothingElseChanges) {
  testutil::Loop loop;
  base::ManualClock clock(std::chrono::system_clock::now());
  Stack stack(loop.io.get_executor(), clock, base::Logger());
  auto link = std::make_shared<QueueLink>(256, 1280);
  ASSERT_TRUE(stack.CreateNic(1, link));
  ASSERT_TRUE(stack.AddAddress(1, P("100.64.0.1/24")));
  ASSERT_TRUE(stack.AddAddress(1, P("fd00::1/64")));
  auto v4 = stack.ListenUdp({kOwn4, 53});
  auto v6 = stack.ListenUdp({kOwn6, 53});
  ASSERT_TRUE(v4 && v6);
  std::vector<std::uint8_t> buf(2048);
  for (const auto& row : Rows()) {
    SCOPED_TRACE(row.name);
    const Counters before = stack.counters();
    link->Inject(row.protocol, row.bytes);
    testutil::Settle(stack);
    Counters after = stack.counters();
    EXPECT_EQ(after.received, before.received + 1);
    if (row.drop) {
      EXPECT_EQ(after[*row.drop], before[*row.drop] + 1) << DropName(*row.drop);
      after.drops[static_cast<std::size_t>(*row.drop)]--;
    } else {
      EXPECT_EQ(after.delivered, before.delivered + 1);
      auto& conn = row.protocol == kIpv4 ? *v4 : *v6;
      auto got = conn->TryReadFrom(buf);
      ASSERT_TRUE(got && got->has_value());
      after.delivered--;
    }
    after.received--;
    EXPECT_EQ(after.drops, before.drops);
    EXPECT_EQ(after.delivered, before.delivered);
    EXPECT_EQ(after.sent, before.sent);
    EXPECT_EQ(after.reassembly_datagrams, 0u);
    EXPECT_FALSE(link->ReadOutbound());
    EXPECT_FALSE((*(*v4)->TryReadFrom(buf)).has_value());
    EXPECT_FALSE((*(*v6)->TryReadFrom(buf)).has_value());
  }
  EXPECT_EQ(clock.ArmedTimers(), 0u);
}

}  // namespace
}  // namespace kestramar::ustack
