#include "internal/core/core.h"

#include <gtest/gtest.h>

#include <utility>

#include "internal/db/sqlcgen/instance_settings.h"
#include "internal/secrets/box.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"
#include "internal/store/testing.h"

namespace kestramar::core {
namespace {

using store::testing::Must;

class CoreTest : public store::testing::StoreTest {
 protected:
  std::unique_ptr<Service> NewService(std::string bootstrap) {
    return New(store(), base::Logger(sink_, base::LogLevel::kDebug), std::move(bootstrap));
  }
  std::shared_ptr<base::MemoryLogSink> sink_ = std::make_shared<base::MemoryLogSink>();
};

TEST_F(CoreTest, EnsureInstanceSeedsOnceAndWarnsOnADifferentBootstrapURL) {
  auto svc = NewService("https://access.example.com");
  Must(svc->EnsureInstance(ctx_));
  auto s = svc->InstanceSettings(ctx_);
  EXPECT_EQ(s->PublicURL, "https://access.example.com");
  EXPECT_EQ(s->OrgDefaults, OrgDefaults{});
  EXPECT_EQ(s->ExternalResolvers.size(), 2u);
  EXPECT_FALSE(s->Litestream.Enabled);
  EXPECT_TRUE(sink_->Lines().empty());

  auto again = NewService("https://other.example.com:8443");
  Must(again->EnsureInstance(ctx_));
  EXPECT_EQ(again->PublicURL(), "https://access.example.com");
  ASSERT_EQ(sink_->Lines().size(), 1u);
  EXPECT_NE(sink_->Lines()[0].find("level=WARN msg=\"bootstrap public_url differs from the stored instance setting; "
                                   "the stored value is used\" bootstrap=https://other.example.com:8443 "
                                   "stored=https://access.example.com"),
            std::string::npos)
      << sink_->Lines()[0];
}

TEST_F(CoreTest, SettingsCacheIsDroppedByTheSettingsEvent) {
  auto svc = NewService("https://access.example.com/");
  Must(svc->EnsureInstance(ctx_));
  EXPECT_EQ(svc->PublicURL(), "https://access.example.com");
  LitestreamConfig replication;
  replication.Enabled = true;
  replication.Bucket = "b";
  replication.AccessKeyID = "k";
  const std::string sealed = store().Box.Seal(LitestreamJSON(replication), ReplicationSealBinding());
  Exec("UPDATE instance_settings SET public_url = 'https://new.example.com//', replication_config_enc = ?1, "
       "org_defaults = '{\"sessionTtlSeconds\":600,\"dnsUpstreams\":null}'",
       {db::Blob{sealed}});
  EXPECT_EQ(svc->PublicURL(), "https://access.example.com");  // still cached
  Must(store().Write(ctx_, [&](store::Tx& tx) -> base::Status {
    tx.Emit(events::kInstanceSettings, "", "");
    return base::Ok();
  }));
  auto s = svc->InstanceSettings(ctx_);
  EXPECT_EQ(svc->PublicURL(), "https://new.example.com");
  EXPECT_TRUE(s->Litestream.Enabled);
  EXPECT_EQ(s->Litestream.Bucket, "b");
  EXPECT_EQ(s->OrgDefaults.SessionTTLSeconds, 600);
  EXPECT_TRUE(s->OrgDefaults.DNSUpstreams.empty());
  EXPECT_EQ(s->OrgDefaults.NodeKeyTTLSeconds, OrgDefaults{}.NodeKeyTTLSeconds);
}

TEST_F(CoreTest, ARowReadBeforeAChangeNeverOutlivesTheChangesInvalidation) {
  auto svc = NewService("https://access.example.com");
  Must(svc->EnsureInstance(ctx_));
  auto change = [&](const std::string& url) {
    Exec("UPDATE instance_settings SET public_url = ?1", {url});
    Must(store().Write(ctx_, [&](store::Tx& tx) -> base::Status {
      tx.Emit(events::kInstanceSettings, "", "");
      return base::Ok();
    }));
  };
  change("https://old.example.com");  // empties the cache
  // The change commits, and its event empties the cache, after the reader
  // has read the old row but before it fills the cache.
  bool changed = false;
  svc->SetSettingsReadHookForTest([&] {
    if (std::exchange(changed, true)) return;
    change("https://new.example.com");
  });
  EXPECT_EQ(svc->InstanceSettings(ctx_)->PublicURL, "https://old.example.com");
  ASSERT_TRUE(changed);
  EXPECT_EQ(svc->InstanceSettings(ctx_)->PublicURL, "https://new.example.com");
  EXPECT_EQ(svc->PublicURL(), "https://new.example.com");
}

TEST_F(CoreTest, SetupTokenIsReplacedAtEveryStartUntilASuperadminExists) {
  auto svc = NewService("https://access.example.com");
  Must(svc->EnsureInstance(ctx_));
  const std::string first = Must(svc->PrepareSetupToken(ctx_));
  const std::string second = Must(svc->PrepareSetupToken(ctx_));
  EXPECT_TRUE(secrets::ParseToken(first, "setup"));
  EXPECT_NE(first, second);
  auto secret = Must(store().Instance().GetInstanceSecret(ctx_, "setup_token"));
  ASSERT_TRUE(secret.ValueEnc);
  EXPECT_EQ(Must(store().Box.Open(*secret.ValueEnc, secrets::SealBinding("instance_secrets", "value", "setup_token"))),
            second);

  Exec("INSERT INTO superadmins (id, username, password_hash, webauthn_user_id, created_at, updated_at) VALUES ('s1', 'root', 'x', x'01', 1, 1)");
  EXPECT_FALSE(Must(svc->SetupRequired(ctx_)));
  EXPECT_EQ(Must(svc->PrepareSetupToken(ctx_)), "");
}

TEST_F(CoreTest, UnreadableStoredSettingsAreLoggedAndRunOnTheirDefaults) {
  auto svc = NewService("https://access.example.com");
  Must(svc->EnsureInstance(ctx_));
  const std::string sealed = store().Box.Seal("{\"enabled\":\"yes\",\"bucket\":\"b\"}", ReplicationSealBinding());
  Exec("UPDATE instance_settings SET org_defaults = '{\"sessionTtlSeconds\":\"soon\",\"ipv4Range\":\"10.0.0.0/8\"}', "
       "external_resolvers = '{\"a\":1}', replication_config_enc = ?1",
       {db::Blob{sealed}});
  Must(store().Write(ctx_, [&](store::Tx& tx) -> base::Status {
    tx.Emit(events::kInstanceSettings, "", "");
    return base::Ok();
  }));
  auto s = svc->InstanceSettings(ctx_);
  // What can be read is used; the rest keeps its default.
  EXPECT_EQ(s->OrgDefaults.IPv4Range, "10.0.0.0/8");
  EXPECT_EQ(s->OrgDefaults.SessionTTLSeconds, OrgDefaults{}.SessionTTLSeconds);
  EXPECT_TRUE(s->ExternalResolvers.empty());
  EXPECT_EQ(s->Litestream.Bucket, "b");
  EXPECT_FALSE(s->Litestream.Enabled);
  const std::string msg =
      "level=WARN msg=\"a stored instance setting cannot be read; defaults stand in for what cannot\" ";
  const std::vector<std::string> want = {
      msg + "setting=external_resolvers err=\"the value is not an array of strings\"",
      msg + "setting=org_defaults err=\"member sessionTtlSeconds is not an integer\"",
      msg + "setting=replication_config err=\"member enabled is not true or false\"",
  };
  const auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
}

TEST(JSONStrings, AnythingButAnArrayOfStringsIsEmptyAndSaysWhy) {
  struct Case {
    std::string json;
    std::vector<std::string> want;
    std::string problem;
  } cases[] = {
      {"", {}, "not JSON: "},
      {"null", {}, "the value is not an array of strings"},
      {"{\"a\":1}", {}, "the value is not an array of strings"},
      {"[\"1.1.1.1:53\", 7]", {"1.1.1.1:53"}, "the value holds an element that is not a string"},
      {"[\"1.1.1.1:53\"]", {"1.1.1.1:53"}, ""},
  };
  for (const auto& c : cases) {
    std::string problem;
    EXPECT_EQ(JSONStrings(c.json, &problem), c.want) << c.json;
    EXPECT_TRUE(problem.starts_with(c.problem) && (c.problem.empty() == problem.empty())) << c.json << ": " << problem;
  }
}

}  // namespace
}  // namespace kestramar::core
