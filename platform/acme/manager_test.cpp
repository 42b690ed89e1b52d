#include "platform/acme/manager.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/acme/certs.h"
#include "platform/base/sleep.h"

namespace kestramar::acme {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Issues certificates valid from an hour before the manager's clock for
// seven days; fails while told to; while `hold` is set, waits for the
// context to end instead.
class FakeIssuer final : public Issuer {
 public:
  explicit FakeIssuer(std::shared_ptr<base::ManualClock> clock) : clock_(std::move(clock)) {}
  base::Result<IssuedCertificate> Issue(const base::Context& ctx, const std::vector<std::string>& names,
                                        int attempt) override {
    bool hold_this = false;
    {
      std::lock_guard lock(mu);
      attempts.push_back(attempt);
      hold_this = hold;
    }
    cv_.notify_all();
    if (hold_this) {
      KM_TRY(base::SleepFor(ctx, 1h));
      return base::Fail("held for an hour");
    }
    std::lock_guard lock(mu);
    if (failures_left > 0) {
      --failures_left;
      return base::Fail("the CA is down");
    }
    auto c = MakeTlsAlpnCertificate(names[0], "x", clock_->Now());
    if (!c) return base::Fail(c.error());
    return IssuedCertificate{names, c->cert_pem, c->key_pem, "https://ca.test/cert/1"};
  }
  std::string Key() const override { return "ca.test-dir"; }
  int Issued() {
    std::lock_guard lock(mu);
    return static_cast<int>(attempts.size());
  }
  // Waits until `n` issuances have begun (the deadline only stops a broken run).
  bool WaitIssued(int n) {
    std::unique_lock lock(mu);
    return cv_.wait_for(lock, 30s, [&] { return static_cast<int>(attempts.size()) >= n; });
  }

  std::mutex mu;
  std::vector<int> attempts;
  int failures_left = 0;
  bool hold = false;

 private:
  std::condition_variable cv_;
  std::shared_ptr<base::ManualClock> clock_;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/km-acme-mgr-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A started manager on the manual clock. Looks between renewal times are
  // a month apart, so only the renewal time and the retries schedule work.
  std::unique_ptr<Manager> Make(std::function<base::Status(std::string_view)> on_demand = nullptr,
                                std::shared_ptr<Cache> cache = nullptr, std::shared_ptr<Issuer> issuer = nullptr) {
    ManagerOptions o;
    o.storage = NewFileStorage(dir_);
    o.issuer = issuer ? issuer : issuer_;
    o.cache = std::move(cache);
    o.on_demand = std::move(on_demand);
    o.clock = clock_;
    o.check_interval = std::chrono::hours(24 * 30);
    o.retry_first = 50ms;
    o.on_look = [this](std::string_view) {
      {
        std::lock_guard lock(looks_mu_);
        ++looks_;
      }
      looked_.notify_all();
    };
    o.log = [this](LogLevel level, std::string_view msg, const std::vector<LogField>& fields) {
      std::lock_guard lock(mu_);
      std::string line = std::string(msg);
      for (const auto& f : fields) line += " " + f.key + "=" + f.value;
      logs_.push_back({level, line});
    };
    auto m = std::make_unique<Manager>(std::move(o));
    EXPECT_TRUE(m->Start(base::Context::Background()));
    return m;
  }

  // Waits, look by look, for a certificate of `name` other than the one
  // with `not_serial` (the limit only stops a broken run).
  std::shared_ptr<const ManagedCertificate> WaitFor(Manager& m, std::string_view name,
                                                    const std::string& not_serial = "") {
    std::shared_ptr<const ManagedCertificate> got;
    std::unique_lock lock(looks_mu_);
    looked_.wait_for(lock, 30s, [&] {
      if (auto c = m.Get(name); c && (*c)->serial != not_serial) got = *c;
      return got != nullptr;
    });
    return got;
  }

  // Waits until `n` looks have ended: what follows each is scheduled, so
  // the manager's work is done until the clock reaches its next look.
  bool WaitLooks(int n) {
    std::unique_lock lock(looks_mu_);
    return looked_.wait_for(lock, 30s, [&] { return looks_ >= n; });
  }

  bool Logged(LogLevel level, std::string_view part) {
    std::lock_guard lock(mu_);
    for (const auto& [l, line] : logs_) {
      if (l == level && line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::string dir_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>(std::chrono::system_clock::now());
  std::shared_ptr<FakeIssuer> issuer_ = std::make_shared<FakeIssuer>(clock_);
  std::mutex mu_;
  std::vector<std::pair<LogLevel, std::string>> logs_;
  std::mutex looks_mu_;
  std::condition_variable looked_;
  int looks_ = 0;  // guarded by looks_mu_
};

TEST_F(ManagerTest, ObtainsStoresAndReusesAfterRestart) {
  std::string serial;
  {
    auto m = Make();
    ASSERT_TRUE(m->ManageAsync({"App.Example.Test."}));
    auto c = WaitFor(*m, "app.example.test");
    ASSERT_NE(c, nullptr);
    serial = c->serial;
    EXPECT_TRUE(Logged(LogLevel::kInfo, "certificate obtained identifier=app.example.test"));
  }
  for (const char* f : {"crt", "key", "json"}) {
    EXPECT_TRUE(fs::exists(fmt::format("{}/certificates/ca.test-dir/app.example.test/app.example.test.{}", dir_, f)));
  }
  auto m = Make();
  ASSERT_TRUE(m->ManageAsync({"app.example.test"}));
  auto c = WaitFor(*m, "app.example.test");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->serial, serial);
  EXPECT_EQ(issuer_->Issued(), 1);
  EXPECT_TRUE(Logged(LogLevel::kInfo, "loaded certificate from storage"));
}

TEST_F(ManagerTest, RenewsWhenAThirdOfTheLifetimeIsLeftNotLater) {
  auto m = Make();
  ASSERT_TRUE(m->ManageAsync({"app.example.test"}));
  auto first = WaitFor(*m, "app.example.test");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitLooks(1));
  EXPECT_EQ(clock_->ArmedTimers(), 1u);
  const auto lifetime = first->not_after - first->not_before;
  const auto renew_at =
      first->not_after - std::chrono::duration_cast<base::TimePoint::duration>(lifetime * (1.0 / 3));
  EXPECT_FALSE(m->NeedsRenewal(*first, renew_at - 1ns));
  EXPECT_TRUE(m->NeedsRenewal(*first, renew_at));
  // Just before the renewal time nothing is due: the next look stays armed.
  clock_->Set(renew_at - 1ns);
  EXPECT_EQ(clock_->ArmedTimers(), 1u);
  EXPECT_EQ(issuer_->Issued(), 1);
  // At the renewal time the certificate is replaced, and served until then.
  // A renewal left to a later look never comes here.
  clock_->Set(renew_at);
  ASSERT_TRUE(issuer_->WaitIssued(2));
  auto second = WaitFor(*m, "app.example.test", first->serial);
  ASSERT_NE(second, nullptr);
  EXPECT_GT(second->not_after, first->not_after);
  EXPECT_TRUE(Logged(LogLevel::kInfo, "certificate renewed"));
}

TEST_F(ManagerTest, FailuresAreLoggedAndRetriedWithGrowingPauses) {
  issuer_->failures_left = 2;
  auto m = Make();
  ASSERT_TRUE(m->ManageAsync({"app.example.test"}));
  ASSERT_TRUE(issuer_->WaitIssued(1));
  // Each retry comes after its pause, not before: 50 ms, then 100 ms.
  int failed_looks = 0;
  for (auto pause : {50ms, 100ms}) {
    const int before = issuer_->Issued();
    ASSERT_TRUE(WaitLooks(++failed_looks));
    EXPECT_EQ(clock_->ArmedTimers(), 1u);
    clock_->Advance(pause - 1ns);
    // The retry timer runs on this thread inside Advance and would only
    // queue the look for the worker, so a count of issuances read now
    // could not see an early retry. The timer still armed shows that none
    // was queued.
    EXPECT_EQ(clock_->ArmedTimers(), 1u);
    EXPECT_EQ(issuer_->Issued(), before);
    // At the pause the retry comes. The armed timers are not counted here:
    // the worker may already have failed the retry and armed the next pause.
    clock_->Advance(1ns);
    ASSERT_TRUE(issuer_->WaitIssued(before + 1));
  }
  auto c = WaitFor(*m, "app.example.test");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(issuer_->attempts, (std::vector<int>{0, 1, 2}));  // the issuer sees the attempt number
  EXPECT_TRUE(Logged(LogLevel::kError, "could not get certificate identifier=app.example.test attempt=1 retry_in=0s "
                                       "error=the CA is down"));
  EXPECT_TRUE(Logged(LogLevel::kError, "attempt=2"));
}

TEST_F(ManagerTest, CloseAbandonsAnIssuanceAndDisarmsTheSchedule) {
  issuer_->hold = true;
  auto m = Make();
  ASSERT_TRUE(m->ManageAsync({"app.example.test", "other.example.test"}));
  ASSERT_TRUE(issuer_->WaitIssued(1));  // the first is under way, the other waits its turn
  m->Close();                           // returns only once the worker has ended
  EXPECT_EQ(clock_->ArmedTimers(), 0u);
  clock_->Advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(issuer_->Issued(), 1);
  EXPECT_FALSE(m->Get("app.example.test"));
  EXPECT_FALSE(m->Start(base::Context::Background()));
  m->Close();  // idempotent
}

TEST_F(ManagerTest, OnDemandFollowsTheDecision) {
  std::atomic<bool> allow{true};
  auto m = Make([&](std::string_view name) -> base::Status {
    if (allow && name == "app.example.test") return base::Ok();
    return base::Fail("not the public host");
  });
  auto refused = m->Get("other.example.test");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not the public host");

  auto first = m->Get("APP.example.test");  // taken on, not there yet
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message().find("obtaining"), std::string::npos);
  auto c = WaitFor(*m, "app.example.test");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(issuer_->Issued(), 1);
  EXPECT_FALSE(m->Get("nothing.example.test"));
  EXPECT_EQ(issuer_->Issued(), 1);
}

TEST_F(ManagerTest, InvalidNamesAreRefused) {
  auto m = Make();
  for (const char* name : {"", "localhost", "192.0.2.1", "a..example.test", "-a.example.test", "a_b.example.test",
                           "[::1]", "*.*.example.test", "a.*.example.test", "*a.example.test", "*", "*.", "*.test"}) {
    EXPECT_FALSE(m->ManageAsync({"ok.example.test", name})) << name;
  }
  // Nothing of a refused list is taken on: not even its valid name.
  auto valid = m->Get("ok.example.test");
  ASSERT_FALSE(valid);
  EXPECT_NE(valid.error().message().find("is not managed"), std::string::npos) << valid.error().message();
  EXPECT_EQ(issuer_->Issued(), 0);
}

TEST_F(ManagerTest, AWildcardIsStoredAsWildcardUnderscoreAndServesOneLabelDown) {
  EXPECT_EQ(CertificatePrefix("ca", "*.zone.test"), "certificates/ca/wildcard_.zone.test");
  auto m = Make();
  ASSERT_TRUE(m->ManageAsync({"*.zone.test"}));
  auto c = WaitFor(*m, "A.zone.test.");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->names, std::vector<std::string>{"*.zone.test"});
  for (const char* f : {"crt", "key", "json"}) {
    EXPECT_TRUE(fs::exists(fmt::format("{}/certificates/ca.test-dir/wildcard_.zone.test/wildcard_.zone.test.{}", dir_, f)));
  }
  for (const char* name : {"b.a.zone.test", "zone.test", "other.test"}) EXPECT_FALSE(m->Get(name)) << name;
}

// Two managers sharing one cache: one takes names on demand, the other is
// named by the cache to renew wildcards.
TEST_F(ManagerTest, ManagersOnOneCacheShareCertificatesAndRenewAsTheCacheDecides) {
  auto dns_issuer = std::make_shared<FakeIssuer>(clock_);
  Manager* dns = nullptr;
  std::atomic<int> asked{0};
  CacheOptions co;
  co.config_for = [&](std::string_view name, const ManagedCertificate&) -> Manager* {
    return name.substr(0, 2) == "*." ? dns : nullptr;
  };
  auto cache = std::make_shared<Cache>(co);
  auto demand = Make([&](std::string_view) { ++asked; return base::Status(base::Ok()); }, cache);
  auto dns_owned = Make(nullptr, cache, dns_issuer);
  dns = dns_owned.get();

  ASSERT_TRUE(dns->ManageAsync({"held.test"}));
  EXPECT_FALSE(demand->Get("held.test"));  // held by the other manager: not taken on
  EXPECT_EQ(asked, 0);
  // The on-demand manager obtains both first; renewing the wildcard is the
  // other's.
  ASSERT_TRUE(demand->ManageAsync({"*.zone.test", "app.test"}));
  auto wildcard = WaitFor(*dns, "a.zone.test");  // found through the cache
  auto exact = WaitFor(*dns, "app.test");
  ASSERT_NE(wildcard, nullptr);
  ASSERT_NE(exact, nullptr);
  ASSERT_NE(WaitFor(*demand, "held.test"), nullptr);
  EXPECT_EQ(cache->Find("x.zone.test"), wildcard);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(issuer_->Issued(), 2);
  EXPECT_EQ(dns_issuer->Issued(), 1);

  // Every look so far has ended: the renewal time of the three arrives.
  ASSERT_TRUE(WaitLooks(3));
  const auto lifetime = exact->not_after - exact->not_before;
  clock_->Set(exact->not_after - std::chrono::duration_cast<base::TimePoint::duration>(lifetime / 3));
  ASSERT_NE(WaitFor(*demand, "a.zone.test", wildcard->serial), nullptr);
  ASSERT_NE(WaitFor(*demand, "app.test", exact->serial), nullptr);
  EXPECT_EQ(issuer_->Issued(), 3);      // the exact name
  EXPECT_EQ(dns_issuer->Issued(), 3);   // held.test's own, and the wildcard
  EXPECT_EQ(asked, 0);

  cache->Stop();
  cache->Stop();  // idempotent
  EXPECT_EQ(clock_->ArmedTimers(), 0u);
  EXPECT_TRUE(demand->Get("a.zone.test"));  // still answered from memory
  // A manager that goes takes its certificates out of the cache.
  dns_owned.reset();
  EXPECT_EQ(cache->Find("held.test"), nullptr);
  EXPECT_NE(cache->Find("app.test"), nullptr);
}

TEST_F(ManagerTest, TwoCachesOverOneStorageAskedAtOncePlaceOneOrder) {
  auto one = Make();
  auto two = Make();
  ASSERT_TRUE(one->ManageAsync({"app.test"}));
  ASSERT_TRUE(two->ManageAsync({"app.test"}));
  auto a = WaitFor(*one, "app.test");
  auto b = WaitFor(*two, "app.test");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->serial, b->serial);  // the second found it after the lock
  EXPECT_EQ(issuer_->Issued(), 1);
}

}  // namespace
}  // namespace kestramar::acme
