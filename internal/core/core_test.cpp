/*
 * Runs the core service and its small helpers against a test store: seeding and caching of the
 * instance settings, the setup token, reactions to events, DNS lookups, audit rows, and the JSON,
 * time and cache utilities. Many tests share one path: change a row by direct SQL, commit a store
 * write that emits an event, then check what the service answers. The SQL alone leaves the
 * settings cache as it was; the committed event is what makes the service drop it. Warnings are
 * part of the expected behaviour, so loggers write to memory sinks that tests read back.
 */
#include "internal/core/dns.h"
#include "internal/core/certificates.h"
#include "internal/core/core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "internal/audit/audit.h"
#include "internal/core/idp_client.h"
#include "internal/core/instance_settings.h"
#include "internal/core/testing.h"
#include "internal/db/migrate.h"
#include "platform/base/rfc3339.h"
#include "platform/oidc/testing/fake_provider.h"

#include "internal/db/sqlcgen/instance_settings.h"
#include "internal/secrets/box.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"
#include "internal/store/testing.h"

namespace kestramar::core {
namespace {

using store::testing::Must;

// Builds no service by itself, so a test can start several over the same rows. A new service has
// not seeded its settings row yet: tests that read settings call EnsureInstance first.
class CoreTest : public store::testing::StoreTest {
 protected:
  // A second call gives another service over the same store and the same sink, which stands for a
  // later start on existing data.
  std::unique_ptr<Service> NewService(std::string bootstrap) {
    return New(store(), base::Logger(sink_, base::LogLevel::kDebug), std::move(bootstrap));
  }
  // Lines from all services of one test collect here, so a count taken after a second service
  // includes what the first one logged.
  std::shared_ptr<base::MemoryLogSink> sink_ = std::make_shared<base::MemoryLogSink>();
};

TEST_F(CoreTest, EnsureInstanceSeedsOnceAndWarnsOnADifferentBootstrapURL) {
  auto svc = NewService("https://access.example.com");
  Must(svc->EnsureInstance(ctx_));
  auto s = svc->InstanceSettings(ctx_);
  EXPECT_EQ(s->PublicURL, "https://access.example.com");
  EXPECT_EQ(s->OrgDefaults, OrgDefaults{});
  // The test configures no resolvers, so these two are what a newly seeded instance gets.
  EXPECT_EQ(s->ExternalResolvers.size(), 2u);
  EXPECT_FALSE(s->Replication.Enabled);
  // An empty log at this point proves that the one line counted below comes from the second
  // service.
  EXPECT_TRUE(sink_->Lines().empty());

  auto again = NewService("https://other.example.com:8443");
  // The row already exists, so the bootstrap URL given here is only compared with the stored one.
  // The call still succeeds; the difference costs a warning, not the start.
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
  // The trailing slash is dropped before the URL is served. The row written below ends in two
  // slashes, and both go as well.
  auto svc = NewService("https://access.example.com/");
  Must(svc->EnsureInstance(ctx_));
  EXPECT_EQ(svc->PublicURL(), "https://access.example.com");
  ReplicationConfig replication;
  replication.Enabled = true;
  replication.Bucket = "b";
  replication.AccessKeyID = "k";
  // The service opens this column itself, so the test has to seal the JSON with the store's own
  // box and the same binding.
  const std::string sealed = store().Box.Seal(ReplicationJSON(replication), ReplicationSealBinding());
  // This update bypasses the service and emits nothing. The org_defaults text is partial on
  // purpose: sessionTtlSeconds is set to 600, the null dnsUpstreams must read as an empty list,
  // and the absent members must keep their defaults.
  Exec("UPDATE instance_settings SET public_url = 'https://new.example.com//', replication_config_enc = ?1, "
       "org_defaults = '{\"sessionTtlSeconds\":600,\"dnsUpstreams\":null}'",
       {db::Blob{sealed}});
  EXPECT_EQ(svc->PublicURL(), "https://access.example.com");  // still cached
  // The transaction changes no row and carries only the event. The reads below follow without any
  // wait, so the cache has to be dropped by the time Write returns.
  Must(store().Write(ctx_, [&](store::Tx& tx) -> base::Status {
    tx.Emit(events::kInstanceSettings, "", "");
    return base::Ok();
  }));
  auto s = svc->InstanceSettings(ctx_);
  EXPECT_EQ(svc->PublicURL(), "https://new.example.com");
  EXPECT_TRUE(s->Replication.Enabled);
  EXPECT_EQ(s->Replication.Bucket, "b");
  EXPECT_EQ(s->OrgDefaults.SessionTTLSeconds, 600);
  EXPECT_TRUE(s->OrgDefaults.DNSUpstreams.empty());
  EXPECT_EQ(s->OrgDefaults.NodeKeyTTLSeconds, OrgDefaults{}.NodeKeyTTLSeconds);
}

TEST_F(CoreTest, ARowReadBeforeAChangeNeverOutlivesTheChangesInvalidation) {
  auto svc = NewService("https://access.example.com");
  Must(svc->EnsureInstance(ctx_));
  // The row is updated before the event is emitted. In the other order a reader could refill the
  // cache from the old row after the event, and nothing would empty it again.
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
  // The hook runs inside the reader, between its read of the row and its fill of the cache, which
  // makes the race happen on one thread at a fixed point.
  svc->SetSettingsReadHookForTest([&] {
    // Later reloads run the hook too. Without this guard each of them would invalidate its own
    // fill, and the cache would never keep a value.
    if (std::exchange(changed, true)) return;
    change("https://new.example.com");
  });
  // The reader still returns the row it read, although that row is already out of date. What it
  // must not do is leave it in the cache.
  EXPECT_EQ(svc->InstanceSettings(ctx_)->PublicURL, "https://old.example.com");
  ASSERT_TRUE(changed);
  // Had the late fill been stored, this read would find the old URL there, with no further event
  // to remove it.
  EXPECT_EQ(svc->InstanceSettings(ctx_)->PublicURL, "https://new.example.com");
  EXPECT_EQ(svc->PublicURL(), "https://new.example.com");
}

TEST_F(CoreTest, SetupTokenIsReplacedAtEveryStartUntilASuperadminExists) {
  auto svc = NewService("https://access.example.com");
  Must(svc->EnsureInstance(ctx_));
  // Each call makes a fresh token and overwrites the stored one, so a token from an earlier start
  // stops matching once the next start has run.
  const std::string first = Must(svc->PrepareSetupToken(ctx_));
  const std::string second = Must(svc->PrepareSetupToken(ctx_));
  EXPECT_TRUE(secrets::ParseToken(first, "setup"));
  EXPECT_NE(first, second);
  auto secret = Must(store().Instance().GetInstanceSecret(ctx_, "setup_token"));
  ASSERT_TRUE(secret.ValueEnc);
  // The token is stored sealed, and its binding names the table, the column and the row. Opening
  // it gives the second token, which shows that the first was replaced and not kept beside it.
  EXPECT_EQ(Must(store().Box.Open(*secret.ValueEnc, secrets::SealBinding("instance_secrets", "value", "setup_token"))),
            second);

  // One row is enough to end setup. The hash is a mere filler, as nobody logs in here.
  Exec("INSERT INTO superadmins (id, username, password_hash, webauthn_user_id, created_at, updated_at) VALUES ('s1', 'root', 'x', x'01', 1, 1)");
  EXPECT_FALSE(Must(svc->SetupRequired(ctx_)));
  // An empty string means that no setup token is needed; it is not an error.
  EXPECT_EQ(Must(svc->PrepareSetupToken(ctx_)), "");
}

TEST_F(CoreTest, UnreadableStoredSettingsAreLoggedAndRunOnTheirDefaults) {
  auto svc = NewService("https://access.example.com");
  Must(svc->EnsureInstance(ctx_));
  // The blob opens and is valid JSON, but "enabled" holds a string where a boolean belongs. Only
  // that member may be lost; "bucket" beside it must survive.
  const std::string sealed = store().Box.Seal("{\"enabled\":\"yes\",\"bucket\":\"b\"}", ReplicationSealBinding());
  // One update damages the columns in different ways: org_defaults has a bad member next to a good
  // one, and external_resolvers is an object instead of an array.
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
  // An unreadable resolver list becomes empty. It does not go back to the two resolvers a new
  // instance is seeded with.
  EXPECT_TRUE(s->ExternalResolvers.empty());
  EXPECT_EQ(s->Replication.Bucket, "b");
  EXPECT_FALSE(s->Replication.Enabled);
  const std::string msg =
      "level=WARN msg=\"a stored instance setting cannot be read; defaults stand in for what cannot\" ";
  // The order matters, because line i of the log is compared with entry i here.
  const std::vector<std::string> want = {
      msg + "setting=external_resolvers err=\"the value is not an array of strings\"",
      msg + "setting=org_defaults err=\"member sessionTtlSeconds is not an integer\"",
      msg + "setting=replication_config err=\"member enabled is not true or false\"",
  };
  const auto lines = sink_->Lines();
  // Equal sizes mean one warning for each damaged column and nothing else in the log. It is an
  // ASSERT because the loop below indexes both lists.
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
}

// A data directory written before the shared relay map column took its
// current name (schema version 35): it opens and migrates, and its sealed
// replication settings are shown with their secret, which a write that
// keeps the secret keeps.
TEST(StoredData, ADataDirectoryFromBeforeTheRelayMapColumnRenameKeepsItsReplicationSettings) {
  const base::Context ctx = base::Context::Background();
  db::testing::TempDir dir;
  // The same box seals the old row and later serves the store, since a box with another key could
  // not open what this one sealed.
  const secrets::Box box = Must(secrets::NewBox(std::string(secrets::kMasterKeySize, 'k'), "db"));
  ReplicationConfig replication;
  replication.Enabled = true;
  replication.Bucket = "backups";
  replication.AccessKeyID = "key-id";
  replication.SecretAccessKey = "kept-secret";
  {
    // The old connection lives in its own block, so it is gone before the directory is opened
    // again below.
    auto old = db::testing::MustOpenConn((dir.path() / db::kFileName).string());
    ASSERT_TRUE(old);
    // Migration stops at version 35, so the insert that follows meets the table as it was then. It
    // leaves the relay map column out, and the "{}" checked later is that column's default carried
    // through the rename.
    Must(db::Migrate(ctx, *old, 35));
    Must(old->ExecContext(ctx,
                          "INSERT INTO instance_settings (id, public_url, replication_config_enc, org_defaults, updated_at) "
                          "VALUES (1, 'https://access.example.test', ?1, '{}', 1)",
                          std::vector<db::Value>{db::Blob{box.Seal(ReplicationJSON(replication), ReplicationSealBinding())}}));
  }
  auto opened = Must(db::Open(ctx, dir.path().string()));
  events::Bus bus;
  {
    // The store and the service live in this inner block so that both are destroyed before the
    // database under them is closed.
    store::Store st(*opened, box, bus, [] { return base::FromUnixMillis(1'700'000'000'000); });
    auto sink = std::make_shared<base::MemoryLogSink>();
    auto svc = New(st, base::Logger(sink, base::LogLevel::kDebug), "https://access.example.test");
    Must(svc->EnsureInstance(ctx));
    // The whole struct is compared, so the secret has to come back as well, not just the bucket
    // and the key id.
    EXPECT_EQ(svc->InstanceSettings(ctx)->Replication, replication);
    EXPECT_EQ(db::testing::Scalar(opened->Reader(), "SELECT shared_relay_map FROM instance_settings"), "{}");

    UpdateInstanceSettingsInput in;
    in.PublicURL = "https://access.example.test";
    in.ExternalResolvers = {"192.0.2.53:53"};
    in.Replication = replication;
    // The input carries an empty secret together with the keep flag, so the stored "kept-secret"
    // has to be merged in. The comparison after the update would fail if the empty string were
    // saved.
    in.Replication.SecretAccessKey = "";
    in.KeepReplicationSecret = true;
    Must(svc->UpdateInstanceSettings(ctx, audit::SystemActor(), in));
    EXPECT_EQ(svc->InstanceSettings(ctx)->Replication, replication);
    for (const std::string& line : sink->Lines()) EXPECT_EQ(line.find("level=ERROR"), std::string::npos) << line;
  }
  Must(opened->Close());
}

TEST(JSONStrings, AnythingButAnArrayOfStringsIsEmptyAndSaysWhy) {
  struct Case {
    std::string json;
    std::vector<std::string> want;
    // The start of the expected message; what follows "not JSON: " is left open. Empty means that
    // no problem may be reported.
    std::string problem;
  } cases[] = {
      {"", {}, "not JSON: "},
      {"null", {}, "the value is not an array of strings"},
      {"{\"a\":1}", {}, "the value is not an array of strings"},
      {"[\"1.1.1.1:53\", 7]", {"1.1.1.1:53"}, "the value holds an element that is not a string"},
      {"[\"1.1.1.1:53\"]", {"1.1.1.1:53"}, ""},
      // Read on the short way and through the parser alike.
      {" [ \"a\" ,\"\", \"b c\"\n] ", {"a", "", "b c"}, ""},
      {"[]", {}, ""},
      {"[\"a\\\"b\", \"\\u00e9\", \"\xc3\xa9\"]", {"a\"b", "\xc3\xa9", "\xc3\xa9"}, ""},
      {"[\"a\",]", {}, "not JSON: "},
      {"[\"a\"] x", {}, "not JSON: "},
      {"[\"a\"", {}, "not JSON: "},
      {"[\"a\xff\"]", {}, "not JSON: "},
      {"[\"a\tb\"]", {}, "not JSON: "},
  };
  for (const auto& c : cases) {
    std::string problem;
    EXPECT_EQ(JSONStrings(c.json, &problem), c.want) << c.json;
    // Every text starts with the empty string, so the first half alone would accept any message
    // where none is expected. The second half closes that gap.
    EXPECT_TRUE(problem.starts_with(c.problem) && (c.problem.empty() == problem.empty())) << c.json << ": " << problem;
  }
}

TEST(Helpers, TimesTextsAndJSON) {
  EXPECT_EQ(base::FormatRfc3339(FromMs(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(ms(FromMs(0)), 0);
  // The 123 milliseconds must survive the round trip; a conversion through whole seconds would
  // lose them.
  EXPECT_EQ(ms(FromMs(1'700'000'000'123)), 1'700'000'000'123);
  // Time zero is a value and is stored as 0, while the empty string below becomes null.
  EXPECT_EQ(nullMs(FromMs(0)), std::optional<std::int64_t>(0));
  EXPECT_EQ(nullStr(""), std::nullopt);
  // Only the empty string counts as null. Nothing is trimmed, so a single space is kept.
  EXPECT_EQ(nullStr(" "), std::optional<std::string>(" "));
  // An empty list is written as "[]" and not as "null", whatever the text it was read from.
  for (const char* text : {"", "null", "{\"a\":1}"}) EXPECT_EQ(jsonStr(JSONStrings(text)), "[]") << text;
  EXPECT_EQ(jsonStr(std::vector<std::string>{"a\"b", "c"}), "[\"a\\\"b\",\"c\"]");
  // std::map iterates in key order, so the output is the same however the entries were added.
  EXPECT_EQ(jsonStr(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}), "{\"a\":\"1\",\"b\":\"2\"}");
}

TEST(ConcurrentMap, ValuesAreReplacedWholeAndReadersKeepWhatTheyLoaded) {
  ConcurrentMap<std::vector<int>> m;
  m.Store("org/a", std::vector<int>{1});
  // This pointer shares ownership of the stored vector. The next Store swaps in a new vector
  // instead of writing into this one, so a reader can go on using what it loaded without a lock.
  auto held = m.Load("org/a");
  m.Store("org/a", std::vector<int>{2, 3});
  EXPECT_EQ(*held, std::vector<int>{1});
  EXPECT_EQ(*m.Load("org/a"), (std::vector<int>{2, 3}));
  m.Store("org/b", std::vector<int>{4});
  m.Store("org/a", ConcurrentMap<std::vector<int>>::Ptr());  // storing none deletes
  EXPECT_EQ(m.Load("org/a"), nullptr);
  // Only "org/b" is left to match here, because "org/a" was deleted by the null store above.
  m.DeleteIf([](std::string_view key) { return key.starts_with("org/"); });
  EXPECT_EQ(m.Size(), 0u);
}

TEST(SnapshotCache, EveryThreadSeesTheChangeAndNoCacheAnswersForAnother) {
  // Held through a pointer so that the test can destroy the cache and build another in its place
  // further down.
  auto cache = std::make_unique<SnapshotCache<std::string>>();
  EXPECT_EQ(cache->Load(), nullptr);
  // A fill passes the generation it saw before it read its data, and is kept only if that
  // generation is still the current one.
  ASSERT_TRUE(cache->StoreIfCurrent(cache->Generation(), std::make_shared<const std::string>("v1")));
  // Each call uses a new thread, whose slot starts empty. The join ends the thread before got is
  // read, so no lock is needed.
  auto load_elsewhere = [&] {
    std::shared_ptr<const std::string> got;
    std::thread([&] { got = cache->Load(); }).join();
    return got;
  };
  EXPECT_EQ(*load_elsewhere(), "v1");  // now held in that thread's slot
  EXPECT_EQ(*cache->Load(), "v1");
  // A fill begun before an invalidation stores nothing.
  const auto before = cache->Generation();
  cache->Invalidate();
  EXPECT_FALSE(cache->StoreIfCurrent(before, std::make_shared<const std::string>("stale")));
  // This thread's slot was filled with "v1" above, so the slot has to notice the invalidation too,
  // not just the shared value.
  EXPECT_EQ(cache->Load(), nullptr);
  ASSERT_TRUE(cache->StoreIfCurrent(cache->Generation(), std::make_shared<const std::string>("v2")));
  EXPECT_EQ(*cache->Load(), "v2");
  const auto handed_out = cache->Load();
  EXPECT_EQ(*load_elsewhere(), "v2");
  // A new cache, possibly at the address of the old one, starts empty.
  cache.reset();
  cache = std::make_unique<SnapshotCache<std::string>>();
  // This thread's slot last held "v2" from the destroyed cache. If slots were matched by address
  // alone, the new cache could answer with it.
  EXPECT_EQ(cache->Load(), nullptr);
  EXPECT_EQ(*handed_out, "v2");  // what was handed out lives on
}

// Adds event shortcuts to a fixture that already has a running service in svc_, with test doubles
// for DNS and for the hooks.
class ServiceTest : public testing::DomainTest {
 protected:
  // Commits a transaction that holds nothing but the event. Caches have been updated when this
  // returns; a logout delivery may still be running.
  void Emit(std::string kind, std::string org, std::string id) {
    Must(store().Write(ctx_, [&](store::Tx& tx) -> base::Status {
      tx.Emit(kind, org, id);
      return base::Ok();
    }));
  }
  // A column name cannot be a bound parameter, so it is joined into the statement and must be a
  // literal from the test. The value is bound. The event comes last so that the next read finds
  // the new row.
  void ChangeSettings(const std::string& column, const std::string& value) {
    Exec("UPDATE instance_settings SET " + column + " = ?1", {value});
    Emit(events::kInstanceSettings, "", "");
  }
};

TEST_F(CoreTest, NewLeavesEveryHookEmptyAndASetterReplacesItWhole) {
  auto svc = NewService("https://access.example.com");
  EXPECT_EQ(svc->Pinger(), nullptr);
  EXPECT_EQ(svc->Availability(), nullptr);
  EXPECT_EQ(svc->WireGuardOnly(), nullptr);
  EXPECT_EQ(svc->Dialer(), nullptr);
  EXPECT_FALSE(svc->Online);
  EXPECT_FALSE(svc->BuiltinGateway.load());
  EXPECT_FALSE(svc->Certificates().ACMEDNS.load());
  EXPECT_EQ(svc->DNS().FilterListHTTP, nullptr);
  EXPECT_EQ(svc->LogoutHTTP, nullptr);
  EXPECT_TRUE(svc->TrustRoots.empty());
  // The resolver and the identity provider manager are the exceptions: New fills them in, so they
  // can be used without a setter.
  ASSERT_NE(svc->Resolver, nullptr);
  ASSERT_NE(svc->IdP, nullptr);

  svc->SetAvailability([](const base::Context&, const std::string&) {
    return std::map<std::string, std::string>{{"r1", "first"}};
  });
  // Loading gives a pointer that keeps its function alive after the setter has replaced it, so a
  // call in progress is not cut off.
  auto loaded = svc->Availability();
  svc->SetAvailability([](const base::Context&, const std::string&) {
    return std::map<std::string, std::string>{{"r1", "second"}};
  });
  // A reader calls what it loaded; the next load finds the replacement.
  EXPECT_EQ((*loaded)(ctx_, "o").at("r1"), "first");
  EXPECT_EQ((*svc->Availability())(ctx_, "o").at("r1"), "second");
  // Clearing makes the load return a null pointer rather than a pointer to an empty function, so
  // callers need to check only the pointer.
  svc->SetAvailability(nullptr);
  EXPECT_EQ(svc->Availability(), nullptr);
}

TEST_F(ServiceTest, DeletingAnOrganisationDropsItsSignersOnly) {
  // Keys are the organisation id, a slash and the algorithm. Dropping an organisation therefore
  // has to cover both of its algorithms and stop at the slash-delimited id.
  for (const char* key : {"org-a/RS256", "org-a/ES256", "org-b/RS256", "org-b/ES256"}) {
    // The last member stays null because nothing is signed here; the test looks only at presence
    // and KeyID.
    Signers().Store(key, signer{std::string("kid-") + key, "RS256", nullptr});
  }
  Emit(events::kOrgDeleted, "org-a", "");
  EXPECT_EQ(Signers().Load("org-a/RS256"), nullptr);
  EXPECT_EQ(Signers().Load("org-a/ES256"), nullptr);
  ASSERT_NE(Signers().Load("org-b/RS256"), nullptr);
  EXPECT_EQ(Signers().Load("org-b/RS256")->KeyID, "kid-org-b/RS256");
  // A rotation drops them too.
  Emit(events::kOrgSigningKeys, "org-b", "");
  // The "org-a" signers went with the first event, so zero means that the rotation removed both of
  // "org-b".
  EXPECT_EQ(Signers().Size(), 0u);
}

TEST_F(ServiceTest, TheRedirectURIFollowsThePublicURLAtItsNextUse) {
  EXPECT_EQ(svc_->IdP->RedirectURI(), std::string(kBootstrapURL) + "/auth/callback");
  ChangeSettings("public_url", "https://new.example.test:8443/");
  // The URI is built from the current public URL at each call. The slash at the end of the setting
  // is gone, otherwise the path would begin with two.
  EXPECT_EQ(svc_->IdP->RedirectURI(), "https://new.example.test:8443/auth/callback");
}

TEST_F(ServiceTest, AChangedIdentityProviderIsForgottenWithItsRefreshVariant) {
  auto op = std::make_shared<oidc::testing::FakeProvider>();
  // The manager is replaced after the service was built, so the event handler has to reach it
  // through svc_->IdP when it runs and not through a pointer taken earlier.
  svc_->IdP = std::make_unique<idp::Manager>([] { return std::string("https://km.test"); }, op);
  for (const std::string id : {"idp-1", "idp-1#refresh", "idp-2"}) {
    idp::Config cfg;
    cfg.ID = id;
    cfg.Issuer = oidc::testing::FakeProvider::kIssuer;
    cfg.ClientID = "kestra";
    // Building the URL is what puts the provider into the manager's cache; the URL itself does not
    // matter here.
    ASSERT_TRUE(svc_->IdP->AuthURL(ctx_, "state", "nonce", "verifier", cfg, "", false));
  }
  // The event names "idp-1" alone, yet the entry with the "#refresh" suffix has to go with it, or
  // refreshes would continue on the old configuration.
  Emit(events::kOrgIdp, "org-a", "idp-1");
  EXPECT_FALSE(svc_->IdP->Cached("idp-1"));
  EXPECT_FALSE(svc_->IdP->Cached("idp-1#refresh"));
  EXPECT_TRUE(svc_->IdP->Cached("idp-2"));
}

TEST_F(ServiceTest, ARevokedSessionsLogoutRunsAsATaskThatCloseWaitsFor) {
  // Has to be set before the event, as it makes the fake logout block until it is cancelled. A
  // delivery that ended by itself would prove nothing about Close.
  hooks_.logout_waits_for_cancel = true;
  Emit(events::kOrgOIDCSessionRevoked, "org-a", "session-1");
  // The commit returned while the delivery runs on: it ends only when
  // Close cancels it, and Close returns only after it has.
  hooks_.WaitForLogouts(1);
  EXPECT_THAT(hooks_.CallsOf("logout"),
              ::testing::ElementsAre(testing::RecordingHooks::Call{"logout", "org-a", "session-1"}));
  svc_->Close();
  EXPECT_EQ(hooks_.LogoutsCancelled(), 1u);

  // The store still commits and delivers events after Close, but the service starts no new task:
  // the call count stays at one and a log line tells why.
  Emit(events::kOrgOIDCSessionRevoked, "org-a", "session-2");
  EXPECT_EQ(hooks_.CallsOf("logout").size(), 1u);
  EXPECT_THAT(log_->Lines().back(), ::testing::HasSubstr("back-channel logout not started"));
}

TEST_F(ServiceTest, ResolverAsksTheResolversOfTheCurrentSettingsInOrder) {
  ChangeSettings("external_resolvers", "[\"192.0.2.1:53\", \"[2001:db8::1]:53\"]");
  // Answers are registered under the name with its final dot. The lookup below leaves the dot out,
  // so the resolver has to add it.
  dns_->Answer("_proof.example.com.", DNSType::kTXT, {"kestramar-verify=abc"});
  EXPECT_EQ(Must(svc_->Resolver->LookupTXT(ctx_, "_proof.example.com")),
            std::vector<std::string>{"kestramar-verify=abc"});
  // NXDOMAIN is a valid answer, so the result is an empty list and not an error, and the second
  // server is not asked.
  EXPECT_TRUE(Must(svc_->Resolver->LookupTXT(ctx_, "missing.example.com.")).empty());  // NXDOMAIN
  // A server that fails is passed over; when all fail the last failure counts.
  dns_->FailServer("192.0.2.1:53", 2);
  EXPECT_EQ(Must(svc_->Resolver->LookupTXT(ctx_, "_proof.example.com")).size(), 1u);
  dns_->FailServer("[2001:db8::1]:53", -1);
  // Both servers fail now. The error names the second one because it was asked last.
  auto failed = svc_->Resolver->LookupTXT(ctx_, "_proof.example.com");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "dns [2001:db8::1]:53: i/o timeout");
  // The six questions come from four lookups: one each for the first two, which the first server
  // answered, and two each for the later ones. A failed server is not asked again within the same
  // lookup.
  EXPECT_EQ(dns_->Questions(), (std::vector<std::string>{
                                   "192.0.2.1:53 _proof.example.com. TXT",
                                   "192.0.2.1:53 missing.example.com. TXT",
                                   "192.0.2.1:53 _proof.example.com. TXT",
                                   "[2001:db8::1]:53 _proof.example.com. TXT",
                                   "192.0.2.1:53 _proof.example.com. TXT",
                                   "[2001:db8::1]:53 _proof.example.com. TXT",
                               }));
  // The next lookup after a change of the setting asks the new list.
  ChangeSettings("external_resolvers", "[\"198.51.100.7:5353\"]");
  dns_->Answer("host.example.com.", DNSType::kA, {"198.51.100.20"});
  dns_->Answer("host.example.com.", DNSType::kAAAA, {"2001:db8::20"});
  EXPECT_EQ(Must(svc_->Resolver->LookupHost(ctx_, "host.example.com")).Addresses,
            (std::vector<std::string>{"198.51.100.20", "2001:db8::20"}));
  // The host lookup asks for A before AAAA, so the last question is the AAAA one, and it went to
  // the new server.
  EXPECT_EQ(dns_->Questions().back(), "198.51.100.7:5353 host.example.com. AAAA");
  // An empty list is an error at lookup time; the resolver does not fall back to the seeded
  // servers.
  ChangeSettings("external_resolvers", "[]");
  auto none = svc_->Resolver->LookupTXT(ctx_, "_proof.example.com");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no external resolvers configured");
}

TEST_F(ServiceTest, CachedSettingsRunNoStatementAndAReloadOne) {
  // Besides checking the value, this makes sure the cache is filled before statements are counted.
  ASSERT_EQ(svc_->PublicURL(), kBootstrapURL);
  EXPECT_TRUE(StatementsOf([&] {
                for (int i = 0; i < 3; ++i) EXPECT_EQ(svc_->PublicURL(), kBootstrapURL);
              }).empty());
  Emit(events::kInstanceSettings, "", "");
  // Two reads follow one invalidation: the first loads the row and the second must be served from
  // the cache, hence a single statement.
  const auto statements = StatementsOf([&] {
    svc_->InstanceSettings(ctx_);
    svc_->InstanceSettings(ctx_);
  });
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_THAT(statements[0], ::testing::HasSubstr("FROM instance_settings"));
}

TEST_F(ServiceTest, AuditRecordsAreReadBackWithTheirActorAndDetails) {
  const std::string org = Org("acme");
  // The last field is a support access id. It has no place in the details passed below, but has to
  // turn up there in the stored record.
  const audit::Actor actor{"superadmin", "sa-1", "Root", "192.0.2.13", "support-9"};
  // Both records are written in one transaction. If the first fails, KM_TRY returns its status and
  // the second is not attempted.
  Must(store().Write(ctx_, [&](store::Tx& tx) -> base::Status {
    KM_TRY(audit::Org(ctx_, tx, org, actor, "org.update", "org", org, {{"name", "Acme"}, {"n", 2}}));
    return audit::Instance(ctx_, tx, audit::SystemActor(), "org.delete", "org", org, {});
  }));
  // The "org.delete" record has the same organisation as its target but was written as an instance
  // record, so it must not appear in this list.
  EXPECT_EQ(AuditActions(org), std::vector<std::string>{"org.update"});
  // The expected details name their members in another order than they were passed, so the match
  // must not depend on the order of the text.
  EXPECT_THAT(AuditRecords(org),
              ::testing::ElementsAre(testing::AuditIs({
                  .action = "org.update", .actor = actor, .target_type = "org", .target_id = org,
                  .details = R"({"n": 2, "support_access_id": "support-9", "name": "Acme"})"})));
  // Target type and id are left out here although the record has both: fields that are not given
  // are not compared.
  EXPECT_THAT(InstanceAuditRecords(), ::testing::ElementsAre(testing::AuditIs({
                                          .action = "org.delete", .actor = audit::SystemActor(), .details = "{}"})));
  // A mismatch says what differs.
  EXPECT_EQ(testing::AuditMismatch(InstanceAuditRecords()[0], {.action = "org.delete", .target_id = "x"}),
            "target id is \"" + org + "\", not \"x\"");
}

}  // namespace
}  // namespace kestramar::core
