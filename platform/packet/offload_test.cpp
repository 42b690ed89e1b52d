#include "platform/packet/offload.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "platform/packet/coalesce.h"
#include "platform/packet/packets_test.h"

namespace kestramar::packet {
namespace {

using namespace testutil;
using netip::Addr;

const Addr kS4 = Addr::V4(10, 1, 0, 1), kD4 = Addr::V4(10, 1, 0, 2);
const Addr kS6 = *Addr::Parse("fd01::1"), kD6 = *Addr::Parse("fd01::2");

Packet Payload(std::size_t n, std::size_t from = 0) {
  Packet p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>((from + i) * 13 + (from + i) / 251);
  return p;
}

// One whole packet as a sender would put it on the wire, checksums filled.
Packet Build(bool v6, std::uint8_t proto, std::uint32_t seq, std::uint8_t flags, const Packet& payload,
             std::uint16_t id) {
  Packet l4 = proto == kProtoTcp ? Tcp(1000, 2000, flags, {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9}, payload)
                                 : Udp(1000, 2000, payload);
  if (proto == kProtoTcp) {
    for (int i = 0; i < 4; ++i) l4[4 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
  }
  if (v6) return Ipv6(proto, kS6, kD6, l4, proto, 0);
  Packet b = Ipv4(proto, kS4, kD4, l4, 0x4000);
  Put16(b, 4, id);
  Put16(b, 10, 0);
  Put16(b, 10, static_cast<std::uint16_t>(~PlainSum(b.data(), 20)));
  return b;
}

// The same packet as the kernel hands it over: its transport checksum
// holds only the pseudo-header sum.
Packet Partial(Packet b, bool v6, std::uint8_t proto, Offload& o) {
  const std::size_t at = v6 ? 40 : 20;
  const std::size_t field = at + (proto == kProtoTcp ? 16 : 6);
  const auto len = static_cast<std::uint32_t>(b.size() - at);
  Put16(b, field,
        v6 ? PseudoHeaderSum6(kS6, kD6, proto, len)
           : PseudoHeaderSum4(kS4, kD4, proto, static_cast<std::uint16_t>(len)));
  o.partial_checksum = true;
  o.csum_start = static_cast<std::uint16_t>(at);
  o.csum_offset = proto == kProtoTcp ? 16 : 6;
  return b;
}

TEST(Offload, HeadersReadAndWrittenAsTheKernelLaysThemOut) {
  struct Case {
    const char* name;
    std::array<std::uint8_t, kVnetHeaderSize> bytes;
    Offload want;
  } cases[] = {
      {"plain", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
      {"partial checksum",
       {1, 0, 0, 0, 0, 0, 20, 0, 16, 0},
       {.partial_checksum = true, .csum_start = 20, .csum_offset = 16}},
      {"tcp4",
       {1, 1, 52, 0, 0xd8, 4, 20, 0, 16, 0},
       {.gso = Gso::kTcp4,
        .gso_size = 1240,
        .header_len = 52,
        .partial_checksum = true,
        .csum_start = 20,
        .csum_offset = 16}},
      {"tcp6 with ecn",
       {1, 0x84, 72, 0, 0xc4, 4, 40, 0, 16, 0},
       {.gso = Gso::kTcp6,
        .gso_size = 1220,
        .header_len = 72,
        .partial_checksum = true,
        .csum_start = 40,
        .csum_offset = 16,
        .ecn = true}},
      {"udp",
       {1, 5, 28, 0, 0xd0, 4, 20, 0, 6, 0},
       {.gso = Gso::kUdp,
        .gso_size = 1232,
        .header_len = 28,
        .partial_checksum = true,
        .csum_start = 20,
        .csum_offset = 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadVnetHeader(c.bytes);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    std::array<std::uint8_t, kVnetHeaderSize> out{};
    WriteVnetHeader(c.want, out);
    EXPECT_EQ(out, c.bytes);
  }
  const std::array<std::uint8_t, kVnetHeaderSize> refused[] = {
      {4, 0, 0, 0, 0, 0, 0, 0, 0, 0},     // an unknown flag
      {1, 3, 0, 0, 0, 4, 20, 0, 6, 0},    // UDP fragmentation, never enabled
      {0, 9, 0, 0, 0, 4, 0, 0, 0, 0},     // an unknown type
      {0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0},  // ECN without segmentation
  };
  for (const auto& r : refused) EXPECT_FALSE(ReadVnetHeader(r));
}

TEST(Offload, HostileHeadersFailTheirCheck) {
  Offload tcp4{.gso = Gso::kTcp4, .gso_size = 1240};
  const Packet seg =
      Partial(Build(false, kProtoTcp, 1, TcpView::kAck, Payload(3000), 7), false, kProtoTcp, tcp4);
  Offload udp6{.gso = Gso::kUdp, .gso_size = 1000};
  const Packet useg = Partial(Build(true, kProtoUdp, 0, 0, Payload(2500), 0), true, kProtoUdp, udp6);
  ASSERT_TRUE(CheckOffload(seg, tcp4));
  ASSERT_TRUE(CheckOffload(useg, udp6));
  const auto with = [](Offload o, auto change) {
    change(o);
    return o;
  };
  struct Case {
    const char* name;
    Packet bytes;
    Offload offload;
  } cases[] = {
      {"segment size 0", seg, with(tcp4, [](Offload& o) { o.gso_size = 0; })},
      {"checksum start past the packet", seg, with(tcp4, [](Offload& o) { o.csum_start = 60000; })},
      {"checksum offset not the field", seg, with(tcp4, [](Offload& o) { o.csum_offset = 6; })},
      {"checksum offset past the packet", Packet(seg.begin(), seg.begin() + 20 + 12),
       with(tcp4, [](Offload&) {})},
      {"TCP header past the packet", Packet(seg.begin(), seg.begin() + 40), tcp4},
      {"type of the other family", seg, with(tcp4, [](Offload& o) { o.gso = Gso::kTcp6; })},
      {"UDP segmentation of TCP", seg, with(tcp4, [](Offload& o) { o.gso = Gso::kUdp; })},
      {"TCP segmentation of UDP", useg, with(udp6, [](Offload& o) { o.gso = Gso::kTcp6; })},
      {"packet shorter than its IP length", Packet(seg.begin(), seg.end() - 1), tcp4},
      {"packet longer than its IP length",
       [&] {
         Packet p = seg;
         p.push_back(0);
         return p;
       }(),
       tcp4},
      {"a fragment",
       [&] {
         Packet p = seg;
         p[6] = 0x20;
         return p;
       }(),
       tcp4},
      {"neither TCP nor UDP",
       [&] {
         Packet p = seg;
         p[9] = 1;
         return p;
       }(),
       tcp4},
      {"not IP",
       [&] {
         Packet p = seg;
         p[0] = 0x25;
         return p;
       }(),
       tcp4},
      {"empty", {}, tcp4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CheckOffload(c.bytes, c.offload));
    std::vector<std::uint8_t> room(2048);
    std::vector<Piece> pieces(64, Piece{room});
    EXPECT_FALSE(SplitSegment(c.bytes, c.offload, pieces));
  }
}

TEST(Offload, PartialChecksumsCompleteToTheWholeOnes) {
  for (bool v6 : {false, true}) {
    for (std::uint8_t proto : {kProtoTcp, kProtoUdp}) {
      for (std::size_t n : {0, 1, 1239, 4000}) {
        SCOPED_TRACE(testing::Message() << "v6 " << v6 << " proto " << int{proto} << " bytes " << n);
        const Packet whole = Build(v6, proto, 5, TcpView::kAck, Payload(n), 3);
        Offload o;
        Packet got = Partial(whole, v6, proto, o);
        ASSERT_TRUE(CheckOffload(got, o));
        CompleteChecksum(got, o);
        EXPECT_EQ(got, whole);
      }
    }
  }
}

// Splitting in software makes the packets a sender splitting by hand makes.
TEST(Offload, SegmentsSplitIntoThePacketsBuiltByHand) {
  struct Case {
    const char* name;
    bool v6;
    std::uint8_t proto;
    std::size_t payload;
    std::uint16_t gso_size;
    std::uint8_t flags;
    bool ecn;
  } cases[] = {
      {"tcp4, a short last piece", false, kProtoTcp, 10000, 1228,
       TcpView::kAck | TcpView::kPsh | TcpView::kFin, false},
      {"tcp4, equal pieces, CWR", false, kProtoTcp, 4 * 1228, 1228, TcpView::kAck | 0x80 | TcpView::kPsh,
       true},
      {"tcp6, near 64 KiB", true, kProtoTcp, 65535 - 40 - 32, 1208, TcpView::kAck | TcpView::kPsh, false},
      {"tcp4, one piece", false, kProtoTcp, 100, 1228, TcpView::kAck | TcpView::kPsh, false},
      {"udp4", false, kProtoUdp, 3000, 1200, 0, false},
      {"udp6, one byte over", true, kProtoUdp, 1201, 1200, 0, false},
  };
  std::vector<std::uint8_t> rooms(64 * 2048);
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < 64; ++i) pieces.push_back(Piece{{rooms.data() + i * 2048, 2048}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t seq = 0xfffff000;  // wraps within the segment
    Offload o{.gso = c.proto == kProtoUdp ? Gso::kUdp : (c.v6 ? Gso::kTcp6 : Gso::kTcp4),
              .gso_size = c.gso_size,
              .ecn = c.ecn};
    const Packet seg = Partial(Build(c.v6, c.proto, seq, c.flags, Payload(c.payload), 40), c.v6, c.proto, o);
    auto n = SplitSegment(seg, o, pieces);
    ASSERT_TRUE(n) << n.error().message();
    const std::size_t want_n = (c.payload + c.gso_size - 1) / c.gso_size;
    ASSERT_EQ(*n, want_n);
    EXPECT_EQ(SegmentPieces(seg.size(), *CheckOffload(seg, o), o), want_n);
    for (std::size_t i = 0; i < want_n; ++i) {
      SCOPED_TRACE(i);
      const std::size_t off = i * c.gso_size;
      const std::size_t len = std::min<std::size_t>(c.gso_size, c.payload - off);
      std::uint8_t flags = c.flags;
      if (i + 1 < want_n) flags &= ~(TcpView::kFin | TcpView::kPsh);
      if (i > 0) flags &= ~0x80;
      const Packet want = Build(c.v6, c.proto, seq + static_cast<std::uint32_t>(off), flags,
                                Payload(len, off), static_cast<std::uint16_t>(40 + i));
      EXPECT_EQ(Packet(pieces[i].room.begin(), pieces[i].room.begin() + pieces[i].size), want);
    }
  }
  Offload o{.gso = Gso::kTcp4, .gso_size = 100};
  const Packet seg =
      Partial(Build(false, kProtoTcp, 1, TcpView::kAck, Payload(1000), 1), false, kProtoTcp, o);
  EXPECT_FALSE(SplitSegment(seg, o, std::span(pieces).first(9))) << "too few pieces";
  std::vector<Piece> small(10, Piece{{rooms.data(), 100}});
  EXPECT_FALSE(SplitSegment(seg, o, small)) << "pieces too small";
  const Packet bare = Partial(Build(false, kProtoTcp, 1, TcpView::kAck, {}, 1), false, kProtoTcp, o);
  EXPECT_FALSE(SplitSegment(bare, o, pieces)) << "no payload";
}

// A run of packets built by hand merges into the segment a sender would
// have handed over whole, and splits back into the same packets.
TEST(Coalesce, RunsOfPacketsMergeIntoTheirSegment) {
  struct Case {
    const char* name;
    bool v6;
    std::size_t payload;
    std::uint8_t last_flags;
  } cases[] = {
      {"tcp4, a short last packet with PSH", false, 5000, TcpView::kAck | TcpView::kPsh},
      {"tcp6, equal packets", true, 3 * 1208, TcpView::kAck},
      {"tcp4, near 64 KiB", false, 53 * 1228, TcpView::kAck},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t mss = c.v6 ? 1208 : 1228;
    const std::uint32_t seq = 0xffffff00;
    TcpCoalescer co;
    std::vector<Packet> sent;
    for (std::size_t off = 0; off < c.payload; off += mss) {
      const std::size_t len = std::min<std::size_t>(mss, c.payload - off);
      const bool last = off + len == c.payload;
      sent.push_back(Build(c.v6, kProtoTcp, seq + static_cast<std::uint32_t>(off),
                           last ? c.last_flags : TcpView::kAck, Payload(len, off),
                           static_cast<std::uint16_t>(9 + sent.size())));
      ASSERT_EQ(co.Add(sent.back()), TcpCoalescer::Offer::kJoined) << off;
    }
    auto got = co.Take();
    ASSERT_TRUE(got);
    Offload want{.gso = c.v6 ? Gso::kTcp6 : Gso::kTcp4,
                 .gso_size = mss,
                 .header_len = static_cast<std::uint16_t>((c.v6 ? 40 : 20) + 32)};
    const Packet whole =
        Partial(Build(c.v6, kProtoTcp, seq, c.last_flags, Payload(c.payload), 9), c.v6, kProtoTcp, want);
    EXPECT_EQ(got->offload, want);
    EXPECT_EQ(Packet(got->bytes.begin(), got->bytes.end()), whole);
    std::vector<std::uint8_t> rooms(64 * 2048);
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < 64; ++i) pieces.push_back(Piece{{rooms.data() + i * 2048, 2048}});
    auto n = SplitSegment(got->bytes, got->offload, pieces);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(Packet(pieces[i].room.begin(), pieces[i].room.begin() + pieces[i].size), sent[i]) << i;
    }
    EXPECT_FALSE(co.Take()) << "nothing is held after a take";
  }
}

TEST(Coalesce, WhatMayNotJoinARun) {
  using Offer = TcpCoalescer::Offer;
  const auto first = [] { return Build(false, kProtoTcp, 1000, TcpView::kAck, Payload(1228), 1); };
  const auto next = [](std::function<void(Packet&)> change = nullptr, std::size_t len = 1228,
                       std::uint8_t flags = TcpView::kAck) {
    Packet p = Build(false, kProtoTcp, 1000 + 1228, flags, Payload(len, 1228), 2);
    if (change) {
      change(p);
      Put16(p, 20 + 16, 0);
      FillTransport(p, 20, kProtoTcp, false, kS4, kD4);
    }
    return p;
  };
  struct Case {
    const char* name;
    Packet packet;
    Offer want;
  } cases[] = {
      {"the next packet", next(), Offer::kJoined},
      {"a shorter next packet", next(nullptr, 100), Offer::kJoined},
      {"another port", next([](Packet& p) { Put16(p, 22, 2001); }), Offer::kTakeFirst},
      {"a gap in the sequence", next([](Packet& p) { p[27] ^= 1; }), Offer::kTakeFirst},
      {"more payload than the first", next(nullptr, 1229), Offer::kTakeFirst},
      {"another acknowledgement", next([](Packet& p) { p[31] ^= 1; }), Offer::kTakeFirst},
      {"another window", next([](Packet& p) { p[35] ^= 1; }), Offer::kTakeFirst},
      {"another timestamp", next([](Packet& p) { p[47] ^= 1; }), Offer::kTakeFirst},
      {"a FIN", next(nullptr, 1228, TcpView::kAck | TcpView::kFin), Offer::kAlone},
      {"a SYN", next(nullptr, 1228, TcpView::kAck | TcpView::kSyn), Offer::kAlone},
      {"a bad checksum",
       [&] {
         Packet p = next();
         p[60] ^= 1;
         return p;
       }(),
       Offer::kAlone},
      {"no payload", next(nullptr, 0), Offer::kAlone},
      {"UDP", Build(false, kProtoUdp, 0, 0, Payload(100), 2), Offer::kAlone},
      {"IPv4 options",
       Ipv4(kProtoTcp, kS4, kD4, Tcp(1000, 2000, TcpView::kAck, {}, Payload(10)), 0, {1, 1, 1, 0}),
       Offer::kAlone},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpCoalescer co;
    ASSERT_EQ(co.Add(first()), Offer::kJoined);
    EXPECT_EQ(co.Add(c.packet), c.want);
  }
  // A short packet or PSH ends the run; a run of one comes back as it was.
  for (auto ending : {next(nullptr, 100), next(nullptr, 1228, TcpView::kAck | TcpView::kPsh)}) {
    TcpCoalescer co;
    ASSERT_EQ(co.Add(first()), Offer::kJoined);
    ASSERT_EQ(co.Add(ending), Offer::kJoined);
    EXPECT_EQ(co.Add(Build(false, kProtoTcp, 1000 + 1228 + static_cast<std::uint32_t>(ending.size() - 52),
                           TcpView::kAck, Payload(10), 3)),
              Offer::kTakeFirst);
  }
  TcpCoalescer co;
  const Packet one = first();
  ASSERT_EQ(co.Add(one), Offer::kJoined);
  auto got = co.Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->offload, Offload{});
  EXPECT_EQ(Packet(got->bytes.begin(), got->bytes.end()), one);
}

}  // namespace
}  // namespace kestramar::packet
