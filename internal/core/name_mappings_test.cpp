/*
 * Exercises name mapping end to end against a real database: names are mapped and looked up
 * through svc_, then the dns_mappings rows are read back with SQL. The fixture builds one
 * organisation with an internet resource, its exit, its failover exit and an unrelated device, and
 * the tests share that setup. Time comes from now_ms_, so idle limits are tested by moving that
 * clock or by rewriting last_used_at, never by waiting.
 */
#include "internal/core/name_mappings.h"

#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/resources.h"
#include "internal/core/testing.h"
#include "internal/db/sqlcgen/exits.h"
#include "platform/base/abort.h"

namespace kestramar::core {
namespace {

using ::testing::IsEmpty;
using testing::DeviceSpec;
using testing::Must;

constexpr std::int64_t kMinute = 60'000;

class NameMappingsTest : public testing::DomainTest {
 protected:
  // The audit baseline and the cleared event list come last, so what the setup itself caused is
  // not counted against MapName.
  void SetUp() override {
    DomainTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before the fixture goes on.
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    exit_ = MakeDevice(org_, DeviceSpec::Person().With({"exit"}));
    failover_ = MakeDevice(org_, DeviceSpec::Person().With({"exit"}));
    other_ = MakeDevice(org_, DeviceSpec::Person());
    ResourceInput in;
    in.Name = "out";
    in.Kind = "internet";
    in.GatewayDeviceID = exit_;
    in.FailureMode = "failover";
    in.FailoverDeviceID = failover_;
    in.Domains = {"*.example.com", "example.org"};
    res_ = MakeResource(org_, in).ID;
    audited_ = AuditActions(org_);
    events_.Clear();
  }
  // Reads the stored block anew at each call, so after a reallocation it gives the new block. An
  // absent or unparsable value fails the test through Must.
  netip::Prefix Block(const std::string& column) {
    return Must(netip::Prefix::Parse(
        db::testing::Scalar(db_->Writer(), "SELECT " + column + " FROM resources WHERE id = ?1", {res_})));
  }
  // The resource's mappings as "fqdn|ipv4|ipv6|last_used_at", by name.
  std::vector<std::string> Rows() {
    return db::testing::Rows(db_->Writer(),
                             "SELECT fqdn, ipv4, ipv6, last_used_at FROM dns_mappings WHERE resource_id = ?1 "
                             "ORDER BY fqdn",
                             {res_});
  }
  std::int64_t LastUsed(const std::string& fqdn) {
    return Count("SELECT last_used_at FROM dns_mappings WHERE fqdn = ?1", {fqdn});
  }
  // The address `n` steps above the first address of `block`.
  static netip::Addr Nth(const netip::Prefix& block, int n) {
    // Counts across octet borders: in a /22 starting at x.y.0.0, n = 256 gives x.y.1.0 and n =
    // 1022 gives x.y.3.254. With n = 0 it is the block's own first address.
    netip::Addr a = block.addr();
    for (int i = 0; i < n; ++i) a = a.Next();
    return a;
  }
  // Mappings n1 ... n<count> holding the addresses 1 to count of both
  // blocks; n1 last used at `oldest`, the others now.
  void FillBlocks(int count, std::int64_t oldest) {
    const auto v4 = Block("block_v4");
    const auto v6 = Block("block_v6");
    // Writes the rows straight through the query layer in one transaction, which allows chosen
    // addresses and times that MapName would not give.
    Must(store().Write(ctx_, [&](store::Tx& tx) -> base::Status {
      const auto q = tx.Org(org_);
      for (int i = 1; i <= count; ++i) {
        KM_TRY(q.CreateDNSMapping(ctx_, {.ID = "m-" + std::to_string(i),
                                         .OrgID = org_,
                                         .ResourceID = res_,
                                         .FQDN = "n" + std::to_string(i) + ".example.com",
                                         .IPv4 = Nth(v4, i).ToString(),
                                         .IPv6 = Nth(v6, i).ToString(),
                                         .LastUsedAt = i == 1 ? oldest : now_ms_.load(),
                                         .CreatedAt = 1}));
      }
      return base::Ok();
    }));
  }
  // A resource row of another kind, without blocks, through the query layer.
  std::string RawResource(const std::string& kind) {
    // The counter keeps ids, and the names copied from them, distinct when one test asks for the
    // same kind twice.
    const std::string id = kind + "-" + std::to_string(++seq_);
    sqlcgen::CreateResourceParams r{.ID = id, .OrgID = org_, .Name = id, .Description = "", .Kind = kind,
                                    .HostDeviceID = std::nullopt, .GatewayDeviceID = std::nullopt,
                                    .HostAddress = std::nullopt, .HostType = "address", .ContainerNetwork = "",
                                    .CIDR = std::nullopt, .FailureMode = std::nullopt,
                                    .FailoverDeviceID = std::nullopt, .Icon = "", .CreatedAt = 1, .UpdatedAt = 1};
    if (kind == "app") r.HostDeviceID = other_;
    if (kind == "subnet") {
      r.GatewayDeviceID = exit_;
      r.CIDR = "192.168.7.0/24";
    }
    // Even this internet resource gets no block_v4 or block_v6, which is the state MapName has to
    // refuse.
    if (kind == "internet") {
      r.GatewayDeviceID = exit_;
      r.FailureMode = "block";
    }
    Must(sqlcgen::Queries(db_->Writer()).CreateResource(ctx_, r));
    return id;
  }

  std::string org_, exit_, failover_, other_, res_;
  std::vector<std::string> audited_;
};

// The two spellings differ in case and in the trailing dot; both normalise to app.example.com, so
// the second call must find the first row instead of adding one.
TEST_F(NameMappingsTest, OneNameOneMappingInsideTheBlocks) {
  const auto first = Must(svc_->MapName(ctx_, org_, res_, "App.Example.COM."));
  const auto again = Must(svc_->MapName(ctx_, org_, res_, "app.example.com"));
  EXPECT_EQ(first, again);
  EXPECT_TRUE(Block("block_v4").Contains(first.IPv4)) << first.IPv4.ToString();
  EXPECT_TRUE(Block("block_v6").Contains(first.IPv6)) << first.IPv6.ToString();
  EXPECT_THAT(Rows(), ::testing::ElementsAre("app.example.com|" + first.IPv4.ToString() + "|" +
                                             first.IPv6.ToString() + "|" + std::to_string(now_ms_)));
  // Both times are taken from the same transaction clock when the row is created, and the repeated
  // call is too recent to touch last_used_at.
  EXPECT_EQ(Count("SELECT count(*) FROM dns_mappings WHERE created_at = last_used_at"), 1);
  // Another name gets other addresses; nothing is queued or audited.
  const auto other = Must(svc_->MapName(ctx_, org_, res_, "www.example.com"));
  EXPECT_NE(other.IPv4, first.IPv4);
  EXPECT_NE(other.IPv6, first.IPv6);
  EXPECT_THAT(events_.Lines(), IsEmpty());
  EXPECT_EQ(AuditActions(org_), audited_);
}

// A resource that exists but has no blocks answers just like an unknown id, so the caller can't
// tell the two apart.
TEST_F(NameMappingsTest, ResourcesWithoutBlocksAreNotFound) {
  const std::vector<std::string> ids = {RawResource("app"), RawResource("subnet"), RawResource("internet"),
                                        "res-nope"};
  for (const auto& id : ids) {
    EXPECT_EQ(ErrorOf(svc_->MapName(ctx_, org_, id, "app.example.com")),
              (Error{404, "not_found", "resource not found", ""}))
        << id;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM dns_mappings"), 0);
  // An empty organisation id is a programming error, not a bad request: it throws Abort instead of
  // returning a failure.
  EXPECT_THROW(static_cast<void>(svc_->MapName(ctx_, "", res_, "app.example.com")), base::Abort);
  EXPECT_THROW(static_cast<void>(svc_->LookupMapping(ctx_, "", exit_, Nth(Block("block_v4"), 1))), base::Abort);
}

TEST_F(NameMappingsTest, AFullBlockReusesTheLeastRecentlyUsedAfterTwoHours) {
  // 1,022 names hold every address a /22 hands out; the oldest was last
  // used 1 h 59 min ago.
  FillBlocks(1022, now_ms_ - 119 * kMinute);
  // 119 minutes is below the two-hour limit, so the request is refused and n1 must keep its row.
  EXPECT_EQ(ErrorOf(svc_->MapName(ctx_, org_, res_, "new.example.com")),
            (Error{409, "mapping_block_full", "the internet resource has no free mapped address", ""}));
  EXPECT_EQ(Count("SELECT count(*) FROM dns_mappings WHERE fqdn = 'n1.example.com'"), 1);

  // Idle exactly 2 hours: both its addresses go to the new name, although
  // the IPv6 block still had room.
  now_ms_ += kMinute;
  const auto got = Must(svc_->MapName(ctx_, org_, res_, "new.example.com"));
  EXPECT_EQ(got, (MappedAddrs{Nth(Block("block_v4"), 1), Nth(Block("block_v6"), 1)}));
  EXPECT_EQ(Count("SELECT count(*) FROM dns_mappings WHERE fqdn = 'n1.example.com'"), 0);
  // One row was deleted and one created, so the count stays at 1,022. The other names were last
  // used a minute ago and could not have been chosen.
  EXPECT_EQ(Count("SELECT count(*) FROM dns_mappings"), 1022);
  EXPECT_EQ(LastUsed("new.example.com"), now_ms_);
}

// Pins the border of the hourly touch: at exactly 60 minutes the stored time is kept, at 61 it is
// rewritten. Both callers of touchMapping, MapName and LookupMapping, are run for each case.
TEST_F(NameMappingsTest, AUseIsRecordedAtMostHourly) {
  const auto v4 = Must(svc_->MapName(ctx_, org_, res_, "a.example.com")).IPv4;
  struct Case {
    std::int64_t idle_minutes;
    bool rewritten;
  };
  for (const Case c : {Case{59, false}, Case{60, false}, Case{61, true}}) {
    for (const bool lookup : {false, true}) {
      const std::int64_t before = now_ms_ - c.idle_minutes * kMinute;
      // Moves the row back in time rather than the clock forward, so each round starts from a
      // known idle time whatever the previous round wrote.
      Exec("UPDATE dns_mappings SET last_used_at = ?1", {before});
      if (lookup) {
        EXPECT_EQ(Must(svc_->LookupMapping(ctx_, org_, exit_, v4)), "a.example.com");
      } else {
        Must(svc_->MapName(ctx_, org_, res_, "a.example.com"));
      }
      EXPECT_EQ(LastUsed("a.example.com"), c.rewritten ? now_ms_.load() : before)
          << c.idle_minutes << " min, " << (lookup ? "lookup" : "map");
    }
  }
}

// Either exit may ask, by either address of the pair. Every refusal below gives the same 404, so a
// device that is not an exit learns nothing about whether the mapping exists.
TEST_F(NameMappingsTest, OnlyTheExitsLookAMappingUp) {
  const auto got = Must(svc_->MapName(ctx_, org_, res_, "App.Example.ORG"));
  EXPECT_EQ(Must(svc_->LookupMapping(ctx_, org_, exit_, got.IPv4)), "app.example.org");
  EXPECT_EQ(Must(svc_->LookupMapping(ctx_, org_, failover_, got.IPv6)), "app.example.org");
  const Error not_found{404, "not_found", "mapping not found", ""};
  EXPECT_EQ(ErrorOf(svc_->LookupMapping(ctx_, org_, other_, got.IPv4)), not_found);
  // LookupMapping needs its own check for an empty device id, since an exit column without a value
  // is also compared as an empty string.
  EXPECT_EQ(ErrorOf(svc_->LookupMapping(ctx_, org_, "", got.IPv4)), not_found);
  // Only one name is mapped here, so the neighbouring address belongs to no mapping.
  EXPECT_EQ(ErrorOf(svc_->LookupMapping(ctx_, org_, exit_, got.IPv4.Next())), not_found);
  // Another organisation does not see it.
  const std::string beta = MakeOrg("beta").ID;
  EXPECT_EQ(ErrorOf(svc_->LookupMapping(ctx_, beta, exit_, got.IPv4)), not_found);
}

// Threads that all miss the first read still agree, because MapName looks again inside its write
// transaction before it allocates.
TEST_F(NameMappingsTest, ConcurrentFirstQueriesMapTheNameOnce) {
  constexpr int kThreads = 16;
  // One slot per thread, sized up front, so the threads write without a lock and the vector never
  // reallocates under them.
  std::vector<std::optional<base::Result<MappedAddrs>>> results(kThreads);
  // The count must equal the number of threads: with fewer arrivals, arrive_and_wait would block
  // for good.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Odd and even threads spell the name differently, so normalisation is tested under the race
      // as well.
      results[i] = svc_->MapName(ctx_, org_, res_, i % 2 ? "Busy.example.com" : "busy.example.com.");
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(results[0] && *results[0]) << (results[0] ? results[0]->error().message() : "");
  for (const auto& r : results) {
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, **results[0]);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM dns_mappings"), 1);
}

TEST_F(NameMappingsTest, MovedBlocksDropTheMappings) {
  const auto before = Must(svc_->MapName(ctx_, org_, res_, "app.example.com"));
  // The IPv6 pool is passed unchanged, so the new IPv4 pool alone forces the move; the pair and
  // its mappings still go together.
  const auto pool_v6 = Must(netip::Prefix::Parse(
      db::testing::Scalar(db_->Writer(), "SELECT mapping_pool_v6 FROM org_settings WHERE org_id = ?1", {org_})));
  const auto pool_v4 = Must(netip::Prefix::Parse("100.124.0.0/16"));
  Must(store().Write(ctx_, [&](store::Tx& tx) { return svc_->reallocBlocks(ctx_, tx, org_, pool_v4, pool_v6); }));
  EXPECT_THAT(Rows(), IsEmpty());
  ASSERT_TRUE(pool_v4.Contains(Block("block_v4").addr()));

  const auto after = Must(svc_->MapName(ctx_, org_, res_, "app.example.com"));
  EXPECT_TRUE(Block("block_v4").Contains(after.IPv4)) << after.IPv4.ToString();
  EXPECT_TRUE(Block("block_v6").Contains(after.IPv6)) << after.IPv6.ToString();
  // The old address lay outside the new pool and its row is gone, so the exit can no longer
  // resolve it.
  EXPECT_EQ(ErrorOf(svc_->LookupMapping(ctx_, org_, exit_, before.IPv4)),
            (Error{404, "not_found", "mapping not found", ""}));
}

}  // namespace
}  // namespace kestramar::core
