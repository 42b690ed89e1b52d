/*
 * Checks address selection through the public functions, with both the system random source and
 * fixed ones. Constant makes the random tries and the scan start predictable, so tests can state
 * the exact address or the exact number of taken calls. Drawn instead samples the real source many
 * times and collects what comes out. The Contains table applies the same usability rules to single
 * addresses, without any allocation.
 */
#include "internal/ipam/ipam.h"

#include <set>

#include <gtest/gtest.h>

namespace kestramar::ipam {
namespace {

using netip::Addr;
using netip::Prefix;

Addr A(std::string_view s) { return Addr::Parse(s).value(); }
Prefix P(std::string_view s) { return Prefix::Parse(s).value(); }

// Passed wherever only the prefix and the reserved addresses should limit the result.
const TakenFn kNoneTaken = [](const Addr&) { return false; };

// Every address Allocate returns over many calls with nothing taken.
std::set<Addr> Drawn(const Prefix& p, int calls) {
  std::set<Addr> seen;
  for (int i = 0; i < calls; ++i) {
    auto a = Allocate(p, kNoneTaken);
    EXPECT_TRUE(a.has_value()) << p << ": " << a.error().message();
    if (a) seen.insert(*a);
  }
  return seen;
}

// A random source that always yields the same byte.
RandomFn Constant(std::uint8_t byte) {
  return [byte](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), byte);
    return base::Ok();
  };
}

TEST(Allocate, ReturnsOnlyUsableAddresses) {
  struct Case {
    std::string_view prefix;
    std::set<std::string_view> allowed;
  };
  const Case cases[] = {
      {"10.0.0.0/30", {"10.0.0.1", "10.0.0.2"}},
      {"10.0.0.0/31", {"10.0.0.1"}},
      {"10.1.2.3/30", {"10.1.2.1", "10.1.2.2"}},  // host bits set
      {"2001:db8::/127", {"2001:db8::1"}},
      {"2001:db8::/126", {"2001:db8::1", "2001:db8::2", "2001:db8::3"}},
  };
  for (const auto& c : cases) {
    std::set<Addr> allowed;
    for (auto s : c.allowed) allowed.insert(A(s));
    // Equality checks both directions: nothing outside the set appears, and each allowed address
    // turns up. In the /30 both addresses are equally likely, so missing one of them in 200 calls
    // is practically impossible.
    EXPECT_EQ(Drawn(P(c.prefix), 200), allowed) << c.prefix;
  }
}

TEST(Allocate, StaysInsideTheNetworkFormAndSkipsReserved) {
  Prefix p = P("10.1.2.3/24");
  for (const Addr& a : Drawn(p, 500)) {
    EXPECT_TRUE(P("10.1.2.0/24").Contains(a)) << a;
    EXPECT_NE(a, A("10.1.2.0"));
    EXPECT_NE(a, A("10.1.2.255"));
  }
  std::set<Addr> svc = Drawn(P("100.100.100.0/24"), 2000);
  EXPECT_FALSE(svc.contains(A("100.100.100.100")));
  EXPECT_FALSE(svc.contains(A("100.100.100.101")));
  // With every other address taken, the reserved ones are still refused.
  auto only_reserved_free = [](const Addr& a) {
    return a != A("100.100.100.100") && a != A("100.100.100.101");
  };
  // A /24 has 256 offsets, well under the scan limit, so the scan visits all of them. The reserved
  // check comes before the taken test, so the two addresses this test calls free are never offered
  // to it.
  auto r = Allocate(P("100.100.100.0/24"), only_reserved_free);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kExhausted));
  // The single address reported free is kDnsServiceV6 itself, whose last byte is 0x53, so the IPv6
  // range ends up exhausted as well.
  auto v6 = Allocate(P("fd7a:115c:a1e0::/120"), [](const Addr& a) { return a != A("fd7a:115c:a1e0::53"); });
  EXPECT_FALSE(v6.has_value());
}

TEST(Allocate, ExhaustionAndTheLastFreeAddress) {
  // A /32 has mask 0, so each random draw becomes offset 0, the network address, and the scan
  // makes just one visit before giving up.
  auto r = Allocate(P("10.0.0.0/32"), kNoneTaken);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kExhausted));
  EXPECT_EQ(r.error().message(), "address range exhausted");

  // One free address in a /24: found by the scan even when every random try misses.
  const Addr last_free = A("10.9.8.77");
  auto all_but_one = [&](const Addr& a) -> base::Result<bool> { return a != last_free; };
  // Each random try gives offset 0 and is rejected before the taken test runs. The scan starts at
  // 0 too and reaches .77 when i is 77.
  EXPECT_EQ(AllocateWithRandom(P("10.9.8.0/24"), all_but_one, Constant(0)), last_free);
  for (int i = 0; i < 50; ++i) {
    // With the system source the scan starts anywhere in the range, so starts above 77 rely on the
    // wrap to come back to the free address.
    EXPECT_EQ(AllocateChecked(P("10.9.8.0/24"), all_but_one), last_free);
  }

  // All taken: 32 random tries and one pass over the usable addresses.
  int calls = 0;
  auto all = [&](const Addr&) -> base::Result<bool> {
    ++calls;
    return true;
  };
  auto full = AllocateWithRandom(P("10.9.8.0/24"), all, Constant(7));
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().Is(kExhausted));
  // Offset 7 is usable, so each of the 32 tries reaches the taken test. The scan makes 256 visits
  // but skips offsets 0 and 255, leaving 254 calls, 286 in total.
  EXPECT_EQ(calls, kRandomTries + 254);
}

// Constant fills every byte alike, so masking to the 8 host bits of a /120 or /24 leaves the byte
// itself as the offset, 0 or 255. For ::/0 the mask is all ones and the same 0xff bytes give the
// very last address on the first try.
TEST(Allocate, OffsetsAndWrapAround) {
  // Offset 0 is the network address: the random tries all miss and the scan
  // moves on to the second address.
  EXPECT_EQ(AllocateWithRandom(P("2001:db8::/120"), [](const Addr&) -> base::Result<bool> { return false; },
                               Constant(0)),
            A("2001:db8::1"));
  // The last offset: usable in IPv6, the broadcast address in IPv4, where the
  // scan wraps to the start of the range.
  EXPECT_EQ(AllocateWithRandom(P("2001:db8::/120"), [](const Addr&) -> base::Result<bool> { return false; },
                               Constant(0xff)),
            A("2001:db8::ff"));
  // Offset 255 fails in all random tries and again at the scan start; 256 masks to 0, the network
  // address, and 257 masks to 1.
  EXPECT_EQ(AllocateWithRandom(P("10.0.0.0/24"), [](const Addr&) -> base::Result<bool> { return false; },
                               Constant(0xff)),
            A("10.0.0.1"));
  // A /0 of IPv6 holds 2^128 addresses.
  EXPECT_EQ(AllocateWithRandom(P("::/0"), [](const Addr&) -> base::Result<bool> { return false; },
                               Constant(0xff)),
            A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
}

TEST(Allocate, ScanOfALargeRangeIsBounded) {
  std::uint64_t calls = 0;
  auto all = [&](const Addr&) -> base::Result<bool> {
    ++calls;
    return true;
  };
  auto r = AllocateWithRandom(P("fd00:1:2:3::/64"), all, Constant(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kExhausted));
  // The scan starts at offset 0x0101010101010101 and cannot meet offset 0 within 2^22 steps, so
  // each visit calls the taken test: 32 + 4194304 calls.
  EXPECT_EQ(calls, kRandomTries + kScanLimit);
}

TEST(Allocate, PassesOnFailures) {
  // Fails on the first draw, before any candidate exists, and the message must come through
  // unchanged.
  auto broken_random = [](std::span<std::uint8_t>) -> base::Status { return base::Fail("random source: EIO"); };
  auto r = AllocateWithRandom(P("10.0.0.0/24"), [](const Addr&) -> base::Result<bool> { return false; },
                              broken_random);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "random source: EIO");

  auto failing_lookup = [](const Addr&) -> base::Result<bool> { return base::Fail("db: disk I/O error"); };
  auto q = AllocateChecked(P("10.0.0.0/24"), failing_lookup);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().message(), "db: disk I/O error");
}

TEST(Contains, UsabilityRules) {
  struct Case {
    std::string_view prefix, addr;
    bool usable;
  };
  const Case cases[] = {
      {"10.0.0.0/24", "10.0.0.1", true},
      {"10.0.0.0/24", "10.0.0.254", true},
      {"10.0.0.0/24", "10.0.0.0", false},    // network
      {"10.0.0.0/24", "10.0.0.255", false},  // broadcast
      {"10.0.0.0/24", "10.0.1.1", false},    // outside
      {"10.0.0.0/24", "::ffff:10.0.0.1", false},
      {"10.1.2.3/24", "10.1.2.3", true},  // host bits set
      {"10.1.2.3/24", "10.1.2.0", false},
      {"10.0.0.0/30", "10.0.0.3", false},
      {"10.0.0.0/31", "10.0.0.0", false},
      {"10.0.0.0/31", "10.0.0.1", true},
      {"10.0.0.0/32", "10.0.0.0", false},
      {"100.100.100.0/24", "100.100.100.100", false},
      {"100.100.100.0/24", "100.100.100.101", false},
      {"100.100.100.0/24", "100.100.100.102", true},
      {"100.64.0.0/10", "100.100.100.100", false},
      {"fd7a:115c:a1e0::/48", "fd7a:115c:a1e0::53", false},
      {"fd7a:115c:a1e0::/48", "fd7a:115c:a1e0::54", true},
      {"fd7a:6b6d:7273::/48", "fd7a:6b6d:7273::101", false},
      {"2001:db8::/120", "2001:db8::", false},
      {"2001:db8::/120", "2001:db8::ff", true},
      {"2001:db8::/120", "10.0.0.1", false},
      {"2001:db8::/128", "2001:db8::", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Contains(P(c.prefix), A(c.addr)), c.usable) << c.prefix << " " << c.addr;
  }
  EXPECT_FALSE(Contains(Prefix(), A("10.0.0.1")));
}

}  // namespace
}  // namespace kestramar::ipam
