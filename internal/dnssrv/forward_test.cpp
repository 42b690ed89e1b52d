#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/dnssrv/server.h"
#include "internal/policy/test_util.h"
#include "platform/base/asio_context.h"

namespace kestramar::dnssrv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const base::TimePoint kStart = base::FromUnixMillis(1'800'000'000'000);

std::string OrgJSON(std::string_view id, std::string_view upstreams) {
  return fmt::format(R"({{"org": {{"id": "{}", "slug": "s{}"}}, "upstreams": [{}]}})", id, id, upstreams);
}

dns::Message QueryWithID(std::string_view name, std::uint16_t id, bool do_bit = false, bool cd = false) {
  dns::Message q;
  q.id = id;
  q.rd = true;
  q.cd = cd;
  q.question.Add() = dns::Question{std::string(name), dns::kTypeA, dns::kClassIN};
  dns::Record& opt = q.additional.Add();
  opt.name = ".";
  opt.type = dns::kTypeOPT;
  opt.rdata.opt.udp_size = 1232;
  opt.klass = 1232;
  opt.rdata.opt.dnssec_ok = do_bit;
  return q;
}

// An upstream that answers after `delay` on the manual clock (or fails when
// its context ends first), with a reply `make` builds; counts its exchanges.
class ScriptedUpstream final : public Upstream {
 public:
  explicit ScriptedUpstream(const base::Clock& clock) : clock_(clock) {}
  base::Task<base::Result<dns::Message>> Exchange(base::Context ctx, const dns::Message& query,
                                                  const std::vector<std::string>&) override {
    {
      std::lock_guard lock(mu_);
      ++calls_;
      cv_.notify_all();
    }
    if (delay > 0s) {
      if (auto st = co_await base::Sleep(ctx, clock_, delay); !st) co_return base::Fail(std::move(st).error());
    }
    dns::Message r = make(query);
    r.id = 0;
    co_return r;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool WaitCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return calls_ >= n; });
  }

  std::chrono::nanoseconds delay{0};
  // The upstream's reply: by default one A record of TTL 60 and the OPT
  // record, for the question in lower case.
  std::function<dns::Message(const dns::Message&)> make = [](const dns::Message& q) {
    dns::Message r;
    r.qr = true;
    r.rd = true;
    r.ra = true;
    r.question.Add() = dns::Question{dns::Lower(q.question[0].name), q.question[0].type, q.question[0].klass};
    r.answer.Add(dns::MakeA(dns::Lower(q.question[0].name), 60, {192, 0, 2, 1}));
    dns::Record& opt = r.additional.Add();
    opt.name = ".";
    opt.type = dns::kTypeOPT;
    opt.rdata.opt.udp_size = 1232;
    opt.klass = 1232;
    opt.ttl = 0;
    return r;
  };

 private:
  const base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
};

class ForwardTest : public ::testing::Test {
 protected:
  ForwardTest() : work(io.get_executor()) {
    srv.Clock = &clock;
    upstream = std::make_shared<ScriptedUpstream>(clock);
    srv.Upstream = upstream;
    org1 = policy::testing::Load(OrgJSON("o1", R"("https://a.test/dns-query", "https://b.test/dns-query")"));
    org2 = policy::testing::Load(OrgJSON("o2", R"("https://a.test/dns-query", "https://b.test/dns-query")"));
    org1b = policy::testing::Load(OrgJSON("o1", R"("https://a.test/dns-query")"));
    thread = std::thread([this] { io.run(); });
  }
  ~ForwardTest() override {
    work.reset();
    thread.join();
  }

  std::future<dns::Message> Start(const dns::Message& q, base::Context ctx = base::Context::Background(),
                                  const policy::OrgState* snap = nullptr) {
    if (!snap) snap = org1.get();
    return asio::co_spawn(
        io,
        [this, q, ctx, snap]() -> base::Task<dns::Message> {
          dns::Message out;
          co_await srv.forward(ctx, *snap, snap == org2.get() ? "o2" : "o1", q, out);
          co_return out;
        },
        asio::use_future);
  }
  dns::Message Ask(const dns::Message& q, const policy::OrgState* snap = nullptr) {
    return Start(q, base::Context::Background(), snap).get();
  }
  std::size_t Waiters() {
    std::lock_guard lock(srv.mu);
    return srv.flights.empty() ? 0 : srv.flights.begin()->second->waiters.size();
  }
  void WaitFor(const std::function<bool()>& cond) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!cond() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    ASSERT_TRUE(cond());
  }

  base::ManualClock clock{kStart};
  Server srv;
  std::shared_ptr<ScriptedUpstream> upstream;
  std::shared_ptr<policy::OrgState> org1, org2, org1b;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

TEST_F(ForwardTest, ConcurrentQueriesShareOneExchange) {
  upstream->delay = 1s;
  auto first = Start(QueryWithID("WWW.Example.TEST.", 1));
  ASSERT_TRUE(upstream->WaitCalls(1));
  auto second = Start(QueryWithID("www.example.test.", 2));
  WaitFor([&] { return Waiters() == 1; });
  WaitFor([&] { return clock.ArmedTimers() >= 2; });  // the limit and the upstream's delay
  clock.Advance(1s);
  dns::Message a = first.get(), b = second.get();
  EXPECT_EQ(upstream->Calls(), 1);
  // The first asker gets the reply as received, only the ID set.
  dns::Message want = upstream->make(QueryWithID("WWW.Example.TEST.", 1));
  want.id = 1;
  EXPECT_EQ(a, want);
  // The waiter gets its own ID and letter case.
  EXPECT_EQ(b.id, 2);
  EXPECT_EQ(b.question[0].name, "www.example.test.");
  EXPECT_EQ(b.answer[0].ttl, 60u);
  EXPECT_EQ(b.rcode, dns::kNoError);
}

TEST_F(ForwardTest, KeyParts) {
  Ask(QueryWithID("www.example.test.", 1));
  struct Case {
    const char* what;
    dns::Message q;
    const policy::OrgState* snap;
    int calls_after;
  };
  const Case cases[] = {
      {"other letter case shares", QueryWithID("WWW.example.TEST.", 2), org1.get(), 1},
      {"DO misses", QueryWithID("www.example.test.", 3, true), org1.get(), 2},
      {"CD misses", QueryWithID("www.example.test.", 4, false, true), org1.get(), 3},
      {"another organisation misses", QueryWithID("www.example.test.", 5), org2.get(), 4},
      {"a changed upstream list misses", QueryWithID("www.example.test.", 6), org1b.get(), 5},
      {"the same again hits", QueryWithID("www.example.test.", 7), org1.get(), 5},
  };
  for (const Case& c : cases) {
    dns::Message r = Ask(c.q, c.snap);
    EXPECT_EQ(upstream->Calls(), c.calls_after) << c.what;
    EXPECT_EQ(r.id, c.q.id) << c.what;
    EXPECT_EQ(r.question[0].name, c.q.question[0].name) << c.what;
  }
}

TEST_F(ForwardTest, HitsAreAgedAndExpire) {
  upstream->make = [](const dns::Message& q) {
    dns::Message r;
    r.qr = true;
    r.question.Add() = q.question[0];
    r.answer.Add(dns::MakeA("x.test.", 120, {192, 0, 2, 1}));
    r.answer.Add(dns::MakeA("x.test.", 40, {192, 0, 2, 2}));
    dns::Record& opt = r.additional.Add();
    opt.name = ".";
    opt.type = dns::kTypeOPT;
    opt.klass = 1232;
    opt.rdata.opt.udp_size = 1232;
    opt.ttl = 0x8000;  // DO in the OPT "TTL"
    opt.rdata.opt.dnssec_ok = true;
    return r;
  };
  Ask(QueryWithID("x.test.", 1));
  clock.Advance(15700ms);
  dns::Message r = Ask(QueryWithID("x.test.", 2));
  EXPECT_EQ(upstream->Calls(), 1);
  ASSERT_EQ(r.answer.size(), 2u);
  EXPECT_EQ(r.answer[0].ttl, 105u);
  EXPECT_EQ(r.answer[1].ttl, 25u);
  ASSERT_NE(r.FindOpt(), nullptr);
  EXPECT_EQ(r.FindOpt()->ttl, 0x8000u);
  clock.Advance(40s - 15700ms - 1ms);
  Ask(QueryWithID("x.test.", 3));
  EXPECT_EQ(upstream->Calls(), 1);  // 39.999 s: still kept
  clock.Advance(1ms);
  Ask(QueryWithID("x.test.", 4));
  EXPECT_EQ(upstream->Calls(), 2);  // 40 s: gone
}

dns::Record Soa(std::uint32_t ttl, std::uint32_t minimum) {
  dns::Record r;
  r.name = "test.";
  r.type = dns::kTypeSOA;
  r.klass = dns::kClassIN;
  r.ttl = ttl;
  r.rdata.target = "ns.test.";
  r.rdata.mailbox = "h.test.";
  r.rdata.minimum = minimum;
  return r;
}

TEST_F(ForwardTest, WhatIsKeptAndForHowLong) {
  struct Case {
    const char* what;
    std::function<void(dns::Message&)> shape;
    std::chrono::seconds kept;  // 0: not kept
  };
  const Case cases[] = {
      {"nxdomain without soa", [](dns::Message& m) { m.answer.Clear(); m.rcode = dns::kNXDomain; }, 30s},
      {"nxdomain with soa 900/600",
       [](dns::Message& m) {
         m.answer.Clear();
         m.rcode = dns::kNXDomain;
         m.authority.Add(Soa(900, 600));
       },
       300s},
      {"nxdomain with minimum 0",
       [](dns::Message& m) {
         m.answer.Clear();
         m.rcode = dns::kNXDomain;
         m.authority.Add(Soa(900, 0));
       },
       0s},
      {"truncated", [](dns::Message& m) { m.tc = true; }, 0s},
      {"servfail", [](dns::Message& m) { m.answer.Clear(); m.rcode = dns::kServFail; }, 0s},
      {"refused", [](dns::Message& m) { m.answer.Clear(); m.rcode = dns::kRefused; }, 0s},
      {"over 4096 bytes packed",
       [](dns::Message& m) {
         for (int i = 0; i < 300; ++i) m.answer.Add(dns::MakeA(fmt::format("host-{}.x.test.", i), 60, {192, 0, 2, 1}));
       },
       0s},
      {"zero ttl", [](dns::Message& m) { m.answer[0].ttl = 0; }, 0s},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto base_make = ScriptedUpstream(clock).make;
    upstream->make = [&](const dns::Message& q) {
      dns::Message m = base_make(q);
      c.shape(m);
      return m;
    };
    const std::string name = fmt::format("case{}.test.", n++);
    const int before = upstream->Calls();
    dns::Message first = Ask(QueryWithID(name, 1));
    dns::Message want = upstream->make(QueryWithID(name, 1));
    want.id = 1;
    EXPECT_EQ(first, want) << c.what;  // returned as received either way
    if (c.kept > 0s) {
      clock.Advance(c.kept - 1s);
      Ask(QueryWithID(name, 2));
      EXPECT_EQ(upstream->Calls(), before + 1) << c.what << ": kept";
      clock.Advance(1s);
    }
    Ask(QueryWithID(name, 3));
    EXPECT_EQ(upstream->Calls(), before + 2) << c.what << ": gone";
  }
}

TEST_F(ForwardTest, SilentUpstreamGivesEveryoneServfailAtTheLimit) {
  upstream->delay = 3s;
  auto asker = Start(QueryWithID("slow.test.", 1), base::Context::Background().WithTimeout(10s, clock));
  ASSERT_TRUE(upstream->WaitCalls(1));
  auto waiter = Start(QueryWithID("slow.test.", 2));
  WaitFor([&] { return Waiters() == 1; });
  WaitFor([&] { return clock.ArmedTimers() >= 3; });
  clock.Advance(2s);
  EXPECT_EQ(asker.get().rcode, dns::kServFail);
  dns::Message w = waiter.get();
  EXPECT_EQ(w.rcode, dns::kServFail);
  EXPECT_EQ(w.id, 2);
  std::lock_guard lock(srv.mu);
  EXPECT_TRUE(srv.cache.empty());
  EXPECT_TRUE(srv.flights.empty());
}

TEST_F(ForwardTest, WaiterGivingUpStillLeavesTheReplyCached) {
  upstream->delay = 1s;
  auto asker = Start(QueryWithID("w.test.", 1));
  ASSERT_TRUE(upstream->WaitCalls(1));
  base::Context ctx = base::Context::Background().WithCancel();
  auto waiter = Start(QueryWithID("w.test.", 2), ctx);
  WaitFor([&] { return Waiters() == 1; });
  ctx.Cancel();
  EXPECT_EQ(waiter.get().rcode, dns::kServFail);
  WaitFor([&] { return clock.ArmedTimers() >= 2; });
  clock.Advance(1s);
  EXPECT_EQ(asker.get().rcode, dns::kNoError);
  EXPECT_EQ(Ask(QueryWithID("w.test.", 3)).rcode, dns::kNoError);
  EXPECT_EQ(upstream->Calls(), 1);
}

// Hits copy the cached reply after the tables' lock is released, while
// other threads replace that entry (it expires every second here) and free
// the reply they replaced: every copy must be of a whole, live reply.
TEST_F(ForwardTest, HitsCopyWhileTheEntryIsReplaced) {
  std::atomic<std::uint8_t> version{0};
  upstream->make = [&](const dns::Message& q) {
    dns::Message r;
    r.qr = true;
    r.question.Add() = q.question[0];
    const std::uint8_t v = ++version;
    for (int i = 0; i < 4; ++i) r.answer.Add(dns::MakeA(fmt::format("long-name-{}.r.test.", i), 1, {192, 0, 2, v}));
    return r;
  };
  Ask(QueryWithID("r.test.", 1));
  constexpr int kThreads = 4, kHits = 3000;
  std::atomic<int> running{kThreads};
  std::atomic<int> bad{0};
  // Each reader's loop outlives every reader: a waiter's wake-up, bound to
  // its loop, may be released by the thread that ran the exchange.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int t = 0; t < kThreads; ++t) loops.push_back(std::make_unique<asio::io_context>(1));
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      asio::io_context& own = *loops[t];
      asio::co_spawn(
          own,
          [&]() -> base::Task<void> {
            dns::Message out;
            const dns::Message q = QueryWithID("r.test.", static_cast<std::uint16_t>(t));
            for (int i = 0; i < kHits; ++i) {
              co_await srv.forward(base::Context::Background(), *org1, "o1", q, out);
              const bool whole = out.rcode == dns::kNoError && out.answer.size() == 4 &&
                                 out.answer[3].name == "long-name-3.r.test." &&
                                 out.answer[0].rdata.ip == out.answer[3].rdata.ip;
              if (!whole) ++bad;
            }
          },
          asio::detached);
      own.run();
      --running;
    });
  }
  while (running.load() > 0) clock.Advance(1s);  // each step expires the entry
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(upstream->Calls(), 1);
}

TEST(StoreLocked, PruningLeavesRoomForOneThousand) {
  Server srv;
  auto msg = std::make_shared<const dns::Message>([] {
    dns::Message m;
    m.qr = true;
    m.answer.Add(dns::MakeA("x.test.", 60, {192, 0, 2, 1}));
    return m;
  }());
  fwdKey key{"o1", "https://a.test/dns-query", "", dns::kTypeA, dns::kClassIN, false, false};
  std::lock_guard lock(srv.mu);
  for (int i = 0; i < 10000; ++i) {
    key.name = fmt::format("n{}.test.", i);
    srv.storeLocked(msg, kStart, key);
  }
  ASSERT_EQ(srv.cache.size(), 10000u);
  key.name = "last.test.";
  srv.storeLocked(msg, kStart + 1s, key);
  EXPECT_EQ(srv.cache.size(), 9000u);
  EXPECT_EQ(srv.cache.count(key), 1u);
}

}  // namespace
}  // namespace kestramar::dnssrv
