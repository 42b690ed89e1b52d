#include "platform/packet/checksum.h"

#include <random>

#include <gtest/gtest.h>

#include "platform/packet/packets_test.h"

namespace kestramar::packet {
namespace {

using testutil::PlainSum;

TEST(Checksum, KnownExamples) {
  // RFC 1071, section 3: the words 0001 f203 f4f5 f6f7 sum to ddf2.
  const std::uint8_t rfc1071[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(Sum(rfc1071), 0xddf2);
  EXPECT_EQ(Checksum(rfc1071), 0x220d);
  // Odd lengths pad the last byte with a zero.
  const std::uint8_t odd[] = {0x00, 0x01, 0xf2};
  EXPECT_EQ(Sum(odd), 0xf201);
  // RFC 1624, section 4: equation 3 gives 0x0000 where equation 2 gave 0xFFFF.
  EXPECT_EQ(Update16(0xDD2F, 0x5555, 0x3285), 0x0000);
}

TEST(Checksum, SumAgreesWithThePlainSumAtEveryLengthAndAlignment) {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> buf(1600);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  for (std::size_t start = 0; start < 8; ++start) {
    for (std::size_t n = 0; n < 1500; n += 1 + n / 16) {
      ASSERT_EQ(Sum({buf.data() + start, n}, 0x1234), PlainSum(buf.data() + start, n, 0x1234)) << start << " " << n;
    }
  }
}

TEST(Checksum, IncrementalUpdatesEqualRecomputation) {
  std::mt19937 rng(2);
  const auto r16 = [&] { return static_cast<std::uint16_t>(rng()); };
  for (int round = 0; round < 100000; ++round) {
    std::vector<std::uint8_t> p(2 * (10 + rng() % 40));
    for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    const std::uint16_t before = Checksum(p);
    const std::size_t at = 2 * (rng() % (p.size() / 2 - 8));
    switch (round % 3) {
      case 0: {
        const std::uint16_t from = Load16(&p[at]), to = r16();
        Store16(&p[at], to);
        ASSERT_EQ(PlainSum(p.data(), p.size(), Update16(before, from, to)), 0xFFFF) << round;
        break;
      }
      case 1: {
        const std::uint32_t from = Load32(&p[at]), to = rng();
        Store16(&p[at], static_cast<std::uint16_t>(to >> 16));
        Store16(&p[at + 2], static_cast<std::uint16_t>(to));
        ASSERT_EQ(PlainSum(p.data(), p.size(), Update32(before, from, to)), 0xFFFF) << round;
        break;
      }
      default: {
        const bool v6 = p.size() >= at + 16 && rng() % 2;
        const std::size_t n = v6 ? 16 : 4;
        const auto read = [&] {
          return netip::Addr::FromBytes({reinterpret_cast<const char*>(&p[at]), n});
        };
        const netip::Addr from = read();
        for (std::size_t i = 0; i < n; ++i) p[at + i] = static_cast<std::uint8_t>(rng());
        ASSERT_EQ(PlainSum(p.data(), p.size(), UpdateAddr(before, from, read())), 0xFFFF) << round;
      }
    }
  }
}

TEST(Checksum, UdpZeroRules) {
  EXPECT_EQ(UdpWireChecksum(0), 0xFFFF);
  EXPECT_EQ(UdpWireChecksum(0x1234), 0x1234);
  const auto src = netip::Addr::V4(10, 0, 0, 1), dst = netip::Addr::V4(10, 0, 0, 2);
  auto seg = testutil::Udp(1000, 2000, {1, 2, 3});
  const std::uint16_t pseudo4 = PseudoHeaderSum4(src, dst, kProtoUdp, static_cast<std::uint16_t>(seg.size()));
  EXPECT_TRUE(UdpChecksumValid(false, seg, pseudo4));   // 0 over IPv4: none
  EXPECT_FALSE(UdpChecksumValid(true, seg, pseudo4));   // 0 over IPv6: invalid
  // A payload whose last word makes the computed checksum 0: it goes out as 0xFFFF, which checks.
  auto zero = testutil::Udp(1000, 2000, {1, 2, 0, 0});
  const std::uint16_t pseudo = PseudoHeaderSum4(src, dst, kProtoUdp, static_cast<std::uint16_t>(zero.size()));
  testutil::Put16(zero, 10, static_cast<std::uint16_t>(0xFFFF - Sum(zero, pseudo)));
  ASSERT_EQ(Checksum(zero, pseudo), 0);
  auto udp = UdpView::Parse(zero, false);
  ASSERT_TRUE(udp);
  udp->FillChecksum(pseudo);
  EXPECT_EQ(udp->ChecksumField(), 0xFFFF);
  EXPECT_TRUE(udp->ChecksumValid(pseudo));
}

}  // namespace
}  // namespace kestramar::packet
