#include "internal/core/instance_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/core/testing.h"
#include "internal/db/sqlcgen/instance_settings.h"
#include "platform/base/abort.h"

namespace kestramar::core {
namespace {

using testing::DomainTest;
using testing::Must;

ReplicationConfig Replication(bool enabled, std::string bucket, std::string key, std::string secret,
                             std::string endpoint = "") {
  ReplicationConfig c;
  c.Enabled = enabled;
  c.Endpoint = std::move(endpoint);
  c.Bucket = std::move(bucket);
  c.AccessKeyID = std::move(key);
  c.SecretAccessKey = std::move(secret);
  return c;
}

class InstanceSettingsTest : public DomainTest {
 protected:
  static UpdateInstanceSettingsInput Valid() {
    UpdateInstanceSettingsInput in;
    in.PublicURL = "https://access.example.test";
    in.ExternalResolvers = {"192.0.2.53:53"};
    return in;
  }
  Status Update(const UpdateInstanceSettingsInput& in) {
    return svc_->UpdateInstanceSettings(ctx_, Superadmin().Actor(), in);
  }
  // The replication settings as stored, opened with their binding.
  ReplicationConfig StoredReplication() {
    auto row = Must(store().Instance().GetInstanceSettings(ctx_));
    EXPECT_TRUE(row.ReplicationConfigEnc.has_value());
    if (!row.ReplicationConfigEnc) return {};
    return DecodeReplication(Must(store().Box.Open(*row.ReplicationConfigEnc, ReplicationSealBinding())));
  }
  std::vector<std::string> InstanceAudit() {
    return db::testing::Rows(db_->Writer(),
                             "SELECT action, target_type, target_id, actor_type, actor_id, details "
                             "FROM instance_audit_events ORDER BY rowid");
  }
};

TEST_F(InstanceSettingsTest, UpdateValidatesEveryPartAndStoresTheNormalisedForm) {
  using Edit = std::function<void(UpdateInstanceSettingsInput&)>;
  struct Case {
    std::string name;
    Edit edit;
    // Refusals: code, field and (when not empty) message; acceptances: the
    // stored public URL and IPv4 default range.
    std::string code, field, message;
    std::string stored_url = "https://access.example.test", stored_range = "100.64.0.0/10";
  };
  auto url = [](std::string u) { return [u](UpdateInstanceSettingsInput& in) { in.PublicURL = u; }; };
  auto defaults = [](std::function<void(OrgDefaults&)> f) {
    return [f](UpdateInstanceSettingsInput& in) { f(in.OrgDefaults); };
  };
  auto durations = [&](std::int64_t idp, std::int64_t session, std::int64_t node_key) {
    return defaults([=](OrgDefaults& d) {
      d.IdpCheckIntervalSeconds = idp;
      d.SessionTTLSeconds = session;
      d.NodeKeyTTLSeconds = node_key;
    });
  };
  auto resolvers = [](std::vector<std::string> r) {
    return [r](UpdateInstanceSettingsInput& in) { in.ExternalResolvers = r; };
  };
  const std::string bad_url = "public URL must be https://host[:port] without path";
  const Case cases[] = {
      {"trailing slash", url("https://access.example.test/"), "", "", ""},
      {"port", url("https://access.example.test:8443"), "", "", "", "https://access.example.test:8443"},
      {"user information", url("https://me:pw@access.example.test"), "", "", ""},
      {"scheme in capitals", url("HTTPS://access.example.test"), "", "", ""},
      {"http", url("http://access.example.test"), "invalid_public_url", "publicUrl", bad_url},
      {"path", url("https://access.example.test/app"), "invalid_public_url", "publicUrl", ""},
      {"query", url("https://access.example.test/?a=1"), "invalid_public_url", "publicUrl", ""},
      {"no host", url("https://:443"), "invalid_public_url", "publicUrl", ""},
      {"empty query", url("https://access.example.test/?"), "", "", ""},
      {"empty port", url("https://access.example.test:"), "", "", "", "https://access.example.test:"},
      {"underscore in the host", url("https://my_access.example.test"), "", "", "", "https://my_access.example.test"},
      {"percent escape in the host", url("https://acc%65ss.example.test"), "", "", "",
       "https://acc%65ss.example.test"},
      // Ports the URL syntax allows but no listener can have.
      {"port zero", url("https://access.example.test:0"), "invalid_public_url", "publicUrl", ""},
      {"port above 65535", url("https://access.example.test:65536"), "invalid_public_url", "publicUrl", ""},
      {"port 65535", url("https://access.example.test:65535"), "", "", "", "https://access.example.test:65535"},
      {"host bits", defaults([](OrgDefaults& d) { d.IPv4Range = "10.0.0.1/8"; }), "invalid_cidr",
       "orgDefaults.ipv4Range", "\"10.0.0.1/8\" is not a valid network prefix"},
      {"blanks around a range", defaults([](OrgDefaults& d) { d.IPv4Range = " 100.64.0.0/10\t"; }), "", "", ""},
      {"IPv6 in an IPv4 field", defaults([](OrgDefaults& d) { d.MappingPoolV4 = "fd00::/48"; }),
       "invalid_cidr_family", "orgDefaults.mappingPoolV4", "\"fd00::/48\" has the wrong address family"},
      {"IPv4-mapped IPv6", defaults([](OrgDefaults& d) { d.VirtualPoolV4 = "::ffff:10.200.0.0/112"; }),
       "invalid_cidr_family", "orgDefaults.virtualPoolV4", ""},
      {"durations at their minimums", durations(60, 300, 3600), "", "", ""},
      {"idp check one below", durations(59, 300, 3600), "invalid_duration", "orgDefaults",
       "durations are below the minimum"},
      {"session one below", durations(60, 299, 3600), "invalid_duration", "orgDefaults", ""},
      {"node key one below", durations(60, 300, 3599), "invalid_duration", "orgDefaults", ""},
      {"plain-HTTP upstream", defaults([](OrgDefaults& d) { d.DNSUpstreams = {"http://dns.example/q"}; }),
       "invalid_doh_url", "orgDefaults.dnsUpstreams", "\"http://dns.example/q\" is not an https DoH URL"},
      {"no upstreams", defaults([](OrgDefaults& d) { d.DNSUpstreams.clear(); }), "", "", ""},
      // The sizes and overlaps an organisation's own settings must obey.
      {"range of /28", defaults([](OrgDefaults& d) { d.IPv4Range = "100.64.0.0/28"; }), "range_too_small",
       "orgDefaults.ipv4Range", "the IPv4 range must be at least a /24"},
      {"mapping pool of /23", defaults([](OrgDefaults& d) { d.MappingPoolV4 = "100.120.0.0/23"; }),
       "range_too_small", "orgDefaults.mappingPoolV4", "mapping pools must hold at least one mapping block (/22, /118)"},
      {"virtual pool in the range", defaults([](OrgDefaults& d) { d.VirtualPoolV4 = "100.65.0.0/16"; }),
       "pool_overlap", "orgDefaults.virtualPoolV4", "the virtual pool must not overlap the device range"},
      {"virtual pool in the mapping pool", defaults([](OrgDefaults& d) {
         d.IPv4Range = "100.64.0.0/16";
         d.VirtualPoolV4 = "100.120.0.0/16";
       }),
       "pool_overlap", "orgDefaults.virtualPoolV4", "the virtual pool must not overlap the mapping pool"},
      {"mapping pool covering the range", defaults([](OrgDefaults& d) { d.MappingPoolV4 = "100.0.0.0/8"; }),
       "pool_overlap", "orgDefaults.mappingPoolV4", "the mapping pool must not cover the whole device range"},
      {"service address in the virtual pool", defaults([](OrgDefaults& d) {
         d.IPv4Range = "10.0.0.0/16";
         d.MappingPoolV4 = "10.0.4.0/22";
         d.VirtualPoolV4 = "100.100.100.0/24";
       }),
       "pool_overlap", "orgDefaults.mappingPoolV4", "pools must not contain the service address 100.100.100.100"},
      {"bracketed IPv6 resolver", resolvers({"[2001:db8::53]:53", "192.0.2.1:5353"}), "", "", ""},
      {"host name resolver", resolvers({"192.0.2.1:53", "dns.example:53"}), "invalid_resolver", "externalResolvers",
       "\"dns.example:53\" must be ip:port"},
      {"resolver without port", resolvers({"192.0.2.1"}), "invalid_resolver", "externalResolvers", ""},
      {"no resolvers", resolvers({}), "invalid_resolver", "externalResolvers",
       "at least one external resolver is required"},
      {"replication without secret",
       [](UpdateInstanceSettingsInput& in) {
         in.Replication = Replication(true, "b", "k", "");
       },
       "", "", ""},
      {"replication without bucket",
       [](UpdateInstanceSettingsInput& in) { in.Replication = Replication(true, "", "k", ""); },
       "invalid_replication", "replication", "bucket and access key are required"},
      {"ftp endpoint while off", [](UpdateInstanceSettingsInput& in) { in.Replication.Endpoint = "ftp://s3.example"; },
       "invalid_replication", "replication.endpoint", "endpoint must be an http(s) URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("UPDATE instance_settings SET public_url = 'https://before.example.test', updated_at = 1");
    events_.Clear();
    const auto audits = InstanceAudit().size();
    auto in = Valid();
    c.edit(in);
    auto st = Update(in);
    auto row = Must(store().Instance().GetInstanceSettings(ctx_));
    if (c.code.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(row.PublicUrl, c.stored_url);
      EXPECT_EQ(DecodeOrgDefaults(row.OrgDefaults).IPv4Range, c.stored_range);
      EXPECT_EQ(JSONStrings(row.ExternalResolvers), in.ExternalResolvers);
      continue;
    }
    const Error e = ErrorOf(st);
    EXPECT_EQ(e.Status, 400);
    EXPECT_EQ(e.Code, c.code);
    EXPECT_EQ(e.Field, c.field);
    if (!c.message.empty()) {
      EXPECT_EQ(e.Message, c.message);
    }
    // Refused before the write: nothing stored, published or audited.
    EXPECT_EQ(row.PublicUrl, "https://before.example.test");
    EXPECT_EQ(row.UpdatedAt, 1);
    EXPECT_TRUE(events_.Lines().empty());
    EXPECT_EQ(InstanceAudit().size(), audits);
  }
}

TEST_F(InstanceSettingsTest, UpdateSealsReplicationPublishesAndAudits) {
  now_ms_ = 1'700'000'123'000;
  auto in = Valid();
  in.PublicURL = "https://new.example.test/";
  in.ACMEEmail = "ops@example.test";
  in.Replication = Replication(true, "b", "k", "first");
  Must(Update(in));
  EXPECT_EQ(StoredReplication(), in.Replication);
  EXPECT_EQ(events_.Lines(), std::vector<std::string>{"instance.settings  "});
  ASSERT_EQ(InstanceAudit().size(), 1u);
  EXPECT_EQ(InstanceAudit()[0],
            "instance.settings.update|instance||superadmin|superadmin-1|"
            "{\"public_url\":\"https://new.example.test\",\"replication_enabled\":true}");
  // The event dropped the cache: the caller reads its own change.
  auto s = svc_->InstanceSettings(ctx_);
  EXPECT_EQ(s->PublicURL, "https://new.example.test");
  EXPECT_EQ(s->ACMEEmail, "ops@example.test");
  EXPECT_EQ(base::UnixMillis(s->UpdatedAt), 1'700'000'123'000);

  // Another writer replaced the secret without the event: the cache still
  // holds "first", the row "second". Keeping the secret keeps the row's.
  ReplicationConfig changed = in.Replication;
  changed.SecretAccessKey = "second";
  Exec("UPDATE instance_settings SET replication_config_enc = ?1",
       {db::Blob{store().Box.Seal(ReplicationJSON(changed), ReplicationSealBinding())}});
  ASSERT_EQ(svc_->InstanceSettings(ctx_)->Replication.SecretAccessKey, "first");
  in.Replication.SecretAccessKey = "given but not wanted";
  in.KeepReplicationSecret = true;
  Must(Update(in));
  EXPECT_EQ(StoredReplication().SecretAccessKey, "second");

  // Without the flag an empty secret replaces the stored one; replication
  // turned off is still sealed, never stored in the clear.
  in.KeepReplicationSecret = false;
  in.Replication = Replication(false, "", "", "", "https://s3.example.test");
  Must(Update(in));
  EXPECT_EQ(StoredReplication(), in.Replication);
  EXPECT_EQ(InstanceAudit().back(),
            "instance.settings.update|instance||superadmin|superadmin-1|"
            "{\"public_url\":\"https://new.example.test\",\"replication_enabled\":false}");
}

TEST_F(InstanceSettingsTest, StoredOrgDefaultsOverlayTheBuiltInOnes) {
  struct Case {
    std::string json;
    std::function<void(OrgDefaults&)> want;
  } cases[] = {
      {"{}", [](OrgDefaults&) {}},
      {"{\"sessionTtlSeconds\":600}", [](OrgDefaults& d) { d.SessionTTLSeconds = 600; }},
      {"{\"dnsUpstreams\":null}", [](OrgDefaults& d) { d.DNSUpstreams.clear(); }},
      {"{\"dnsUpstreams\":[],\"ipv4Range\":\"10.0.0.0/16\"}",
       [](OrgDefaults& d) {
         d.DNSUpstreams.clear();
         d.IPv4Range = "10.0.0.0/16";
       }},
  };
  for (const auto& c : cases) {
    Exec("UPDATE instance_settings SET org_defaults = ?1", {c.json});
    Must(store().Write(ctx_, [](store::Tx& tx) -> Status {
      tx.Emit(events::kInstanceSettings, "", "");
      return base::Ok();
    }));
    OrgDefaults want;
    c.want(want);
    EXPECT_EQ(svc_->InstanceSettings(ctx_)->OrgDefaults, want) << c.json;
  }
  // What the first start seeds passes the rules an update applies.
  EXPECT_TRUE(validateOrgDefaults(OrgDefaults{}));
}

TEST_F(InstanceSettingsTest, WhileTheRowCannotBeReadReadersGetBootstrapValuesThatAreNotCached) {
  Exec("UPDATE instance_settings SET public_url = 'https://stored.example.test', acme_email = 'a@example.test'");
  Exec("ALTER TABLE instance_settings RENAME TO instance_settings_away");
  for (int i = 0; i < 2; ++i) {
    auto s = svc_->InstanceSettings(ctx_);
    EXPECT_EQ(s->PublicURL, kBootstrapURL);
    EXPECT_EQ(s->OrgDefaults, OrgDefaults{});
    EXPECT_TRUE(s->ExternalResolvers.empty());
    EXPECT_TRUE(s->ACMEEmail.empty());
  }
  EXPECT_FALSE(svc_->EnsureInstance(ctx_));
  const auto lines = log_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("level=ERROR msg=\"load instance settings\" err="), std::string::npos) << lines[0];

  Exec("ALTER TABLE instance_settings_away RENAME TO instance_settings");
  EXPECT_EQ(svc_->PublicURL(), "https://stored.example.test");
  EXPECT_EQ(svc_->InstanceSettings(ctx_)->ACMEEmail, "a@example.test");
}

TEST(OrgIPv6Range, RandomULAAndItsMappingPool) {
  const std::string a = randomULA48(), b = randomULA48();
  EXPECT_NE(a, b);
  for (const auto& text : {a, b}) {
    auto p = netip::Prefix::Parse(text);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(p->bits(), 48);
    EXPECT_EQ(p->Masked().ToString(), text);  // canonical network text
    EXPECT_EQ(p->addr().As16()[0], 0xfd);
    for (int i = 6; i < 16; ++i) EXPECT_EQ(p->addr().As16()[i], 0) << text;
    // The same first three groups, ffff as the fourth, a /64.
    auto pool = netip::Prefix::Parse(mappingV6From(text));
    ASSERT_TRUE(pool) << text;
    EXPECT_EQ(pool->bits(), 64);
    auto want = p->addr().As16();
    want[6] = want[7] = 0xff;
    EXPECT_EQ(pool->addr(), netip::Addr::V6(want)) << text;
  }
  EXPECT_EQ(mappingV6From("fd00:1:2::/48"), "fd00:1:2:ffff::/64");
  EXPECT_THROW(static_cast<void>(mappingV6From("10.0.0.0/8")), base::Abort);
}

}  // namespace
}  // namespace kestramar::core
