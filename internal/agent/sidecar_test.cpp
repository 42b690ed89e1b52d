// The sidecar's certificates (back-off on the manual clock, fingerprints,
// local copies), its assertion cache, against stand-in control calls, and
// its serving side: intercepted connections from chosen addresses through
// loopback listeners, applications that echo what they were sent.

#include "internal/agent/sidecar.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <future>
#include <set>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/certcache.h"
#include "internal/controlproto/errors.h"
#include "platform/base/encoding.h"
#include "platform/base/testing/io_loop.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/base/wakeup.h"
#include "platform/base/asio_context.h"
#include "platform/http/byte_stream.h"
#include "platform/http/dial.h"
#include "platform/http/h2_client.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/http/testing/close_server.h"
#include "platform/http/tls.h"
#include "platform/http/tls_client.h"

namespace kestramar::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::testutil::TempDir;
using namespace std::chrono_literals;

// Reads the file byte for byte. A file that can't be opened gives an empty string, not an error.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// PEM certificate, PEM key, and the fingerprint of the certificate as leafFingerprint computes it,
// ready to be put in a map's domain.
struct pair {
  std::string cert, key, fp;
};
// Runs openssl for a self-signed P-256 certificate whose key is left unencrypted, and reads both
// files back from dir. The name goes unquoted into the shell command and becomes a file name, so
// it must suit both. A failed run is a non-fatal failure: the test goes on with whatever the files
// hold.
pair makePair(const TempDir& dir, const std::string& name) {
  auto r = base::testutil::Sh("cd " + dir.path().string() + " && openssl req -x509 -newkey ec -pkeyopt " +
                              "ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " + name +
                              ".crt -subj /CN=" + name + " -days 2 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  pair p{readAll(dir.File(name + ".crt")), readAll(dir.File(name + ".key")), ""};
  p.fp = leafFingerprint(p.cert);
  return p;
}

controlproto::SidecarService service(const std::string& name, const std::string& fp) {
  controlproto::SidecarService s;
  controlproto::SidecarSite site;
  site.addr = *netip::Addr::Parse("100.64.0.1");
  controlproto::SidecarDomain d;
  d.fqdn = name;
  d.port = 8080;
  d.cert = fp;
  d.srcs = {*netip::Prefix::Parse("100.64.0.0/10")};
  site.domains.push_back(d);
  s.sites.push_back(site);
  return s;
}

// The stand-in agent: a manual clock, a loop, the log and the counts.
struct rig {
  base::ManualClock manual{base::TimePoint(std::chrono::hours(500000))};
  // Wraps the manual clock so that a test can block until a wait of a given length has been armed,
  // and advance the time only then.
  CountingClock clock{manual};
  base::testutil::IoLoop loop;
  // Tasks from spawn and the calls made by run share this strand, so two of them don't run at the
  // same moment, and an empty handler posted here marks that earlier work has had its turn.
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(loop.io);
  TempDir dir;
  std::mutex mu;
  // Signalled by a log line, an ended task and a "/cert" request, but not by an "/assertion"
  // request: a waitFor on assertCalls alone might notice the change only at its timeout.
  std::condition_variable cv;
  std::vector<std::string> lines;
  int ended = 0;       // certificate tasks ended
  int certCalls = 0;   // "/cert" requests
  int assertCalls = 0;  // "/assertion" requests
  std::optional<controlproto::CertResponse> certAnswer;  // none: "not connected"
  std::shared_ptr<base::Wakeup> certGate;                // when set, each "/cert" waits on it
  // Must be set before the first assertion is asked for unless assertFor is, since calling an
  // empty std::function throws.
  std::function<base::Result<controlproto::AssertionResponse>()> assertAnswer;
  // Answers by caller, in place of assertAnswer when set.
  std::function<base::Result<controlproto::AssertionResponse>(const std::string& peer)> assertFor;
  // Does for "/assertion" what certGate does for "/cert".
  std::shared_ptr<base::Wakeup> assertGate;

  // The callbacks hold a pointer to this rig, so it has to outlive the sidecars built from them;
  // tests declare it first. The parts for serving connections are left out here and added by
  // serving.
  sidecarDeps deps() {
    sidecarDeps d;
    d.logf = [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
      cv.notify_all();
    };
    d.clock = &clock;
    d.certPath = [this](std::string_view domain) { return sidecarCertPath(dir.path().string(), domain); };
    d.spawn = [this](std::string, base::Task<void> t) {
      // Counts a task as ended whether it returned or threw. Tests compare the count to learn that
      // a fetch is over, not that it succeeded.
      asio::co_spawn(strand, std::move(t), [this](std::exception_ptr) {
        std::lock_guard lock(mu);
        ++ended;
        cv.notify_all();
      });
    };
    // Counts the request before it waits, so that a test can see the fetch in flight. The gate is
    // copied under the lock and awaited without it: holding mu across the suspension would block
    // the test thread and the other callbacks.
    d.getCert = [this](base::Context ctx, std::string) -> base::Task<base::Result<controlproto::CertResponse>> {
      std::shared_ptr<base::Wakeup> gate;
      {
        std::lock_guard lock(mu);
        ++certCalls;
        gate = certGate;
        cv.notify_all();
      }
      if (gate) base::IgnoreFailure(co_await gate->Wait(ctx), "the answer follows either way");
      // The answer is read after the gate opens, so a waiting fetch gets what the test has set by
      // then, not what was set when it began.
      std::lock_guard lock(mu);
      if (!certAnswer) co_return base::Fail("not connected");
      co_return *certAnswer;
    };
    d.getAssertion = [this](base::Context ctx, std::string peer,
                            std::string) -> base::Task<base::Result<controlproto::AssertionResponse>> {
      std::shared_ptr<base::Wakeup> gate;
      {
        std::lock_guard lock(mu);
        ++assertCalls;
        gate = assertGate;
      }
      if (gate) base::IgnoreFailure(co_await gate->Wait(ctx), "the answer follows either way");
      // Both answers are called without mu held, and assertFor wins when both are set.
      if (assertFor) co_return assertFor(peer);
      co_return assertAnswer();
    };
    // Splits failures in two by their message: "server unavailable" is an outage, which keeps a
    // cached assertion, and anything else, such as "forbidden", is a refusal, which removes it.
    d.unavailable = [](const base::Failure& f) { return f.message() == "server unavailable"; };
    return d;
  }
  // Evaluates cond with mu held, so cond must not take mu itself. The limit of 30 s is real time,
  // on which the manual clock has no effect; false means that it ran out.
  bool waitFor(const std::function<bool()>& cond) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, cond);
  }
  // Runs the call on the strand and blocks the calling thread for its result. Called from the
  // strand it would wait for itself. The domain is fixed, so the peer alone tells one cache entry
  // from another.
  std::string run(std::shared_ptr<sidecar> s, std::string peer) {
    return asio::co_spawn(strand, s->assertion(base::Context::Background(), peer, "app.test"), asio::use_future)
        .get();
  }
};

// No answer is set, so each fetch fails with "not connected" and the task goes through its whole
// back-off.
TEST(SidecarCerts, BackOffUntilCloseOrANewFingerprint) {
  rig r;
  auto s = std::make_shared<sidecar>(r.deps());
  s->update(service("a.test", std::string(64, 'a')));
  // The wait doubles from 5 s up to a ceiling: 160 s would become 320 s and is held at 300 s. The
  // repeated last entry shows that it stays there.
  const std::chrono::seconds waits[] = {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s};
  // Counts the waits expected so far by length. Of the two 300 s waits the first asks WaitArmed
  // for count 1 and the second for count 2; without the count the first would satisfy both.
  std::map<std::chrono::seconds, std::size_t> seen;
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    // Time moves only after the wait is armed, since an advance made earlier would not count
    // towards it. The failure is logged before the wait, so line i + 1 is there by now.
    ASSERT_TRUE(r.clock.WaitArmed(waits[i], ++seen[waits[i]])) << i;
    {
      std::lock_guard lock(r.mu);
      ASSERT_EQ(r.lines.size(), i + 1);
      EXPECT_EQ(r.lines.back().rfind("sidecar: certificate of a.test: not connected; retrying in ", 0), 0u)
          << r.lines.back();
    }
    // The eighth wait is left pending: the old task must still be waiting when the fingerprint
    // changes below.
    if (i + 1 < std::size(waits)) r.manual.Advance(waits[i]);
  }
  // A new fingerprint: the waiting task ends after its wait, a new one
  // starts from 5 s.
  s->update(service("a.test", std::string(64, 'b')));
  // Count 2, because the first task armed a 5 s wait of its own at the start.
  ASSERT_TRUE(r.clock.WaitArmed(5s, 2));
  // Ends both waits. The old task finds its fingerprint replaced and ends; the new one fails once
  // more and waits again, which leaves exactly one task for close to end.
  r.manual.Advance(300s);
  ASSERT_TRUE(r.waitFor([&] { return r.ended == 1; }));
  // Closing ends the remaining wait at once.
  s->close();
  ASSERT_TRUE(r.waitFor([&] { return r.ended == 2; }));
}

// Follows one certificate through fetch, local copy, restart and removal. The two sidecars share
// the rig, so its counts run on across the restart.
TEST(SidecarCerts, InstalledCopiedReusedAndForgotten) {
  rig r;
  pair p = makePair(r.dir, "a.test");
  // The extra newlines check how the copy joins its parts: surplus line ends after the certificate
  // must not reach the file.
  r.certAnswer = controlproto::CertResponse{p.cert + "\n\n", p.key};
  const std::string path = sidecarCertPath(r.dir.path().string(), "a.test");
  {
    auto s = std::make_shared<sidecar>(r.deps());
    s->update(service("a.test", p.fp));
    ASSERT_TRUE(r.waitFor([&] { return r.ended == 1; }));
    ASSERT_NE(s->certFor("a.test"), nullptr);
    // find_last_not_of plus one is the certificate's length without its trailing newlines. The
    // copy is that text, a single newline, then the key.
    EXPECT_EQ(readAll(path), std::string(p.cert.substr(0, p.cert.find_last_not_of("\n") + 1)) + "\n" + p.key);
    struct stat sb {};
    ASSERT_EQ(::stat(path.c_str(), &sb), 0);
    // The copy contains the private key, so neither group nor others may read it, nor enter its
    // directory.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
    EXPECT_EQ(s->domains(), std::vector<std::string>{"a.test"});
    s->close();  // the engine closed: the copy stays
  }
  EXPECT_TRUE(fs::exists(path));
  // A restart with a matching copy asks nobody.
  auto s = std::make_shared<sidecar>(r.deps());
  s->update(service("a.test", p.fp));
  // A task is spawned and ends even when the copy matches, so the end count rises to 2 while the
  // request count below stays at 1.
  ASSERT_TRUE(r.waitFor([&] { return r.ended == 2; }));
  EXPECT_EQ(r.certCalls, 1);
  ASSERT_NE(s->certFor("a.test"), nullptr);
  EXPECT_EQ(s->certFor("a.test")->fingerprint, p.fp);
  // The service gone (a map without it, or not "active"): copies removed.
  s->update(std::nullopt);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(s->certFor("a.test"), nullptr);
  EXPECT_TRUE(s->domains().empty());
}

// The old certificate serves until the new one is installed; a fetch that
// completes after the fingerprint changed again is dropped.
TEST(SidecarCerts, OldServesAndStaleFetchIsDropped) {
  rig r;
  pair one = makePair(r.dir, "one"), two = makePair(r.dir, "two");
  r.certAnswer = controlproto::CertResponse{one.cert, one.key};
  auto s = std::make_shared<sidecar>(r.deps());
  s->update(service("a.test", one.fp));
  ASSERT_TRUE(r.waitFor([&] { return r.ended == 1; }));
  // Set before the next update, so that the two fetches that follow both stop here. Each Notify
  // lets one of them go on, the older first.
  r.certGate = std::make_shared<base::Wakeup>(r.strand);
  r.certAnswer = controlproto::CertResponse{two.cert, two.key};
  s->update(service("a.test", std::string(64, '2')));
  // The fetch for the '2' fingerprint has to be under way before the map changes again; otherwise
  // there would be no stale fetch to drop.
  ASSERT_TRUE(r.waitFor([&] { return r.certCalls == 2; }));
  s->update(service("a.test", std::string(64, '3')));
  ASSERT_TRUE(r.waitFor([&] { return r.certCalls == 3; }));
  // Two fetches are pending and the map names neither certificate one nor two, yet one is still
  // served.
  EXPECT_EQ(s->certFor("a.test")->fingerprint, one.fp);
  r.certGate->Notify();
  ASSERT_TRUE(r.waitFor([&] { return r.ended == 2; }));
  EXPECT_EQ(s->certFor("a.test")->fingerprint, one.fp) << "a fetch for a fingerprint no longer wanted";
  r.certGate->Notify();
  ASSERT_TRUE(r.waitFor([&] { return r.ended == 3; }));
  // The map asks for the '3' fingerprint and the answer is certificate two, which is installed all
  // the same. What drops an answer is that the map has moved on since its request, not that the
  // answer's own fingerprint differs.
  EXPECT_EQ(s->certFor("a.test")->fingerprint, two.fp);
  s->close();
}

// The assertion expires at 600 s. Renewal falls due at 300 s, and the last moment of use lies 30 s
// before expiry, at 570 s: 300 + 269 = 569 s still serves it, and one second more does not.
TEST(SidecarAssertions, KeptThroughOutagesUntilShortlyBeforeExpiry) {
  rig r;
  auto s = std::make_shared<sidecar>(r.deps());
  const base::TimePoint t0 = r.manual.Now();
  bool down = false;
  r.assertAnswer = [&]() -> base::Result<controlproto::AssertionResponse> {
    if (down) return base::Fail("server unavailable");
    return controlproto::AssertionResponse{"jwt1", t0 + 600s};
  };
  EXPECT_EQ(r.run(s, "100.64.0.7"), "jwt1");
  down = true;
  r.manual.Advance(300s);  // due for renewal: served while renewed
  EXPECT_EQ(r.run(s, "100.64.0.7"), "jwt1");
  // The caller got the cached assertion without waiting for the renewal, so the log line is what
  // shows that the renewal has failed. Waiting for it keeps that attempt apart from the next
  // advance.
  ASSERT_TRUE(r.waitFor([&] { return r.lines.size() == 1; }));
  EXPECT_EQ(r.lines[0], "sidecar: assertion: server unavailable");
  r.manual.Advance(269s);  // 1 s before "until"
  EXPECT_EQ(r.run(s, "100.64.0.7"), "jwt1");
  r.manual.Advance(1s);
  // At 570 s the kept assertion is no longer used and a fetch still fails, so the caller gets an
  // empty string.
  EXPECT_EQ(r.run(s, "100.64.0.7"), "");
}

// The counterpart of the outage: "forbidden" is not an unavailable failure for the rig, so the
// renewal that meets it drops the entry although it has almost 300 s left.
TEST(SidecarAssertions, RefusedRenewalRemovesIt) {
  rig r;
  auto s = std::make_shared<sidecar>(r.deps());
  const base::TimePoint t0 = r.manual.Now();
  bool refuse = false;
  r.assertAnswer = [&]() -> base::Result<controlproto::AssertionResponse> {
    if (refuse) return base::Fail("forbidden");
    return controlproto::AssertionResponse{"jwt1", t0 + 600s};
  };
  EXPECT_EQ(r.run(s, "100.64.0.7"), "jwt1");
  refuse = true;
  r.manual.Advance(301s);
  // This caller still gets the old assertion; the refusal of the renewal it sets off affects later
  // ones.
  EXPECT_EQ(r.run(s, "100.64.0.7"), "jwt1");
  ASSERT_TRUE(r.waitFor([&] { return r.lines.size() == 1; }));
  // The line may be logged before the entry is erased in the same step on the strand. An empty
  // handler run after that step makes the count below reliable.
  asio::post(r.strand, asio::use_future).get();
  EXPECT_EQ(s->assertionCount(), 0u);
}

TEST(SidecarAssertions, BoundedCacheAndOneFetchPerKey) {
  rig r;
  auto s = std::make_shared<sidecar>(r.deps());
  const base::TimePoint t0 = r.manual.Now();
  r.assertAnswer = [&]() -> base::Result<controlproto::AssertionResponse> {
    return controlproto::AssertionResponse{"jwt", t0 + 600s};
  };
  for (int i = 0; i < 10'001; ++i) r.run(s, fmt::format("100.64.{}.{}", i / 250, i % 250));
  EXPECT_EQ(s->assertionCount(), 10'001u);
  // With 10,001 entries held, a new key empties the cache before it is stored, which leaves 1.
  // Entries are not evicted one at a time.
  r.run(s, "100.99.0.1");
  EXPECT_EQ(s->assertionCount(), 1u);

  r.assertGate = std::make_shared<base::Wakeup>(r.strand);
  const int before = r.assertCalls;
  auto a = asio::co_spawn(r.strand, s->assertion(base::Context::Background(), "100.100.0.1", "app.test"),
                          asio::use_future);
  auto b = asio::co_spawn(r.strand, s->assertion(base::Context::Background(), "100.100.0.1", "app.test"),
                          asio::use_future);
  asio::post(r.strand, asio::use_future).get();  // both have started or joined the fetch
  // One Notify is enough for both callers because a single fetch waits at the gate.
  r.assertGate->Notify();
  EXPECT_EQ(a.get(), "jwt");
  EXPECT_EQ(b.get(), "jwt");
  EXPECT_EQ(r.assertCalls - before, 1);
}

TEST(SidecarHelpers, AdmitsAndGroups) {
  const std::vector<netip::Prefix> v4 = {*netip::Prefix::Parse("100.64.0.0/24")};
  EXPECT_TRUE(admits(v4, *netip::Addr::Parse("100.64.0.7")));
  // An IPv4-mapped IPv6 address is matched as the IPv4 address inside it, so IPv4 prefixes cover
  // callers that arrive in that form.
  EXPECT_TRUE(admits(v4, *netip::Addr::Parse("::ffff:100.64.0.7")));
  EXPECT_FALSE(admits(v4, *netip::Addr::Parse("100.64.1.7")));
  EXPECT_FALSE(admits({}, *netip::Addr::Parse("100.64.0.7"))) << "an empty list admits nobody";

  // Puts the payload in the middle of three parts divided by dots, in the unpadded URL-safe Base64
  // that JWTs use.
  auto jwt = [](std::string payload) {
    return "e30." + base::Base64Encode(payload, base::Base64::kUrlRaw) + ".sig";
  };
  EXPECT_EQ(jwtGroups(jwt(R"({"groups":["ops","dev"]})")), (std::vector<std::string>{"ops", "dev"}));
  // A readable payload without groups gives an empty list, while one that can't be read gives
  // nullopt. The serving side depends on the difference: an empty list is sent as it is, whereas a
  // caller without an assertion gets its teams.
  EXPECT_EQ(jwtGroups(jwt(R"({"sub":"u1"})")), std::vector<std::string>{});
  // Three ways to be unreadable: JSON that is not an object, two parts where three are needed, and
  // characters outside the Base64 alphabet.
  EXPECT_EQ(jwtGroups(jwt("[1]")), std::nullopt);
  EXPECT_EQ(jwtGroups("a.b"), std::nullopt);
  EXPECT_EQ(jwtGroups("a.%%%.c"), std::nullopt);
}

// ---- the serving side ----

// An application: answers with its label and what it saw of the request
// (Host, the TLS name, the forwarding and identity headers).
struct echoApp {
  std::unique_ptr<http::Server> srv;
  std::uint16_t port = 0;
  // Without tls it serves plain HTTP. When listening fails the test is marked as failed, port
  // stays 0 and nothing is served, so a test that needs the port checks it.
  echoApp(asio::io_context& io, std::string label, const std::string& listen,
          std::shared_ptr<http::TlsContext> tls = nullptr) {
    http::ServerOptions o;
    o.tls = std::move(tls);
    o.handler = [label](http::ResponseWriter& w, http::Request& r) -> base::Task<void> {
      std::string out = label + "\nhost=" + r.Host() + "\n";
      if (r.Tls()) out += "sni=" + r.Tls()->server_name + "\n";
      // Writes a line for each value, so a header sent twice shows twice. An empty header gives
      // "name=" and an absent one gives no line, a difference that the table's rows use.
      for (const char* name : {"X-Forwarded-For", "X-Forwarded-Proto", "X-Kestramar-User", "X-Kestramar-Email",
                               "X-Kestramar-Groups", "X-Kestramar-Assertion"})
        for (auto v : r.Header().Values(name)) out += fmt::format("{}={}\n", name, v);
      w.Write(out);
      co_return;
    };
    srv = std::make_unique<http::Server>(io, std::move(o));
    auto ln = http::ListenTcp(io, listen);
    EXPECT_TRUE(ln) << listen << ": " << ln.error().message();
    if (!ln) return;
    // Listening on port 0 lets the system choose, so the real port is read back from the listener.
    port = netip::AddrPort::Parse((*ln)->Addr())->port();
    srv->Serve(std::move(*ln), [](base::Status) {});
  }
  // Waits until the server has closed, which needs a running loop. Tests declare their
  // applications after serving, so they are destroyed before it and its loop.
  ~echoApp() { EXPECT_TRUE(http::testing::CloseAndWait(*srv)); }
};

// Stands in for the engine's intercept: every connection to a loopback
// port reaches handle as one from `src` to `dst`.
struct intercept : std::enable_shared_from_this<intercept> {
  std::unique_ptr<http::Listener> ln;
  std::uint16_t port = 0;
  std::shared_ptr<sidecar> s;
  netip::AddrPort src, dst;

  // The first accept is made here and not in a constructor, because shared_from_this needs an
  // owning shared_ptr to exist already.
  static std::shared_ptr<intercept> open(asio::io_context& io, std::shared_ptr<sidecar> s, std::string_view src,
                                         std::string_view dst) {
    auto i = std::make_shared<intercept>();
    auto ln = http::ListenTcp(io, "127.0.0.1:0");
    EXPECT_TRUE(ln);
    i->ln = std::move(*ln);
    i->port = netip::AddrPort::Parse(i->ln->Addr())->port();
    i->s = std::move(s);
    i->src = *netip::AddrPort::Parse(src);
    i->dst = *netip::AddrPort::Parse(dst);
    i->accept();
    return i;
  }
  // Takes one connection and then arms itself again. The pending callback holds a shared_ptr to
  // this object, which keeps it, its listener and the sidecar alive until close makes the accept
  // fail and the chain stops.
  void accept() {
    ln->Accept([self = shared_from_this()](base::Result<http::Conn> c) {
      if (!c) return;  // closed
      // Taken in a statement of its own because the next one moves the stream: arguments are
      // evaluated in no fixed order, so the executor might be asked of a stream already gone.
      auto ex = c->stream->get_executor();
      asio::co_spawn(ex, self->s->handle(std::move(c->stream), self->src, self->dst), asio::detached);
      self->accept();
    });
  }
  // Fails the pending accept; connections already handed to the sidecar are not touched.
  void close() { ln->Close(); }
};

// Empty srcs admit nobody, an empty fp stands for a domain whose certificate has not been issued
// yet, and inject turns the identity headers on or off.
controlproto::SidecarDomain domain(std::string fqdn, std::uint16_t port, std::vector<std::string> srcs,
                                   std::string fp, bool inject = true) {
  controlproto::SidecarDomain d;
  d.fqdn = std::move(fqdn);
  d.port = port;
  d.cert = std::move(fp);
  d.injectHeaders = inject;
  for (const auto& p : srcs) d.srcs.push_back(*netip::Prefix::Parse(p));
  return d;
}

// Without a user the node is a device, which the sidecar names "device:" and its id. The teams
// become its groups when there is no assertion.
controlproto::Node node(std::string id, std::optional<controlproto::UserRef> user, std::vector<std::string> teams) {
  controlproto::Node n;
  n.id = std::move(id);
  n.user = std::move(user);
  n.teams = std::move(teams);
  return n;
}

// A token whose payload the sidecar can read for groups. The application echoes the whole string,
// so tests compare it unchanged.
std::string fakeJwt(const std::string& payload) {
  return "e30." + base::Base64Encode(payload, base::Base64::kUrlRaw) + ".sig";
}

// A started sidecar on the rig's loop, with one certificate for every
// domain, callers known by address, and the callers' assertions.
struct serving {
  // Declared first and so destroyed last: the sidecar's callbacks point into it.
  rig r;
  pair cert;
  // What whois answers from. Tests fill it before they open connections, as the loop reads it
  // without a lock.
  std::map<netip::Addr, controlproto::Node> nodes;
  std::shared_ptr<sidecar> s;
  std::vector<std::shared_ptr<intercept>> intercepts;

  // With netstack the sidecar reaches a site's applications on loopback, without it at the site's
  // own address. engine supplies dialNamed, which named sites need; otherwise they answer 502.
  explicit serving(bool netstack, bool engine = false) {
    cert = makePair(r.dir, "served");
    r.certAnswer = controlproto::CertResponse{cert.cert, cert.key};
    sidecarDeps d = r.deps();
    d.executor = r.loop.io.get_executor();
    d.netstack = netstack;
    // A failure here doesn't refuse the caller: the request goes on without identity headers, as
    // the IPv6 row of the table shows.
    d.whois = [this](const netip::Addr& a) -> base::Result<controlproto::Node> {
      auto it = nodes.find(a);
      if (it == nodes.end()) return base::Fail("no node holds the address");
      return it->second;
    };
    if (engine)
      d.dialNamed = [](base::Context ctx, netip::AddrPort dst) -> base::Task<base::Result<http::ByteStreamPtr>> {
        // Every dial gets a strand of its own, so connections don't queue behind one another. The
        // dial ends with ctx at the latest.
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        auto c = co_await base::WithContext(ctx, http::DialTcp(strand, dst.ToString()));
        co_return c;
      };
    s = std::make_shared<sidecar>(std::move(d));
    EXPECT_TRUE(s->start());
  }
  ~serving() {
    // The intercepts go first, so that they accept no further connections for a sidecar that is
    // closing.
    for (auto& i : intercepts) i->close();
    s->close();
  }
  // Applies `svc` and waits for the certificates it asks for.
  void apply(const controlproto::SidecarService& svc) {
    // Taken before the update, since a task may end before update returns.
    const int before = r.ended;
    // A set of names, because a domain listed under several sites is fetched once. In the table
    // test app.test stands under four sites, three more names carry a fingerprint and nocert.test
    // has none, so four tasks are awaited. A changed fingerprint of a domain that already has a
    // certificate is not counted.
    std::set<std::string> fetched;
    for (const auto& site : svc.sites)
      for (const auto& d : site.domains)
        if (!d.cert.empty() && !s->certFor(d.fqdn)) fetched.insert(d.fqdn);
    s->update(svc);
    ASSERT_TRUE(r.waitFor([&] { return r.ended == before + static_cast<int>(fetched.size()); }));
  }
  // Opens a new intercept and returns its loopback port; connections to it reach the sidecar as
  // coming from src for dst. The intercept stays open until serving is destroyed.
  std::uint16_t port(std::string_view src, std::string_view dst) {
    intercepts.push_back(intercept::open(r.loop.io, s, src, dst));
    return intercepts.back()->port;
  }
};

std::string curl(std::uint16_t port, const std::string& name, const std::string& args = "") {
  // --resolve sends the name to loopback while the TLS name and Host still carry it, and -k
  // accepts the self-signed certificate. -w puts the status on a last line of its own, which is
  // why tests look for "\n200". The doubled braces are fmt's escape for curl's own. args reach the
  // shell as written, quotes included.
  return base::testutil::Sh(fmt::format("curl -sSk --max-time 20 --resolve '{0}:{1}:127.0.0.1' {2} "
                                        "-w '\\n%{{http_code}}' 'https://{0}:{1}/x' 2>&1",
                                        name, port, args))
      .out;
}

// What a TLS client gets from a connection that is closed at once.
bool closedAtOnce(std::uint16_t port, const std::string& name) {
  // The echo gives s_client an input that ends, so it doesn't wait for typing, and timeout bounds
  // the rest. openssl prints the phrase looked for below when the handshake stopped before the
  // server sent a certificate.
  auto r = base::testutil::Sh(fmt::format(
      "echo | timeout 20 openssl s_client -connect 127.0.0.1:{} -servername '{}' 2>&1", port, name));
  return r.out.find("no peer certificate available") != std::string::npos;
}

TEST(SidecarServing, OneTableOfConnections) {
  serving sv(/*netstack=*/true);
  asio::io_context& io = sv.r.loop.io;
  // Each application has its own port and label, so the echoed label shows which backend a request
  // reached.
  echoApp a(io, "A", "127.0.0.1:0"), b(io, "B", "127.0.0.1:0"), v6(io, "V6", "[::1]:0");
  // The raw passthrough's backend: TLS of its own on port 443 of a loopback
  // address of this test.
  pair rawPair = makePair(sv.r.dir, "raw.test");
  auto rawCert = http::Certificate::FromPem(rawPair.cert, rawPair.key);
  ASSERT_TRUE(rawCert);
  http::TlsServerOptions rto;
  rto.default_certificate = *rawCert;
  auto rawTls = http::TlsContext::NewServer(rto);
  ASSERT_TRUE(rawTls);
  // Spreads test processes that run at once over different loopback addresses, as each needs port
  // 443. Both parts stay within 1 to 250: process 1234 gives 1234 % 250 + 1 = 235 and 4 % 250 + 1
  // = 5, so 127.77.235.5.
  const std::string rawAddr = fmt::format("127.77.{}.{}", getpid() % 250 + 1, getpid() / 250 % 250 + 1);
  echoApp raw(io, "raw", rawAddr + ":443", *rawTls);
  // The system may refuse a port below 1024 to an ordinary user. echoApp then leaves port at 0,
  // and the test stops here instead of failing later in the raw row.
  ASSERT_NE(raw.port, 0) << "port 443 of " << rawAddr;
  // A port nobody listens on.
  std::uint16_t deadPort = 0;
  {
    // Binds a free port, notes its number and closes it again, so that a dial there is refused.
    auto ln = http::ListenTcp(io, "127.0.0.1:0");
    ASSERT_TRUE(ln);
    deadPort = netip::AddrPort::Parse((*ln)->Addr())->port();
    (*ln)->Close();
  }

  const std::string fp = sv.cert.fp;
  const std::vector<std::string> mesh = {"100.64.0.0/24"};
  controlproto::SidecarService svc;
  controlproto::SidecarSite site;
  site.addr = *netip::Addr::Parse("100.64.0.1");
  // Each domain differs from app.test in the one thing its rows are about: the backend and headers
  // off, no sources, a dead port, no certificate.
  site.domains = {domain("app.test", a.port, mesh, fp), domain("api.test", b.port, mesh, fp, false),
                  domain("none.test", a.port, {}, fp), domain("dead.test", deadPort, mesh, fp),
                  domain("nocert.test", a.port, mesh, "")};
  svc.sites.push_back(site);
  controlproto::SidecarSite rawSite;
  rawSite.addr = *netip::Addr::Parse("100.64.0.2");
  rawSite.backend = *netip::Addr::Parse(rawAddr);
  rawSite.rawPort = true;
  rawSite.rawSrcs = {*netip::Prefix::Parse("100.64.1.0/24")};
  rawSite.domains = {domain("app.test", a.port, mesh, fp)};
  svc.sites.push_back(rawSite);
  controlproto::SidecarSite named;
  named.addr = *netip::Addr::Parse("100.64.0.3");
  named.named = true;
  named.domains = {domain("app.test", a.port, mesh, fp)};
  svc.sites.push_back(named);
  controlproto::SidecarSite six;
  six.addr = *netip::Addr::Parse("fd7a:115c:a1e0::1");
  // The same name as on the other sites but with another port and other sources: the address that
  // was dialled selects the site before the name selects the domain.
  six.domains = {domain("app.test", v6.port, {"fd7a:115c:a1e0::/48"}, fp)};
  svc.sites.push_back(six);
  ASSERT_NO_FATAL_FAILURE(sv.apply(svc));

  // The second and third caller have the same teams and differ in their assertion alone, so their
  // group headers show which source was used.
  sv.nodes[*netip::Addr::Parse("100.64.0.7")] = node("n7", controlproto::UserRef{"u1", "u1@example.test", "U"}, {"t"});
  sv.nodes[*netip::Addr::Parse("100.64.0.8")] = node("n8", std::nullopt, {"a", "b"});
  sv.nodes[*netip::Addr::Parse("100.64.0.9")] = node("n9", std::nullopt, {"a", "b"});
  // The table doesn't advance the manual clock, so assertions stay valid through all the rows.
  const base::TimePoint expires = sv.r.manual.Now() + 600s;
  const std::string withGroups = fakeJwt(R"({"sub":"u1","groups":["g1","g2"]})");
  const std::string without = fakeJwt(R"({"sub":"device:n8"})");
  sv.r.assertFor = [&](const std::string& peer) -> base::Result<controlproto::AssertionResponse> {
    if (peer == "100.64.0.7") return controlproto::AssertionResponse{withGroups, expires};
    if (peer == "100.64.0.8") return controlproto::AssertionResponse{without, expires};
    return base::Fail("forbidden");
  };

  // Identity headers set by the caller, in two spellings of case. They must not reach the
  // application, not even where the sidecar adds none of its own.
  const std::string forged = "-H 'X-Kestramar-User: forged' -H 'x-kestramar-groups: forged'";
  // name serves as both the TLS name and the host in the URL. Each text in has must occur in
  // curl's output and none of those in lacks may.
  struct row {
    const char* what;
    const char* src;
    const char* dst;
    std::string name;
    std::string args;
    std::vector<std::string> has;  // empty: closed at once
    std::vector<std::string> lacks;
  };
  // The expected host stops at the colon because curl adds the port of the intercept, which
  // changes from run to run. Texts that end in a newline pin the whole value:
  // "X-Kestramar-Groups=\n" means a header that is present and empty.
  const std::vector<row> rows = {
      {"a user, HTTP/1.1", "100.64.0.7:40001", "100.64.0.1:443", "app.test", "--http1.1 " + forged,
       {"A\nhost=app.test:", "X-Forwarded-For=100.64.0.7\n", "X-Forwarded-Proto=https", "X-Kestramar-User=u1\n",
        "X-Kestramar-Email=u1@example.test", "X-Kestramar-Groups=g1,g2\n", "X-Kestramar-Assertion=" + withGroups,
        "\n200"},
       {"forged"}},
      {"the other domain on its own port, headers off", "100.64.0.7:40002", "100.64.0.1:443", "api.test",
       "--http2 " + forged, {"B\n", "\n200"}, {"X-Kestramar-", "forged"}},
      {"an IPv4-mapped caller, HTTP/2", "[::ffff:100.64.0.7]:40003", "100.64.0.1:443", "app.test", "--http2",
       {"A\n", "X-Kestramar-User=u1\n"}, {}},
      {"a device, its assertion without groups", "100.64.0.8:40004", "100.64.0.1:443", "app.test", "",
       {"X-Kestramar-User=device:n8\n", "X-Kestramar-Groups=\n", "X-Kestramar-Assertion=" + without},
       {"Email"}},
      {"a device without an assertion: its teams", "100.64.0.9:40005", "100.64.0.1:443", "app.test", "",
       {"X-Kestramar-User=device:n9\n", "X-Kestramar-Groups=a,b\n"}, {"Assertion"}},
      {"a caller the domain does not admit", "100.64.1.7:40006", "100.64.0.1:443", "app.test", "", {}, {}},
      {"empty sources admit nobody", "100.64.0.7:40007", "100.64.0.1:443", "none.test", "", {}, {}},
      // The peek gives the hello's name lower-cased, as DNS compares it.
      {"a hello name in another case", "100.64.0.7:40008", "100.64.0.1:443", "APP.test", "", {"A\n", "\n200"}, {}},
      {"no certificate yet", "100.64.0.7:40009", "100.64.0.1:443", "nocert.test", "", {}, {}},
      {"raw passthrough to port 443", "100.64.1.7:40010", "100.64.0.2:443", "app.test", "",
       {"raw\n", "sni=app.test\n", "\n200"}, {}},
      {"raw not offered to this caller", "100.64.2.7:40012", "100.64.0.2:443", "app.test", "", {}, {}},
      {"named without an engine", "100.64.0.7:40013", "100.64.0.3:443", "app.test", "",
       {"the resource is not reachable", "\n502"}, {}},
      {"an unreachable backend", "100.64.0.7:40014", "100.64.0.1:443", "dead.test", "",
       {"the resource is not reachable", "\n502"}, {}},
      {"IPv6 under netstack: served from ::1", "[fd7a:115c:a1e0::7]:40015", "[fd7a:115c:a1e0::1]:443", "app.test",
       "", {"V6\n", "X-Forwarded-For=fd7a:115c:a1e0::7\n"}, {"X-Kestramar-User"}},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.what);
    const std::uint16_t port = sv.port(c.src, c.dst);
    if (c.has.empty()) {
      EXPECT_TRUE(closedAtOnce(port, c.name));
      continue;
    }
    const std::string out = curl(port, c.name, c.args);
    for (const auto& want : c.has) EXPECT_NE(out.find(want), std::string::npos) << want << " in\n" << out;
    for (const auto& bad : c.lacks) EXPECT_EQ(out.find(bad), std::string::npos) << bad << " in\n" << out;
  }
  // Taken after the last request, as the sidecar's log callback needs the same mutex. Being
  // declared last it is also released first, before the applications and the sidecar are torn
  // down.
  std::lock_guard lock(sv.r.mu);
  const auto& lines = sv.r.lines;
  auto logged = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(logged("sidecar: no certificate for nocert.test yet")) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(logged(fmt::format("proxy 127.0.0.1:{}: sidecar: no backend", a.port)));
  // One request was sent to dead.test, so exactly one line may name its port.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.starts_with(fmt::format("proxy 127.0.0.1:{}: ", deadPort)); }),
            1);
}

// Without a userspace stack a site is served from its own address; a
// named site goes through the engine's dialling.
TEST(SidecarServing, TunAndNamedBackends) {
  serving sv(/*netstack=*/false, /*engine=*/true);
  echoApp a(sv.r.loop.io, "A", "127.0.0.1:0");
  controlproto::SidecarService svc;
  for (const char* addr : {"127.0.0.1", "127.0.0.2"}) {
    controlproto::SidecarSite site;
    site.addr = *netip::Addr::Parse(addr);
    site.named = std::string_view(addr) == "127.0.0.2";
    if (site.named) site.backend = *netip::Addr::Parse("127.0.0.1");
    site.domains = {domain("app.test", a.port, {"100.64.0.0/24"}, sv.cert.fp)};
    svc.sites.push_back(site);
  }
  ASSERT_NO_FATAL_FAILURE(sv.apply(svc));
  // These addresses are what the connection claims as its destination. curl itself connects to the
  // intercept's port, so nothing has to listen on 443.
  for (const char* dst : {"127.0.0.1:443", "127.0.0.2:443"}) {
    SCOPED_TRACE(dst);
    const std::string out = curl(sv.port("100.64.0.7:40000", dst), "app.test");
    EXPECT_NE(out.find("A\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n200"), std::string::npos) << out;
  }
}

// A caller that a new map removes from a domain's sources is refused on
// the HTTP/2 connection it kept open; a map without the domain drops its
// proxy and with it the idle connection to the application.
TEST(SidecarServing, NewMapsReachKeptConnections) {
  serving sv(/*netstack=*/true);
  echoApp a(sv.r.loop.io, "A", "127.0.0.1:0"), b(sv.r.loop.io, "B", "127.0.0.1:0");
  // Hides the function of the same name above. api.test keeps its sources in every map, so only
  // access to app.test and the presence of api.test change.
  auto service = [&](std::vector<std::string> appSrcs, bool withApi) {
    controlproto::SidecarService svc;
    controlproto::SidecarSite site;
    site.addr = *netip::Addr::Parse("100.64.0.1");
    site.domains = {domain("app.test", a.port, std::move(appSrcs), sv.cert.fp)};
    if (withApi) site.domains.push_back(domain("api.test", b.port, {"100.64.0.0/24"}, sv.cert.fp));
    svc.sites.push_back(site);
    return svc;
  };
  ASSERT_NO_FATAL_FAILURE(sv.apply(service({"100.64.0.0/24"}, true)));
  const std::uint16_t port = sv.port("100.64.0.7:40000", "100.64.0.1:443");

  // Offers h2 alone, so the requests below share one HTTP/2 connection.
  auto tlsConfig = http::TlsClientConfig::New("", {"h2"});
  ASSERT_TRUE(tlsConfig);
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(sv.r.loop.io);
  // The lambda captures by reference and is called at once. Its closure is a temporary that lives
  // to the end of the full expression, and the get() in that same expression blocks until the
  // coroutine is done, so the captures stay valid throughout.
  auto client = asio::co_spawn(strand, [&]() -> base::Task<std::shared_ptr<http::H2Client>> {
    auto raw = co_await http::DialTcp(strand, fmt::format("127.0.0.1:{}", port));
    if (!raw) co_return nullptr;
    auto tls = co_await http::TlsClientStreamUnverified(**tlsConfig, std::move(*raw), "app.test");
    if (!tls) co_return nullptr;
    co_return std::make_shared<http::H2Client>(std::move(*tls));
  }(), asio::use_future).get();
  ASSERT_NE(client, nullptr);
  // Sends one more request on the connection opened above and returns status and body as one
  // string. It makes no new connection, so a changed answer comes from the map.
  auto get = [&]() {
    return asio::co_spawn(strand, [&]() -> base::Task<std::string> {
      auto resp = co_await client->Request("GET", "/", "app.test");
      if (!resp) co_return "failed: " + resp.error().message();
      auto body = co_await resp->body->ReadAll();
      co_return fmt::format("{} {}", resp->status, body ? *body : body.error().message());
    }(), asio::use_future).get();
  };
  // The status, a space and the application's label, which is the first byte of its body.
  EXPECT_EQ(get().substr(0, 5), "200 A");
  ASSERT_NO_FATAL_FAILURE(sv.apply(service({"100.64.1.0/24"}, true)));
  EXPECT_EQ(get(), "404 this domain is not served here\n");

  // api.test once, so that its proxy holds an idle connection to B.
  EXPECT_NE(curl(sv.port("100.64.0.7:40001", "100.64.0.1:443"), "api.test").find("B\n"), std::string::npos);
  // One proxy each for app.test and api.test, both of which have served a request.
  EXPECT_EQ(sv.s->proxyCount(), 2u);
  std::promise<void> idleClosed;
  ASSERT_NO_FATAL_FAILURE(sv.apply(service({"100.64.1.0/24"}, false)));
  EXPECT_EQ(sv.s->proxyCount(), 1u);
  // B had no other client than the proxy, so the callback fires once the dropped proxy has closed
  // its idle connection. If the proxy were kept, that connection would hold the wait to its limit.
  b.srv->WhenNoConnections([&] { idleClosed.set_value(); });
  EXPECT_EQ(idleClosed.get_future().wait_for(20s), std::future_status::ready);
  // Closes the client on its own strand and waits for its end while the loop still runs and strand
  // still exists.
  asio::co_spawn(strand, [&]() -> base::Task<void> {
    client->Close();
    co_await client->Ended();
  }(), asio::use_future).get();
}

// The agent's side: the map's services make, update and close the
// sidecar, and the engine intercepts port 443 of its sites beside port 22.
using SidecarAgentTest = AgentTest;

TEST_F(SidecarAgentTest, TheMapsServicesDriveTheSidecarAndTheIntercepts) {
  WriteState(Golden("enrolled.json"));
  auto a = NewAgent(MakeConfig());
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Up());
  ASSERT_TRUE(testing::Access::HasEngine(*a));
  // Builds a map for the given status. SSH is in each of them, so that the tests below can tell an
  // effect on the sidecar from one on all services. The intercept of port 22 belongs to the node's
  // own address, 100.64.0.5.
  auto map = [](std::string state, bool withSidecar) {
    auto m = std::make_shared<controlproto::Netmap>();
    m->status.state = std::move(state);
    m->self.addresses = {*netip::Addr::Parse("100.64.0.5")};
    if (withSidecar) m->services.sidecar = service("app.test", std::string(64, 'a'));
    controlproto::SSHRule rule;
    rule.srcs = {*netip::Prefix::Parse("100.64.0.0/24")};
    rule.users = {"kmtest"};
    m->services.ssh = controlproto::SSHService{{rule}};
    return std::shared_ptr<const controlproto::Netmap>(std::move(m));
  };
  // The file is put there by hand and its text is no certificate. Whether it exists later shows
  // what the agent does with copies, without a fetch having to succeed.
  const std::string copy = sidecarCertPath(dir.File("node"), "app.test");
  std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
  WriteAll(copy, "a local copy");

  testing::Access::SyncServices(*a, map("active", true));
  // The order counts in the comparison: the sidecar's site comes before SSH.
  const std::vector<netip::AddrPort> both = {*netip::AddrPort::Parse("100.64.0.1:443"),
                                             *netip::AddrPort::Parse("100.64.0.5:22")};
  EXPECT_EQ(engine.InterceptPairs(), both);
  EXPECT_TRUE(engine.InterceptHandled());
  EXPECT_EQ(a->Status().Sidecar, std::vector<std::string>{"app.test"});
  EXPECT_TRUE(a->Status().SSH);
  auto first = testing::Access::Sidecar(*a);
  testing::Access::SyncServices(*a, map("active", true));
  EXPECT_EQ(testing::Access::Sidecar(*a), first) << "a later map updates the same sidecar";

  // Closing the engine closes the sidecar and keeps the copy.
  ASSERT_TRUE(Run(a->Down()));
  EXPECT_EQ(testing::Access::Sidecar(*a), nullptr);
  EXPECT_TRUE(std::filesystem::exists(copy));

  ASSERT_TRUE(a->Up());
  ASSERT_TRUE(testing::Access::HasEngine(*a));
  // After Down and Up an active map makes a new sidecar, so the next step has one to remove while
  // the copy is still in place.
  testing::Access::SyncServices(*a, map("active", true));
  ASSERT_NE(testing::Access::Sidecar(*a), nullptr);
  // Another status: the sidecar goes with every copy, and SSH too.
  testing::Access::SyncServices(*a, map("pending_approval", true));
  EXPECT_EQ(testing::Access::Sidecar(*a), nullptr);
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_TRUE(engine.InterceptPairs().empty());
  EXPECT_FALSE(engine.InterceptHandled());
  EXPECT_TRUE(a->Status().Sidecar.empty());
  // The service gone alone: port 22 stays intercepted.
  testing::Access::SyncServices(*a, map("active", false));
  // both[1] is the SSH pair. The status is active again, so port 22 returns although the map has
  // no sidecar service.
  EXPECT_EQ(engine.InterceptPairs(), std::vector<netip::AddrPort>{both[1]});
  EXPECT_EQ(testing::Access::Sidecar(*a), nullptr);
  a->Close();
}

}  // namespace
}  // namespace kestramar::agent
