#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "internal/doh/doh.h"
#include "platform/base/worker_pool.h"

namespace kestramar::doh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const base::TimePoint kStart = base::FromUnixMillis(1'800'000'000'000);

dns::Message Query(std::string_view name = "www.example.test.") {
  dns::Message q;
  q.id = 4242;
  q.rd = true;
  auto& qq = q.question.Add();
  qq.name.assign(name);
  qq.type = dns::kTypeA;
  qq.klass = dns::kClassIN;
  return q;
}

std::string Wire(std::uint16_t rcode, std::uint8_t last_octet) {
  dns::Message m = Query();
  m.id = 0;
  m.qr = true;
  m.rcode = rcode;
  if (rcode == dns::kNoError) m.answer.Add(dns::MakeA("www.example.test.", 60, {192, 0, 2, last_octet}));
  std::vector<std::uint8_t> b;
  EXPECT_TRUE(dns::Pack(m, b));
  return std::string(b.begin(), b.end());
}

// A resolver's scripted behaviour.
struct Script {
  Script(int st = 200, std::string b = "", bool h = false, std::string e = "")
      : status(st), body(std::move(b)), hold(h), error(std::move(e)) {}
  int status;
  std::string body;
  bool hold;          // waits for Release (or the request's context)
  std::string error;  // a transport failure
};

// The resolvers behind an HTTPClient: answers per URL, counts requests,
// and holds requests on a latch.
class ScriptedHTTP final : public HTTPClient {
 public:
  std::map<std::string, Script> scripts;

  base::Result<netguard::Response> Do(const base::Context& ctx, const netguard::Request& req) override {
    Script s;
    {
      std::unique_lock lock(mu_);
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.max_body_bytes, max_body_bytes);
      seen_.push_back(req);
      s = scripts.at(req.url);
      cv_.notify_all();
    }
    if (s.hold) {
      auto reg = ctx.OnCancel([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return ctx.Done() || released_.count(req.url); });
      if (ctx.Done()) return base::Fail(*ctx.Err());
    }
    if (!s.error.empty()) return base::Fail(s.error);
    netguard::Response r;
    r.status = s.status;
    r.body = s.body;
    return r;
  }
  void CloseIdleConnections() override {
    std::lock_guard lock(mu_);
    ++closed;
  }

  void Release(const std::string& url) {
    std::lock_guard lock(mu_);
    released_.insert(url);
    cv_.notify_all();
  }
  // Waits (bounded) until `url` has been asked `n` times.
  bool WaitAsked(const std::string& url, int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return AskedLocked(url) >= n; });
  }
  int Asked(const std::string& url) {
    std::lock_guard lock(mu_);
    return AskedLocked(url);
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& r : seen_) out.push_back(r.url);
    return out;
  }
  std::vector<netguard::Request> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int closed = 0;

 private:
  int AskedLocked(const std::string& url) {
    int n = 0;
    for (auto& r : seen_) n += r.url == url;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<netguard::Request> seen_;
  std::set<std::string> released_;
};

const std::string A = "https://a.test/dns-query";
const std::string B = "https://b.test/dns-query";

class ExchangeTest : public ::testing::Test {
 protected:
  ExchangeTest() : http(std::make_shared<ScriptedHTTP>()), client(http, pool, clock) {
    client.Stagger = 300ms;
  }
  ~ExchangeTest() override {
    for (auto& [url, s] : http->scripts) http->Release(url);
    if (io_thread.joinable()) io_thread.join();
  }

  // Starts an exchange on its own event-loop thread.
  std::future<base::Result<dns::Message>> Start(base::Context ctx = base::Context::Background(),
                                                std::vector<std::string> urls = {A, B}) {
    auto fut = asio::co_spawn(io, client.Exchange(ctx, query, std::move(urls)), asio::use_future);
    io_thread = std::thread([this] { io.run(); });
    return fut;
  }
  bool Marked(const std::string& url) {
    std::lock_guard lock(client.mu);
    return client.down.count(url) > 0;
  }
  // Waits for A to be asked, gives up as the caller, and checks that the
  // exchange ends with the caller's error and marks A not down.
  void ExpectGivingUpEnds(base::Context& ctx, std::future<base::Result<dns::Message>>& fut) {
    ASSERT_TRUE(http->WaitAsked(A));
    ctx.Cancel();
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::kCanceled));
    io_thread.join();
    EXPECT_FALSE(Marked(A));
  }
  // Waits until the stagger timer is armed, so that Advance reaches it.
  void WaitArmed() {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (clock.ArmedTimers() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    ASSERT_GT(clock.ArmedTimers(), 0u);
  }

  base::WorkerPool pool{4};
  base::ManualClock clock{kStart};
  std::shared_ptr<ScriptedHTTP> http;
  Client client;
  asio::io_context io;
  std::thread io_thread;
  dns::Message query = Query();
};

TEST_F(ExchangeTest, RecentFailureGoesLastAndStartsAfterTheStagger) {
  http->scripts[A] = {200, Wire(dns::kNoError, 1)};
  http->scripts[B] = {200, Wire(dns::kNoError, 2), true};
  client.mark(A, true);
  clock.Advance(10s);
  auto fut = Start();
  ASSERT_TRUE(http->WaitAsked(B));
  WaitArmed();
  EXPECT_EQ(http->Asked(A), 0);
  clock.Advance(300ms);
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->answer[0].rdata.ip[3], 1);  // A answered while B was held
  EXPECT_EQ(r->id, 0);
  EXPECT_EQ(query.id, 4242);  // the caller's query is left as it was
  EXPECT_EQ(http->Order(), (std::vector<std::string>{B, A}));
  EXPECT_FALSE(Marked(A));  // its reply cleared the failure
  auto req = http->Seen()[0];
  EXPECT_EQ(req.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", "application/dns-message"}, {"Accept", "application/dns-message"}}));
  dns::Message sent;
  ASSERT_TRUE(dns::Parse({reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size()}, sent));
  EXPECT_EQ(sent.id, 0);
}

TEST_F(ExchangeTest, OldFailureIsTriedFirst) {
  http->scripts[A] = {200, Wire(dns::kNoError, 1)};
  http->scripts[B] = {200, Wire(dns::kNoError, 2)};
  client.mark(A, true);
  clock.Advance(31s);
  auto r = Start().get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->answer[0].rdata.ip[3], 1);
  EXPECT_EQ(http->Order(), std::vector<std::string>{A});
}

TEST_F(ExchangeTest, RefusedStartsTheNextAtOnceAndIsTheFallback) {
  http->scripts[A] = {200, Wire(dns::kRefused, 0)};
  http->scripts[B] = {500, ""};
  client.mark(A, true);  // an old failure a reply clears
  clock.Advance(31s);
  auto r = Start().get();  // the clock never moves: B starts without the stagger
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->rcode, dns::kRefused);
  EXPECT_FALSE(Marked(A));
  EXPECT_TRUE(Marked(B));
}

TEST_F(ExchangeTest, AllFailingGivesTheLastError) {
  http->scripts[A] = {404, ""};
  http->scripts[B] = {200, "\x01\x02\x03"};  // a body that does not decode
  auto fut = Start();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(http->Order(), (std::vector<std::string>{A, B}));
  // B reported last: its decode failure, not A's status.
  EXPECT_TRUE(r.error().message().starts_with("dns: ")) << r.error().message();
  EXPECT_TRUE(Marked(A));
  EXPECT_TRUE(Marked(B));
}

TEST_F(ExchangeTest, StatusTextAndServfailClearsTheMark) {
  http->scripts[A] = {404, ""};
  auto r = Start(base::Context::Background(), {A}).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "doh: 404 Not Found");
  EXPECT_TRUE(Marked(A));
  io_thread.join();
  io.restart();
  http->scripts[A] = {200, Wire(dns::kServFail, 0)};
  auto r2 = Start(base::Context::Background(), {A}).get();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->rcode, dns::kServFail);
  EXPECT_FALSE(Marked(A));
}

TEST_F(ExchangeTest, NoStaggerStartsAllAtOnce) {
  client.Stagger = 0s;
  http->scripts[A] = {200, Wire(dns::kNoError, 1), true};
  http->scripts[B] = {200, Wire(dns::kNoError, 2)};
  auto r = Start().get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->answer[0].rdata.ip[3], 2);
  EXPECT_TRUE(http->WaitAsked(A));  // started too, though it may come in after B's reply
  io_thread.join();  // A's held request ends with the derived context
  EXPECT_FALSE(Marked(A));  // an abandoned request marks nothing
}

TEST_F(ExchangeTest, CallerGivingUpReturnsItsErrorAndMarksNothing) {
  http->scripts[A] = {200, Wire(dns::kNoError, 1), true};
  http->scripts[B] = {200, Wire(dns::kNoError, 2), true};
  base::Context ctx = base::Context::Background().WithCancel();
  auto fut = Start(ctx);
  ExpectGivingUpEnds(ctx, fut);
  EXPECT_EQ(http->Asked(B), 0);
}

// A single resolver's request is awaited without the arbitration of
// several: the caller giving up still ends it with the caller's error.
TEST_F(ExchangeTest, CallerGivingUpOnTheOnlyResolver) {
  http->scripts[A] = {200, Wire(dns::kNoError, 1), true};
  base::Context ctx = base::Context::Background().WithCancel();
  auto fut = Start(ctx, {A});
  ExpectGivingUpEnds(ctx, fut);
}

TEST_F(ExchangeTest, TransportFailureAndEmptyList) {
  http->scripts[A] = {0, "", false, "POST https://a.test:443: the address is not public"};
  auto r = Start(base::Context::Background(), {A}).get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Marked(A));
  io_thread.join();
  io.restart();
  auto none = Start(base::Context::Background(), {}).get();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no upstream resolvers");
}

TEST_F(ExchangeTest, ResetForgetsAndClosesIdleConnections) {
  client.mark(A, true);
  client.Reset();
  EXPECT_FALSE(Marked(A));
  EXPECT_EQ(http->closed, 1);
}

TEST(TTL, Table) {
  auto soa = [](std::uint32_t ttl, std::uint32_t minimum) {
    dns::Record r;
    r.name.assign("example.test.");
    r.type = dns::kTypeSOA;
    r.klass = dns::kClassIN;
    r.ttl = ttl;
    r.rdata.target.assign("ns.example.test.");
    r.rdata.mailbox.assign("h.example.test.");
    r.rdata.minimum = minimum;
    return r;
  };
  struct Case {
    const char* what;
    std::uint16_t rcode;
    std::vector<std::uint32_t> answers;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> soa;
    std::int64_t want;
    bool cacheable;
  };
  const Case cases[] = {
      {"smallest answer", dns::kNoError, {600, 45}, {}, 45, true},
      {"capped answer", dns::kNoError, {600, 400}, {}, 300, true},
      {"nxdomain without soa", dns::kNXDomain, {}, {}, 30, true},
      {"nodata without soa", dns::kNoError, {}, {}, 30, true},
      {"soa capped", dns::kNXDomain, {}, std::pair{900u, 600u}, 300, true},
      {"soa above the negative default", dns::kNXDomain, {}, std::pair{120u, 90u}, 90, true},
      {"soa minimum 0", dns::kNXDomain, {}, std::pair{900u, 0u}, 0, true},
      {"refused", dns::kRefused, {}, {}, 0, false},
      {"servfail", dns::kServFail, {60}, {}, 0, false},
  };
  for (const Case& c : cases) {
    dns::Message m;
    m.rcode = c.rcode;
    for (auto t : c.answers) m.answer.Add(dns::MakeA("x.test.", t, {192, 0, 2, 1}));
    if (c.soa) m.authority.Add(soa(c.soa->first, c.soa->second));
    Cacheability got = TTL(m, 300s, 30s);
    EXPECT_EQ(got.cacheable, c.cacheable) << c.what;
    if (c.cacheable) {
      EXPECT_EQ(got.ttl.count(), c.want) << c.what;
    }
  }
}

}  // namespace
}  // namespace kestramar::doh
