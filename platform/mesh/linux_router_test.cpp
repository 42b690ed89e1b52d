// The Linux router against the kernel of a lab namespace: its table and
// rules after each configuration, after Close, and after a run that was
// killed.

#include "platform/mesh/linux_router.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/mesh/testing/scripted_netmon.h"
#include "tests/netlab/lab.h"

namespace kestramar::mesh {
namespace {

std::vector<netip::Prefix> Ps(std::initializer_list<const char*> texts) {
  std::vector<netip::Prefix> out;
  for (const char* t : texts) out.push_back(*netip::Prefix::Parse(t));
  return out;
}

// The routes of a listing, each "PREFIX" (into a device) or "throw PREFIX".
std::set<std::string> RouteSet(const std::string& listing) {
  std::set<std::string> out;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first.empty()) continue;
    out.insert(first == "throw" ? "throw " + second : first);
  }
  return out;
}

// The rules of `ip rule` at our priorities, as lines.
std::set<std::string> OurRules(const std::string& listing) {
  std::set<std::string> out;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    // With position 0, rfind can match only at the start of the line, where `ip rule` prints the
    // priority. A rule that merely looks up table 19277 is not picked up by that number.
    if (line.rfind("1927", 0) == 0) out.insert(line);
  }
  return out;
}

// Gives each test a namespace with a veth pair and a TUN device, plus a scripted monitor that
// reports the veth's addresses. Tests drive a router on the device, then read the kernel back
// through `ip`, so expectations are compared with kernel state and not with what the router
// believes.
class LinuxRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip, or a failed ASSERT further down, ends SetUp and keeps the test body from running, so
    // the bodies may rely on lab_, ns_ and tun_ being set.
    if (auto why = netlab::Unavailable({"ip"}); !why.empty()) GTEST_SKIP() << why;
    auto lab = netlab::Lab::Create();
    ASSERT_TRUE(lab) << lab.error().message();
    lab_ = std::move(*lab);
    auto a = lab_->AddNamespace("a");
    auto b = lab_->AddNamespace("b");
    ASSERT_TRUE(a && b);
    ns_ = *a;
    ASSERT_TRUE(lab_->AddVeth({ns_, "a", {"10.77.0.1/24", "fd00:77::1/64"}}, {*b, "b", {"10.77.0.2/24"}}));
    tun_ = *lab_->Name("tun");
    ASSERT_TRUE(lab_->Run(ns_, "ip tuntap add dev " + tun_ + " mode tun"));
    Interface veth;
    veth.name = *lab_->Name("a");
    veth.index = 2;
    veth.prefixes = Ps({"10.77.0.1/24", "fd00:77::1/64"});
    monitor_.SetInterfaces({veth});
  }

  // A failed command yields "", which reads as an empty listing, but the EXPECT has already failed
  // the test, so it can't pass for a clean table.
  std::string Sh(const std::string& cmd) {
    auto out = lab_->Run(ns_, cmd);
    EXPECT_TRUE(out) << cmd << ": " << out.error().message();
    return out ? *out : "";
  }
  std::set<std::string> Routes4() { return RouteSet(Sh("ip route show table 19277")); }
  std::set<std::string> Routes6() { return RouteSet(Sh("ip -6 route show table 19277")); }
  std::set<std::string> Rules4() { return OurRules(Sh("ip rule show")); }
  std::set<std::string> Rules6() { return OurRules(Sh("ip -6 rule show")); }

  // The kernel tries rules in ascending priority. Packets with 0x4b in bits 16 to 23 of their
  // mark, and packets from the host's own address, reach the main table before the rule at 19275
  // sends the rest to table 19277.
  const std::set<std::string> kRules4{"19270:\tfrom all fwmark 0x4b0000/0xff0000 lookup main",
                                      "19272:\tfrom 10.77.0.1 lookup main", "19275:\tfrom all lookup 19277"};
  const std::set<std::string> kRules6{"19270:\tfrom all fwmark 0x4b0000/0xff0000 lookup main",
                                      "19272:\tfrom fd00:77::1 lookup main", "19275:\tfrom all lookup 19277"};

  std::unique_ptr<netlab::Lab> lab_;
  std::string ns_, tun_;
  testing::ScriptedNetMon monitor_;
};

TEST_F(LinuxRouterTest, EachConfigurationLeavesExactlyItsRoutesAndCloseLeavesNothing) {
  netlab::InNamespace in(ns_);
  ASSERT_TRUE(in.ok());
  ASSERT_TRUE(lab_->Run(ns_, "ip addr add 10.99.0.1/32 dev " + tun_));  // not ours: stays
  auto router = LinuxRouter::Create(tun_, 1280, &monitor_);
  ASSERT_TRUE(router) << router.error().message();
  ASSERT_TRUE((*router)->Up());
  std::string link = Sh("ip link show " + tun_);
  EXPECT_NE(link.find("mtu 1280"), std::string::npos) << link;
  // The comma matters: the flag LOWER_UP contains "UP" too, but not ",UP".
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_EQ(Rules4(), kRules4);
  EXPECT_EQ(Rules6(), kRules6);

  struct Step {
    const char* what;
    std::optional<RouterConfig> config;
    std::set<std::string> v4, v6;
  };
  const Step steps[] = {
      {"first routes",
       RouterConfig{Ps({"100.64.0.1/32", "fd7a::1/128"}), Ps({"100.64.0.0/10", "fd7a::/48"}), {}},
       {"100.64.0.0/10"},
       {"fd7a::/48"}},
      {"routes added, a local route",
       RouterConfig{Ps({"100.64.0.1/32", "fd7a::1/128"}),
                    Ps({"100.64.0.0/10", "10.1.0.0/24", "fd7a::/48", "fd00:1::/64"}), Ps({"192.168.7.0/24"})},
       {"100.64.0.0/10", "10.1.0.0/24", "throw 192.168.7.0/24"},
       {"fd7a::/48", "fd00:1::/64"}},
      {"default routes, a route turned local, others removed, an address changed",
       RouterConfig{Ps({"100.64.0.2/32", "fd7a::1/128"}), Ps({"0.0.0.0/0", "::/0"}),
                    Ps({"10.1.0.0/24", "192.168.7.0/24", "2001:db8:7::/64"})},
       {"default", "throw 10.1.0.0/24", "throw 192.168.7.0/24"},
       {"default", "throw 2001:db8:7::/64"}},
      {"none", std::nullopt, {}, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    auto st = (*router)->Set(s.config);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(Routes4(), s.v4);
    EXPECT_EQ(Routes6(), s.v6);
    // The rules belong to Up, not to a configuration: they stay the same through all steps,
    // including the one that sets none.
    EXPECT_EQ(Rules4(), kRules4);
    EXPECT_EQ(Rules6(), kRules6);
    std::string addrs = Sh("ip -o addr show dev " + tun_);
    EXPECT_NE(addrs.find("10.99.0.1/32"), std::string::npos) << addrs;
    if (s.config) {
      for (const auto& p : s.config->local_addrs) EXPECT_NE(addrs.find(p.ToString()), std::string::npos) << addrs;
    }
    EXPECT_EQ(addrs.find("100.64.0.1/32") != std::string::npos,
              s.config && s.config->local_addrs[0].ToString() == "100.64.0.1/32")
        << addrs;
  }

  // The last step left no routes, so a full configuration goes back in to give Close routes and
  // addresses to remove.
  ASSERT_TRUE((*router)->Set(steps[2].config));
  (*router)->Close();
  EXPECT_TRUE(Routes4().empty());
  EXPECT_TRUE(Routes6().empty());
  EXPECT_TRUE(Rules4().empty());
  EXPECT_TRUE(Rules6().empty());
  std::string addrs = Sh("ip -o addr show dev " + tun_);
  EXPECT_EQ(addrs.find("100.64.0.2"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("10.99.0.1/32"), std::string::npos) << addrs;
}

TEST_F(LinuxRouterTest, HostRulesFollowTheMonitorAndAFailureNamesTheRoute) {
  netlab::InNamespace in(ns_);
  ASSERT_TRUE(in.ok());
  auto router = LinuxRouter::Create(tun_, 1280, &monitor_);
  ASSERT_TRUE(router && (*router)->Up());
  Interface veth = (*monitor_.Interfaces())[0];
  veth.prefixes = Ps({"10.77.0.5/24"});
  monitor_.SetInterfaces({veth});
  // The rules are read right after this call, so the router must have updated them by the time it
  // returns. With no IPv6 address left, just the 19270 and 19275 rules remain for that family.
  monitor_.Change();
  EXPECT_EQ(Rules4(), (std::set<std::string>{"19270:\tfrom all fwmark 0x4b0000/0xff0000 lookup main",
                                             "19272:\tfrom 10.77.0.5 lookup main", "19275:\tfrom all lookup 19277"}));
  EXPECT_EQ(Rules6().size(), 2u);

  // A gateway route the kernel refuses: the failure names it.
  ASSERT_TRUE(lab_->Run(ns_, "ip link set " + tun_ + " down"));
  auto st = (*router)->Set(RouterConfig{{}, Ps({"10.1.0.0/24"}), {}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("router: add route 10.1.0.0/24: netlink: RTM_NEWROUTE: ", 0), 0u)
      << st.error().message();
  (*router)->Close();

  // Host addresses beyond the bound get no rule, and the log says so once.
  veth.prefixes = Ps({"10.77.0.1/24", "10.77.0.2/24", "fd00:77::1/64"});
  monitor_.SetInterfaces({veth});
  std::vector<std::string> logs;
  auto bounded = LinuxRouter::Create(tun_, 1280, &monitor_,
                                     {.max_host_rules = 1, .log = [&](std::string_view l) { logs.emplace_back(l); }});
  ASSERT_TRUE(bounded && (*bounded)->Up());
  // A second sync over the same addresses must not log again.
  ASSERT_TRUE((*bounded)->SyncHostRules());
  EXPECT_EQ(Rules4(), kRules4);
  EXPECT_EQ(Rules6().size(), 2u);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "router: 2 host addresses beyond the first 1 get no rule to the main table");
}

TEST_F(LinuxRouterTest, UpAfterAKilledRunLeavesExactlyTheNewConfiguration) {
  netlab::InNamespace in(ns_);
  ASSERT_TRUE(in.ok());
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The earlier run: routes, local routes and rules, then killed.
    close(ready[0]);
    testing::ScriptedNetMon mon((*monitor_.Interfaces()));
    auto r = LinuxRouter::Create(tun_, 1280, &mon);
    bool ok = r && (*r)->Up() &&
              (*r)->Set(RouterConfig{Ps({"100.64.0.9/32"}), Ps({"100.64.0.0/10", "10.5.0.0/16", "fd7a::/48"}),
                                     Ps({"192.168.9.0/24", "2001:db8:9::/64"})});
    char c = ok ? 'y' : 'n';
    static_cast<void>(write(ready[1], &c, 1));
    // The child must neither return into the test runner nor destroy its router, which could clean
    // up. It waits here until SIGKILL ends it.
    for (;;) pause();
  }
  // With the parent's write end closed, a child that dies early makes read return 0 instead of
  // blocking forever.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // Checked after the child is killed and reaped, so a failed setup leaves no process behind.
  ASSERT_EQ(c, 'y');
  ASSERT_EQ(Routes4().size(), 3u);

  // The earlier run's host address moved meanwhile.
  Interface veth = (*monitor_.Interfaces())[0];
  // Without the IPv6 address, the killed run's rule for fd00:77::1 is stale, and the new router
  // has to remove a rule it would not itself add.
  veth.prefixes = Ps({"10.77.0.1/24"});
  monitor_.SetInterfaces({veth});
  auto router = LinuxRouter::Create(tun_, 1280, &monitor_);
  ASSERT_TRUE(router && (*router)->Up());
  ASSERT_TRUE((*router)->Set(RouterConfig{Ps({"100.64.0.1/32"}), Ps({"100.64.0.0/10"}), Ps({"192.168.1.0/24"})}));
  EXPECT_EQ(Routes4(), (std::set<std::string>{"100.64.0.0/10", "throw 192.168.1.0/24"}));
  EXPECT_TRUE(Routes6().empty());
  EXPECT_EQ(Rules4(), kRules4);
  EXPECT_EQ(Rules6(), (std::set<std::string>{"19270:\tfrom all fwmark 0x4b0000/0xff0000 lookup main",
                                             "19275:\tfrom all lookup 19277"}));
}

}  // namespace
}  // namespace kestramar::mesh
