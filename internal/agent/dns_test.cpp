/*
 * Tests the DNS stub in three layers: its cache, flights and listeners over one scripted resolver;
 * its choice between control server, upstreams and host resolvers over counted fakes; and the
 * settings an agent hands to stub and engine for a map. Questions run as coroutines on an I/O loop
 * while the test thread changes scripts, so shared state sits behind a mutex or in atomics.
 * Lifetimes and time limits follow a manual clock that moves only on Advance, whereas waits for
 * progress use real time. Where a timer matters, a test first waits until the stub has armed it
 * and then advances the clock.
 */
#include "internal/agent/dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/localapi/error.h"
#include "platform/base/asio_context.h"
#include "platform/base/testing/io_loop.h"
#include "platform/dns/client.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;

// Id 7 serves where ids do not matter; tests that check that a reply carries the asker's id pass
// their own.
dns::Message Question(std::string name, std::uint16_t qtype = dns::kTypeA, std::uint16_t id = 7) {
  dns::Message q;
  q.id = id;
  q.rd = true;
  q.question.Add(dns::Question{.name = std::move(name), .type = qtype, .klass = dns::kClassIN});
  return q;
}

// The result of FindOpt is used unchecked, which relies on takeOpt leaving the OPT record in place
// when its last option goes.
dns::Message WithEdns(dns::Message m, std::uint16_t size = 1232) {
  addOpt(m, 1);  // then drop the placeholder option: an OPT record alone
  takeOpt(m, 1);
  m.FindOpt()->rdata.opt.udp_size = size;
  return m;
}

// A reply to `q` with one A record per TTL, and an OPT record.
dns::Message Answer(const dns::Message& q, std::vector<std::uint32_t> ttls, std::uint16_t code = dns::kNoError) {
  dns::Message r = rcode(q, code);
  for (std::size_t i = 0; i < ttls.size(); ++i) {
    // Record i gets the address 10.0.0.(i+1), so a test can tell from the last octet which records
    // survived and in what order. The octet would wrap after 255 records.
    r.answer.Add(dns::MakeA(q.question[0].name, ttls[i], {10, 0, 0, static_cast<std::uint8_t>(i + 1)}));
  }
  // Leaves an OPT record without options, as in WithEdns, so that tests can see the stub take it
  // away from clients that sent none.
  addOpt(r, 7);
  takeOpt(r, 7);
  return r;
}

// How the scripted source answers a flight.
struct Script {
  // With store, the reply goes into the cache under src and marker. The two failing modes discard
  // it and call the stub's failed, with the last argument true for failAlways; the tests use that
  // one to get an old srcServer entry served, while an old srcForwarded entry is served with plain
  // fail too.
  enum class Mode { store, fail, failAlways } mode = Mode::store;
  std::function<dns::Message(const dns::Message&)> make = [](const dns::Message& q) { return Answer(q, {60}); };
  source src = source::srcServer;
  bool marker = false;
  bool gated = false;  // waits until the test opens the gate
};

// Runs a stub whose resolver is replaced by Resolve, so a test decides what a flight returns, when
// it ends and how it is stored. Resolve runs on the loop while the test thread reads the counters,
// so script, gate, counters and logs are used under mu.
class DnsStubTest : public ::testing::Test {
 protected:
  DnsStubTest() {
    stub = std::make_unique<dnsStub>(dnsStub::Deps{
        .executor = loop.io.get_executor(),
        .clock = &clock,
        .logf =
            [this](std::string_view line) {
              std::lock_guard lock(mu);
              logs.emplace_back(line);
            },
        .resolve =
            [this](std::shared_ptr<flight> f, std::string name, std::uint16_t qtype, bool direct, dns::Message req,
                   const cacheEntry* e) {
              return Resolve(std::move(f), std::move(name), qtype, direct, std::move(req), e);
            },
    });
    // unique_ptr::reset clears stub before it runs the destructor, so a flight that ends during
    // closing could not reach the stub through it.
    self = stub.get();
  }
  ~DnsStubTest() override {
    {
      // Opening the gate first lets a parked Resolve finish; otherwise closing the stub could meet
      // a flight that sleeps for up to an hour.
      std::lock_guard lock(mu);
      gate.Cancel();
    }
    stub.reset();
  }

  // Stands in for the stub's resolver. It takes its copy of script and gate before it first
  // suspends, so a later SetScript changes later flights and not this one, and mu is not held
  // across a co_await.
  base::Task<dns::Message> Resolve(std::shared_ptr<flight> f, std::string name, std::uint16_t qtype, bool direct,
                                   dns::Message req, const cacheEntry* e) {
    Script s;
    base::Context wait = base::Context::Background();
    {
      std::lock_guard lock(mu);
      s = script;
      wait = gate;
      asked.push_back(req);
      askedDirect.push_back(direct);
      // Counted after the gate is copied: once WaitResolves sees this flight, OpenGate is sure to
      // cancel the very gate it waits on.
      ++resolves;
    }
    cv.notify_all();
    // The gate is a context and opening it means cancelling it, so the error from Sleep is the
    // expected way out.
    if (s.gated) base::IgnoreFailure(co_await base::Sleep(wait, 1h), "the gate opened");
    dns::Message r = s.make(req);
    if (s.mode != Script::Mode::store) {
      co_return co_await self->failed(f, name, qtype, direct, req, std::nullopt, e, s.mode == Script::Mode::failAlways);
    }
    // Passes the generation the flight began with, not the current one; this lets the stub turn
    // down a result that a new version has overtaken.
    self->store(f->gen, name, qtype, direct, r, s.src, s.marker);
    {
      std::lock_guard lock(mu);
      // Counts calls to store, including those the stub turned down because their generation was
      // old.
      ++stored;
    }
    cv.notify_all();
    co_return r;
  }
  // Waits in real time, at most 30 s, and returns false when that runs out, so callers wrap it in
  // ASSERT_TRUE.
  bool WaitStored(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return stored >= n; });
  }

  void SetScript(Script s) {
    std::lock_guard lock(mu);
    script = std::move(s);
  }
  int Resolves() {
    std::lock_guard lock(mu);
    return resolves;
  }
  bool WaitResolves(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return resolves >= n; });
  }
  // Puts a new, closed gate in place after opening the old one, so a gated flight that starts
  // later waits again.
  void OpenGate() {
    std::lock_guard lock(mu);
    gate.Cancel();
    gate = base::Context::Background().WithCancel();
  }

  // Blocks the test thread until the reply is there. A test that has to act while a question is
  // pending uses AskLater and its future instead.
  dns::Message Ask(dns::Message q) { return loop.Run(stub->Query(base::Context::Background(), std::move(q))); }
  dns::Message Ask(std::string name, std::uint16_t qtype = dns::kTypeA) { return Ask(Question(std::move(name), qtype)); }
  std::future<dns::Message> AskLater(dns::Message q) {
    return boost::asio::co_spawn(loop.io, stub->Query(base::Context::Background(), std::move(q)),
                                 boost::asio::use_future);
  }
  // Writes straight into the cache under the current generation, so Resolves does not change. The
  // entry's key is name, whatever question the reply carries, and its type is A.
  void Store(std::string name, const dns::Message& reply, source src, bool direct = false, bool marker = false) {
    stub->store(stub->generation(), name, dns::kTypeA, direct, reply, src, marker);
  }

  base::testutil::IoLoop loop;
  // The start is an arbitrary point well after zero; only the steps made with Advance matter.
  base::ManualClock clock{base::TimePoint(std::chrono::hours(500000))};
  std::mutex mu;
  std::condition_variable cv;
  Script script;
  int resolves = 0;
  int stored = 0;
  std::vector<dns::Message> asked;
  std::vector<bool> askedDirect;
  std::vector<std::string> logs;
  base::Context gate = base::Context::Background().WithCancel();
  std::unique_ptr<dnsStub> stub;
  dnsStub* self = nullptr;  // what the source reports to, while the stub closes too
};

// ---- the shape of replies ----

TEST_F(DnsStubTest, MalformedQuestionsGetFormErrWithTheFirstQuestion) {
  // Two questions in one message and an opcode other than a query are the two malformed shapes.
  // Both must be answered by the stub itself, which is why the resolver count stays at zero.
  dns::Message two = Question("a.example.");
  two.question.Add(dns::Question{.name = "b.example.", .type = dns::kTypeA, .klass = dns::kClassIN});
  dns::Message notify = Question("a.example.");
  notify.opcode = dns::kOpNotify;
  for (const dns::Message& q : {two, notify}) {
    const dns::Message r = Ask(q);
    EXPECT_EQ(r.rcode, dns::kFormErr);
    EXPECT_TRUE(r.qr);
    ASSERT_EQ(r.question.size(), 1u);
    EXPECT_EQ(r.question[0].name, "a.example.");
    // The opcode is echoed, so the notify message gets its own opcode back with the error.
    EXPECT_EQ(r.opcode, q.opcode);
  }
  EXPECT_EQ(Resolves(), 0);
}

// The scripted reply carries an OPT record, and both clients are served from one resolution. So
// the record is kept or dropped for each client on the way out, not when the reply is stored.
TEST_F(DnsStubTest, OptRecordOnlyForClientsThatSentOne) {
  const dns::Message plain = Ask("a.example.");
  EXPECT_EQ(plain.FindOpt(), nullptr);
  EXPECT_EQ(plain.answer.size(), 1u);
  const dns::Message edns = Ask(WithEdns(Question("a.example.")));
  EXPECT_NE(edns.FindOpt(), nullptr);
  EXPECT_EQ(Resolves(), 1);
}

TEST_F(DnsStubTest, ClientSentPrivateOptionsAreIgnored) {
  for (std::uint16_t code : {kOptDirect, kOptForwarded}) {
    // Each code gets a name of its own; with a shared name the second question would be answered
    // from the cache and never reach the resolver.
    dns::Message q = Question(fmt::format("o{}.example.", code));
    addOpt(q, code);
    dns::Message reply;
    const bool handled = loop.Run(stub->serve(base::Context::Background(), q, reply));
    EXPECT_TRUE(handled);
    EXPECT_EQ(reply.answer.size(), 1u);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(asked.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // A client that sends kOptDirect does not get direct mode: the resolver sees an OPT record
    // whose options have been emptied, and direct is false.
    EXPECT_FALSE(askedDirect[i]);
    ASSERT_NE(asked[i].FindOpt(), nullptr);
    EXPECT_TRUE(asked[i].FindOpt()->rdata.opt.options.empty());
  }
}

// The cache key ignores case and the id is set for each asker, but the question name in a cached
// reply is spelled as the first asker wrote it.
TEST_F(DnsStubTest, MixedCaseSharesOneEntryAndKeepsTheFirstAskersCase) {
  EXPECT_EQ(Ask("App.Corp.Example.").question[0].name, "App.Corp.Example.");
  const dns::Message again = Ask(Question("app.corp.example.", dns::kTypeA, 99));
  EXPECT_EQ(Resolves(), 1);
  EXPECT_EQ(again.id, 99);
  EXPECT_EQ(again.question[0].name, "App.Corp.Example.");
  // The immediate path of the listeners agrees.
  dns::Message q = Question("APP.corp.EXAMPLE.", dns::kTypeA, 5);
  dns::Message r;
  // serveNow fills the reply at once, without a coroutine, and returns true when the cache could
  // answer. It too sets the asker's id and drops the OPT record.
  ASSERT_TRUE(stub->serveNow(q, r));
  EXPECT_EQ(r.id, 5);
  EXPECT_EQ(r.answer.size(), 1u);
  EXPECT_EQ(r.FindOpt(), nullptr);
}

// ---- lifetimes ----

TEST_F(DnsStubTest, LifetimeOfStoredReplies) {
  // The SOA has a TTL of 60 and a minimum of 10, and the smaller of the two gives the negative
  // reply its 10 s. Without an SOA the table expects 30 s.
  auto nx = [](const dns::Message& q, bool soa) {
    dns::Message r = rcode(q, dns::kNXDomain);
    if (soa) {
      dns::Record rec;
      rec.name = "example.";
      rec.type = dns::kTypeSOA;
      rec.ttl = 60;
      rec.rdata.target = "ns.example.";
      rec.rdata.mailbox = "h.example.";
      rec.rdata.minimum = 10;
      r.authority.Add(rec);
    }
    return r;
  };
  struct Row {
    std::string what;
    std::function<dns::Message(const dns::Message&)> make;
    source src;
    std::chrono::seconds life;  // 0: never stored
  };
  // The rows show both bounds at work: TTL 0 is raised to 1 s and 86400 is cut to 300 s, while a
  // fallback answer of 3600 is cut to 60 s. With TTLs of 200 and 40 the smaller one decides.
  const std::vector<Row> rows = {
      {"ttl 0", [](const dns::Message& q) { return Answer(q, {0}); }, source::srcServer, 1s},
      {"ttl 86400", [](const dns::Message& q) { return Answer(q, {86400}); }, source::srcServer, 300s},
      {"fallback 3600", [](const dns::Message& q) { return Answer(q, {3600}); }, source::srcFallback, 60s},
      {"smallest answer", [](const dns::Message& q) { return Answer(q, {200, 40}); }, source::srcOutside, 40s},
      {"nxdomain soa", [&](const dns::Message& q) { return nx(q, true); }, source::srcServer, 10s},
      {"nxdomain bare", [&](const dns::Message& q) { return nx(q, false); }, source::srcServer, 30s},
      {"servfail", [](const dns::Message& q) { return Answer(q, {}, dns::kServFail); }, source::srcServer, 0s},
      {"refused", [](const dns::Message& q) { return Answer(q, {}, dns::kRefused); }, source::srcServer, 0s},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SetScript(Script{.make = row.make, .src = row.src});
    // A new name for each row keeps one row's cached reply from answering the next.
    const std::string name = fmt::format("row{}.example.", n++);
    const int before = Resolves();
    Ask(name);
    EXPECT_EQ(Resolves(), before + 1);
    // The clock stands still between the two questions, so the second resolution shows that
    // nothing was stored, not that something expired.
    if (row.life == 0s) {
      Ask(name);
      EXPECT_EQ(Resolves(), before + 2) << "not stored";
      continue;
    }
    // Checks the edge to the millisecond: with a life of 10 s the entry still answers at 9.999 s
    // and is expired at exactly 10 s.
    clock.Advance(row.life - 1ms);
    Ask(name);
    EXPECT_EQ(Resolves(), before + 1) << "fresh until its lifetime ends";
    clock.Advance(1ms);
    Ask(name);
    EXPECT_EQ(Resolves(), before + 2) << "asked again after it";
  }
}

TEST_F(DnsStubTest, CachedTtlsCountDown) {
  SetScript(Script{.make = [](const dns::Message& q) {
    dns::Message r = Answer(q, {120});
    // This record outlives its own TTL of 5 in the cache, which shows that the entry's lifetime
    // comes from the answer section and not from the additional one.
    r.additional.Add(dns::MakeA("glue.example.", 5, {10, 9, 9, 9}));
    return r;
  }});
  Ask("count.example.");
  // 50.9 s count as 50 whole seconds, so the answer's TTL of 120 is reported as 70. The glue
  // record has run out and is reported as 1, not as 0 or a wrapped number.
  clock.Advance(50900ms);
  const dns::Message r = Ask("count.example.");
  EXPECT_EQ(Resolves(), 1);
  EXPECT_EQ(r.answer[0].ttl, 70u);
  // The scripted reply holds an OPT record and the glue record; the first is dropped for a client
  // without EDNS, so one is left.
  ASSERT_EQ(r.additional.size(), 1u);
  EXPECT_EQ(r.additional[0].ttl, 1u) << "a record past its own TTL";
}

// ---- failures ----

TEST_F(DnsStubTest, FailuresAreRememberedForTwoSecondsUntilAStore) {
  SetScript(Script{.mode = Script::Mode::fail});
  EXPECT_EQ(Ask("down.example.").rcode, dns::kServFail);
  // One millisecond short of 2 s the failure still answers, through Query and through serveNow.
  // The last millisecond ends it, and the next question starts the second resolution.
  clock.Advance(1999ms);
  EXPECT_EQ(Ask("down.example.").rcode, dns::kServFail);
  dns::Message q = Question("down.example.");
  dns::Message r;
  ASSERT_TRUE(stub->serveNow(q, r));
  EXPECT_EQ(r.rcode, dns::kServFail);
  EXPECT_EQ(Resolves(), 1);
  clock.Advance(1ms);
  EXPECT_EQ(Ask("down.example.").rcode, dns::kServFail);
  EXPECT_EQ(Resolves(), 2);

  // A store clears the memory at once.
  Store("down.example.", Answer(Question("down.example."), {60}), source::srcServer);
  // The second failure was remembered at the current clock reading, so without this clearing the
  // next question would still get SERVFAIL.
  EXPECT_EQ(stub->errsSize(), 0u);
  EXPECT_EQ(Ask("down.example.").rcode, dns::kNoError);
  EXPECT_EQ(Resolves(), 2);
}

TEST_F(DnsStubTest, AnExpiredForwardedAnswerIsServedAfterASlowSourceAndFailures) {
  Store("fwd.example.", Answer(Question("fwd.example."), {20}), source::srcForwarded);
  // One second past the stored TTL of 20, so the entry is expired but still in the cache.
  clock.Advance(21s);
  SetScript(Script{.make = [](const dns::Message& q) { return Answer(q, {60, 60}); },
                   .src = source::srcForwarded,
                   .gated = true});
  auto waiting = AskLater(Question("fwd.example."));
  ASSERT_TRUE(WaitResolves(1));
  // The clock may move only after the stub has armed its timer; a timer armed after the Advance
  // would count its 1.2 s from the later time and not fire here.
  ASSERT_TRUE(clock.WaitArmedTimers(1, 30s));
  // After 1.199 s the client still waits; at 1.2 s it gets the old single record, while the flight
  // goes on behind the gate.
  clock.Advance(1199ms);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  clock.Advance(1ms);
  const dns::Message stale = waiting.get();
  ASSERT_EQ(stale.answer.size(), 1u);
  EXPECT_EQ(stale.answer[0].ttl, kDNSStaleTTL);

  // The flight's later answer is what the next client gets.
  OpenGate();
  // The client has already been answered, so nothing else shows that the flight is done. Asking
  // before the store could get the old record again.
  ASSERT_TRUE(WaitStored(1));
  EXPECT_EQ(Ask("fwd.example.").answer.size(), 2u);
  EXPECT_EQ(Resolves(), 1);

  // A failing source: the old answer with TTL 30, and for 30 s without
  // asking again.
  clock.Advance(61s);
  SetScript(Script{.mode = Script::Mode::fail});
  const dns::Message fallback = Ask("fwd.example.");
  EXPECT_EQ(fallback.answer.size(), 2u);
  EXPECT_EQ(fallback.answer[0].ttl, kDNSStaleTTL);
  clock.Advance(29s);
  // Still no new resolution 29 s after the failure: the count is 2, one for the slow flight and
  // one for the failing one. The old answer served in its place is not entered in the error
  // memory.
  EXPECT_EQ(Ask("fwd.example.").answer[0].ttl, kDNSStaleTTL);
  EXPECT_EQ(Resolves(), 2);
  EXPECT_EQ(stub->errsSize(), 0u);
}

// With a TTL of 100, exactly 10 s are left at 90 s, which does not yet start a refresh. At 91 s
// only 9 s are left, so the question is answered from the cache and also starts a flight.
TEST_F(DnsStubTest, AForwardedAnswerNearItsEndIsRefreshedAhead) {
  Store("ahead.example.", Answer(Question("ahead.example."), {100}), source::srcForwarded);
  clock.Advance(90s);
  Ask("ahead.example.");
  EXPECT_EQ(Resolves(), 0) << "a tenth of its lifetime left: not yet";
  clock.Advance(1s);
  // The new answer has two records, so a reply with one record can only be the cached one.
  SetScript(Script{.make = [](const dns::Message& q) { return Answer(q, {100, 100}); }, .src = source::srcForwarded});
  EXPECT_EQ(Ask("ahead.example.").answer.size(), 1u) << "answered from the cache";
  // The refresh runs apart from the reply, so the test has to wait for it instead of reading the
  // count at once.
  ASSERT_TRUE(WaitResolves(1));
}

// ---- generations ----

TEST_F(DnsStubTest, ANewVersionServesNothingOldAsFresh) {
  stub->setVersion("v1");
  Store("ver.example.", Answer(Question("ver.example."), {300}), source::srcServer);
  stub->setVersion("v1");
  Ask("ver.example.");
  EXPECT_EQ(Resolves(), 0) << "the same version changes nothing";
  stub->setVersion("v2");
  SetScript(Script{.make = [](const dns::Message& q) { return Answer(q, {300, 300}); }});
  // The entry still has its whole 300 s left, so the new resolution is due to the change of
  // version alone.
  EXPECT_EQ(Ask("ver.example.").answer.size(), 2u);
  EXPECT_EQ(Resolves(), 1);

  // An old entry is still what a server that cannot be reached leaves.
  stub->setVersion("v3");
  SetScript(Script{.mode = Script::Mode::failAlways});
  // The entry stored under v2 is what comes back, with its two records and the stale TTL.
  const dns::Message old = Ask("ver.example.");
  EXPECT_EQ(old.answer.size(), 2u);
  EXPECT_EQ(old.answer[0].ttl, kDNSStaleTTL);
}

TEST_F(DnsStubTest, AFlightOfAnOlderGenerationAnswersButStoresNothing) {
  SetScript(Script{.gated = true});
  auto waiting = AskLater(Question("gen.example."));
  ASSERT_TRUE(WaitResolves(1));
  // Has to fall between the start of the flight and the opening of the gate, so that the flight
  // carries the older generation when it stores.
  stub->setVersion("v2");
  OpenGate();
  // The waiting client still gets the answer although the cache refuses it, so the next question
  // has to resolve again.
  EXPECT_EQ(waiting.get().answer.size(), 1u);
  EXPECT_EQ(stub->cacheSize(), 0u);
  SetScript(Script{});
  Ask("gen.example.");
  EXPECT_EQ(Resolves(), 2);
}

// Of five entries, four go: two names, each in normal and direct mode. "notcorp.example." stays
// because a suffix matches whole labels, not just the end of the text.
TEST_F(DnsStubTest, ForgetDropsBothModesUnderItsSuffixes) {
  for (bool direct : {false, true}) {
    Store("a.corp.example.", Answer(Question("a.corp.example."), {60}), source::srcServer, direct);
    Store("corp.example.", Answer(Question("corp.example."), {60}), source::srcServer, direct);
  }
  Store("notcorp.example.", Answer(Question("notcorp.example."), {60}), source::srcServer);
  const auto before = stub->generation();
  stub->forget({"corp.example"});
  EXPECT_EQ(stub->cacheSize(), 1u);
  // The generation rises as well, so a flight that was already running cannot put a forgotten name
  // back.
  EXPECT_GT(stub->generation(), before);
}

TEST_F(DnsStubTest, ASplitChangeDropsOutsideAnswers) {
  Store("out.example.", Answer(Question("out.example."), {60}), source::srcOutside);
  Store("in.corp.example.", Answer(Question("in.corp.example."), {60}), source::srcServer);
  // This call changes nothing for the cache and both entries stay. The next one turns splitting
  // on, and of the two only the srcOutside entry goes.
  stub->setSplit(false, {});
  EXPECT_EQ(stub->cacheSize(), 2u);
  stub->setSplit(true, {"corp.example"});
  EXPECT_EQ(stub->cacheSize(), 1u);
}

TEST_F(DnsStubTest, ADirectMarkerSendsTheQuestionInDirectMode) {
  // The last argument stores a marker under the normal mode. It is not served as an answer but
  // sends the question on in direct mode, where no entry exists yet, hence the one direct
  // resolution.
  Store("exit.example.", Answer(Question("exit.example."), {60}), source::srcServer, false, true);
  Ask("exit.example.");
  std::lock_guard lock(mu);
  ASSERT_EQ(askedDirect.size(), 1u);
  EXPECT_TRUE(askedDirect[0]);
}

// ---- single flight and bounds ----

TEST_F(DnsStubTest, ConcurrentAskersShareOneFlight) {
  SetScript(Script{.gated = true});
  std::vector<std::future<dns::Message>> waiting;
  for (std::uint16_t i = 0; i < 100; ++i) waiting.push_back(AskLater(Question("one.example.", dns::kTypeA, i)));
  // Waits for the first flight, not for all 100 askers. One that arrives after the gate has opened
  // finds the stored reply, so the count is 1 either way.
  ASSERT_TRUE(WaitResolves(1));
  OpenGate();
  for (std::uint16_t i = 0; i < 100; ++i) {
    const dns::Message r = waiting[i].get();
    // One reply is shared by all askers, yet each must get back the id it sent.
    EXPECT_EQ(r.id, i);
    EXPECT_EQ(r.answer.size(), 1u);
  }
  EXPECT_EQ(Resolves(), 1);
}

TEST_F(DnsStubTest, AFullCacheDropsExpiredThenArbitraryEntries) {
  // The stored replies all carry the question "x."; that does not matter here, since Store files
  // each under the name it is given.
  const dns::Message shortLived = Answer(Question("x."), {1});
  const dns::Message longLived = Answer(Question("x."), {300});
  // Fills the cache to the brim with all but ten entries living 1 s and ten living 300 s. After 2
  // s the next store sweeps out the expired ones, leaving 10 + 1 = 11.
  for (std::size_t i = 0; i < kDNSCacheSize - 10; ++i) Store(fmt::format("s{}.", i), shortLived, source::srcServer);
  for (std::size_t i = 0; i < 10; ++i) Store(fmt::format("l{}.", i), longLived, source::srcServer);
  ASSERT_EQ(stub->cacheSize(), kDNSCacheSize);
  clock.Advance(2s);
  Store("new.", longLived, source::srcServer);
  EXPECT_EQ(stub->cacheSize(), 11u) << "every expired entry went";
  // Now nothing is expired when the limit is reached, so live entries have to make room. Which
  // ones go is left open, and only the bound is checked.
  for (std::size_t i = 0; i < kDNSCacheSize; ++i) Store(fmt::format("m{}.", i), longLived, source::srcServer);
  EXPECT_LE(stub->cacheSize(), kDNSCacheSize);
}

TEST_F(DnsStubTest, TheErrorMemoryStaysBounded) {
  SetScript(Script{.mode = Script::Mode::fail});
  // The clock stands still, so no failure gets old enough to lapse; the bound has to hold by
  // dropping ones that still count.
  for (std::size_t i = 0; i < kDNSErrsSize + 5; ++i) Ask(fmt::format("e{}.", i));
  EXPECT_LE(stub->errsSize(), kDNSErrsSize);
  EXPECT_GT(stub->errsSize(), 0u);
}

TEST_F(DnsStubTest, FlightsAreBoundedAndTheExtraQuestionIsNotRemembered) {
  SetScript(Script{.gated = true});
  std::vector<std::future<dns::Message>> waiting;
  for (std::size_t i = 0; i < kDNSMaxFlights; ++i) waiting.push_back(AskLater(Question(fmt::format("f{}.", i))));
  // Waits until each slot is held by a parked flight. If it asked earlier, "extra." could still
  // get a slot and would then wait at the gate.
  ASSERT_TRUE(WaitResolves(static_cast<int>(kDNSMaxFlights)));
  EXPECT_EQ(Ask("extra.").rcode, dns::kServFail);
  EXPECT_EQ(Ask("extra2.").rcode, dns::kServFail);
  // A question refused for want of a slot must not leave a remembered failure, or "extra." would
  // still fail at the end, when there is room again and the clock has not moved.
  EXPECT_EQ(stub->errsSize(), 0u);
  {
    std::lock_guard lock(mu);
    // Two refused questions make one log line, so a flood of questions does not fill the log.
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "dns: too many questions in flight"), 1);
  }
  OpenGate();
  for (auto& w : waiting) EXPECT_EQ(w.get().rcode, dns::kNoError);
  // The refused questions did not reach the resolver.
  EXPECT_EQ(Resolves(), static_cast<int>(kDNSMaxFlights));
  SetScript(Script{});
  EXPECT_EQ(Ask("extra.").rcode, dns::kNoError);
}

// ---- lookup ----

TEST_F(DnsStubTest, LookupFollowsNamesToAddresses) {
  // Answers by name. "empty.example." matches no branch and so gets a reply without error and
  // without records, which lookup has to tell apart from NXDOMAIN.
  SetScript(Script{.make = [](const dns::Message& q) {
    const std::string& name = q.question[0].name;
    dns::Message r = rcode(q, dns::kNoError);
    if (name == "gone.example.") {
      r.rcode = dns::kNXDomain;
    } else if (name == "host.example.") {
      if (q.question[0].type == dns::kTypeA) {
        r.answer.Add(dns::MakeA(name, 60, {10, 0, 0, 1}));
      } else {
        std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 2};
        r.answer.Add(dns::MakeAAAA(name, 60, mapped));
        std::array<std::uint8_t, 16> v6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
        r.answer.Add(dns::MakeAAAA(name, 60, v6));
      }
    } else if (name == "alias.example.") {
      r.answer.Add(dns::MakeName(name, dns::kTypeCNAME, 60, "host.example."));
    } else if (name.starts_with("c")) {
      // c1 → c2 → ... → c6 → c7, a chain longer than five names.
      const int n = name[1] - '0';
      r.answer.Add(dns::MakeName(name, dns::kTypeCNAME, 60, fmt::format("c{}.example.", n + 1)));
    }
    return r;
  }});
  auto look = [&](std::string host) { return loop.Run(stub->lookup(base::Context::Background(), host)); };
  auto direct = look("host.example");
  ASSERT_TRUE(direct) << direct.error().message();
  // One address comes from the A question and two from the AAAA question, with the A result first.
  ASSERT_EQ(direct->size(), 3u);
  EXPECT_EQ((*direct)[0], netip::Addr::V4(10, 0, 0, 1));
  EXPECT_EQ((*direct)[1], netip::Addr::V4(10, 0, 0, 2)) << "the mapped form unmapped";
  EXPECT_TRUE((*direct)[2].Is6());
  auto alias = look("alias.example.");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->size(), 3u);

  struct Row {
    std::string host;
    std::string message;
  };
  // From c1, lookup asks for five names, c1 to c5, and then gives up, so the message names c5 and
  // not the host it was given. The code is kNotFound for each of the rows.
  for (const Row& row : std::vector<Row>{{"c1.example", "c5.example has no address"},
                                         {"gone.example", "gone.example does not exist"},
                                         {"empty.example", "empty.example has no address"}}) {
    auto r = look(row.host);
    ASSERT_FALSE(r) << row.host;
    EXPECT_EQ(r.error().message(), row.message);
    const localapi::Error* e = localapi::AsError(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, localapi::kNotFound);
  }
}

// ---- the listeners ----

// One datagram to the stub and its reply, raw (no retry over TCP).
dns::Message UdpExchange(std::uint16_t port, const dns::Message& q) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  // Real time, since the socket does not follow the manual clock; a lost reply makes the test fail
  // instead of hang.
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(dns::Pack(q, out));
  EXPECT_EQ(::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(out.size()));
  // As large as a datagram can get, so recv cannot cut the reply and n is its true size.
  std::vector<std::uint8_t> in(65535);
  const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
  ::close(fd);
  dns::Message r;
  EXPECT_GT(n, 0);
  // A function that returns a value cannot use gtest's ASSERT macros, so a failed receive is
  // recorded above and an empty message is returned.
  if (n > 0) {
    in.resize(static_cast<std::size_t>(n));
    EXPECT_TRUE(dns::Parse(in, r));
    // Overwrites the reply's id, so callers must read id as a length. It fits, because the buffer
    // holds 65535 bytes.
    r.id = static_cast<std::uint16_t>(n);  // the size of the datagram, for the test
  }
  return r;
}

TEST_F(DnsStubTest, ListenersFitUdpRepliesAndGiveTcpTheWhole) {
  // About 1,400 bytes: 80 A records of 16 bytes each after compression.
  SetScript(Script{.make = [](const dns::Message& q) {
    return Answer(q, std::vector<std::uint32_t>(80, 60));
  }});
  // The port is whatever listen reports. A second call while listening returns the same one and
  // opens nothing new.
  auto listening = stub->listen();
  ASSERT_TRUE(listening) << listening.error().message();
  EXPECT_EQ(listening->addr(), netip::Addr::V4(127, 0, 0, 1));
  EXPECT_EQ(stub->listen()->port(), listening->port()) << "listening once";
  const std::uint16_t port = listening->port();

  // Without an OPT record the limit is 512 bytes. A header of 12 bytes, a question of 17 and 80
  // records of 16 come to 1309, so this reply is cut, and so is the one for a limit of 1232.
  const dns::Message plain = UdpExchange(port, Question("big.example."));
  EXPECT_TRUE(plain.tc);
  EXPECT_LE(plain.id, 512);
  EXPECT_GT(plain.answer.size(), 10u);
  EXPECT_LT(plain.answer.size(), 80u);
  EXPECT_EQ(plain.FindOpt(), nullptr);

  const dns::Message edns = UdpExchange(port, WithEdns(Question("big.example."), 1232));
  EXPECT_TRUE(edns.tc);
  EXPECT_LE(edns.id, 1232);
  EXPECT_GT(edns.answer.size(), plain.answer.size());
  ASSERT_FALSE(edns.additional.empty());
  EXPECT_EQ(edns.additional.back().type, dns::kTypeOPT) << "the OPT record last";
  for (std::size_t i = 0; i < edns.answer.size(); ++i) {
    // The last octet is i + 1 only if the records kept are the first ones in their original order.
    EXPECT_EQ(edns.answer[i].rdata.ip[3], i + 1) << "records dropped from the end";
  }

  // The client's retry over TCP gets all of it.
  auto whole = loop.Run(dns::Exchange(base::Context::Background().WithDeadline(std::chrono::steady_clock::now() + 10s), Question("big.example."),
                                      fmt::format("127.0.0.1:{}", port)));
  // TCP returns all 80 records although two cut replies went out before, so the cutting is done on
  // a copy and the cached reply stays whole.
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_FALSE(whole->tc);
  EXPECT_EQ(whole->answer.size(), 80u);
  EXPECT_EQ(Resolves(), 1);

  stub->close();
  EXPECT_FALSE(stub->address().IsValid());
  auto again = stub->listen();
  ASSERT_TRUE(again);
  // The new listener may have another port, so the test asks the one just returned.
  EXPECT_EQ(UdpExchange(again->port(), Question("big.example.")).answer.size(), plain.answer.size())
      << "the cache outlives the listeners";
}

TEST_F(DnsStubTest, TheServingLimitIsTenSecondsOnTheClock) {
  SetScript(Script{.gated = true});
  dns::Message q = Question("stall.example.");
  dns::Message reply;
  auto serving = boost::asio::co_spawn(loop.io, stub->serve(base::Context::Background(), q, reply),
                                       boost::asio::use_future);
  ASSERT_TRUE(WaitResolves(1));
  // Without this wait the clock could pass the limit before the stub has set its timer, and
  // serving.get() would hang.
  ASSERT_TRUE(clock.WaitArmedTimers(1, 30s));
  clock.Advance(kDNSServeLimit);
  // The flight is still behind the gate, which the fixture opens only when it is torn down. serve
  // nevertheless reports the question as handled and has put SERVFAIL into reply.
  EXPECT_TRUE(serving.get());
  EXPECT_EQ(reply.rcode, dns::kServFail);
}

}  // namespace
}  // namespace kestramar::agent

namespace kestramar::agent {
namespace {

// The stub over scripted sources: the control server, the DNS-over-HTTPS
// upstreams and one host resolver, each counting its calls.
class DnsSourcesTest : public ::testing::Test {
 protected:
  // disconnected offers no Exchanger at all and fail returns an error at once, whereas stall holds
  // the exchange until its context ends.
  enum class Server { answer, forwarded, servfail, stall, fail, disconnected };
  enum class Doh { answer, error, servfail };

  DnsSourcesTest() {
    // No resolve is given, unlike in DnsStubTest: the stub works with the sources passed to
    // useSources, and these tests check which one it turns to.
    stub = std::make_unique<dnsStub>(dnsStub::Deps{.executor = loop.io.get_executor(), .clock = &clock});
    stub->useSources(dnsSources{
        .client = [this]() -> dnsSources::Exchanger {
          // Read at each call, so a test switches the server's behaviour by assigning to the
          // atomic while the stub runs.
          if (server.load() == Server::disconnected) return {};
          return [this](base::Context ctx, std::string packed) { return Control(std::move(ctx), std::move(packed)); };
        },
        .base = [] {
          // The dialler is empty and the address is not contacted, because hostExchange below
          // ignores both.
          return std::pair<std::vector<netip::AddrPort>, packet::ConnDialFunc>(
              {netip::AddrPort(netip::Addr::V4(127, 0, 0, 53), 53)}, {});
        },
        .hostExchange = [this](base::Context, packet::ConnDialFunc, netip::AddrPort,
                               dns::Message q) -> base::Task<base::Result<dns::Message>> {
          ++hostCalls;
          co_return Answer(q, {100});
        },
        .doh = [this](base::Context, std::vector<std::string>, dns::Message q) -> base::Task<base::Result<dns::Message>> {
          ++dohCalls;
          if (doh.load() == Doh::error) co_return base::Fail("doh: timeout");
          // The long TTL makes the cap of 60 s on fallback answers visible.
          co_return Answer(q, {3600}, doh.load() == Doh::servfail ? dns::kServFail : dns::kNoError);
        },
        .upstreams = [] { return std::vector<std::string>{"https://doh.example/dns-query"}; },
        .zones = [] { return std::vector<std::string>{"corp.example"}; },
        .inView = [](const std::string& name) { return under(name, {"corp.example", "exit.example"}); },
        .routedDirect = [](const dns::Message& r) {
          return !r.answer.empty() && r.answer[0].rdata.ip[0] == 192;
        },
        .allTraffic = {},
    });
  }

  // Takes and returns packed messages, as the stub expects of the control server, and records each
  // question so a test can look at the options it carried.
  base::Task<base::Result<std::string>> Control(base::Context ctx, std::string packed) {
    dns::Message q;
    EXPECT_TRUE(dns::Parse(std::span(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size()), q));
    {
      std::lock_guard lock(mu);
      serverAsked.push_back(q);
    }
    ++serverCalls;
    const Server mode = server.load();
    if (mode == Server::stall) {
      base::IgnoreFailure(co_await base::Sleep(ctx, 1h), "ends with the exchange's time");
      // Wraps the context's own error, so the stub can still see that a deadline was the cause.
      co_return base::Fail(ctx.Err()->Wrap("post /dns"));
    }
    if (mode == Server::fail) co_return base::Fail("connection refused");
    dns::Message r = Answer(q, {100}, mode == Server::servfail ? dns::kServFail : dns::kNoError);
    if (q.question[0].name.starts_with("exit.")) r.answer[0].rdata.ip = {192, 0, 2, 1};
    // Marks the reply as forwarded, so that its entry can be served later when the server answers
    // SERVFAIL.
    if (mode == Server::forwarded) addOpt(r, kOptForwarded);
    r.id ^= 0x5a5a;  // not checked
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(dns::Pack(r, out));
    co_return std::string(out.begin(), out.end());
  }

  dns::Message Ask(std::string name) {
    return loop.Run(stub->Query(base::Context::Background(), Question(std::move(name))));
  }
  bool WasDirect(std::size_t i) {
    std::lock_guard lock(mu);
    // takeOpt removes the option it finds, so it works on a copy and the recorded question can be
    // examined again.
    dns::Message q = serverAsked.at(i);
    return takeOpt(q, kOptDirect);
  }

  base::testutil::IoLoop loop;
  base::ManualClock clock{base::TimePoint(std::chrono::hours(500000))};
  std::atomic<Server> server{Server::answer};
  std::atomic<Doh> doh{Doh::answer};
  std::atomic<int> serverCalls{0};
  std::atomic<int> hostCalls{0};
  std::atomic<int> dohCalls{0};
  std::mutex mu;
  std::vector<dns::Message> serverAsked;
  std::unique_ptr<dnsStub> stub;
};

TEST_F(DnsSourcesTest, SplitModeKeepsNamesOutsideTheRoutesFromTheServer) {
  stub->setSplit(true, {"corp.example"});
  // This name lies under the route and goes to the server. The next does not, so the host resolver
  // answers it and the server count stays at 1.
  EXPECT_EQ(Ask("app.corp.example.").rcode, dns::kNoError);
  EXPECT_EQ(serverCalls, 1);
  EXPECT_EQ(Ask("shop.example.").rcode, dns::kNoError);
  EXPECT_EQ(serverCalls, 1);
  EXPECT_EQ(hostCalls, 1);
  EXPECT_EQ(dohCalls, 0) << "the host resolvers answered first";
  EXPECT_EQ(stub->cacheSize(), 2u);
  stub->setSplit(true, {"corp.example", "other.example"});
  EXPECT_EQ(stub->cacheSize(), 1u) << "the outside answer went with the change of routes";
  // The server's own data: asked with the forwarded option, cached as is.
  dns::Message q = serverAsked.at(0);
  EXPECT_TRUE(takeOpt(q, kOptForwarded));
  EXPECT_FALSE(WasDirect(0));
}

TEST_F(DnsSourcesTest, WithoutTheServerZoneNamesFailAndPublicNamesFallBack) {
  server = Server::disconnected;
  // The name is in a zone, and the mesh's own names are not asked of upstreams or host resolvers,
  // so without a server the answer is SERVFAIL.
  EXPECT_EQ(Ask("app.corp.example.").rcode, dns::kServFail);
  EXPECT_EQ(dohCalls, 0) << "a zone name never goes outside";
  const dns::Message r = Ask("shop.example.");
  EXPECT_EQ(r.rcode, dns::kNoError);
  EXPECT_EQ(dohCalls, 1);
  EXPECT_EQ(hostCalls, 0);
  // The upstream gave a TTL of 3600, but the fallback entry ends at 60 s: it is still fresh after
  // 59 s and expired one second later.
  clock.Advance(59s);
  Ask("shop.example.");
  EXPECT_EQ(dohCalls, 1);
  clock.Advance(1s);
  EXPECT_EQ(Ask("shop.example.").answer[0].ttl, kDNSStaleTTL)
      << "a fallback answer lives at most 60 s; then, the server still away, it is the old answer";
  EXPECT_EQ(dohCalls, 1);

  // An upstream failure leaves them alone for 30 s; the host answers.
  doh = Doh::error;
  clock.Advance(61s);
  EXPECT_EQ(Ask("fresh1.example.").rcode, dns::kNoError);
  // The upstream was asked and failed, and the host resolver then answered. From here the
  // upstreams are left alone, so fresh2 after 29 s raises only the host count.
  EXPECT_EQ(dohCalls, 2);
  EXPECT_EQ(hostCalls, 1);
  clock.Advance(29s);
  Ask("fresh2.example.");
  EXPECT_EQ(dohCalls, 2);
  EXPECT_EQ(hostCalls, 2);
  // Fewer than 30 s have passed since the failure, so only this call can explain the third
  // upstream question.
  stub->networkChanged();
  Ask("fresh3.example.");
  EXPECT_EQ(dohCalls, 3) << "a network change asks the upstreams again at once";
}

TEST_F(DnsSourcesTest, ATimedOutExchangeSkipsTheServerForTenSeconds) {
  server = Server::stall;
  auto first = boost::asio::co_spawn(loop.io, stub->Query(base::Context::Background(), Question("slow1.example.")),
                                     boost::asio::use_future);
  ASSERT_TRUE(clock.WaitArmedTimers(2, 30s));  // the resolution's 5 s and the exchange's 2.5 s
  // Reaches the exchange's limit but not that of the whole resolution, which leaves time to ask
  // the upstreams.
  clock.Advance(kDNSServerLimit);
  EXPECT_EQ(first.get().rcode, dns::kNoError) << "the upstreams answered a public name";
  EXPECT_EQ(serverCalls, 1);
  EXPECT_EQ(dohCalls, 1);

  server = Server::answer;
  Ask("slow2.example.");
  EXPECT_EQ(serverCalls, 1) << "skipped";
  // This name could be answered only by the server, which is being skipped, so it fails. The
  // upstream count of 2 comes from slow1 and slow2.
  EXPECT_EQ(Ask("app.corp.example.").rcode, dns::kServFail) << "a name in the mesh view never goes outside";
  EXPECT_EQ(dohCalls, 2);
  clock.Advance(kDNSSlowFor);
  Ask("slow3.example.");
  EXPECT_EQ(serverCalls, 2) << "asked again after 10 s";

  // Makes the server slow again on each pass and then ends the skipping by one of two events. The
  // clock stays put after the timeout, so the 10 s cannot be what ended it.
  for (int way = 0; way < 2; ++way) {
    server = Server::stall;
    auto stalled = boost::asio::co_spawn(
        loop.io, stub->Query(base::Context::Background(), Question(fmt::format("stall{}.example.", way))),
        boost::asio::use_future);
    ASSERT_TRUE(clock.WaitArmedTimers(2, 30s));
    clock.Advance(kDNSServerLimit);
    stalled.get();
    server = Server::answer;
    const int before = serverCalls;
    if (way == 0) {
      stub->serverUp();
    } else {
      stub->networkChanged();
    }
    Ask(fmt::format("after{}.example.", way));
    EXPECT_EQ(serverCalls, before + 1) << "cleared at once";
  }
}

TEST_F(DnsSourcesTest, ServerFailures) {
  // SERVFAIL with an expired forwarded entry: its records, TTL 30.
  server = Server::forwarded;
  Ask("fwd.example.");
  // Control answers with a TTL of 100, so the forwarded entry is one second past its end.
  clock.Advance(101s);
  server = Server::servfail;
  const dns::Message old = Ask("fwd.example.");
  EXPECT_EQ(old.rcode, dns::kNoError);
  EXPECT_EQ(old.answer[0].ttl, kDNSStaleTTL);
  // Without one: the server's SERVFAIL, and the same for 2 s.
  EXPECT_EQ(Ask("none.example.").rcode, dns::kServFail);
  const int before = serverCalls;
  EXPECT_EQ(Ask("none.example.").rcode, dns::kServFail);
  // The second SERVFAIL comes from the memory of failures, since the server was not asked again.
  EXPECT_EQ(serverCalls, before);
  // An unreachable server and an old entry of another source: the entry.
  server = Server::answer;
  Ask("own.example.");
  // Makes the entry old without moving the clock; the server then fails at once.
  stub->setVersion("v2");
  server = Server::fail;
  const dns::Message kept = Ask("own.example.");
  EXPECT_EQ(kept.rcode, dns::kNoError);
  EXPECT_EQ(kept.answer[0].ttl, kDNSStaleTTL);
  // Even for a public name the old entry is preferred to the upstreams, which are not asked in
  // this whole test.
  EXPECT_EQ(dohCalls, 0);
}

TEST_F(DnsSourcesTest, AnAnswerRoutedDirectlyIsAskedAgainInDirectMode) {
  const dns::Message r = Ask("exit.example.");
  EXPECT_EQ(r.rcode, dns::kNoError);
  // The first answer points to an address that is routed directly, so the stub asks once more,
  // this time with kOptDirect. Two entries remain: the marker in normal mode and the answer in
  // direct mode.
  ASSERT_EQ(serverCalls, 2);
  EXPECT_FALSE(WasDirect(0));
  EXPECT_TRUE(WasDirect(1));
  Ask("exit.example.");
  EXPECT_EQ(serverCalls, 2) << "the marker points at the direct entry";
  EXPECT_EQ(stub->cacheSize(), 2u);
}

TEST_F(DnsSourcesTest, ASlowServerFailureKeepsItsCause) {
  server = Server::stall;
  // Calls ask itself, without the resolution around it, so just the exchange's own timer is armed
  // and there is no fallback to hide the error.
  auto asked = boost::asio::co_spawn(loop.io, stub->ask(base::Context::Background(), Question("x.example."), false),
                                     boost::asio::use_future);
  ASSERT_TRUE(clock.WaitArmedTimers(1, 30s));
  clock.Advance(kDNSServerLimit);
  const base::Result<dns::Message> r = asked.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server slow: post /dns: context deadline exceeded");
  // The error is recognised as a slow server and still matches the deadline underneath, so callers
  // can test for either.
  EXPECT_TRUE(IsServerSlow(r.error()));
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded));
  server = Server::disconnected;
  const base::Result<dns::Message> off = loop.Run(stub->ask(base::Context::Background(), Question("x."), false));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "not connected");
}

}  // namespace
}  // namespace kestramar::agent

#include "internal/agent/agent.h"
#include "internal/agent/changes_testing.h"
#include "internal/agent/testing.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/base/worker_pool.h"

namespace kestramar::agent {
namespace {

// The map's DNS settings through an agent with the fake engine.
class DnsSettingsTest : public ::testing::Test {
 protected:
  // Builds an agent that has not been started and puts the fake engine straight into it. The agent
  // works with pointers to the fixture's pool and clock, so it must be destroyed before them, as a
  // local of the test is.
  std::unique_ptr<Agent> NewAgent(bool netstack = false, std::shared_ptr<dataplane::VPNHost> vpn = nullptr) {
    Config c;
    c.VPN = std::move(vpn);
    c.StateDir = dir.File("node");
    c.Executor = loop.io.get_executor();
    c.Pool = &pool;
    c.Clock = &clock;
    c.Netstack = netstack;
    c.Posture = controlproto::Posture{};
    auto a = Agent::New(std::move(c));
    EXPECT_TRUE(a) << a.error().message();
    auto started = engine.Starter(std::make_shared<testHooks>())("privkey:" + std::string(63, '1') + "2", {});
    // From here SetDNS calls land in the fake, where engine.DNS() lists them in order.
    testing::Access::SetEngine(**a, *started);
    testing::Access::Hooks(**a).changed = [this] { changes.Notify(); };
    testing::Access::Hooks(**a).systemLookup = [this](base::Context,
                                                      std::string host) -> base::Task<std::vector<netip::Addr>> {
      std::vector<netip::Addr> found;
      {
        std::lock_guard lock(mu);
        lookups.push_back(host);
        // Other hosts get an empty list, which the warm-up takes as a failure.
        if (host == "good.example") found.push_back(netip::Addr::V4(192, 0, 2, 7));
      }
      looked.notify_all();
      co_return found;
    };
    return std::move(*a);
  }
  // "a.example" is both a zone and a domain, and the exit pattern has a wildcard, so the routes
  // show that duplicates are merged and the wildcard removed.
  static std::shared_ptr<const controlproto::Netmap> Map(std::string state, std::string version) {
    auto m = std::make_shared<controlproto::Netmap>();
    m->status.state = std::move(state);
    m->dns.zones = {"a.example"};
    m->dns.domains = {"b.example", "a.example"};
    m->dns.version = std::move(version);
    controlproto::DomainRoute route;
    route.pattern = "*.c.example";
    m->exits.domains.push_back(route);
    return m;
  }

  base::testutil::IoLoop loop;
  base::testutil::TempDir dir{"km-dns-"};
  base::ManualClock clock{base::FromUnixMillis(1'800'000'000'000)};
  base::WorkerPool pool{2};
  testing::FakeEngine engine;
  bool WaitLookups(std::size_t n) {
    // Waits in real time for the warm-up task, which runs apart from ApplyDNS.
    std::unique_lock lock(mu);
    return looked.wait_for(lock, 30s, [&] { return lookups.size() >= n; });
  }
  std::size_t Lookups() {
    std::lock_guard lock(mu);
    return lookups.size();
  }

  std::mutex mu;
  std::condition_variable looked;
  std::vector<std::string> lookups;
  Changes changes;
};

TEST_F(DnsSettingsTest, AnActiveMapListensAndRoutesItsNames) {
  auto a = NewAgent();
  testing::Access::ApplyDNS(*a, Map("active", "v1"));
  const std::vector<std::string> routes{"a.example", "b.example", "c.example"};
  EXPECT_EQ(testing::Access::DNSRoutes(*a), routes);
  const netip::AddrPort at = testing::Access::DNS(*a).address();
  ASSERT_TRUE(at.IsValid());
  const auto given = engine.DNS();
  // One applied map makes one SetDNS call, and its Resolver is the very address the stub listens
  // on.
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].Resolver, at);
  EXPECT_EQ(given[0].SearchDomains, std::vector<std::string>{"a.example"});
  EXPECT_FALSE(given[0].All);
  EXPECT_EQ(given[0].Routes, routes);
  // The listener answers (SERVFAIL here: no control server).
  auto r = loop.Run(dns::Exchange(base::Context::Background().WithDeadline(std::chrono::steady_clock::now() + 10s),
                                  Question("x.a.example."), at.ToString()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->rcode, dns::kServFail);
}

// A host VPN sends every name to the stub: names outside the routes are
// kept from the control server, unless the map routes every name anyway.
TEST_F(DnsSettingsTest, AHostVpnSplitsOffTheNamesOutsideTheRoutes) {
  // Does nothing useful: the decision to split asks only whether a VPN host is present.
  struct noVPN final : dataplane::VPNHost {
    base::Result<int> Establish(const dataplane::VPNConfig&) override { return base::Fail("no device"); }
    base::Result<std::vector<dataplane::HostInterface>> Interfaces() override {
      return std::vector<dataplane::HostInterface>{};
    }
    std::vector<netip::Addr> Nameservers() override { return {}; }
    base::Status Protect(int) override { return base::Ok(); }
  };
  auto a = NewAgent(false, std::make_shared<noVPN>());
  testing::Access::ApplyDNS(*a, Map("active", "v1"));
  dnsStub& stub = testing::Access::DNS(*a);
  EXPECT_TRUE(stub.outsideSplit("shop.example."));
  // Covered by the exit pattern "*.c.example", which reaches the stub as the suffix c.example.
  EXPECT_FALSE(stub.outsideSplit("x.c.example."));
  EXPECT_FALSE(stub.outsideSplit("a.example"));
  auto all = std::make_shared<controlproto::Netmap>(*Map("active", "v2"));
  // With every name routed, split becomes false although the VPN host is still there.
  all->dns.all = true;
  testing::Access::ApplyDNS(*a, all);
  EXPECT_FALSE(stub.outsideSplit("shop.example.")) << "every name goes to the server";
  EXPECT_TRUE(engine.DNS().back().All);
}

TEST_F(DnsSettingsTest, UpstreamHostsAreResolvedAheadAndAgainAfterAFailure) {
  auto a = NewAgent();
  // Changes the version along with the URL, so that the maps differ in more than their upstreams
  // and a repeated list is the reason for skipping.
  auto withUpstream = [](std::string url, std::string version) {
    auto m = std::make_shared<controlproto::Netmap>(*Map("active", version));
    m->dns.upstreams = {std::move(url)};
    return std::shared_ptr<const controlproto::Netmap>(m);
  };
  // The warm-up forgets a list whose host did not resolve, and says so
  // when it ends.
  testing::Access::ApplyDNS(*a, withUpstream("https://bad.example/dns-query", "v1"));
  ASSERT_TRUE(WaitLookups(1));
  // The next map must not come before the failed list is forgotten; warmUpstreamsLocked would find
  // the same list and return without a lookup.
  ASSERT_TRUE(changes.WaitUntil([&] { return testing::Access::WarmedUpstreams(*a).empty(); }));
  testing::Access::ApplyDNS(*a, withUpstream("https://bad.example/dns-query", "v2"));
  ASSERT_TRUE(WaitLookups(2)) << "a host that did not resolve is tried on the next map";

  testing::Access::ApplyDNS(*a, withUpstream("https://good.example/dns-query", "v3"));
  ASSERT_TRUE(WaitLookups(3));
  testing::Access::ApplyDNS(*a, withUpstream("https://good.example/dns-query", "v4"));
  // The list is noted before its lookups begin, so this holds even if the warm-up for v3 has not
  // finished yet.
  EXPECT_EQ(Lookups(), 3u) << "the same list is not resolved again";
  std::lock_guard lock(mu);
  EXPECT_EQ(lookups, (std::vector<std::string>{"bad.example", "bad.example", "good.example"}));
}

TEST_F(DnsSettingsTest, MeshDnsOffClosesTheListenersYetTakesTheVersion) {
  struct Row {
    std::string what;
    bool netstack;
    bool noDNS;
    std::string state;
  };
  // Each row sets just one of the three conditions that turn mesh DNS off, so each is seen to be
  // enough alone.
  for (const Row& row : std::vector<Row>{{"key expired", false, false, "key_expired"},
                                         {"no dns", false, true, "active"},
                                         {"netstack", true, false, "active"}}) {
    SCOPED_TRACE(row.what);
    auto a = NewAgent(row.netstack);
    testing::Access::ApplyDNS(*a, Map("active", "v1"));
    // With netstack, DNS is off from the first map on, so there is no listener to see yet.
    if (!row.netstack) {
      EXPECT_TRUE(testing::Access::DNS(*a).address().IsValid());
    }
    localapi::Prefs p;
    p.NoDNS = row.noDNS;
    // Preferences are read when a map is applied, so they have to be in place before the second
    // ApplyDNS.
    testing::Access::SetPrefs(*a, p);
    const std::uint64_t gen = testing::Access::DNS(*a).generation();
    const std::size_t before = engine.DNS().size();
    testing::Access::ApplyDNS(*a, Map(row.state, "v2"));
    EXPECT_FALSE(testing::Access::DNS(*a).address().IsValid());
    EXPECT_GT(testing::Access::DNS(*a).generation(), gen) << "the new version was handed over";
    const auto given = engine.DNS();
    // Turning DNS off still makes one call to the engine, with default settings, so the resolver
    // from the first map does not simply stay the last thing it was told.
    ASSERT_EQ(given.size(), before + 1);
    EXPECT_EQ(given.back(), dataplane::DNSSettings{});
  }
}

}  // namespace
}  // namespace kestramar::agent
