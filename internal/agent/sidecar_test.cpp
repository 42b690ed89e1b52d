// The sidecar's certificates (back-off on the manual clock, fingerprints,
// local copies) and its assertion cache, against stand-in control calls.

#include "internal/agent/sidecar.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/certcache.h"
#include "internal/controlproto/errors.h"
#include "platform/base/encoding.h"
#include "platform/base/testing/io_loop.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/base/wakeup.h"

namespace kestramar::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::testutil::TempDir;
using namespace std::chrono_literals;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct pair {
  std::string cert, key, fp;
};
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
  CountingClock clock{manual};
  base::testutil::IoLoop loop;
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(loop.io);
  TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  int ended = 0;       // certificate tasks ended
  int certCalls = 0;   // "/cert" requests
  int assertCalls = 0;  // "/assertion" requests
  std::optional<controlproto::CertResponse> certAnswer;  // none: "not connected"
  std::shared_ptr<base::Wakeup> certGate;                // when set, each "/cert" waits on it
  std::function<base::Result<controlproto::AssertionResponse>()> assertAnswer;
  std::shared_ptr<base::Wakeup> assertGate;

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
      asio::co_spawn(strand, std::move(t), [this](std::exception_ptr) {
        std::lock_guard lock(mu);
        ++ended;
        cv.notify_all();
      });
    };
    d.getCert = [this](base::Context ctx, std::string) -> base::Task<base::Result<controlproto::CertResponse>> {
      std::shared_ptr<base::Wakeup> gate;
      {
        std::lock_guard lock(mu);
        ++certCalls;
        gate = certGate;
        cv.notify_all();
      }
      if (gate) base::IgnoreFailure(co_await gate->Wait(ctx), "the answer follows either way");
      std::lock_guard lock(mu);
      if (!certAnswer) co_return base::Fail("not connected");
      co_return *certAnswer;
    };
    d.getAssertion = [this](base::Context ctx, std::string,
                            std::string) -> base::Task<base::Result<controlproto::AssertionResponse>> {
      std::shared_ptr<base::Wakeup> gate;
      {
        std::lock_guard lock(mu);
        ++assertCalls;
        gate = assertGate;
      }
      if (gate) base::IgnoreFailure(co_await gate->Wait(ctx), "the answer follows either way");
      co_return assertAnswer();
    };
    d.unavailable = [](const base::Failure& f) { return f.message() == "server unavailable"; };
    return d;
  }
  bool waitFor(const std::function<bool()>& cond) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, cond);
  }
  std::string run(std::shared_ptr<sidecar> s, std::string peer) {
    return asio::co_spawn(strand, s->assertion(base::Context::Background(), peer, "app.test"), asio::use_future)
        .get();
  }
};

TEST(SidecarCerts, BackOffUntilCloseOrANewFingerprint) {
  rig r;
  auto s = std::make_shared<sidecar>(r.deps());
  s->update(service("a.test", std::string(64, 'a')));
  const std::chrono::seconds waits[] = {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s};
  std::map<std::chrono::seconds, std::size_t> seen;
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    ASSERT_TRUE(r.clock.WaitArmed(waits[i], ++seen[waits[i]])) << i;
    {
      std::lock_guard lock(r.mu);
      ASSERT_EQ(r.lines.size(), i + 1);
      EXPECT_EQ(r.lines.back().rfind("sidecar: certificate of a.test: not connected; retrying in ", 0), 0u)
          << r.lines.back();
    }
    if (i + 1 < std::size(waits)) r.manual.Advance(waits[i]);
  }
  // A new fingerprint: the waiting task ends after its wait, a new one
  // starts from 5 s.
  s->update(service("a.test", std::string(64, 'b')));
  ASSERT_TRUE(r.clock.WaitArmed(5s, 2));
  r.manual.Advance(300s);
  ASSERT_TRUE(r.waitFor([&] { return r.ended == 1; }));
  // Closing ends the remaining wait at once.
  s->close();
  ASSERT_TRUE(r.waitFor([&] { return r.ended == 2; }));
}

TEST(SidecarCerts, InstalledCopiedReusedAndForgotten) {
  rig r;
  pair p = makePair(r.dir, "a.test");
  r.certAnswer = controlproto::CertResponse{p.cert + "\n\n", p.key};
  const std::string path = sidecarCertPath(r.dir.path().string(), "a.test");
  {
    auto s = std::make_shared<sidecar>(r.deps());
    s->update(service("a.test", p.fp));
    ASSERT_TRUE(r.waitFor([&] { return r.ended == 1; }));
    ASSERT_NE(s->certFor("a.test"), nullptr);
    EXPECT_EQ(readAll(path), std::string(p.cert.substr(0, p.cert.find_last_not_of("\n") + 1)) + "\n" + p.key);
    struct stat sb {};
    ASSERT_EQ(::stat(path.c_str(), &sb), 0);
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
  r.certGate = std::make_shared<base::Wakeup>(r.strand);
  r.certAnswer = controlproto::CertResponse{two.cert, two.key};
  s->update(service("a.test", std::string(64, '2')));
  ASSERT_TRUE(r.waitFor([&] { return r.certCalls == 2; }));
  s->update(service("a.test", std::string(64, '3')));
  ASSERT_TRUE(r.waitFor([&] { return r.certCalls == 3; }));
  EXPECT_EQ(s->certFor("a.test")->fingerprint, one.fp);
  r.certGate->Notify();
  ASSERT_TRUE(r.waitFor([&] { return r.ended == 2; }));
  EXPECT_EQ(s->certFor("a.test")->fingerprint, one.fp) << "a fetch for a fingerprint no longer wanted";
  r.certGate->Notify();
  ASSERT_TRUE(r.waitFor([&] { return r.ended == 3; }));
  EXPECT_EQ(s->certFor("a.test")->fingerprint, two.fp);
  s->close();
}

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
  ASSERT_TRUE(r.waitFor([&] { return r.lines.size() == 1; }));
  EXPECT_EQ(r.lines[0], "sidecar: assertion: server unavailable");
  r.manual.Advance(269s);  // 1 s before "until"
  EXPECT_EQ(r.run(s, "100.64.0.7"), "jwt1");
  r.manual.Advance(1s);
  EXPECT_EQ(r.run(s, "100.64.0.7"), "");
}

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
  EXPECT_EQ(r.run(s, "100.64.0.7"), "jwt1");
  ASSERT_TRUE(r.waitFor([&] { return r.lines.size() == 1; }));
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
  r.run(s, "100.99.0.1");
  EXPECT_EQ(s->assertionCount(), 1u);

  r.assertGate = std::make_shared<base::Wakeup>(r.strand);
  const int before = r.assertCalls;
  auto a = asio::co_spawn(r.strand, s->assertion(base::Context::Background(), "100.100.0.1", "app.test"),
                          asio::use_future);
  auto b = asio::co_spawn(r.strand, s->assertion(base::Context::Background(), "100.100.0.1", "app.test"),
                          asio::use_future);
  asio::post(r.strand, asio::use_future).get();  // both have started or joined the fetch
  r.assertGate->Notify();
  EXPECT_EQ(a.get(), "jwt");
  EXPECT_EQ(b.get(), "jwt");
  EXPECT_EQ(r.assertCalls - before, 1);
}

TEST(SidecarHelpers, AdmitsAndGroups) {
  const std::vector<netip::Prefix> v4 = {*netip::Prefix::Parse("100.64.0.0/24")};
  EXPECT_TRUE(admits(v4, *netip::Addr::Parse("100.64.0.7")));
  EXPECT_TRUE(admits(v4, *netip::Addr::Parse("::ffff:100.64.0.7")));
  EXPECT_FALSE(admits(v4, *netip::Addr::Parse("100.64.1.7")));
  EXPECT_FALSE(admits({}, *netip::Addr::Parse("100.64.0.7"))) << "an empty list admits nobody";

  auto jwt = [](std::string payload) {
    return "e30." + base::Base64Encode(payload, base::Base64::kUrlRaw) + ".sig";
  };
  EXPECT_EQ(jwtGroups(jwt(R"({"groups":["ops","dev"]})")), (std::vector<std::string>{"ops", "dev"}));
  EXPECT_EQ(jwtGroups(jwt(R"({"sub":"u1"})")), std::vector<std::string>{});
  EXPECT_EQ(jwtGroups(jwt("[1]")), std::nullopt);
  EXPECT_EQ(jwtGroups("a.b"), std::nullopt);
  EXPECT_EQ(jwtGroups("a.%%%.c"), std::nullopt);
}

}  // namespace
}  // namespace kestramar::agent
