#include "internal/dnssrv/filter_cache.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal/dnssrv/server.h"
#include "internal/policy/test_util.h"

namespace kestramar::dnssrv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using SetPtr = std::shared_ptr<const dnsfilter::Set>;

std::string Stored(std::string_view format, std::string_view source) {
  auto p = dnsfilter::Parse(format, source);
  EXPECT_TRUE(p) << p.error().message();
  return p ? p->content : "";
}

// A cache on a loop thread of its own and a manual clock, whose Load counts
// its calls, can be held, and serves each list's content from a table (a
// list missing from it fails like a deleted row).
class FilterCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache = std::make_unique<FilterCache>(io.get_executor(), pool, clock, base::Logger());
    cache->Load = [this](const base::Context&, const std::string& org, const std::string& list)
        -> base::Result<std::string> {
      std::unique_lock lock(mu);
      ++loads;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
      auto it = content.find(org + "/" + list);
      if (it == content.end()) return base::Fail("no rows in result set");
      return it->second;
    };
    cache->Reloaded = [this](const std::string& org) {
      std::lock_guard lock(mu);
      reloaded.push_back(org);
      cv.notify_all();
    };
  }
  void TearDown() override {
    Hold(false);
    cache.reset();
    guard.reset();
    thread.join();
    pool.Stop();
  }

  void Hold(bool on) {
    std::lock_guard lock(mu);
    hold = on;
    cv.notify_all();
  }
  void Put(const std::string& list, std::string stored) {
    std::lock_guard lock(mu);
    content["o1/" + list] = std::move(stored);
  }
  int Loads() {
    std::lock_guard lock(mu);
    return loads;
  }
  void WaitLoads(int n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return loads >= n; })) << "loads " << loads << " of " << n;
  }
  void WaitReloaded(std::size_t n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return reloaded.size() >= n; }));
  }
  // Until no load of the cache runs (each load clears its mark last).
  void Settle() {
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      bool busy = false;
      {
        std::shared_lock lock(cache->mu);
        for (const auto& [org, lists] : cache->lists)
          for (const auto& [id, e] : lists) busy = busy || e->loading;
      }
      if (!busy) return;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "a load did not end";
      std::this_thread::yield();
    }
  }
  std::future<SetPtr> Get(const std::string& list, base::Context ctx = base::Context::Background()) {
    return asio::co_spawn(io, cache->get(ctx, "o1", list), asio::use_future);
  }
  SetPtr GetNow(const std::string& list) { return Get(list).get(); }
  bool Cached(const std::string& list) {
    std::shared_lock lock(cache->mu);
    auto o = cache->lists.find("o1");
    return o != cache->lists.end() && o->second.contains(list);
  }

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  base::WorkerPool pool{2};
  base::ManualClock clock{base::FromUnixMillis(1'700'000'000'000)};
  std::unique_ptr<FilterCache> cache;

  std::mutex mu;
  std::condition_variable cv;
  int loads = 0;
  bool hold = false;
  std::map<std::string, std::string> content;
  std::vector<std::string> reloaded;
};

TEST_F(FilterCacheTest, FirstLoadIsSharedAndOutlivesAnEndedAsker) {
  Put("ads", Stored("domains", "ads.test\n"));
  Hold(true);
  auto gone = base::Context::Background().WithCancel();
  auto a = Get("ads");
  auto b = Get("ads");
  auto c = Get("ads", gone);
  WaitLoads(1);
  gone.Cancel();
  EXPECT_EQ(c.get(), nullptr);  // ended before the load did
  Hold(false);
  const SetPtr sa = a.get(), sb = b.get();
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa, sb);
  EXPECT_TRUE(sa->Verdict("x.ads.test").blocked);
  EXPECT_EQ(GetNow("ads"), sa);  // filled by the load the ended asker started
  EXPECT_EQ(Loads(), 1);
  EXPECT_EQ(cache->Gen("o1"), 0u);  // a first load never counts
  EXPECT_TRUE(reloaded.empty());
}

TEST_F(FilterCacheTest, FailedFirstLoadIsRetriedAfterThePauseWithoutWaiting) {
  EXPECT_EQ(GetNow("gone"), nullptr);
  EXPECT_EQ(Loads(), 1);
  clock.Advance(59s);
  EXPECT_EQ(GetNow("gone"), nullptr);
  Settle();
  EXPECT_EQ(Loads(), 1);
  clock.Advance(1s);
  Hold(true);
  EXPECT_EQ(GetNow("gone"), nullptr);  // answered while the retry is held
  WaitLoads(2);
  Hold(false);
  Settle();
  EXPECT_EQ(Loads(), 2);
}

TEST_F(FilterCacheTest, ReloadsAfterForget) {
  Put("ads", Stored("domains", "ads.test\n"));
  const SetPtr first = GetNow("ads");
  ASSERT_NE(first, nullptr);

  // A reload that fails (the row is gone) keeps the set and the generation.
  {
    std::lock_guard lock(mu);
    content.clear();
  }
  cache->Forget("o1", "ads");
  WaitLoads(2);
  Settle();
  EXPECT_EQ(GetNow("ads"), first);
  EXPECT_EQ(cache->Gen("o1"), 0u);

  // One that succeeds replaces it, counts once and tells once.
  Put("ads", Stored("domains", "other.test\n"));
  cache->Forget("o1", "ads");
  WaitReloaded(1);
  Settle();
  const SetPtr second = GetNow("ads");
  ASSERT_NE(second, first);
  EXPECT_TRUE(second->Verdict("other.test").blocked);
  EXPECT_EQ(cache->Gen("o1"), 1u);
  EXPECT_EQ(reloaded, std::vector<std::string>{"o1"});
  EXPECT_EQ(Loads(), 3);
  // A list never cached is not created by a change.
  cache->Forget("o1", "never");
  EXPECT_FALSE(Cached("never"));
}

TEST_F(FilterCacheTest, ForgetDuringALoadMarksItStale) {
  Put("ads", Stored("domains", "ads.test\n"));
  Hold(true);
  auto first = Get("ads");
  WaitLoads(1);
  cache->Forget("o1", "ads");
  Hold(false);
  ASSERT_NE(first.get(), nullptr);
  Settle();
  EXPECT_EQ(Loads(), 1);  // the change started no second load
  GetNow("ads");         // the stale mark: exactly one reload
  WaitLoads(2);
  Settle();
  GetNow("ads");
  Settle();
  EXPECT_EQ(Loads(), 2);
  EXPECT_EQ(cache->Gen("o1"), 1u);
}

TEST_F(FilterCacheTest, ForgettingTheOrganisationDropsEverything) {
  Put("ads", Stored("domains", "ads.test\n"));
  GetNow("ads");
  cache->Forget("o1", "ads");
  WaitReloaded(1);
  ASSERT_EQ(cache->Gen("o1"), 1u);

  // A reload still held when the organisation goes neither brings its
  // generation back nor reports a reload.
  Hold(true);
  cache->Forget("o1", "ads");
  WaitLoads(3);
  cache->Forget("o1", "");
  EXPECT_EQ(cache->Gen("o1"), 0u);
  EXPECT_FALSE(Cached("ads"));
  Hold(false);
  auto again = Get("ads");  // loaded anew, as a first load
  ASSERT_NE(again.get(), nullptr);
  WaitLoads(4);
  Settle();
  EXPECT_EQ(cache->Gen("o1"), 0u);
  EXPECT_EQ(reloaded.size(), 1u);
}

TEST_F(FilterCacheTest, UnusedListsLeaveOnAnotherListsChange) {
  Put("old", Stored("domains", "a.test\n"));
  Put("recent", Stored("domains", "b.test\n"));
  GetNow("old");
  clock.Advance(2min);
  GetNow("recent");
  clock.Advance(59min);  // old unused 61 minutes, recent 59
  cache->Forget("o1", "other");
  EXPECT_FALSE(Cached("old"));
  EXPECT_TRUE(Cached("recent"));
}

TEST_F(FilterCacheTest, EmptyStoredContentIsAnEmptySet) {
  Put("new", "");
  const SetPtr s = GetNow("new");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Len(), 0u);
  EXPECT_FALSE(s->Verdict("a.test").blocked);
}

// Through the answerer: two lists for the whole organisation, Ann's allow
// rule for "mine.test", and an upstream that answers every forward.
constexpr std::string_view kFiltered = R"({
  "org": {"id": "o1", "slug": "acme"},
  "users": [{"id": "ann"}],
  "devices": [{"id": "laptop", "owner": "ann", "addrs": ["100.64.0.1"]}],
  "upstreams": ["https://dns.example/dns-query"],
  "dnsRules": {"ann": [{"pattern": "mine.test", "allow": true}]},
  "subscriptions": [{"list": "block", "scope": "org"}, {"list": "allow", "scope": "org"}]
})";

class ForwardAll : public Upstream {
 public:
  base::Task<base::Result<dns::Message>> Exchange(base::Context, const dns::Message& query,
                                                  const std::vector<std::string>&) override {
    dns::Message r = query;
    r.qr = true;
    r.answer.Add(dns::MakeTXT(query.question[0].name, 30, {"upstream"}));
    co_return r;
  }
};

class FilteredAnswerTest : public FilterCacheTest {
 protected:
  void SetUp() override {
    FilterCacheTest::SetUp();
    snap = policy::testing::Load(kFiltered);
    srv.Upstream = std::make_shared<ForwardAll>();
    srv.Filters = cache.get();
    Put("block", Stored("domains", "ads.test\nboth.test\nmine.test\n"));
    Put("allow", Stored("adblock", "@@||both.test^\n"));
  }
  // "blocked", or "forwarded" for a reply from the upstream.
  std::string Ask(std::string_view name, base::Context ctx = base::Context::Background()) {
    {
      std::lock_guard lock(srv.mu);
      srv.cache.clear();
    }
    dns::Message q;
    q.id = 7;
    q.question.Add() = dns::Question{std::string(name), dns::kTypeA, dns::kClassIN};
    auto reply = asio::co_spawn(io, srv.Answer(ctx, *snap, "o1", "laptop", q, policy::testing::kNow),
                                asio::use_future)
                     .get();
    if (reply.answer.size() == 1 && reply.answer[0].type == dns::kTypeA) return "blocked";
    if (reply.answer.size() == 1 && reply.answer[0].type == dns::kTypeTXT) return "forwarded";
    return "other";
  }

  std::shared_ptr<policy::OrgState> snap;
  Server srv;
};

TEST_F(FilteredAnswerTest, ListsAndPersonalRules) {
  EXPECT_EQ(Ask("x.ads.test."), "blocked");
  EXPECT_EQ(Ask("both.test."), "forwarded");  // an allowing list beats a blocking one
  EXPECT_EQ(Ask("mine.test."), "forwarded");  // a personal allow beats a list
  EXPECT_EQ(Ask("clean.test."), "forwarded");
}

TEST_F(FilteredAnswerTest, AnEndedQueryIsAnsweredUnfiltered) {
  Hold(true);
  auto ctx = base::Context::Background().WithCancel();
  auto answered = std::async(std::launch::async, [&] { return Ask("ads.test.", ctx); });
  WaitLoads(1);
  ctx.Cancel();
  EXPECT_EQ(answered.get(), "forwarded");
  Hold(false);
  Settle();
  EXPECT_EQ(Ask("ads.test."), "blocked");
}

TEST_F(FilteredAnswerTest, AChangedListIsSeenAfterForget) {
  EXPECT_EQ(Ask("new.test."), "forwarded");
  Put("block", Stored("domains", "new.test\n"));
  cache->Forget("o1", "block");
  WaitReloaded(1);
  EXPECT_EQ(Ask("new.test."), "blocked");
  EXPECT_EQ(Ask("ads.test."), "forwarded");
  EXPECT_EQ(cache->Gen("o1"), 1u);
}

}  // namespace
}  // namespace kestramar::dnssrv
