#include "internal/core/mapping_blocks.h"
#include "internal/core/testing.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Each;

netip::Prefix SettingsPrefix(std::string_view text) { return *netip::Prefix::Parse(text); }

// A valid plan: a device range holding the mapping pools, a virtual pool
// apart from both.
OrgSettings Valid() {
  OrgSettings s;
  s.IPv4Range = "100.64.0.0/10";
  s.IPv6Range = "fd7a:115c:a1e0::/48";
  s.MappingPoolV4 = "100.120.0.0/14";
  s.MappingPoolV6 = "fd7a:115c:a1e0:ffff::/64";
  s.VirtualPoolV4 = "10.200.0.0/16";
  s.DNSZones = {"acme.internal"};
  s.DNSUpstreams = {"https://1.1.1.1/dns-query"};
  return s;
}

TEST(OrgSettingsValidate, Rows) {
  struct Row {
    std::string what;
    std::function<void(OrgSettings&)> change;
    std::string code;  // empty: accepted
    std::string field;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"a /24 device range", [](auto& s) { s.IPv4Range = "10.0.0.0/24"; }, "", "", ""},
      {"a /25 device range", [](auto& s) { s.IPv4Range = "10.0.0.0/25"; }, "range_too_small", "ipv4Range",
       "the IPv4 range must be at least a /24"},
      {"host bits set", [](auto& s) { s.IPv4Range = "100.64.0.1/10"; }, "invalid_cidr", "ipv4Range",
       R"("100.64.0.1/10" is not a valid network prefix)"},
      {"IPv6 in the IPv4 field", [](auto& s) { s.IPv4Range = "fd00::/48"; }, "invalid_cidr_family", "ipv4Range",
       R"("fd00::/48" has the wrong address family)"},
      {"a /65 IPv6 range", [](auto& s) { s.IPv6Range = "fd7a:115c:a1e0::/65"; }, "range_too_small", "ipv6Range",
       "the IPv6 range must be at least a /64"},
      {"mapping pools of one block each",
       [](auto& s) {
         s.MappingPoolV4 = "100.120.0.0/22";
         s.MappingPoolV6 = "fd7a:115c:a1e0:ffff::/118";
       },
       "", "", ""},
      {"a /23 IPv4 mapping pool", [](auto& s) { s.MappingPoolV4 = "100.120.0.0/23"; }, "range_too_small",
       "mappingPoolV4", "mapping pools must hold at least one mapping block (/22, /118)"},
      {"a /119 IPv6 mapping pool", [](auto& s) { s.MappingPoolV6 = "fd7a:115c:a1e0:ffff::/119"; }, "range_too_small",
       "mappingPoolV4", "mapping pools must hold at least one mapping block (/22, /118)"},
      {"mapping pool equal to the device range", [](auto& s) { s.MappingPoolV4 = "100.64.0.0/10"; }, "pool_overlap",
       "mappingPoolV4", "the mapping pool must not cover the whole device range"},
      {"mapping pool containing the device range", [](auto& s) { s.MappingPoolV4 = "100.0.0.0/8"; },
       "pool_overlap", "mappingPoolV4", "the mapping pool must not cover the whole device range"},
      {"IPv6 mapping pool equal to its range", [](auto& s) { s.MappingPoolV6 = "fd7a:115c:a1e0::/48"; },
       "pool_overlap", "mappingPoolV6", "the mapping pool must not cover the whole device range"},
      {"virtual pool in the device range", [](auto& s) { s.VirtualPoolV4 = "100.64.0.0/16"; }, "pool_overlap",
       "virtualPoolV4", "the virtual pool must not overlap the device range"},
      {"virtual pool holding a service address",
       [](auto& s) {
         s.IPv4Range = "10.0.0.0/16";
         s.MappingPoolV4 = "10.1.0.0/22";
         s.VirtualPoolV4 = "100.100.0.0/16";
       },
       "pool_overlap", "mappingPoolV4", "pools must not contain the service address 100.100.100.100"},
      {"an upstream over plain HTTP", [](auto& s) { s.DNSUpstreams = {"http://9.9.9.9/dns-query"}; },
       "invalid_doh_url", "dnsUpstreams", R"("http://9.9.9.9/dns-query" is not an https DoH URL)"},
      {"an empty zone", [](auto& s) { s.DNSZones = {"corp.example", "  "}; }, "invalid_zone", "dnsZones",
       R"("" is not a valid DNS zone)"},
      {"a zone with an underscore", [](auto& s) { s.DNSZones = {" Bad_Zone. "}; }, "invalid_zone", "dnsZones",
       R"("bad_zone" is not a valid DNS zone)"},
      {"durations at their minimum",
       [](auto& s) {
         s.IdpCheckIntervalSeconds = 60;
         s.SessionTTLSeconds = 300;
         s.NodeKeyTTLSeconds = 3600;
       },
       "", "", ""},
      {"check interval under its minimum", [](auto& s) { s.IdpCheckIntervalSeconds = 59; }, "invalid_duration", "",
       "durations are below the minimum"},
      {"session lifetime under its minimum", [](auto& s) { s.SessionTTLSeconds = 299; }, "invalid_duration", "",
       "durations are below the minimum"},
      {"node key lifetime under its minimum", [](auto& s) { s.NodeKeyTTLSeconds = 3599; }, "invalid_duration", "",
       "durations are below the minimum"},
      {"ranges between blanks", [](auto& s) { s.IPv4Range = " 100.64.0.0/10 "; }, "", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    OrgSettings s = Valid();
    row.change(s);
    auto st = s.validate();
    if (row.code.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    const Error* e = AsError(st.error());
    ASSERT_TRUE(e) << st.error().message();
    EXPECT_EQ(*e, (Error{400, row.code, row.message, row.field}));
  }
}

TEST(OrgSettingsValidate, NormalisesZonesAndRanges) {
  OrgSettings s = Valid();
  s.IPv4Range = " 100.64.0.0/10\t";
  s.DNSZones = {" Corp.Example. ", "corp.example", "a.example"};
  ASSERT_TRUE(s.validate());
  EXPECT_THAT(s.DNSZones, ElementsAre("a.example", "corp.example"));
  EXPECT_EQ(s.IPv4Range, "100.64.0.0/10");
}

TEST(MappingBlocks, AllocBlockAndLastOf) {
  EXPECT_EQ(lastOf(SettingsPrefix("10.0.0.0/22")).ToString(), "10.0.3.255");
  EXPECT_EQ(lastOf(SettingsPrefix("fd00::/118")).ToString(), "fd00::3ff");
  struct Case {
    std::string what;
    std::string pool;
    int bits;
    std::vector<std::string> taken;
    std::string want;  // empty: no room
  };
  const std::vector<Case> cases = {
      {"first block of an empty pool", "100.120.0.0/14", 22, {}, "100.120.0.0/22"},
      {"host bits of the pool are cleared", "100.120.1.1/14", 22, {}, "100.120.0.0/22"},
      {"a partly overlapping taken prefix rules a candidate out", "10.0.0.0/20", 22, {"10.0.2.0/23"}, "10.0.4.0/22"},
      {"a larger taken prefix rules several out", "10.0.0.0/20", 22, {"10.0.0.0/21"}, "10.0.8.0/22"},
      {"prefixes of the other family never overlap", "10.0.0.0/22", 22, {"::/0"}, "10.0.0.0/22"},
      {"IPv6", "fd00::/64", 118, {"fd00::/118", "fd00::800/118"}, "fd00::400/118"},
      {"a pool of one block, taken", "10.0.0.0/22", 22, {"10.0.0.0/22"}, ""},
      {"the end of the address space", "255.255.248.0/21", 22, {"255.255.248.0/22", "255.255.252.0/22"}, ""},
      {"no more than 65,536 candidates", "10.0.0.0/8", 30, {"10.0.0.0/14"}, ""},
      {"the 65,536th candidate", "10.0.0.0/8", 30, {"10.0.0.0/15", "10.2.0.0/16", "10.3.0.0/17", "10.3.128.0/18",
                                                   "10.3.192.0/19", "10.3.224.0/20", "10.3.240.0/21",
                                                   "10.3.248.0/22", "10.3.252.0/23", "10.3.254.0/24",
                                                   "10.3.255.0/25", "10.3.255.128/26", "10.3.255.192/27",
                                                   "10.3.255.224/28", "10.3.255.240/29", "10.3.255.248/30"},
       "10.3.255.252/30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<netip::Prefix> taken;
    for (const auto& t : c.taken) taken.push_back(SettingsPrefix(t));
    auto got = allocBlock(SettingsPrefix(c.pool), c.bits, taken);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(*AsError(got.error()), (Error{409, "mapping_pool_exhausted",
                                              "the mapping pool has no room for another internet resource", ""}));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->ToString(), c.want);
    }
  }
  auto small = allocBlock(SettingsPrefix("10.0.0.0/23"), 22, {});
  ASSERT_FALSE(small);
  EXPECT_EQ(AsError(small.error())->Message, "the mapping pool is too small for another internet resource");
}

class OrgSettingsUpdateTest : public DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    // Ranges that hold the builders' device addresses; no CA to create.
    Exec("UPDATE org_settings SET ipv6_range = 'fd7a:115c:a1e0::/48', mapping_pool_v6 = 'fd7a:115c:a1e0:ffff::/64', "
         "install_root_ca = 0 WHERE org_id = ?1",
         {org_});
    events_.Clear();
  }
  OrgSettings Stored() { return Must(svc_->GetOrgSettings(ctx_, org_)); }
  // An internet resource limited to domains, holding the two blocks.
  std::string InternetResource(const std::string& v4, const std::string& v6) {
    const std::string id = "inet-" + std::to_string(++seq_);
    Exec("INSERT INTO resources (id, org_id, name, kind, gateway_device_id, failure_mode, block_v4, block_v6, "
         "created_at, updated_at) VALUES (?1, ?2, ?1, 'internet', ?3, 'block', ?4, ?5, 1, 1)",
         {id, org_, Device(org_), v4, v6});
    return id;
  }
  void Mapping(const std::string& resource, const std::string& fqdn, const std::string& v4, const std::string& v6) {
    Exec("INSERT INTO dns_mappings (id, org_id, resource_id, fqdn, ipv4, ipv6, last_used_at, created_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, 1)",
         {"map-" + std::to_string(++seq_), org_, resource, fqdn, v4, v6});
  }
  std::string Blocks() {
    return db::testing::Scalar(db_->Writer(),
                               "SELECT group_concat(id || '=' || block_v4 || ',' || block_v6, ' ') FROM "
                               "(SELECT * FROM resources WHERE org_id = ?1 AND block_v4 IS NOT NULL ORDER BY id)",
                               {org_});
  }
  std::string Addresses() {
    return db::testing::Scalar(db_->Writer(),
                               "SELECT group_concat(ipv4 || ',' || ipv6, ' ') FROM "
                               "(SELECT * FROM devices WHERE org_id = ?1 ORDER BY id)",
                               {org_});
  }
  std::string org_;
};

TEST_F(OrgSettingsUpdateTest, TooFewAddressesChangesNothing) {
  for (int i = 0; i < 256; ++i) Device(org_);
  InternetResource("100.120.0.0/22", "fd7a:115c:a1e0:ffff::/118");
  const OrgSettings before = Stored();
  const std::string addresses = Addresses();
  const std::string blocks = Blocks();
  OrgSettings s = before;
  s.IPv4Range = "100.64.0.0/24";
  s.MappingPoolV4 = "100.124.0.0/14";  // would move the block
  s.DNSZones = {"other.example"};
  auto r = svc_->UpdateOrgSettings(ctx_, Admin(org_), s);
  EXPECT_EQ(ErrorOf(r).Code, "address_range_exhausted");
  EXPECT_EQ(ErrorOf(r).Status, 409);
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(Addresses(), addresses);
  EXPECT_EQ(Blocks(), blocks);
  EXPECT_TRUE(events_.Events().empty());
  EXPECT_THAT(AuditActions(org_), ::testing::Not(::testing::Contains("org.settings.update")));
}

TEST_F(OrgSettingsUpdateTest, StoresTheValueWithItsSwitchesAndAudit) {
  Exec("UPDATE org_settings SET wireguard_devices = 1 WHERE org_id = ?1", {org_});
  OrgSettings s = Stored();
  s.IPv4Range = " 100.64.0.0/10 ";
  s.VirtualPoolV4 = "10.200.0.0/16 ";
  s.DNSZones = {" Corp.Example. ", "corp.example"};
  s.WireGuardDevices = std::nullopt;
  s.EntryStrict = true;
  s.InstallRootCA = true;
  s.DeviceApproval = true;
  s.IdpCheckIntervalSeconds = 60;
  const OrgSettings got = Must(svc_->UpdateOrgSettings(ctx_, Admin(org_), s));
  EXPECT_EQ(got.IPv4Range, "100.64.0.0/10");
  EXPECT_EQ(got.VirtualPoolV4, "10.200.0.0/16");
  EXPECT_THAT(got.DNSZones, ElementsAre("corp.example"));
  EXPECT_EQ(got.WireGuardDevices, true);  // kept
  EXPECT_EQ(got.EntryStrict, true);
  EXPECT_TRUE(got.InstallRootCA);
  EXPECT_TRUE(got.DeviceApproval);
  EXPECT_EQ(got, Stored());
  // The CA came in the same write: its event precedes the settings event.
  EXPECT_EQ(Count("SELECT count(*) FROM org_cas WHERE org_id = ?1", {org_}), 1);
  EXPECT_THAT(events_.Lines(), ElementsAre("org.dns " + org_ + " ", "org.settings " + org_ + " "));
  const auto records = AuditRecords(org_);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[records.size() - 2].action, "org_ca.create");
  EXPECT_THAT(records.back(),
              AuditIs({.action = "org.settings.update",
                       .actor = Admin(org_).Actor(),
                       .target_type = "org",
                       .target_id = org_,
                       .details = R"({"ipv4_range":"100.64.0.0/10","ipv6_range":"fd7a:115c:a1e0::/48",)"
                                  R"("device_approval":true,"route_self_approval":true,"idp_check_interval_s":60,)"
                                  R"("install_root_ca":true,"require_second_factor":false,"health_checks":true,)"
                                  R"("dns_zones":["corp.example"],"devices_renumbered":0,)"
                                  R"("wireguard_devices":null,"entry_strict":true})"}));
  // An invalid value writes nothing.
  s.IPv4Range = "10.0.0.0/25";
  EXPECT_EQ(ErrorOf(svc_->UpdateOrgSettings(ctx_, Admin(org_), s)).Code, "range_too_small");
  EXPECT_EQ(Stored(), got);
}

TEST_F(OrgSettingsUpdateTest, UnchangedPoolsMoveAndQueueNothing) {
  Device(org_);
  Device(org_);
  AppAddress("app_addresses", org_, "res-1", "10.200.0.5");
  InternetResource("100.120.0.0/22", "fd7a:115c:a1e0:ffff::/118");
  const std::string addresses = Addresses();
  const std::string blocks = Blocks();
  const OrgSettings before = Stored();
  Must(svc_->UpdateOrgSettings(ctx_, Owner(org_), before));
  EXPECT_THAT(events_.Lines(), ElementsAre("org.settings " + org_ + " "));
  EXPECT_EQ(Addresses(), addresses);
  EXPECT_EQ(Blocks(), blocks);
  EXPECT_EQ(Count("SELECT count(*) FROM app_addresses WHERE org_id = ?1", {org_}), 1);
}

TEST_F(OrgSettingsUpdateTest, EventsComeDeviceAccessDNSThenSettings) {
  const std::string device = Device(org_);
  AppAddress("app_addresses", org_, "res-1", "10.200.0.5");
  InternetResource("100.120.0.0/22", "fd7a:115c:a1e0:ffff::/118");
  events_.Clear();
  OrgSettings s = Stored();
  s.IPv4Range = "100.80.0.0/16";
  s.VirtualPoolV4 = "10.201.0.0/16";
  s.MappingPoolV4 = "100.124.0.0/14";
  const OrgSettings got = Must(svc_->UpdateOrgSettings(ctx_, Owner(org_), s));
  EXPECT_EQ(got.MappingPoolV4, "100.124.0.0/14");
  const auto kinds = events_.Kinds();
  ASSERT_FALSE(kinds.empty());
  std::vector<std::string> order;
  for (const auto& k : kinds) {
    if (order.empty() || order.back() != k) order.push_back(k);
  }
  EXPECT_THAT(order, ElementsAre("org.device", "org.access", "org.dns", "org.settings"));
  EXPECT_EQ(events_.OfKind("org.dns").size(), 1u);
  EXPECT_TRUE(SettingsPrefix("100.80.0.0/16").Contains(*netip::Addr::Parse(
      db::testing::Scalar(db_->Writer(), "SELECT ipv4 FROM devices WHERE id = ?1", {device}))));
  EXPECT_THAT(AuditRecords(org_).back().details, ::testing::HasSubstr(R"("devices_renumbered":2)"));
}

TEST_F(OrgSettingsUpdateTest, BlocksMoveOutOfChangedPools) {
  // Only the IPv6 pool changes: both blocks of each resource move (the
  // listing has no defined order), and the moved resources lose their
  // mappings.
  const std::string a = InternetResource("100.120.8.0/22", "fd7a:115c:a1e0:ffff::/118");
  const std::string b = InternetResource("100.120.4.0/22", "fd7a:115c:a1e0:ffff::400/118");
  Mapping(a, "example.com", "100.120.8.1", "fd7a:115c:a1e0:ffff::1");
  events_.Clear();
  OrgSettings s = Stored();
  s.MappingPoolV6 = "fd7a:115c:a1e0:eeee::/64";
  Must(svc_->UpdateOrgSettings(ctx_, Owner(org_), s));
  const std::vector<std::string> got = {
      db::testing::Scalar(db_->Writer(), "SELECT block_v4 || ',' || block_v6 FROM resources WHERE id = ?1", {a}),
      db::testing::Scalar(db_->Writer(), "SELECT block_v4 || ',' || block_v6 FROM resources WHERE id = ?1", {b})};
  EXPECT_THAT(got, ::testing::UnorderedElementsAre("100.120.0.0/22,fd7a:115c:a1e0:eeee::/118",
                                                   "100.120.4.0/22,fd7a:115c:a1e0:eeee::400/118"));
  EXPECT_EQ(Count("SELECT count(*) FROM dns_mappings WHERE org_id = ?1", {org_}), 0);
  EXPECT_EQ(events_.OfKind("org.dns").size(), 1u);

  // A pool of one block holds one resource: the second gets no room, and
  // the whole update is undone.
  const std::string blocks = Blocks();
  const OrgSettings before = Stored();
  s = before;
  s.MappingPoolV4 = "100.121.0.0/22";
  auto r = svc_->UpdateOrgSettings(ctx_, Owner(org_), s);
  EXPECT_EQ(ErrorOf(r), (Error{409, "mapping_pool_exhausted",
                               "the mapping pool has no room for another internet resource", ""}));
  EXPECT_EQ(Blocks(), blocks);
  EXPECT_EQ(Stored(), before);
}

TEST_F(OrgSettingsUpdateTest, ReallocKeepsBlocksInsideAndAvoidsThem) {
  // One resource keeps its blocks, which are then taken; the other moves
  // around them (its own old blocks are free again).
  const std::string keep = InternetResource("100.124.0.0/22", "fd7a:115c:a1e0:ffff::/118");
  const std::string move = InternetResource("100.200.0.0/22", "fd7a:115c:a1e0:ffff::400/118");
  Must(store().Write(ctx_, [&](store::Tx& tx) {
    return svc_->reallocBlocks(ctx_, tx, org_, SettingsPrefix("100.124.0.0/21"), SettingsPrefix("fd7a:115c:a1e0:ffff::/64"));
  }));
  EXPECT_EQ(db::testing::Scalar(db_->Writer(), "SELECT block_v4 FROM resources WHERE id = ?1", {keep}),
            "100.124.0.0/22");
  EXPECT_EQ(db::testing::Scalar(db_->Writer(), "SELECT block_v4 || ',' || block_v6 FROM resources WHERE id = ?1",
                                {move}),
            "100.124.4.0/22,fd7a:115c:a1e0:ffff::400/118");
  EXPECT_THROW(static_cast<void>(store().Write(ctx_, [&](store::Tx& tx) {
                 return svc_->reallocBlocks(ctx_, tx, "", SettingsPrefix("100.124.0.0/21"), SettingsPrefix("fd7a:115c:a1e0:ffff::/64"));
               })),
               base::Abort);
}

}  // namespace
}  // namespace kestramar::core::testing
