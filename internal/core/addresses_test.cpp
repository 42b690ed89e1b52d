/*
 * Checks the address set, the pools, the quarantine length and the allocation of device addresses.
 * The first tests work on plain values; those of AddrAllocation seed devices, quarantine and
 * foreign rows in a store and then call allocateAddrs in a write transaction. Several ranges are
 * as small as /29, /30 or /127, so that the free addresses can be counted by hand. Allocating
 * stores nothing, so a test that wants a different address next has to insert the last result
 * itself.
 */
#include "internal/core/addresses.h"

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

using netip::Addr;
using std::chrono::hours;

Addr A(std::string_view text) { return Addr::Parse(text).value(); }

TEST(AddrSet, HoldsEachAddressOnceAcrossGrowth) {
  AddrSet set;  // no room reserved: grows several times
  // The second round offers all 5000 addresses again once the set has grown, so duplicates are
  // also looked up after growth.
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t i = 0; i < 5000; ++i) {
      set.Insert(Addr::V4(0x64400000 + i));
      set.Insert(Addr::V4(0x64400000 + i).Next().Prev());  // the same again
    }
  }
  set.Insert(Addr());  // the zero value is not an address
  EXPECT_EQ(set.Size(), 5000u);
  EXPECT_TRUE(set.Contains(A("100.64.0.0")));
  EXPECT_TRUE(set.Contains(A("100.64.19.135")));  // the last one inserted
  EXPECT_FALSE(set.Contains(A("100.64.19.136")));
  EXPECT_FALSE(set.Contains(A("::ffff:100.64.0.0")));  // same bytes, other family
  EXPECT_FALSE(set.Contains(Addr()));
  EXPECT_FALSE(AddrSet().Contains(A("10.0.0.1")));
  // IPv4 sorts before IPv6, and the address given twice appears once.
  EXPECT_EQ((AddrSet{A("fd00::1"), A("10.0.0.2"), A("10.0.0.1"), A("10.0.0.2")}).Sorted(),
            (std::vector<Addr>{A("10.0.0.1"), A("10.0.0.2"), A("fd00::1")}));
}

TEST(AddrPools, ValidAddressesAreUsableInTheirRangeAndOutsideTheMappingPools) {
  const pools p = addrPools("100.64.0.0/10", "fd7a:115c:a1e0::/48", "100.120.0.0/14", "fd7a:115c:a1e0:ff::/64");
  struct Case {
    const char* addr;
    bool valid;
  };
  const Case cases[] = {
      {"100.64.0.1", true},
      {"100.127.255.254", true},
      {"100.64.0.0", false},        // network address
      {"100.127.255.255", false},   // broadcast address
      {"100.100.100.100", false},   // reserved service address
      {"100.100.100.101", false},
      {"100.120.0.1", false},       // IPv4 mapping pool
      {"100.123.255.254", false},
      {"100.124.0.1", true},
      {"10.0.0.1", false},          // outside the range
      {"fd7a:115c:a1e0::1", true},
      {"fd7a:115c:a1e0:ffff:ffff:ffff:ffff:ffff", true},  // IPv6 keeps its last address
      {"fd7a:115c:a1e0::", false},
      {"fd7a:115c:a1e0::53", false},  // reserved
      {"fd7a:115c:a1e0:ff::9", false},  // IPv6 mapping pool
      {"fd7a:115c:a1e1::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.valid(A(c.addr)), c.valid) << c.addr;
}

TEST(AddrPools, TextsThatDoNotParse) {
  // A mapping pool that does not parse is left out; the rest still holds.
  const pools skipped = addrPools("10.0.0.0/24", "fd00::/64", "not a prefix", "fd00::/120");
  ASSERT_EQ(skipped.Excluded.size(), 1u);
  EXPECT_TRUE(skipped.valid(A("10.0.0.7")));
  // fd00::/120 covers fd00:: to fd00::ff, which shows that the pool after the unparsable one is
  // still applied.
  EXPECT_FALSE(skipped.valid(A("fd00::7")));
  // A range that does not parse holds no valid address.
  const pools broken = addrPools("10.0.0.0/33", "", "", "");
  // An IPv4 prefix has at most 32 bits, so /33 does not parse.
  EXPECT_FALSE(broken.valid(A("10.0.0.7")));
  EXPECT_FALSE(broken.valid(A("fd00::7")));
}

TEST(AddrQuarantine, LastsUntilTheKeyExpiryButAtLeastADay) {
  const base::TimePoint now = base::FromUnixMillis(1'700'000'000'000);
  const auto ms = [](base::TimePoint t) { return base::UnixMillis(t); };
  struct Case {
    const char* name;
    std::optional<std::int64_t> expiry;
    std::int64_t want;
  };
  const Case cases[] = {
      {"expiry off", std::nullopt, ms(now + hours(24 * 365))},
      {"two hours ahead", ms(now + hours(2)), ms(now + hours(24))},
      {"30 days ahead", ms(now + hours(24 * 30)), ms(now + hours(24 * 30))},
      {"in the past", ms(now - hours(24 * 30)), ms(now + hours(24))},
  };
  for (const auto& c : cases) EXPECT_EQ(quarantineUntil(now, c.expiry), c.want) << c.name;
}

class AddrAllocation : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    org_ = Org("acme");
  }

  // Hands the allocation's own result out through `out` while the transaction returns Ok. A
  // refusal thus reaches the test as a value, and only a failure of the transaction itself trips
  // the expectation here.
  Result<DeviceAddrs> Allocate() {
    Result<DeviceAddrs> out;
    auto st = store().Write(ctx_, [&](store::Tx& tx) -> Status {
      out = svc_->allocateAddrs(ctx_, tx, org_);
      return base::Ok();
    });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }
  // `until` is in Unix milliseconds, the unit takenAddrs compares with.
  void Quarantine(const std::string& addr, std::int64_t until) {
    Exec("INSERT INTO ip_quarantine (org_id, addr, until) VALUES (?1, ?2, ?3)", {org_, addr, until});
  }

  std::string org_;
};

TEST_F(AddrAllocation, ASlash30HandsOutItsTwoInnerAddressesThenRefuses) {
  SetOrgRanges(org_, "10.0.0.0/30", "fd00::/64");
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto got = Allocate();
    ASSERT_TRUE(got) << got.error().message();
    seen.insert(got->IPv4.ToString());
    EXPECT_TRUE(got->IPv6.Is6() && got->IPv6 != A("fd00::"));
    // Storing the pair is what makes it taken; without this the second pass could get the same
    // address again.
    DeviceAt(org_, got->IPv4.ToString(), got->IPv6.ToString());
  }
  // A set, because the order in which the two are handed out is not part of the contract.
  EXPECT_EQ(seen, (std::set<std::string>{"10.0.0.1", "10.0.0.2"}));

  const Error e = ErrorOf(Allocate());
  EXPECT_EQ(e, (Error{409, "address_range_exhausted", "the IPv4 range of the organization is exhausted", ""}));
}

TEST_F(AddrAllocation, RefusesWhenTheIPv6RangeIsFull) {
  SetOrgRanges(org_, "10.0.0.0/24", "fd00::/127");  // one usable IPv6 address
  DeviceAt(org_, "10.0.0.9", "fd00::1");
  // IPv4 still has room, so the refusal can only come from the second pick, for IPv6.
  const Error e = ErrorOf(Allocate());
  EXPECT_EQ(e, (Error{409, "address_range_exhausted", "the IPv6 range of the organization is exhausted", ""}));
}

// In each family exactly one usable address is free: the one whose
// quarantine has ended. Devices, live quarantine, the addresses of a
// partner's device and the mapping pools hold all the others.
TEST_F(AddrAllocation, HandsOutOnlyAddressesThatNothingHolds) {
  SetOrgRanges(org_, "10.0.0.0/29", "fd00::/125", "10.0.0.4/31", "fd00::4/127");
  const std::int64_t now = now_ms_.load();
  DeviceAt(org_, "10.0.0.1", "fd00::1");
  DeviceAt(org_, "10.9.9.9", "fd00::7");
  Quarantine("10.0.0.2", now + 1);
  Quarantine("fd00::2", now + 1);
  Quarantine("10.0.0.6", now);  // ends at now: free again
  Quarantine("fd00::6", now - 1000);
  const std::string partner = Org("partner");
  const std::string guest = Device(partner);
  Exec("INSERT INTO foreign_addresses (org_id, device_id, device_org_id, ipv4, ipv6, created_at) "
       "VALUES (?1, ?2, ?3, '10.0.0.3', 'fd00::3', 1)",
       {org_, guest, partner});

  // Nothing is stored between the rounds, so the same pair has to come back every time, whichever
  // address the allocator tries first.
  for (int i = 0; i < 20; ++i) {
    auto got = Allocate();
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->IPv4, A("10.0.0.6"));
    ASSERT_EQ(got->IPv6, A("fd00::6"));
  }
  // With that quarantine live again nothing is left.
  Exec("UPDATE ip_quarantine SET until = ?1 WHERE addr = '10.0.0.6'", {now + 1});
  // fd00::6 is still free, but one full family is enough to refuse the pair.
  EXPECT_EQ(ErrorOf(Allocate()).Code, "address_range_exhausted");
}

TEST_F(AddrAllocation, TakenAddrsUnitesDevicesLiveQuarantineAndForeignAddresses) {
  const std::int64_t now = now_ms_.load();
  DeviceAt(org_, "100.64.0.1", "fd7a:115c:a1e0::1");
  Quarantine("100.64.0.2", now + 1);
  Quarantine("100.64.0.3", now);
  Quarantine("garbage", now + 1);
  const std::string partner = Org("partner");
  Exec("INSERT INTO foreign_addresses (org_id, device_id, device_org_id, ipv4, ipv6, created_at) "
       "VALUES (?1, ?2, ?3, '100.64.0.4', 'fd7a:115c:a1e0::4', 1)",
       {org_, Device(partner), partner});
  DeviceAt(partner, "100.64.0.5", "fd7a:115c:a1e0::5");  // another organisation's own device

  auto taken = takenAddrs(ctx_, store().Org(org_), base::FromUnixMillis(now));
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(taken->Sorted(), (std::vector<Addr>{A("100.64.0.1"), A("100.64.0.2"), A("100.64.0.4"),
                                                 A("fd7a:115c:a1e0::1"), A("fd7a:115c:a1e0::4")}));
}

TEST_F(AddrAllocation, AStoredRangeThatDoesNotParseIsAFaultNotAFullRange) {
  // An IPv6 prefix has at most 128 bits, so /200 does not parse, while the IPv4 range is sound and
  // its pick succeeds first.
  SetOrgRanges(org_, "10.0.0.0/24", "fd00::/200");
  auto got = Allocate();
  ASSERT_FALSE(got);
  // No domain error is attached, so this cannot be mistaken for the 409 of a full range.
  EXPECT_EQ(AsError(got.error()), nullptr);
  EXPECT_NE(got.error().message().find("IPv6 range"), std::string::npos) << got.error().message();
}

}  // namespace
}  // namespace kestramar::core
