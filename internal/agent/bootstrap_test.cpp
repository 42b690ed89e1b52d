#include "internal/agent/bootstrap.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <fmt/format.h>
#include <future>
#include <latch>
#include <thread>

#include "internal/agent/agent_fixture.h"
#include "platform/base/testing/shell.h"
#include "platform/dns/netns_fixture.h"
#include "platform/dns/server.h"
#include "platform/http/byte_stream.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;
using testing::Access;
namespace asio = boost::asio;

// The parse result is dereferenced unchecked, so pass only well-formed address literals.
netip::Addr A(std::string_view s) { return *netip::Addr::Parse(s); }

// How a nameserver of the lab answers.
enum class Answer { kRight, kWrongID, kNoQR, kOtherName, kSilent, kMany };

// A test nameserver inside the namespace: A and AAAA answers from a table.
struct Nameserver {
  // The handler keeps a pointer to this object, so a Nameserver must stay where it was built; the
  // fixture emplaces its two in optionals for that reason.
  Nameserver(asio::io_context& io, const base::Clock& clock, std::string address)
      : server(io, clock, base::Logger(),
               dns::Handlers{.now = [this](const base::Context&, dns::Message& q, dns::Message& r) {
                 return Reply(q, r);
               }},
               dns::ServerOptions{.address = std::move(address), .udp_loops = 1}) {}

  dns::Immediate Reply(dns::Message& q, dns::Message& r) {
    {
      // Counted before the answer mode is looked at, so a silent nameserver's questions count too
      // and the timing tests can wait for them. The lock pairs with WaitQueries, which would
      // otherwise be able to miss the wake-up.
      std::lock_guard lock(queriesMu);
      ++queries;
    }
    queried.notify_all();
    const Answer mode = answer.load();
    if (mode == Answer::kSilent) return dns::Immediate::kNoReply;
    dns::StartReply(q, r);
    // Past this check question[0] exists; a message with any other number of questions gets a
    // reply without answers.
    if (q.question.size() != 1) return dns::Immediate::kReply;
    const std::string name = q.question[0].name;
    if (mode == Answer::kMany && q.question[0].type == dns::kTypeA) {
      // Forty A records take at least 16 bytes each, 640 in all, which is over the 512 bytes plain
      // DNS allows in a UDP reply. The reply is therefore truncated over UDP and whole over TCP.
      for (int i = 1; i <= 40; ++i)
        r.answer.Add(dns::MakeA(name, 60, {127, 0, 1, static_cast<std::uint8_t>(i)}));
      return dns::Immediate::kReply;
    }
    std::lock_guard lock(mu);
    // The name asked for is not compared with anything: the table answers for any name, by address
    // family alone. An AAAA question to a table holding only IPv4 gets an empty reply, not an
    // error.
    for (const auto& a : addrs) {
      if (a.Is4() && q.question[0].type == dns::kTypeA) r.answer.Add(dns::MakeA(name, 60, a.As4()));
      if (a.Is6() && q.question[0].type == dns::kTypeAAAA) r.answer.Add(dns::MakeAAAA(name, 60, a.As16()));
    }
    // The fault is put in after a proper answer has been built, so the one altered field is the
    // only ground for refusing the reply.
    if (mode == Answer::kWrongID) r.id = static_cast<std::uint16_t>(r.id + 1);
    if (mode == Answer::kNoQR) r.qr = false;
    if (mode == Answer::kOtherName) r.question[0].name = "other.test.";
    return dns::Immediate::kReply;
  }
  void Set(std::vector<netip::Addr> a) {
    // Tests change the table while the server may be reading it on another thread.
    std::lock_guard lock(mu);
    addrs = std::move(a);
  }

  std::mutex mu;
  std::vector<netip::Addr> addrs;
  std::atomic<Answer> answer{Answer::kRight};
  // Until the nameserver has had `n` questions, for at most 30 s.
  bool WaitQueries(int n) {
    std::unique_lock lock(queriesMu);
    // The predicate is tested before waiting, so a count already reached returns at once. The
    // result is false when 30 s of real time pass first.
    return queried.wait_for(lock, 30s, [&] { return queries >= n; });
  }

  // Atomic as well as guarded: the mutex serves the condition variable, while tests read and reset
  // the count without taking it.
  std::atomic<int> queries{0};
  std::mutex queriesMu;
  std::condition_variable queried;
  // Declared last, so it is built after and destroyed before the table, mutexes and counters that
  // its handler uses.
  dns::Server server;
};

// An io_context run by a thread inside the namespace.
struct NsLoop {
  // On Linux a network namespace belongs to a thread, and a socket belongs to the namespace of the
  // thread that creates it. The loop's thread therefore enters the namespace itself, and stays
  // there until run() returns.
  explicit NsLoop(const dns::testing::LoopbackNetns& ns)
      : thread([this, &ns] {
          dns::testing::InNetns in(ns);
          entered = in.ok();
          ready.count_down();
          io.run();
        }) {
    // Waiting here makes `entered` readable as soon as the constructor is done.
    ready.wait();
  }
  // stop() abandons handlers still pending instead of waiting for them, and the join must come
  // before the io_context is destroyed.
  ~NsLoop() {
    work.reset();
    io.stop();
    thread.join();
  }
  // Blocks the caller until the task ends and rethrows what it threw. Called from the loop's own
  // thread it would wait for itself for ever.
  template <class T>
  T Run(base::Task<T> t) {
    return asio::co_spawn(io, std::move(t), asio::use_future).get();
  }
  asio::io_context io;
  // Keeps run() from returning while the loop has nothing to do, such as before the first task is
  // spawned.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::latch ready{1};
  bool entered = false;
  // Last member, because the thread starts in the constructor and uses the io_context, the latch
  // and `entered` straight away.
  std::thread thread;
};

// The dials the engine's system dialler was asked for, passed to the plain
// dialler.
struct DialLog {
  std::vector<std::string> Get() {
    // Gives back a copy, since the loop's thread may append another dial as soon as the lock is
    // released.
    std::lock_guard lock(mu);
    return dials;
  }
  std::vector<std::string> TCP() {
    std::vector<std::string> out;
    for (const auto& d : Get())
      if (d.starts_with("tcp ")) out.push_back(d.substr(4));
    return out;
  }
  std::mutex mu;
  std::vector<std::string> dials;
};

// Holds one namespace, its loop, two nameservers and two acceptors for each test. Member order
// matters: the loop is declared after what its thread uses and before the servers and acceptors
// built on its io_context, so destruction goes servers, loop, then the rest.
class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Where no namespace can be made the tests are skipped. `loop` is null in that case, and
    // nothing below has been built.
    if (!ns.ok()) GTEST_SKIP() << "no network namespace: " << ns.error();
    // The test thread enters the namespace too, because it opens the acceptors' sockets itself
    // further down.
    in.emplace(ns);
    ASSERT_TRUE(in->ok() && loop->entered);
    ns4.emplace(loop->io, clock, "127.0.0.2:53");
    ns6.emplace(loop->io, clock, "[::1]:53");
    ASSERT_TRUE(ns4->server.Start(base::Context::Background()));
    ASSERT_TRUE(ns6->server.Start(base::Context::Background()));
    acceptor.emplace(loop->io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor->listen();
    port = acceptor->local_endpoint().port();
    acceptor6.emplace(loop->io, asio::ip::tcp::endpoint(asio::ip::make_address("::1"), port));
    acceptor6->listen();
  }
  void TearDown() override {
    // The optionals are empty when SetUp skipped or stopped early.
    if (ns4) ns4->server.Close();
    if (ns6) ns6->server.Close();
    // Nothing waits on the acceptors: they close from here.
    boost::system::error_code ec;
    if (acceptor) acceptor->close(ec);
    if (acceptor6) acceptor6->close(ec);
  }

  // The pool and clock are passed as pointers into the fixture, so an agent made from this must be
  // gone before the fixture is.
  Config MakeConfig() {
    Config c;
    c.StateDir = dir.File("node");
    c.Executor = loop->io.get_executor();
    c.Pool = &pool;
    c.Clock = &clock;
    c.Posture = controlproto::Posture{};
    return c;
  }
  void WriteHosts(const std::map<std::string, std::vector<std::string>>& hosts) {
    std::string text = Golden("enrolled.json");
    std::string list = "  \"hostAddrs\": {";
    bool first = true;
    for (const auto& [h, addrs] : hosts) {
      list += first ? "\n" : ",\n";
      first = false;
      list += "    \"" + h + "\": [";
      for (std::size_t i = 0; i < addrs.size(); ++i) list += (i ? ", \"" : "\"") + addrs[i] + "\"";
      list += "]";
    }
    list += "\n  }\n}";
    // Cuts the golden state at its host list and puts the given one in its place. What follows
    // "hostAddrs" in the golden file is dropped, so that key has to stay its last one.
    text = text.substr(0, text.find("  \"hostAddrs\"")) + list;
    std::filesystem::create_directories(dir.File("node"));
    WriteAll(dir.File("node") + "/state.json", text);
  }
  // An agent whose engine dials with the plain dialler and logs each dial.
  std::unique_ptr<Agent> NewAgent(Config c, bool withEngine = true) {
    auto a = Agent::New(std::move(c));
    EXPECT_TRUE(a) << a.error().message();
    Access::UseEngine(**a, engine);
    // Stands in for the platform resolver: it counts its calls and knows sys.test alone. For any
    // other name it gives no addresses, which is how the tests get a failed system lookup.
    Access::Hooks(**a).systemLookup = [this](base::Context, std::string host) -> base::Task<std::vector<netip::Addr>> {
      ++systemLookups;
      std::vector<netip::Addr> out;
      if (host == "sys.test") out.push_back(A("127.0.0.1"));
      co_return out;
    };
    auto plain = Access::PlainDialer(**a);
    engine.SetSystemDial([this, plain](base::Context ctx, std::string network,
                                       std::string address) -> base::Task<base::Result<packet::Conn>> {
      {
        // The lock covers only the append and is released before the co_await, so it is not held
        // while the dial is suspended.
        std::lock_guard lock(log.mu);
        log.dials.push_back(network + " " + address);
      }
      co_return co_await plain(ctx, network, address);
    });
    engine.SetBaseNameservers({A("127.0.0.2"), A("::1")});
    // Without this step the agent has no engine in place, and its lookups go to the systemLookup
    // hook instead of the nameservers.
    if (withEngine) {
      auto started = engine.Starter(std::make_shared<testHooks>())("privkey:" + std::string(63, '1') + "2", {});
      Access::SetEngine(**a, *started);
    }
    return std::move(*a);
  }
  base::Result<http::ByteStreamPtr> Dial(Agent& a, std::string address) {
    return loop->Run(a.dialBypass(base::Context::Background(), "tcp", std::move(address)));
  }
  static void Drop(base::Result<http::ByteStreamPtr>& s, NsLoop& l) {
    // The stream is closed on the loop's thread, where it does its work, and nobody waits for the
    // close. A failed dial leaves nothing to drop.
    if (s && *s) asio::post(l.io, [p = std::make_shared<http::ByteStreamPtr>(std::move(*s))] { (*p)->Close(); });
  }

  // First member, so the namespace outlasts the loop thread and the test thread's stay in it.
  dns::testing::LoopbackNetns ns;
  std::optional<dns::testing::InNetns> in;
  base::testutil::TempDir dir{"km-boot-"};
  base::ManualClock clock{base::FromUnixMillis(1'800'000'000'000)};
  base::WorkerPool pool{2};
  testing::FakeEngine engine;
  DialLog log;
  std::atomic<int> systemLookups{0};
  std::unique_ptr<NsLoop> loop = ns.ok() ? std::make_unique<NsLoop>(ns) : nullptr;
  std::optional<Nameserver> ns4, ns6;
  std::optional<asio::ip::tcp::acceptor> acceptor, acceptor6;
  std::uint16_t port = 0;
};

TEST_F(BootstrapTest, DiallingThroughRememberedAndFreshAddresses) {
  const std::string p = std::to_string(port);
  struct Case {
    const char* name;
    std::map<std::string, std::vector<std::string>> remembered;
    std::vector<netip::Addr> served;  // what the nameservers answer
    bool onlyV6;                      // only the IPv6 nameserver knows the name
    std::string address;
    bool ok;
    std::vector<std::string> dials;  // tcp dials in order
    int queries;                     // questions the nameservers got
  };
  const Case cases[] = {
      {"an IP literal dials once, no lookup", {}, {}, false, "127.0.0.3:" + p, false, {"127.0.0.3:" + p}, 0},
      {"the first remembered address refuses",
       {{"svc.test", {"127.0.0.3", "127.0.0.1"}}},
       {},
       false,
       "svc.test:" + p,
       true,
       {"127.0.0.3:" + p, "127.0.0.1:" + p},
       0},
      {"both refuse: a fresh lookup dials only new ones",
       {{"svc.test", {"127.0.0.3", "127.0.0.4"}}},
       {A("127.0.0.4"), A("127.0.0.1")},
       false,
       "svc.test:" + p,
       true,
       {"127.0.0.3:" + p, "127.0.0.4:" + p, "127.0.0.1:" + p},
       2},
      {"a fresh name from the nameservers, IPv6 with its port in brackets",
       {},
       {A("::1")},
       true,
       "new.test:" + p,
       true,
       {"[::1]:" + p},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Addresses an earlier case's agent saved would otherwise count as remembered here.
    std::filesystem::remove_all(dir.File("node"));
    // A case that remembers nothing still gets a state file, holding an unrelated host, so that
    // the dialled name is unknown while the state is otherwise the same.
    WriteHosts(c.remembered.empty() ? std::map<std::string, std::vector<std::string>>{{"other.test", {"127.0.0.9"}}}
                                    : c.remembered);
    ns4->Set(c.onlyV6 ? std::vector<netip::Addr>{} : c.served);
    ns6->Set(c.served);
    ns4->queries = 0;
    ns6->queries = 0;
    {
      std::lock_guard lock(log.mu);
      log.dials.clear();
    }
    auto a = NewAgent(MakeConfig());
    // The remembered host counts as refreshed just now: no refresh here.
    for (const auto& [h, _] : c.remembered) Access::SetHostAsked(*a, h, clock.Now());
    auto s = Dial(*a, c.address);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << (s ? "" : s.error().message());
    EXPECT_EQ(log.TCP(), c.dials);
    EXPECT_EQ(ns4->queries + ns6->queries, c.queries);
    Drop(s, *loop);
    a->Close();
  }
  // Every nameserver question went over UDP to port 53, the IPv6 one in
  // brackets.
  bool v6 = false;
  // The log is emptied at the start of each case, so this sees the last one, whose name only the
  // [::1] nameserver can answer.
  for (const auto& d : log.Get()) v6 = v6 || d == "udp [::1]:53";
  EXPECT_TRUE(v6);
}

// Both remembered addresses refuse. The fresh lookup then finds nothing, as the nameservers'
// tables are empty and the system hook does not know the name.
TEST_F(BootstrapTest, AFailedLookupKeepsTheRememberedAddresses) {
  WriteHosts({{"svc.test", {"127.0.0.3", "127.0.0.4"}}});
  auto a = NewAgent(MakeConfig());
  Access::SetHostAsked(*a, "svc.test", clock.Now());
  auto s = Dial(*a, "svc.test:" + std::to_string(port));
  ASSERT_FALSE(s);
  // The caller is told of the last dial that failed, not of the empty lookup.
  EXPECT_NE(s.error().message().find("127.0.0.4"), std::string::npos) << s.error().message();
  // Closed before the file is read, so the agent no longer works on its state.
  a->Close();
  auto st = DecodeState(ReadAll(dir.File("node") + "/state.json"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->HostAddrs["svc.test"], (std::vector{A("127.0.0.3"), A("127.0.0.4")}));
}

// One pass has no engine, the other has one but runs in netstack mode. In both the one system
// lookup must give the address, with no question to the nameservers and no dial through the
// engine.
TEST_F(BootstrapTest, WithoutAnEngineOrInNetstackModeTheSystemResolverAnswers) {
  for (bool netstack : {false, true}) {
    SCOPED_TRACE(netstack ? "netstack" : "no engine");
    std::filesystem::remove_all(dir.File("node"));
    Config c = MakeConfig();
    c.Netstack = netstack;
    auto a = NewAgent(std::move(c), /*withEngine=*/netstack);
    systemLookups = 0;
    ns4->queries = 0;
    ns6->queries = 0;
    auto s = Dial(*a, "sys.test:" + std::to_string(port));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(systemLookups, 1);
    EXPECT_EQ(ns4->queries + ns6->queries, 0);
    EXPECT_TRUE(log.Get().empty());  // the engine's dialler was not used
    Drop(s, *loop);
    a->Close();
  }
}

TEST_F(BootstrapTest, NameserverReplies) {
  // The functions under test take the dialler as an argument and need no agent, so the agent it
  // comes from is closed and destroyed at once.
  auto plain = [&] {
    auto a = NewAgent(MakeConfig());
    auto d = Access::PlainDialer(*a);
    a->Close();
    return d;
  }();
  struct Case {
    const char* name;
    Answer first;  // how 127.0.0.2 answers; [::1] answers right
    std::size_t want;
  };
  const Case cases[] = {
      {"right", Answer::kRight, 1},
      {"wrong id", Answer::kWrongID, 1},
      {"no QR", Answer::kNoQR, 1},
      {"another name", Answer::kOtherName, 1},
      {"truncated: fetched again over TCP", Answer::kMany, 40},
  };
  // The two tables differ so that the address in a result tells which nameserver gave it: .7 is
  // the first, .8 the second.
  ns4->Set({A("127.0.0.7")});
  ns6->Set({A("127.0.0.8")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ns4->answer = c.first;
    auto got = loop->Run(resolveVia(base::Context::Background(), clock, plain, {A("127.0.0.2"), A("::1")}, "x.test"));
    // The truncated case comes to exactly 40, because the AAAA question asked alongside finds no
    // IPv6 address in the table.
    ASSERT_EQ(got.size(), c.want);
    if (c.first == Answer::kRight) {
      EXPECT_EQ(got[0], A("127.0.0.7"));
    } else if (c.first != Answer::kMany) {
      // A reply that does not match its question must be dropped and the next nameserver asked, so
      // the second one's address is expected.
      EXPECT_EQ(got[0], A("127.0.0.8"));
    }
  }
  // The exchange itself names the fault.
  ns4->answer = Answer::kWrongID;
  dns::Message q;
  // The nameserver adds one to the id, so the reply to 7 carries 8.
  q.id = 7;
  q.rd = true;
  q.question.Add(dns::Question{"x.test.", dns::kTypeA, dns::kClassIN});
  auto r = loop->Run(exchangeVia(base::Context::Background(), clock, plain, netip::AddrPort(A("127.0.0.2"), 53), q));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dns: reply id mismatch");
}

TEST_F(BootstrapTest, TimeLimitsInVirtualTime) {
  auto a = NewAgent(MakeConfig());
  auto plain = Access::PlainDialer(*a);
  ns4->answer = Answer::kSilent;
  ns6->answer = Answer::kSilent;
  dns::Message q;
  q.rd = true;
  q.question.Add(dns::Question{"x.test.", dns::kTypeA, dns::kClassIN});

  // 1 s left on the context bounds the exchange to 1 s.
  {
    base::Context ctx = base::Context::Background().WithTimeout(1s, clock);
    // Taken after the context has armed its own timer, so one more timer means that the exchange
    // has set its limit.
    const std::size_t armed = clock.ArmedTimers();
    auto f = asio::co_spawn(loop->io, exchangeVia(ctx, clock, plain, netip::AddrPort(A("127.0.0.2"), 53), q),
                            asio::use_future);
    // Both waits are needed before time moves: the timer must be armed or the advance would not
    // reach it, and the question must have arrived to show that the exchange is waiting for a
    // reply.
    ASSERT_TRUE(clock.WaitArmedTimers(armed + 1, 30s));
    ASSERT_TRUE(ns4->WaitQueries(1));
    clock.Advance(999ms);
    // At 999 ms the exchange must still be waiting; the next millisecond completes the second and
    // ends it.
    EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
    clock.Advance(1ms);
    EXPECT_FALSE(f.get());
  }
  // Two silent nameservers use up the 4 s stage (3 s, then the 1 s
  // left); the system resolver still gets its own time and answers.
  {
    ns4->queries = 0;
    ns6->queries = 0;
    LookupFunc system = [](base::Context ctx, std::string) -> base::Task<std::vector<netip::Addr>> {
      std::vector<netip::Addr> out;
      // Answers only on a live context. If the lookup passed on the spent 4 s stage context, the
      // result would be empty and the test would fail.
      if (!ctx.Done()) out.push_back(A("127.0.0.1"));
      co_return out;
    };
    const std::size_t armed = clock.ArmedTimers();
    auto f = asio::co_spawn(
        loop->io, lookupBootstrap(base::Context::Background(), clock, {A("127.0.0.2"), A("::1")}, plain, "x.test", system),
        asio::use_future);
    // The stage's timer and the first nameserver's two exchanges (A and
    // AAAA, 3 s each) are armed.
    ASSERT_TRUE(ns4->WaitQueries(2));
    ASSERT_TRUE(clock.WaitArmedTimers(armed + 3, 30s));
    clock.Advance(3s);
    // The second nameserver gets the stage's last second.
    ASSERT_TRUE(ns6->WaitQueries(2));
    // Three timers again: the stage's, still running, and the two exchanges now open with the
    // second nameserver.
    ASSERT_TRUE(clock.WaitArmedTimers(armed + 3, 30s));
    EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
    // 3 s and 1 s make up the 4 s stage. The second nameserver's own 3 s limit would have come at
    // 6 s, so it is the stage that ends its exchanges.
    clock.Advance(1s);
    EXPECT_EQ(f.get(), std::vector{A("127.0.0.1")});
    EXPECT_EQ(ns6->queries, 2);
  }
  a->Close();
}

// With no engine a refresh goes through the systemLookup hook, which does not know svc.test, so
// the refresh here fails and the remembered address must survive it.
TEST_F(BootstrapTest, BackgroundRefreshes) {
  WriteHosts({{"svc.test", {"127.0.0.1"}}});
  auto a = NewAgent(MakeConfig(), /*withEngine=*/false);
  std::mutex mu;
  std::condition_variable cv;
  int refreshed = 0;
  // Runs on the loop's thread when a refresh ends. It refers to locals of this test, so the agent
  // is closed before they go out of scope.
  Access::Hooks(*a).refreshEnd = [&]() -> base::Task<void> {
    std::lock_guard lock(mu);
    ++refreshed;
    cv.notify_all();
    co_return;
  };
  auto waitRefreshes = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return refreshed >= n; });
  };
  auto use = [&] { return loop->Run(Access::BootstrapAddrs(*a, base::Context::Background(), "svc.test")); };
  // 29 s old now and 29.999 s after the next advance: both are under the 30 s limit, so neither
  // use starts a refresh.
  Access::SetHostAsked(*a, "svc.test", clock.Now() - 29s);
  EXPECT_TRUE(use().remembered);
  clock.Advance(999ms);
  EXPECT_TRUE(use().remembered);
  clock.Advance(1ms);  // 30 s since the last refresh: one now, in the background
  {
    // Two uses at once start one refresh.
    auto f1 = asio::co_spawn(loop->io, Access::BootstrapAddrs(*a, base::Context::Background(), "svc.test"),
                             asio::use_future);
    auto f2 = asio::co_spawn(loop->io, Access::BootstrapAddrs(*a, base::Context::Background(), "svc.test"),
                             asio::use_future);
    EXPECT_EQ(f1.get().addrs, std::vector{A("127.0.0.1")});
    EXPECT_EQ(f2.get().addrs, std::vector{A("127.0.0.1")});
  }
  ASSERT_TRUE(waitRefreshes(1));
  EXPECT_EQ(use().addrs, std::vector{A("127.0.0.1")});  // the failed refresh kept them
  EXPECT_EQ(refreshed, 1);
  // One lookup over the whole test shows that neither the early uses, the second simultaneous use
  // nor the use after the failed refresh started another.
  EXPECT_EQ(systemLookups, 1);
  a->Close();
}

// The table starts with 256 hosts and must still have 256 after sys.test is added, so one has to
// go. h017, asked 1000 s ago against 10 s for the others, is the one.
TEST_F(BootstrapTest, TheHostRefreshedLongestAgoMakesRoomForANewOne) {
  std::map<std::string, std::vector<std::string>> hosts;
  for (int i = 0; i < 256; ++i) hosts[fmt::format("h{:03}.test", i)] = {"127.0.0.9"};
  WriteHosts(hosts);
  auto a = NewAgent(MakeConfig(), /*withEngine=*/false);
  for (int i = 0; i < 256; ++i)
    Access::SetHostAsked(*a, fmt::format("h{:03}.test", i), clock.Now() - std::chrono::seconds(i == 17 ? 1000 : 10));
  auto got = loop->Run(Access::BootstrapAddrs(*a, base::Context::Background(), "sys.test"));
  EXPECT_EQ(got.addrs, std::vector{A("127.0.0.1")});
  auto remembered = Access::HostAddrs(*a);
  EXPECT_EQ(remembered.size(), 256u);
  EXPECT_TRUE(remembered.contains("sys.test"));
  EXPECT_FALSE(remembered.contains("h017.test"));
  a->Close();
}

// The platform resolver of a process whose resolver configuration is the
// namespace's (nameserver 127.0.0.1): a child started under "ip netns exec"
// asks our nameserver there.
TEST_F(BootstrapTest, ThePlatformResolverAsksTheNamespacesNameserver) {
  Nameserver local(loop->io, clock, "127.0.0.1:53");
  ASSERT_TRUE(local.server.Start(base::Context::Background()));
  local.Set({A("127.0.0.44")});
  char self[4096] = {};
  // readlink writes no terminating zero. The zeroed buffer, with one byte held back from the size,
  // supplies it.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // Runs this same test binary again in the namespace; the variable lets the child test run
  // instead of skipping.
  auto child = base::testutil::Sh(ns.Exec() + "env KM_LOOKUP_CHILD=1 " + self +
                                  " --gtest_filter=PlatformLookupChild.* 2>&1");
  local.server.Close();
  EXPECT_EQ(child.status, 0) << child.out;
  // The exit status alone is not enough, since a run whose test is skipped or not matched also
  // ends with 0.
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
  // A lower bound, as the resolver is free to ask for both families or to ask again.
  EXPECT_GE(local.queries.load(), 1);
}

// A host VPN service that sees each socket before it connects.
class FakeVPN final : public dataplane::VPNHost {
 public:
  base::Result<int> Establish(const dataplane::VPNConfig&) override { return base::Fail("no"); }
  base::Result<std::vector<dataplane::HostInterface>> Interfaces() override { return std::vector<dataplane::HostInterface>{}; }
  std::vector<netip::Addr> Nameservers() override { return {}; }
  base::Status Protect(int fd) override {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Starts as on, so a getsockopt that fails cannot pass for keepalive being off.
    int keepalive = 1;
    socklen_t klen = sizeof keepalive;
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &klen);
    std::lock_guard lock(mu);
    // getpeername fails on a socket that has no peer yet, which is how an unconnected one is
    // recognised.
    seen.push_back({::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0, keepalive == 0});
    // Refuses the first socket only, so the dial has to give up that address and go on to the
    // next.
    if (seen.size() == 1) return base::Fail("protect: refused");
    return base::Ok();
  }
  struct Seen {
    bool unconnected, keepaliveOff;
  };
  std::mutex mu;
  std::vector<Seen> seen;
};

TEST_F(BootstrapTest, TheVPNServiceProtectsEachSocketBeforeItConnects) {
  WriteHosts({{"svc.test", {"127.0.0.1", "::1"}}});
  Config c = MakeConfig();
  auto vpn = std::make_shared<FakeVPN>();
  c.VPN = vpn;
  auto a = NewAgent(std::move(c), /*withEngine=*/false);
  Access::SetHostAsked(*a, "svc.test", clock.Now());
  auto s = Dial(*a, "svc.test:" + std::to_string(port));
  ASSERT_TRUE(s) << s.error().message();  // the first address failed, the second connected
  EXPECT_NE((*s)->RemoteAddress().find("::1"), std::string::npos) << (*s)->RemoteAddress();
  {
    std::lock_guard lock(vpn->mu);
    // One socket for each address. The host counts as just refreshed, so no lookup adds sockets of
    // its own.
    ASSERT_EQ(vpn->seen.size(), 2u);
    for (const auto& seen : vpn->seen) EXPECT_TRUE(seen.unconnected && seen.keepaliveOff);
  }
  Drop(s, *loop);
  a->Close();
}

}  // namespace
}  // namespace kestramar::agent

namespace kestramar::agent {
namespace {

// The platform resolver itself, on a name the hosts file answers (no
// question leaves the machine).
TEST(PlatformLookup, LocalhostAndAnEndedContext) {
  base::testutil::IoLoop loop;
  base::WorkerPool pool(1);
  auto found = loop.Run(platformLookup(base::Context::Background(), pool, "localhost"));
  ASSERT_FALSE(found.empty());
  for (const auto& a : found) EXPECT_TRUE(a == A("127.0.0.1") || a == A("::1")) << a.ToString();
  base::Context ended = base::Context::Background().WithCancel();
  ended.Cancel();
  // The same name was found a moment ago, so the empty result comes from the ended context.
  EXPECT_TRUE(loop.Run(platformLookup(ended, pool, "localhost")).empty());
}

// Looks up "localhost", giving up (its context cancelled) as soon as the
// lookup is queued and waiting.
base::Task<std::vector<netip::Addr>> LookUpThenGiveUp(base::Context ctx, base::WorkerPool& pool) {
  const auto ex = co_await asio::this_coro::executor;
  // post does not run its handler inside the call, so on a single-threaded loop the cancel happens
  // once the lookup below has suspended.
  asio::post(ex, [ctx] { ctx.Cancel(); });
  const std::string host = "localhost";
  auto found = co_await platformLookup(ctx, pool, host);
  co_return found;
}

// A caller that stops waiting leaves its lookup running on the pool; the
// lookup ending after the caller's loop is gone touches nothing of that
// loop (AddressSanitizer sees to it).
TEST(PlatformLookup, ALookupEndingAfterItsCallersLoopIsGone) {
  base::WorkerPool pool(1);
  std::promise<void> release;
  // Holding the one worker keeps the lookup queued until the test releases it. The shared future
  // makes the closure copyable.
  pool.Submit([held = release.get_future().share()] { held.wait(); });  // the only worker, held
  {
    // This scope destroys the loop while the lookup is still queued behind the held worker.
    base::testutil::IoLoop loop;
    base::Context ctx = base::Context::Background().WithCancel();
    EXPECT_TRUE(loop.Run(LookUpThenGiveUp(ctx, pool)).empty());
  }
  release.set_value();
  std::promise<void> after;
  pool.Submit([&after] { after.set_value(); });  // one worker: runs after the lookup
  after.get_future().wait();
}

}  // namespace
}  // namespace kestramar::agent

namespace kestramar::agent {
namespace {

// Run only as the child of the test above.
TEST(PlatformLookupChild, AnswersFromTheNamespace) {
  // In an ordinary run this would ask the machine's own resolver, so it needs the variable that
  // the parent test sets.
  if (std::getenv("KM_LOOKUP_CHILD") == nullptr) GTEST_SKIP() << "run by ThePlatformResolverAsksTheNamespacesNameserver";
  base::testutil::IoLoop loop;
  base::WorkerPool pool(1);
  auto found = loop.Run(platformLookup(base::Context::Background(), pool, "sys.test"));
  // The address in the parent's nameserver table, so finding it shows that the question went
  // there.
  EXPECT_EQ(found, std::vector{A("127.0.0.44")});
}

}  // namespace
}  // namespace kestramar::agent
