#include "internal/core/idp_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/core/core.h"
#include "internal/core/idp_client.h"
#include "internal/core/idp_config.h"
#include "internal/core/testing.h"
#include "internal/core/users.h"
#include "platform/oidc/testing/fake_provider.h"

namespace kestramar::core {
namespace {

using namespace std::chrono_literals;
using testing::Must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using oidc::testing::FakeProvider;
namespace json = boost::json;

// How the provider answers the refresh of one user.
enum class Answer { kRenewed, kRevoked, kSessionLost, kTransient, kOtherSubject, kHang };

// The provider's HTTP side: the fake provider, with token and
// user-information answers chosen per user (the refresh tokens "rt-<user>"
// and "rt-<user>.2" and the access token "at-<user>" name it). A hanging answer waits for the
// request's context to end; a held one waits for Release.
class Upstream : public oidc::HTTPClient {
 public:
  explicit Upstream(std::shared_ptr<FakeProvider> op) : op_(std::move(op)) {
    op_->token = [this](const oidc::Request& r) { return Token(r); };
    op_->userinfo = [this](const oidc::Request& r) { return UserInfo(r); };
  }

  base::Result<oidc::Response> Do(const base::Context& ctx, const oidc::Request& req) const override {
    if (req.url.ends_with("/token")) {
      const std::string user = After(req.body, "refresh_token=rt-");
      Answer a;
      {
        std::lock_guard lock(mu_);
        refreshed_.push_back(user);
        cv_.notify_all();
        a = AnswerOf(user);
      }
      if (a == Answer::kHang) {
        auto reg = ctx.OnCancel([this] {
          std::lock_guard l(mu_);
          cv_.notify_all();
        });
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return ctx.Done(); });
        return base::Fail(*ctx.Err());
      }
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !held_.contains(user); });
    }
    return op_->Do(ctx, req);
  }

  void Set(const std::string& user, Answer a) {
    std::lock_guard lock(mu_);
    answers_[user] = a;
  }
  // The user's refresh waits, after it was counted, until Release.
  void Hold(const std::string& user) {
    std::lock_guard lock(mu_);
    held_.insert(user);
  }
  void Release(const std::string& user) {
    std::lock_guard lock(mu_);
    held_.erase(user);
    cv_.notify_all();
  }
  // Blocks until `n` refreshes have started (false after 30 s).
  bool WaitRefreshes(std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return refreshed_.size() >= n; });
  }
  // The users whose refresh reached the provider, in order.
  std::vector<std::string> Refreshed() const {
    std::lock_guard lock(mu_);
    return refreshed_;
  }

 private:
  static std::string After(const std::string& text, std::string_view marker) {
    const auto at = text.find(marker);
    if (at == std::string::npos) return "";
    const auto from = at + marker.size();
    return text.substr(from, text.find_first_of("&.", from) - from);
  }
  Answer AnswerOf(const std::string& user) const {
    auto it = answers_.find(user);
    return it == answers_.end() ? Answer::kRenewed : it->second;
  }
  base::Result<oidc::Response> Token(const oidc::Request& r) const {
    const std::string user = After(r.body, "refresh_token=rt-");
    Answer a;
    {
      std::lock_guard lock(mu_);
      a = AnswerOf(user);
    }
    switch (a) {
      case Answer::kRevoked:
        return FakeProvider::JSON(400, {{"error", "invalid_grant"}});
      case Answer::kSessionLost:
        return FakeProvider::JSON(
            400, {{"error", "invalid_request"}, {"error_description", "Errors.OIDCSession.RefreshTokenInvalid"}});
      case Answer::kTransient:
        return FakeProvider::JSON(500, {});
      default:
        return FakeProvider::JSON(
            200, {{"access_token", "at-" + user}, {"token_type", "Bearer"}, {"refresh_token", "rt-" + user + ".2"}});
    }
  }
  base::Result<oidc::Response> UserInfo(const oidc::Request& r) const {
    std::string auth;
    for (const auto& [k, v] : r.headers) {
      if (k == "Authorization") auth = v;
    }
    const std::string user = After(auth, "Bearer at-");
    std::lock_guard lock(mu_);
    const std::string sub = AnswerOf(user) == Answer::kOtherSubject ? "someone-else" : user;
    return FakeProvider::JSON(200, {{"sub", sub}, {"groups", json::array{"admins"}}});
  }

  std::shared_ptr<FakeProvider> op_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Answer> answers_;
  std::set<std::string> held_;
  mutable std::vector<std::string> refreshed_;
};

class IdpChecksTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    svc_->IdP = std::make_unique<idp::Manager>([] { return std::string("https://km.test"); }, upstream_);
    org_ = MakeOrg("acme").ID;
    idp_ = Provider(org_, "idp-1");
    // The provider's value "admins" makes a user with an "idp" role an admin.
    Exec("INSERT INTO idp_role_mappings (id, org_id, idp_id, value, org_role) VALUES ('map-1', ?1, ?2, 'admins', "
         "'admin')",
         {org_, idp_});
  }

  // A provider of `org` answering through Upstream.
  std::string Provider(const std::string& org, const std::string& id, bool enabled = true) {
    InsertIdp(org, id, enabled);
    Exec("UPDATE idps SET issuer = ?1, client_id = ?2, roles_claim_path = 'groups' WHERE id = ?3",
         {FakeProvider::kIssuer, FakeProvider::kClientID, id});
    return id;
  }
  // A user of the provider holding the refresh token "rt-<id>", last
  // checked at `checked_ms` (never when absent).
  std::string Upstreamer(const std::string& org, const std::string& idp,
                         std::optional<std::int64_t> checked_ms = std::nullopt) {
    const std::string id = MakeUser(org, "user", idp);
    Exec("UPDATE users SET refresh_token_enc = ?1, last_idp_check_at = ?2 WHERE id = ?3",
         {db::ToBlobValue(store().Box.Seal("rt-" + id, userRefreshTokenBinding(id))),
          checked_ms ? db::Value(*checked_ms) : db::Value(), id});
    return id;
  }
  // "status|role|values|last check|refresh token (opened, or empty when
  // null)".
  std::string UserState(const std::string& org, const std::string& user) {
    auto row = Must(store().Org(org).GetUser(ctx_, user));
    std::string token;
    if (Count("SELECT count(*) FROM users WHERE id = ?1 AND refresh_token_enc IS NOT NULL", {user}) == 1) {
      token = Must(store().Box.Open(row.RefreshTokenEnc.value_or(""), userRefreshTokenBinding(user)));
    }
    return row.Status + "|" + row.OrgRole + "|" + row.IdpValues + "|" +
           (row.LastIdpCheckAt ? std::to_string(*row.LastIdpCheckAt) : "") + "|" + token;
  }
  std::string LogOf(const std::string& user) {
    std::string out;
    for (const auto& l : log_->Lines()) {
      if (l.find("user=" + user) != std::string::npos) out += l + "\n";
    }
    return out;
  }

  std::shared_ptr<FakeProvider> op_ = std::make_shared<FakeProvider>();
  std::shared_ptr<Upstream> upstream_ = std::make_shared<Upstream>(op_);
  std::string org_, idp_;
};

TEST_F(IdpChecksTest, ProviderAnswersAndTheirEffects) {
  struct Case {
    Answer answer;
    std::string state;         // UserState after the pass; <now> is the pass's time
    bool sessions_ended;       // web and entry sessions revoked
    std::vector<std::string> audits;
    std::string log;           // a part of the user's log line
  };
  const std::string now = std::to_string(now_ms_.load());
  const std::vector<Case> cases = {
      {Answer::kRevoked, "suspended|user|[]||", true, {"user.suspend"},
       "level=INFO msg=\"idp check: user rejected by identity provider, suspended\" org="},
      {Answer::kSessionLost, "active|user|[]||", true, {"user.idp_session_lost"},
       "level=INFO msg=\"idp check: upstream session lost, web sessions ended\" org="},
      {Answer::kRenewed, "active|admin|[\"admins\"]|" + now + "|rt-<user>.2", false, {"user.role.sync"}, ""},
      {Answer::kOtherSubject, "active|user|[]||rt-<user>", false, {},
       "level=ERROR msg=\"idp check: update\" org=" + org_ + " user=<user> err="},
      {Answer::kTransient, "active|user|[]||rt-<user>", false, {}, "level=WARN msg=\"idp check: transient failure\""},
  };
  struct Made {
    std::string user, web, entry;
  };
  std::vector<Made> made;
  for (const auto& c : cases) {
    Made m;
    m.user = Upstreamer(org_, idp_);
    m.web = WebSession(org_, m.user);
    m.entry = EntrySession(org_, m.user);
    upstream_->Set(m.user, c.answer);
    made.push_back(m);
  }
  events_.Clear();
  svc_->CheckIdpsOnce(ctx_);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string& user = made[i].user;
    SCOPED_TRACE(user);
    auto fill = [&](std::string s) {
      for (auto at = s.find("<user>"); at != std::string::npos; at = s.find("<user>")) s.replace(at, 6, user);
      return s;
    };
    EXPECT_EQ(UserState(org_, user), fill(c.state));
    const int open = c.sessions_ended ? 0 : 1;
    EXPECT_EQ(Count("SELECT count(*) FROM user_sessions WHERE id = ?1 AND revoked_at IS NULL", {made[i].web}), open);
    EXPECT_EQ(Count("SELECT count(*) FROM entry_sessions WHERE id = ?1 AND revoked_at IS NULL", {made[i].entry}),
              open);
    std::vector<std::string> audits;
    for (const auto& row : AuditRows(org_, "user.")) {
      if (row.find("|" + user + "|") != std::string::npos) audits.push_back(row.substr(0, row.find('|')));
    }
    EXPECT_EQ(audits, c.audits);
    EXPECT_THAT(LogOf(user), HasSubstr(fill(c.log)));
  }
  EXPECT_THAT(LogOf(made[3].user), HasSubstr("subject changed on refresh"));
  // The details of the two system records.
  EXPECT_THAT(AuditRows(org_, "user.idp_session_lost"),
              ElementsAre(HasSubstr("user.idp_session_lost|system||user|" + made[1].user + "|")));
  EXPECT_THAT(AuditRows(org_, "user.idp_session_lost")[0], HasSubstr("\"sessions_revoked\":1"));
  EXPECT_THAT(AuditRows(org_, "user.suspend")[0], HasSubstr("\"reason\":\"idp_check\""));
  const auto users = events_.OfKind(events::kOrgUser);
  EXPECT_TRUE(std::any_of(users.begin(), users.end(), [&](const events::Event& e) { return e.ID == made[1].user; }))
      << "the lost session is published";

  // Only the transient failure and the changed subject are still due.
  svc_->CheckIdpsOnce(ctx_);
  const auto all = upstream_->Refreshed();
  const std::vector<std::string> again(all.begin() + cases.size(), all.end());
  EXPECT_THAT(again, ElementsAre(made[3].user, made[4].user));
}

TEST_F(IdpChecksTest, DueUsersAreTakenTwoHundredAtATimeOldestFirst) {
  Exec("UPDATE org_settings SET idp_check_interval_s = 60 WHERE org_id = ?1", {org_});
  const std::int64_t t0 = now_ms_;
  std::vector<std::string> never, old;
  for (int i = 0; i < 120; ++i) never.push_back(Upstreamer(org_, idp_));
  // Checked 61 s ago and earlier; the first made is the most recent.
  for (int i = 0; i < 130; ++i) old.push_back(Upstreamer(org_, idp_, t0 - 61'000 - i));
  const std::string fresh = Upstreamer(org_, idp_, t0 - 59'999);

  svc_->CheckIdpsOnce(ctx_);
  auto first = upstream_->Refreshed();
  ASSERT_EQ(first.size(), 200u);
  EXPECT_EQ(std::set<std::string>(first.begin(), first.begin() + 120), std::set<std::string>(never.begin(), never.end()));
  EXPECT_EQ(std::vector<std::string>(first.begin() + 120, first.end()),
            std::vector<std::string>(old.rbegin(), old.rbegin() + 80))
      << "then the oldest checks";

  // The rest, and the user checked 59.999 s before the first pass, which
  // is due 2 ms later.
  now_ms_ = t0 + 2;
  svc_->CheckIdpsOnce(ctx_);
  auto second = upstream_->Refreshed();
  ASSERT_EQ(second.size(), 251u);
  EXPECT_EQ(second.back(), fresh);

  // With the 60-second interval everyone is due again a minute later, at
  // most 200 per pass.
  now_ms_ = t0 + 60'003;
  svc_->CheckIdpsOnce(ctx_);
  EXPECT_EQ(upstream_->Refreshed().size(), 451u);
}

TEST_F(IdpChecksTest, UsersOfADisabledOrMissingProviderAreLeftAlone) {
  const std::string disabled = Provider(org_, "idp-off", false);
  const std::string a = Upstreamer(org_, disabled);
  const std::string b = Upstreamer(org_, disabled);
  // A provider row that is gone (the foreign key is off for the change).
  const std::string gone = Provider(org_, "idp-gone");
  const std::string c = Upstreamer(org_, gone);
  const std::string d = Upstreamer(org_, gone);
  Exec("PRAGMA foreign_keys = OFF");
  Exec("DELETE FROM idps WHERE id = ?1", {gone});
  Exec("PRAGMA foreign_keys = ON");
  for (const auto& u : {a, b, c, d}) upstream_->Set(u, Answer::kRevoked);

  auto statements = StatementsOf([&] { svc_->CheckIdpsOnce(ctx_); });
  EXPECT_TRUE(upstream_->Refreshed().empty());
  for (const auto& u : {a, b, c, d}) EXPECT_EQ(UserState(org_, u), "active|user|[]||rt-" + u);
  EXPECT_EQ(std::count_if(statements.begin(), statements.end(),
                          [](const std::string& sql) {
                            return sql.find("FROM idps WHERE org_id = ?1 AND id = ?2") != std::string::npos;
                          }),
            2)
      << "each provider read once";
}

// Changes made while the provider answers: the write acts on the user as
// it is then. A deleted user (whose refresh token went with the deletion)
// gets no new token, values or reconciliation; a user an administrator
// suspended is not suspended again.
TEST_F(IdpChecksTest, AUserChangedDuringTheRefreshIsLeftAsItIsNow) {
  struct Case {
    std::string name;
    Answer answer;
    std::function<void(const std::string& user)> change;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"deleted, renewed", Answer::kRenewed,
       [&](const std::string& u) { Must(svc_->DeleteUser(As(Owner(org_)), Owner(org_), u)); }, "deleted|user|[]||"},
      {"suspended, revoked", Answer::kRevoked,
       [&](const std::string& u) {
         Must(svc_->UpdateUser(As(Owner(org_)), Owner(org_), u, UserUpdate{.Status = "suspended"}));
       },
       "suspended|user|[]||rt-<user>"},
      {"suspended, session lost", Answer::kSessionLost,
       [&](const std::string& u) {
         Must(svc_->UpdateUser(As(Owner(org_)), Owner(org_), u, UserUpdate{.Status = "suspended"}));
       },
       "suspended|user|[]||rt-<user>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = Upstreamer(org_, idp_);
    upstream_->Set(user, c.answer);
    upstream_->Hold(user);
    const std::size_t before = upstream_->Refreshed().size();
    std::thread pass([&] { svc_->CheckIdpsOnce(ctx_); });
    ASSERT_TRUE(upstream_->WaitRefreshes(before + 1));
    c.change(user);
    const auto audits = AuditRows(org_, "user.");
    upstream_->Release(user);
    pass.join();
    std::string want = c.state;
    if (auto at = want.find("<user>"); at != std::string::npos) want.replace(at, 6, user);
    EXPECT_EQ(UserState(org_, user), want);
    EXPECT_EQ(AuditRows(org_, "user."), audits) << "no reconciliation, suspension or lost session recorded";
    EXPECT_EQ(LogOf(user).find("level=ERROR"), std::string::npos) << LogOf(user);
  }
}

TEST_F(IdpChecksTest, AHangingProviderTimesOutOnTheClockAndTheUserStaysDue) {
  const std::string user = Upstreamer(org_, idp_);
  upstream_->Set(user, Answer::kHang);
  const std::size_t armed = limit_clock_->ArmedTimers();
  std::thread pass([&] { svc_->CheckIdpsOnce(ctx_); });
  ASSERT_TRUE(upstream_->WaitRefreshes(1));
  ASSERT_TRUE(limit_clock_->WaitArmedTimers(armed + 1, 30s));
  limit_clock_->Advance(kIdpRefreshLimit - 1ms);
  EXPECT_TRUE(LogOf(user).empty());
  limit_clock_->Advance(1ms);
  pass.join();
  EXPECT_THAT(LogOf(user), HasSubstr("level=WARN msg=\"idp check: transient failure\""));
  EXPECT_EQ(UserState(org_, user), "active|user|[]||rt-" + user);
  upstream_->Set(user, Answer::kRenewed);
  svc_->CheckIdpsOnce(ctx_);
  EXPECT_EQ(upstream_->Refreshed().size(), 2u) << "tried again on the next pass";
}

// Both tasks: a pass at once, then one per period on the service's clock.
TEST_F(IdpChecksTest, TasksRunAPassAtStartThenOnePerTick) {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> passes;
  svc_->SetPeriodicPassHookForTest([&](std::string_view name) {
    std::lock_guard lock(mu);
    ++passes[std::string(name)];
    cv.notify_all();
  });
  auto wait = [&](const std::string& name, int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return passes[name] >= n; });
  };
  const base::Context run = ctx_.WithCancel();
  const std::size_t armed = limit_clock_->ArmedTimers();
  ASSERT_TRUE(svc_->RunIdpChecks(run, kIdpCheckPeriod));
  ASSERT_TRUE(svc_->RunHousekeeping(run));
  ASSERT_TRUE(wait("idp checks", 1));
  ASSERT_TRUE(wait("housekeeping", 1));
  ASSERT_TRUE(limit_clock_->WaitArmedTimers(armed + 2, 30s));  // both sleep
  limit_clock_->Advance(kIdpCheckPeriod - 1ms);
  limit_clock_->Advance(1ms);
  ASSERT_TRUE(wait("idp checks", 2));
  limit_clock_->Advance(kHousekeepingPeriod - kIdpCheckPeriod - 1ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(passes["housekeeping"], 1);
  }
  limit_clock_->Advance(1ms);
  ASSERT_TRUE(wait("housekeeping", 2));
  run.Cancel();
  svc_->Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(passes["housekeeping"], 2);
}

// Closing during a check that hangs returns without waiting for its
// deadline, and the pass goes no further.
TEST_F(IdpChecksTest, CloseEndsAHangingCheckPass) {
  const std::string u1 = Upstreamer(org_, idp_);
  const std::string u2 = Upstreamer(org_, idp_);
  upstream_->Set(u1, Answer::kHang);
  upstream_->Set(u2, Answer::kHang);
  const base::Context run = ctx_.WithCancel();
  ASSERT_TRUE(svc_->RunIdpChecks(run, kIdpCheckPeriod));
  ASSERT_TRUE(upstream_->WaitRefreshes(1));
  svc_->Close();
  ASSERT_EQ(upstream_->Refreshed().size(), 1u);
  const std::string tried = upstream_->Refreshed()[0];
  EXPECT_EQ(UserState(org_, tried), "active|user|[]||rt-" + tried);
}

}  // namespace
}  // namespace kestramar::core
