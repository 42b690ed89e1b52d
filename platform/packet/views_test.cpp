#include "platform/packet/views.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/packet/checksum.h"
#include "platform/packet/flow.h"
#include "platform/packet/packets_test.h"

namespace kestramar::packet {
namespace {

using namespace testutil;
using netip::Addr;

const Addr kS4 = Addr::V4(100, 64, 0, 1), kD4 = Addr::V4(100, 64, 0, 2);
const Addr kS6 = *Addr::Parse("fd7a::1"), kD6 = *Addr::Parse("fd7a::2");

// TCP options of every kind the header may carry: MSS, window scale, SACK
// permitted, SACK blocks, timestamps, NOPs and the end of the list.
const Packet kAllOptions = {2, 4, 0x05, 0xb4,  1, 3, 3, 7,  4, 2, 1, 1,
                            5, 10, 0, 0, 0, 1, 0, 0, 0, 2,  1, 1,
                            8, 10, 0, 0, 0, 9, 0, 0, 0, 0,  1, 0, 0, 0};
// Hop-by-hop options (8 bytes: next header UDP... set per use) and a fragment header.
Packet HopByHop(std::uint8_t next) { return {next, 0, 1, 4, 0, 0, 0, 0}; }
Packet FragmentHeader(std::uint8_t next, std::uint16_t offset, bool more) {
  const auto field = static_cast<std::uint16_t>(offset << 3 | (more ? 1 : 0));
  return {next, 0, static_cast<std::uint8_t>(field >> 8), static_cast<std::uint8_t>(field), 0, 0, 0x12, 0x34};
}
Packet Chain(std::initializer_list<Packet> parts) {
  Packet b;
  for (const auto& p : parts) Append(b, p);
  return b;
}

struct Valid {
  const char* name;
  Packet bytes;
  Flow want;
};

std::vector<Valid> ValidPackets() {
  const Packet udp = Udp(5353, 53, {1, 2, 3, 4, 5});
  const Packet syn = Tcp(40000, 443, TcpView::kSyn, kAllOptions, {});
  const Packet echo4 = Icmp(Icmp4View::kEchoRequest, 0, 7, 1, {9, 9, 9, 9});
  const Packet err4 = Icmp(Icmp4View::kDestUnreachable, 3, 0, 0, Ipv4(kProtoUdp, kD4, kS4, udp));
  const Packet echo6 = Icmp(Icmp6View::kEchoRequest, 0, 7, 1, {9, 9});
  const Packet err6 = Icmp(Icmp6View::kPacketTooBig, 0, 0, 1280, Ipv6(kProtoUdp, kD6, kS6, udp, kProtoUdp, 0));
  const Flow f4{4, 0, kS4, kD4, 0, 0, false, 20, 0};
  const Flow f6{6, 0, kS6, kD6, 0, 0, false, 40, 0};
  auto with = [](Flow f, std::uint8_t proto, std::uint16_t sp, std::uint16_t dp, std::size_t at, std::size_t end,
                 bool frag = false) {
    f.protocol = proto;
    f.src_port = sp;
    f.dst_port = dp;
    f.transport_offset = at;
    f.end = end;
    f.fragment = frag;
    return f;
  };
  return {
      {"ipv4 udp", Ipv4(kProtoUdp, kS4, kD4, udp), with(f4, kProtoUdp, 5353, 53, 20, 33)},
      {"ipv4 tcp all options", Ipv4(kProtoTcp, kS4, kD4, syn), with(f4, kProtoTcp, 40000, 443, 20, 78)},
      {"ipv4 ip options", Ipv4(kProtoUdp, kS4, kD4, udp, 0, {1, 1, 1, 0}), with(f4, kProtoUdp, 5353, 53, 24, 37)},
      {"ipv4 icmp echo", Ipv4(kProtoIcmp4, kS4, kD4, echo4), with(f4, kProtoIcmp4, 0, 0, 20, 32)},
      {"ipv4 icmp error", Ipv4(kProtoIcmp4, kS4, kD4, err4), with(f4, kProtoIcmp4, 0, 0, 20, 61)},
      {"ipv4 first fragment", Ipv4(kProtoUdp, kS4, kD4, udp, 0x2000), with(f4, kProtoUdp, 5353, 53, 20, 33, true)},
      {"ipv4 later fragment", Ipv4(kProtoUdp, kS4, kD4, {1, 2}, 0x0003), with(f4, kProtoUdp, 0, 0, 20, 22, true)},
      {"ipv6 udp", Ipv6(kProtoUdp, kS6, kD6, udp, kProtoUdp, 0), with(f6, kProtoUdp, 5353, 53, 40, 53)},
      {"ipv6 tcp", Ipv6(kProtoTcp, kS6, kD6, syn, kProtoTcp, 0), with(f6, kProtoTcp, 40000, 443, 40, 98)},
      {"ipv6 hop-by-hop udp", Ipv6(0, kS6, kD6, Chain({HopByHop(kProtoUdp), udp}), kProtoUdp, 8),
       with(f6, kProtoUdp, 5353, 53, 48, 61)},
      {"ipv6 hop-by-hop fragment udp",
       Ipv6(0, kS6, kD6, Chain({HopByHop(44), FragmentHeader(kProtoUdp, 0, true), udp}), kProtoUdp, 16),
       with(f6, kProtoUdp, 5353, 53, 56, 69, true)},
      {"ipv6 later fragment", Ipv6(44, kS6, kD6, Chain({FragmentHeader(kProtoUdp, 185, false), {1, 2}}), kProtoUdp, 8, false),
       with(f6, kProtoUdp, 0, 0, 48, 50, true)},
      {"ipv6 icmp echo", Ipv6(kProtoIcmp6, kS6, kD6, echo6, kProtoIcmp6, 0), with(f6, kProtoIcmp6, 0, 0, 40, 50)},
      {"ipv6 icmp error", Ipv6(kProtoIcmp6, kS6, kD6, err6, kProtoIcmp6, 0), with(f6, kProtoIcmp6, 0, 0, 40, 101)},
  };
}

bool operator==(const Flow& a, const Flow& b) {
  return a.version == b.version && a.protocol == b.protocol && a.src == b.src && a.dst == b.dst &&
         a.src_port == b.src_port && a.dst_port == b.dst_port && a.fragment == b.fragment &&
         a.transport_offset == b.transport_offset && a.end == b.end;
}

// Whether the transport checksum of a parsed, unfragmented packet checks.
bool TransportChecksumOk(Packet& p) {
  const auto f = ParseFlow(p);
  if (!f) return false;
  Bytes seg(p.data() + f->transport_offset, f->end - f->transport_offset);
  const bool v6 = f->version == 6;
  const auto len = static_cast<std::uint32_t>(seg.size());
  const std::uint16_t pseudo = v6 ? PseudoHeaderSum6(f->src, f->dst, f->protocol, len)
                                  : PseudoHeaderSum4(f->src, f->dst, f->protocol, static_cast<std::uint16_t>(len));
  switch (f->protocol) {
    case kProtoTcp: return TcpView::Parse(seg)->ChecksumValid(pseudo);
    case kProtoUdp: return UdpView::Parse(seg, v6)->ChecksumValid(pseudo);
    case kProtoIcmp6: return Icmp6View::Parse(seg)->ChecksumValid(pseudo);
    case kProtoIcmp4: return Icmp4View::Parse(seg)->ChecksumValid();
  }
  return false;
}

TEST(Views, ValidPacketsGiveTheirFlowAndViews) {
  for (auto& c : ValidPackets()) {
    SCOPED_TRACE(c.name);
    const auto f = ParseFlow(c.bytes);
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(*f == c.want) << "protocol " << int(f->protocol) << " ports " << f->src_port << ">" << f->dst_port
                              << " at " << f->transport_offset << " end " << f->end;
    Bytes seg(c.bytes.data() + f->transport_offset, f->end - f->transport_offset);
    if (!f->fragment) {
      EXPECT_TRUE(TransportChecksumOk(c.bytes));
    }
    if (f->version == 4) {
      EXPECT_TRUE(Ipv4View::Parse(c.bytes)->ChecksumValid());
    }
    if (f->protocol == kProtoTcp) {
      const auto tcp = TcpView::Parse(seg);
      ASSERT_TRUE(tcp);
      EXPECT_EQ(tcp->Mss(), 1460);
      EXPECT_EQ(tcp->Flags(), TcpView::kSyn);
    }
    if (f->protocol == kProtoIcmp4) {
      const auto icmp = Icmp4View::Parse(seg);
      ASSERT_TRUE(icmp);
      EXPECT_TRUE(icmp->IsEcho() != icmp->IsError());
      if (icmp->IsError()) {
        EXPECT_TRUE(ParseFlow(icmp->Body()).has_value());  // the quoted packet
      }
    }
    if (f->protocol == kProtoIcmp6) {
      const auto icmp = Icmp6View::Parse(seg);
      ASSERT_TRUE(icmp);
      if (icmp->IsError()) {
        EXPECT_TRUE(ParseFlow(icmp->Body()).has_value());
      }
    }
  }
  const auto frag = ValidPackets()[10].bytes;
  auto v6 = Ipv6View::Parse(const_cast<Packet&>(frag));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->ExtensionHeaders(), 2);
  EXPECT_TRUE(v6->MoreFragments());
  EXPECT_EQ(v6->FragmentId(), 0x1234u);
}

// Each malformed form, made by breaking a valid packet.
TEST(Views, MalformedPacketsGiveNoView) {
  const Packet udp = Udp(1, 2, {1, 2, 3});
  const Packet v4 = Ipv4(kProtoUdp, kS4, kD4, udp);
  const Packet v6 = Ipv6(kProtoUdp, kS6, kD6, udp, kProtoUdp, 0);
  const Packet tcp4 = Ipv4(kProtoTcp, kS4, kD4, Tcp(1, 2, TcpView::kAck, {1, 1, 1, 1}, {}));
  struct Case {
    const char* name;
    Packet bytes;
  };
  std::vector<Case> cases;
  const auto broken = [&](const char* name, Packet p, auto&& change) {
    change(p);
    cases.push_back({name, std::move(p)});
  };
  broken("empty", {}, [](Packet& p) { p.clear(); });
  broken("ipv4 truncated header", v4, [](Packet& p) { p.resize(19); });
  broken("ipv4 ihl below 5", v4, [](Packet& p) { p[0] = 0x44; });
  broken("ipv4 ihl past the end", v4, [](Packet& p) { p[0] = 0x4f; p.resize(40); });
  broken("ipv4 total length past the end", v4, [](Packet& p) { Put16(p, 2, static_cast<std::uint16_t>(p.size() + 1)); });
  broken("ipv4 total length below the header", v4, [](Packet& p) { Put16(p, 2, 19); });
  broken("ipv4 udp header cut", v4, [](Packet& p) { p.resize(22); Put16(p, 2, 22); });
  broken("version 5", v4, [](Packet& p) { p[0] = 0x55; });
  broken("ipv6 truncated header", v6, [](Packet& p) { p.resize(39); });
  broken("ipv6 payload length past the end", v6, [](Packet& p) { Put16(p, 4, static_cast<std::uint16_t>(p.size() - 39)); });
  broken("ipv6 extension header past the end", Ipv6(0, kS6, kD6, Chain({{kProtoUdp, 1, 0, 0, 0, 0, 0, 0}, udp}), kProtoUdp, 8, false),
         [](Packet&) {});
  Packet nine;
  for (int i = 0; i < 9; ++i) Append(nine, {60, 0, 1, 4, 0, 0, 0, 0});
  nine[8 * 8] = kProtoUdp;
  Append(nine, udp);
  broken("ipv6 nine extension headers", Ipv6(60, kS6, kD6, nine, kProtoUdp, 72, false), [](Packet&) {});
  for (const auto& c : cases) EXPECT_FALSE(ParseFlow(c.bytes).has_value()) << c.name;

  // Eight extension headers are still read.
  Packet eight(nine.begin() + 8, nine.end());
  EXPECT_TRUE(ParseFlow(Ipv6(60, kS6, kD6, eight, kProtoUdp, 64)).has_value());

  // Transport headers checked on their own.
  Packet seg = udp;
  EXPECT_FALSE(UdpView::Parse(Bytes(seg).first(7), false));
  Put16(seg, 4, 7);
  EXPECT_FALSE(UdpView::Parse(seg, false));
  Put16(seg, 4, static_cast<std::uint16_t>(seg.size() + 1));
  EXPECT_FALSE(UdpView::Parse(seg, false));
  Packet t(tcp4.begin() + 20, tcp4.end());
  EXPECT_FALSE(TcpView::Parse(Bytes(t).first(19)));
  t[12] = 0x40;  // data offset 4
  EXPECT_FALSE(TcpView::Parse(t));
  t[12] = 0x70;  // data offset past the segment
  EXPECT_FALSE(TcpView::Parse(t));
  t[12] = 0x60;
  t[20] = 2, t[21] = 8;  // an option running past the data offset
  EXPECT_FALSE(TcpView::Parse(t));
  t[21] = 1;  // an option length below 2
  EXPECT_FALSE(TcpView::Parse(t));
  t[20] = 1, t[21] = 1, t[22] = 1, t[23] = 2;  // a kind with no room for its length
  EXPECT_FALSE(TcpView::Parse(t));
  EXPECT_FALSE(Icmp4View::Parse(Bytes(t).first(7)));
  EXPECT_FALSE(Icmp6View::Parse(Bytes(t).first(7)));
}

TEST(Views, SettersKeepChecksumsRight) {
  for (auto& c : ValidPackets()) {
    SCOPED_TRACE(c.name);
    Packet p = c.bytes;
    const auto f = *ParseFlow(p);
    if (f.fragment) continue;
    Bytes seg(p.data() + f.transport_offset, f.end - f.transport_offset);
    if (f.version == 4) {
      auto ip = Ipv4View::Parse(p);
      EXPECT_TRUE(ip->SetSrc(Addr::V4(192, 0, 2, 77)));
      EXPECT_TRUE(ip->SetDst(Addr::V4(198, 51, 100, 3)));
      EXPECT_FALSE(ip->SetDst(kD6));
      ip->SetTtl(3);
      EXPECT_TRUE(ip->ChecksumValid());
      EXPECT_EQ(ip->Ttl(), 3);
    } else {
      auto ip = Ipv6View::Parse(p);
      EXPECT_TRUE(ip->SetSrc(*Addr::Parse("2001:db8::99")));
      EXPECT_TRUE(ip->SetDst(*Addr::Parse("::ffff:10.1.1.1")));
      EXPECT_FALSE(ip->SetSrc(kS4));
    }
    if (f.protocol == kProtoTcp) {
      auto tcp = TcpView::Parse(seg);
      tcp->SetSrcPort(1);
      tcp->SetDstPort(65535);
      EXPECT_TRUE(tcp->ClampMss(1200));
      EXPECT_EQ(tcp->Mss(), 1200);
      EXPECT_TRUE(tcp->ClampMss(1300));  // never raised
      EXPECT_EQ(tcp->Mss(), 1200);
    }
    if (f.protocol == kProtoUdp) {
      auto udp = UdpView::Parse(seg, f.version == 6);
      udp->SetSrcPort(9);
      udp->SetDstPort(10);
    }
    if (f.protocol == kProtoIcmp4) Icmp4View::Parse(seg)->SetType(Icmp4View::kEchoReply);
    if (f.protocol == kProtoIcmp6) Icmp6View::Parse(seg)->SetType(Icmp6View::kEchoReply);
    EXPECT_TRUE(TransportChecksumOk(p));
  }
}

TEST(Views, MssAtAnOddOffsetAndUdpWithoutChecksum) {
  // A NOP first puts the MSS value at an odd offset of the summed words.
  Packet p = Ipv4(kProtoTcp, kS4, kD4, Tcp(1, 2, TcpView::kSyn, {1, 2, 4, 0x05, 0xb4, 1, 1, 1}, {}));
  auto tcp = TcpView::Parse(Bytes(p).subspan(20));
  ASSERT_TRUE(tcp->ClampMss(1000));
  EXPECT_EQ(tcp->Mss(), 1000);
  EXPECT_TRUE(TransportChecksumOk(p));
  // No MSS option: nothing to clamp.
  Packet q = Ipv4(kProtoTcp, kS4, kD4, Tcp(1, 2, TcpView::kSyn, {}, {}));
  EXPECT_FALSE(TcpView::Parse(Bytes(q).subspan(20))->ClampMss(1000));

  // A UDP checksum of 0 over IPv4 stays 0 through every setter.
  Packet u = Ipv4(kProtoUdp, kS4, kD4, Udp(1, 2, {5}));
  Put16(u, 26, 0);
  Ipv4View::Parse(u)->SetSrc(Addr::V4(1, 1, 1, 1));
  auto udp = UdpView::Parse(Bytes(u).subspan(20), false);
  udp->SetDstPort(99);
  EXPECT_EQ(udp->ChecksumField(), 0);
}

// The fuzz target's seeds are these packets; the file must keep up with them.
TEST(Views, FuzzSeedsMatchTheTable) {
  std::ifstream in("testdata/corpus.hex");
  ASSERT_TRUE(in) << "testdata/corpus.hex";
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  std::vector<std::string> want;
  for (const auto& c : ValidPackets()) {
    std::ostringstream hex;
    for (auto b : c.bytes) hex << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
    want.push_back(hex.str());
  }
  EXPECT_EQ(lines, want) << "regenerate testdata/corpus.hex from the table";
  if (lines != want && std::getenv("KM_WRITE_CORPUS")) {
    std::ofstream out("testdata/corpus.hex");
    out << "# The valid packets of views_test.cpp, one per line, seeding fuzz/parse_fuzz.cpp.\n";
    for (const auto& w : want) out << w << "\n";
  }
}

}  // namespace
}  // namespace kestramar::packet
