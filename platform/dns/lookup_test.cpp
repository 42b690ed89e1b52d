/*
 * Checks the file parsers on plain text, then whole lookups against a real unbound inside a
 * network namespace. The fixture runs the io_context on a thread that has entered the namespace,
 * while the test thread writes the files, starts lookups and waits on their futures. Time for the
 * lookups is a manual clock, so a per-server limit passes only when a test advances it. Tests that
 * need the namespace are skipped without root or unbound.
 */
#include "platform/dns/lookup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "platform/base/testing/temp_dir.h"
#include "platform/dns/netns_fixture.h"
#include "platform/dns/resolver_fixture.h"

namespace kestramar::dns {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Texts(const std::vector<netip::Addr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.ToString());
  return out;
}

TEST(LookupFiles, HostsAndResolvConfLines) {
  const std::string hosts =
      "127.0.0.1 localhost\n"
      "# 10.0.0.1 gw.lab\n"
      "fd00::7\tGW.Lab  other # comment\n"
      "10.0.0.7 gw.lab\n"
      "::ffff:10.0.0.7 gw.lab\n"
      "not-an-address gw.lab\n";
  EXPECT_EQ(Texts(HostsFileAddrs(hosts, "gw.lab.")), (std::vector<std::string>{"10.0.0.7", "fd00::7"}));
  // Names are compared whole, so "lab" does not match as the suffix of "gw.lab".
  EXPECT_TRUE(HostsFileAddrs(hosts, "lab").empty());
  const std::string conf =
      "search lab\nnameserver 127.0.0.2\n nameserver  ::1 \nnameserver fe80::1%eth0\nnameserver x\n"
      "nameserver 127.0.0.2\n#nameserver 9.9.9.9\n";
  // Leading blanks do no harm, while the address with a zone, the "x", the repeat and the
  // commented line all drop out.
  EXPECT_EQ(Texts(ResolvConfNameservers(conf)), (std::vector<std::string>{"127.0.0.2", "::1"}));
}

// unbound on 127.0.0.2:53 inside a loopback namespace of the test's own,
// with files of the test's own: nothing is read from the host's.
class LookupNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0 || !testing::HaveTools({"unbound"})) GTEST_SKIP() << "needs root and unbound";
    ASSERT_TRUE(ns.ok()) << ns.error();
    ASSERT_TRUE(testing::StartUnbound(unbound, ns, dir.path().string(),
                                      {.local_data = {"both.corp.test. 60 IN A 10.0.0.9",
                                                      "both.corp.test. 60 IN AAAA fd00::9",
                                                      "mapped.corp.test. 60 IN AAAA ::ffff:10.0.0.9",
                                                      "txt.corp.test. 60 IN TXT \"no address\""},
                                       .server_lines = {"interface: 127.0.0.2@53"}}))
        << unbound.Output();
    // On Linux a thread enters a network namespace for itself alone, so the thread that runs the
    // lookups has to enter it, and before io.run() handles any work. Waiting for the result also
    // keeps `entered` alive until the thread has used it.
    std::promise<bool> entered;
    thread = std::thread([&] {
      entered.set_value(ns.Enter());
      io.run();
    });
    ASSERT_TRUE(entered.get_future().get());
    Write("hosts", "10.9.9.9 pinned.corp.test\n");
    Write("resolv.conf", "nameserver 127.0.0.2\n");
  }
  void TearDown() override {
    // Without this reset io.run() would not return and the join would hang. TearDown also runs
    // after a skipped or failed SetUp, when the thread may not have been started.
    work.reset();
    if (thread.joinable()) thread.join();
  }
  // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
  // next lookup reads the full text.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir.File(name)) << text;
  }
  LookupOptions Options() {
    return LookupOptions{.hosts_file = dir.File("hosts"), .resolv_conf = dir.File("resolv.conf"), .clock = &clock};
  }
  // Blocks the test thread until the lookup ends. The clock stands still meanwhile, so this suits
  // only lookups that finish without a per-server limit running out.
  base::Result<std::vector<netip::Addr>> Lookup(std::string host, base::Context ctx = base::Context::Background()) {
    return boost::asio::co_spawn(io, LookupIP(ctx, std::move(host), Options()), boost::asio::use_future).get();
  }

  testing::LoopbackNetns ns;
  base::testutil::TempDir dir{"km-lookup-"};
  testing::PeerProcess unbound;
  base::ManualClock clock{base::FromUnixMillis(1'800'000'000'000)};
  boost::asio::io_context io;
  // Keeps io.run() from returning while no lookup is pending, both before the first one and
  // between two.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

TEST_F(LookupNetns, NamesThroughTheFilesAndTheNameserver) {
  struct Row {
    std::string host;
    std::vector<std::string> addrs;  // empty: fails with `error`
    std::string error;
  };
  // The first two rows are literals and never reach the files; the third matches the hosts file
  // despite its case and final dot. The last two differ in the reply: "missing" does not exist at
  // all, while "txt" exists with only a TXT record, so both its queries succeed without an
  // address.
  const std::vector<Row> rows = {
      {"192.0.2.1", {"192.0.2.1"}, ""},
      {"::ffff:192.0.2.1", {"192.0.2.1"}, ""},
      {"Pinned.Corp.Test.", {"10.9.9.9"}, ""},
      {"both.corp.test", {"10.0.0.9", "fd00::9"}, ""},
      {"mapped.corp.test", {"10.0.0.9"}, ""},
      {"missing.corp.test", {}, "no such host"},
      {"txt.corp.test", {}, "no address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    auto r = Lookup(row.host);
    if (row.addrs.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), row.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(Texts(*r), row.addrs);
    }
  }
}

TEST_F(LookupNetns, ASilentNameserverIsPassedForTheNext) {
  // Nothing listens on 127.0.0.3: the kernel refuses at once. 127.0.0.4
  // drops what it gets, so only the per-server limit moves past it.
  Write("drop.nft",
        "table ip kmlk {\n  chain in {\n    type filter hook input priority 0;\n"
        "    ip daddr 127.0.0.4 udp dport 53 drop\n  }\n}\n");
  auto nft = base::testutil::Sh(ns.Exec() + "nft -f " + dir.File("drop.nft") + " 2>&1");
  ASSERT_EQ(nft.status, 0) << nft.out;
  Write("resolv.conf", "nameserver 127.0.0.4\nnameserver 127.0.0.2\n");
  // Started without waiting, unlike Lookup, because this thread must move the clock while the
  // lookup hangs on the silent server.
  auto pending = boost::asio::co_spawn(io, LookupIP(base::Context::Background(), "both.corp.test", Options()),
                                       boost::asio::use_future);
  // The limit has to be armed before the clock moves. If the clock advanced first, the deadline
  // would be counted from the later time and would not be reached.
  ASSERT_TRUE(clock.WaitArmedTimers(1, 30s));
  clock.Advance(LookupOptions{}.per_server);
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Texts(*r), (std::vector<std::string>{"10.0.0.9", "fd00::9"}));
  // A refusing one needs no time at all.
  Write("resolv.conf", "nameserver 127.0.0.3\nnameserver 127.0.0.2\n");
  // The clock is not advanced here, so success shows that the refusal alone moved the lookup on.
  auto next = Lookup("both.corp.test");
  ASSERT_TRUE(next) << next.error().message();

  Write("resolv.conf", "nameserver 127.0.0.3\n");
  auto refused = Lookup("both.corp.test");
  ASSERT_FALSE(refused);
  // rfind from position 0 tests for a prefix; the cause after it is left open.
  EXPECT_EQ(refused.error().message().rfind("nameserver 127.0.0.3:53: ", 0), 0u) << refused.error().message();
  Write("resolv.conf", "search corp.test\n");
  auto none = Lookup("both.corp.test");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no nameserver in " + dir.File("resolv.conf"));
  // The caller's context bounds the whole lookup.
  Write("resolv.conf", "nameserver 127.0.0.4\n");
  // Ended before the lookup starts, so LookupIP stops at its first context check and sends
  // nothing. Otherwise the silent server and the still clock would leave it waiting.
  const base::Context ended = base::Context::Background().WithCancel();
  ended.Cancel();
  auto cancelled = Lookup("both.corp.test", ended);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::kCanceled)) << cancelled.error().message();
}

}  // namespace
}  // namespace kestramar::dns
