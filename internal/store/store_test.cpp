#include "internal/store/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/db/sqlcgen/teams.h"
#include "internal/store/scopes.h"
#include "internal/store/testing.h"

namespace kestramar::store {
namespace {

using testing::Must;

const base::FailureKind kCallbackFailure{"the callback's own failure"};

class WriteTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    org_ = Org("acme");
    bus_.Subscribe([this](const events::Event& e) { published_.push_back(e); });
  }

  sqlcgen::CreateTeamParams TeamParams(const std::string& id, std::int64_t at) {
    return {.ID = id, .OrgID = org_, .Name = id, .Description = "", .CreatedAt = at, .UpdatedAt = at};
  }
  std::int64_t Teams() { return Count("SELECT count(*) FROM teams"); }

  std::string org_;
  std::vector<events::Event> published_;
};

TEST_F(WriteTest, EventsArePublishedAfterTheCommitInQueueOrder) {
  // Nothing queued: nothing published.
  Must(store().Write(ctx_, [](Tx&) { return base::Ok(); }));
  EXPECT_TRUE(published_.empty());

  // No statement, one event: the empty transaction commits and publishes.
  Must(store().Write(ctx_, [&](Tx& tx) {
    tx.Emit(events::kOrgSettings, org_, "");
    return base::Ok();
  }));
  ASSERT_EQ(published_.size(), 1u);
  published_.clear();

  // Handlers run after the commit and see the committed row through the
  // store's own scopes; during the callback those still see the old state.
  std::vector<bool> row_visible;
  bus_.Subscribe([&](const events::Event&) { row_visible.push_back(store().Org(org_).GetTeam(ctx_, "t1").has_value()); },
                 {events::kOrgTeams});
  Must(store().Write(ctx_, [&](Tx& tx) -> base::Status {
    KM_TRY(tx.Org(org_).CreateTeam(ctx_, TeamParams("t1", tx.NowMillis())));
    tx.Emit(events::kOrgTeams, org_, "t1");
    tx.Emit(events::Event{events::kOrgMemberships, org_, "m"});
    tx.Emit(events::kOrgTeams, org_, "t1");  // duplicates are not merged
    EXPECT_TRUE(tx.Org(org_).GetTeam(ctx_, "t1").has_value());
    EXPECT_FALSE(store().Org(org_).GetTeam(ctx_, "t1").has_value());
    EXPECT_TRUE(published_.empty());
    return base::Ok();
  }));
  EXPECT_EQ(published_, (std::vector<events::Event>{{events::kOrgTeams, org_, "t1"},
                                                    {events::kOrgMemberships, org_, "m"},
                                                    {events::kOrgTeams, org_, "t1"}}));
  EXPECT_EQ(row_visible, (std::vector<bool>{true, true}));
}

TEST_F(WriteTest, ACallbackFailureIsReturnedUnchangedAndRollsBack) {
  auto st = store().Write(ctx_, [&](Tx& tx) -> base::Status {
    KM_TRY(tx.Org(org_).CreateTeam(ctx_, TeamParams("t1", 1)));
    tx.Emit(events::kOrgTeams, org_, "t1");
    return base::Fail(base::Failure::Of(kCallbackFailure));
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCallbackFailure));
  EXPECT_EQ(st.error().message(), kCallbackFailure.text);
  EXPECT_EQ(Teams(), 0);
  EXPECT_TRUE(published_.empty());
}

TEST_F(WriteTest, BeginAndCommitFailuresAreWrappedAndPublishNothing) {
  // The context has ended before the begin: the callback never runs.
  auto cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  bool ran = false;
  auto st = store().Write(cancelled, [&](Tx&) {
    ran = true;
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "begin: context canceled");
  EXPECT_TRUE(st.error().Is(base::kCanceled));
  EXPECT_FALSE(ran);

  // The context ends while the callback runs and the callback still
  // reports success: not committed.
  auto ending = ctx_.WithCancel();
  st = store().Write(ending, [&](Tx& tx) -> base::Status {
    KM_TRY(tx.Org(org_).CreateTeam(ctx_, TeamParams("t1", 1)));
    tx.Emit(events::kOrgTeams, org_, "t1");
    ending.Cancel();
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "commit: context canceled");
  EXPECT_TRUE(st.error().Is(base::kCanceled));
  EXPECT_EQ(Teams(), 0);

  // A commit the database refuses: a deferred foreign key, broken by a
  // trigger, is checked only at the commit.
  Exec("CREATE TABLE commit_guard (ref TEXT REFERENCES orgs (id) DEFERRABLE INITIALLY DEFERRED)");
  Exec("CREATE TRIGGER teams_commit_guard AFTER INSERT ON teams WHEN NEW.name = 'doomed' "
       "BEGIN INSERT INTO commit_guard VALUES ('no-such-org'); END");
  st = store().Write(ctx_, [&](Tx& tx) -> base::Status {
    auto p = TeamParams("t1", 1);
    p.Name = "doomed";
    KM_TRY(tx.Org(org_).CreateTeam(ctx_, p));
    tx.Emit(events::kOrgTeams, org_, "t1");
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("commit: ")) << st.error().message();
  EXPECT_NE(st.error().message().find("FOREIGN KEY"), std::string::npos) << st.error().message();
  EXPECT_EQ(Teams(), 0);
  EXPECT_TRUE(published_.empty());
}

TEST_F(WriteTest, AnAbortRollsBackAndFreesTheWriter) {
  EXPECT_THROW(store().Org(""), base::Abort);
  EXPECT_EQ(store().Org(org_).OrgID(), org_);
  try {
    base::IgnoreFailure(store().Write(ctx_, [&](Tx& tx) -> base::Status {
      KM_TRY(tx.Org(org_).CreateTeam(ctx_, TeamParams("t1", 1)));
      tx.Emit(events::kOrgTeams, org_, "t1");
      EXPECT_EQ(tx.Org(org_).OrgID(), org_);
      (void)tx.Org("");  // throws before any statement runs
      return base::Ok();
    }), "it throws before it returns");
    FAIL() << "no abort";
  } catch (const base::Abort& e) {
    EXPECT_EQ(std::string(e.what()), "store: empty org id");
  }
  EXPECT_EQ(Teams(), 0);
  EXPECT_TRUE(published_.empty());
  // The writer is free, for this thread and for others.
  Must(store().Write(ctx_, [&](Tx& tx) { return tx.Org(org_).CreateTeam(ctx_, TeamParams("t2", 1)); }));
  std::thread([&] {
    Must(store().Write(ctx_, [&](Tx& tx) { return tx.Org(org_).CreateTeam(ctx_, TeamParams("t3", 1)); }));
  }).join();
  EXPECT_EQ(Teams(), 2);
}

TEST_F(WriteTest, OneClockReadPerTransaction) {
  now_calls_ = 0;
  Must(store().Write(ctx_, [&](Tx& tx) -> base::Status {
    now_ms_ += 5000;  // the clock moves; the transaction's time does not
    KM_TRY(tx.Org(org_).CreateTeam(ctx_, TeamParams("t1", tx.NowMillis())));
    now_ms_ += 5000;
    return tx.Org(org_).CreateTeam(ctx_, TeamParams("t2", tx.NowMillis()));
  }));
  EXPECT_EQ(now_calls_, 1);
  EXPECT_EQ(Count("SELECT count(DISTINCT created_at) FROM teams"), 1);
  EXPECT_EQ(Count("SELECT created_at FROM teams LIMIT 1"), 1'700'000'000'000);
}

TEST_F(WriteTest, NestedWriteFailsAtOnceWhileHandlersMayWrite) {
  // Inside a callback: refused at once instead of waiting for the writer.
  Must(store().Write(ctx_, [&](Tx& tx) -> base::Status {
    KM_TRY(tx.Org(org_).CreateTeam(ctx_, TeamParams("outer", 1)));
    auto inner = store().Write(ctx_, [&](Tx&) { return base::Ok(); });
    EXPECT_FALSE(inner);
    if (!inner) {
      EXPECT_TRUE(inner.error().Is(kNestedWrite));
    }
    return base::Ok();
  }));
  EXPECT_EQ(Teams(), 1);

  // A handler of a published event runs its own transaction, and the outer
  // Write returns only after it.
  bool handled = false;
  bus_.Subscribe(
      [&](const events::Event&) {
        Must(store().Write(ctx_, [&](Tx& tx) { return tx.Org(org_).CreateTeam(ctx_, TeamParams("by-handler", 1)); }));
        handled = true;
      },
      {events::kOrgChanged});
  Must(store().Write(ctx_, [&](Tx& tx) {
    tx.Emit(events::kOrgChanged, org_, "");
    return base::Ok();
  }));
  EXPECT_TRUE(handled);
  EXPECT_EQ(Teams(), 2);
}

TEST_F(WriteTest, ConcurrentWritersAreSerialised) {
  constexpr int kThreads = 4, kWrites = 25;
  std::atomic<int> inside{0}, overlap{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        Must(store().Write(ctx_, [&](Tx& tx) -> base::Status {
          if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
          // Widens the window in which a missing lock would show; serialised
          // writers never overlap however long this takes.
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          auto st = tx.Org(org_).CreateTeam(ctx_, TeamParams(std::to_string(t) + "-" + std::to_string(i), 1));
          inside.fetch_sub(1);
          return st;
        }));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlap, 0);
  EXPECT_EQ(Teams(), kThreads * kWrites);
}

}  // namespace
}  // namespace kestramar::store
