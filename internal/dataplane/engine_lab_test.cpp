// The engine on the real mesh engine in lab namespaces. Cases that need a
// namespace's own files or change process-wide switches run again in a
// child under `ip netns exec` (netlab::RunTestInNamespace); their bodies
// run only there.

#include <dirent.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/dataplane/engine_impl.h"
#include "internal/dataplane/keys.h"
#include "platform/base/event_count.h"
#include "platform/http/runtime.h"
#include "platform/mesh/host_dialer.h"
#include "platform/mesh/netmon.h"
#include "tests/netlab/lab.h"

namespace kestramar::dataplane {
namespace {

using namespace std::chrono_literals;

// A file that can't be opened gives an empty string, so a comparison fails instead of throwing.
// The text keeps its final newline, which is why the expected values below end in "\n".
std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The descriptor that opendir itself holds is listed too. Each call counts that same extra one, so
// two counts can still be compared exactly. A directory that can't be opened gives 0.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  // Descriptor entries are plain numbers; the leading dot skips "." and "..".
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// Every route of the namespace, as `ip -j` prints them.
std::string RouteTable() {
  // stderr is merged into the output, so an error from ip shows up in the text a failed
  // expectation prints.
  FILE* f = ::popen("ip -j route show table all 2>&1", "r");
  std::string out;
  char buf[4096];
  while (f && std::fgets(buf, sizeof buf, f)) out += buf;
  if (f) ::pclose(f);
  return out;
}

// The kernel gives index 0 for an unknown name and looks in the caller's own network namespace, so
// the answer differs between parent and child.
bool LinkExists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

// Each test body is entered twice: in the parent, which builds the lab and starts the same test
// again, and in the child, where ChildNamespace is not empty and the real checks run.
class EngineLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (netlab::ChildNamespace().empty())
      if (auto why = netlab::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  // In the parent: a lab with one namespace, and the test run again there.
  // Gives true in the child, where the body runs.
  bool InChild(const std::string& test) {
    if (!netlab::ChildNamespace().empty()) return true;
    auto lab = netlab::Lab::Create();
    // EXPECT with an explicit return false, because gtest's ASSERT macros can't be used in a
    // function that returns a value.
    EXPECT_TRUE(lab) << (lab ? "" : lab.error().message());
    if (!lab) return false;
    auto ns = (*lab)->AddNamespace("e");
    EXPECT_TRUE(ns);
    if (!ns) return false;
    // The name is put after "EngineLab.", so callers must pass exactly their TEST_F name. The lab
    // is held by a local and so lasts until the child run is over.
    auto out = netlab::RunTestInNamespace(**lab, *ns, "EngineLab." + test);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return false;
  }
};

TEST_F(EngineLab, PacketPaths) {
  if (!InChild("PacketPaths")) return;
  const std::string key = NewNodeKey().privateText;
  {
    auto e = Start(key, Options{.Netstack = true, .Hosted = true});
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ((*e)->TUNName(), "netstack");
    EXPECT_FALSE(LinkExists("kestramar0"));
    // Its traversal socket uses the disco key the agent announces.
    auto* impl = static_cast<engine*>(e->get());
    EXPECT_EQ(impl->meshForTests()->DiscoPublic(), DiscoKeyOf(key)->bytes());
    (*e)->Close();
  }
  {
    auto e = Start(key, Options{});
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ((*e)->TUNName(), "kestramar0");
    EXPECT_TRUE(LinkExists("kestramar0"));
    // `ip netns exec` mounts a /sys for the namespace, so this path shows the child's interface
    // and not the host's.
    EXPECT_EQ(ReadText("/sys/class/net/kestramar0/mtu"), "1280\n");
    // The process-wide lister leaves the engine's own interface out.
    auto list = mesh::ListInterfaces();
    ASSERT_TRUE(list);
    // Finding lo proves that the list has entries, so the check against kestramar0 in the loop
    // really ran.
    bool lo = false;
    for (const auto& i : *list) {
      EXPECT_NE(i.name, "kestramar0");
      lo = lo || i.name == "lo";
    }
    EXPECT_TRUE(lo);
    (*e)->Close();
    // There is no wait here: the interface has to be gone by the time Close returns.
    EXPECT_FALSE(LinkExists("kestramar0"));
  }
  {
    auto e = Start(key, Options{.TUNName = "kmgiven"});
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ((*e)->TUNName(), "kmgiven");
    EXPECT_TRUE(LinkExists("kmgiven"));
    (*e)->Close();
  }
  {
    const std::size_t fds = OpenDescriptors();
    // Linux interface names have 16 bytes including the terminating zero, so 15 characters is the
    // longest valid name and this one is a character too long.
    auto e = Start(key, Options{.TUNName = "sixteen-chars-xx"});
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().message().starts_with("create TUN sixteen-chars-xx: ")) << e.error().message();
    EXPECT_FALSE(LinkExists("sixteen-chars-xx"));
    // A failed start has to give back each descriptor it opened on the way.
    EXPECT_EQ(OpenDescriptors(), fds);
  }
  {
    // A name another holder has: its error, and that device untouched.
    const int held = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strcpy(ifr.ifr_name, "kmheld");
    // The device isn't persistent and lives only as long as this descriptor. It stays open past
    // the checks below, so the name is taken while Start tries it.
    ASSERT_EQ(::ioctl(held, TUNSETIFF, &ifr), 0);
    auto e = Start(key, Options{.TUNName = "kmheld"});
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().message().starts_with("create TUN kmheld: ")) << e.error().message();
    EXPECT_TRUE(LinkExists("kmheld"));
    ::close(held);
  }
}

TEST_F(EngineLab, NetstackWithoutHostedSwitchesTheBypassOffForGood) {
  if (!InChild("NetstackWithoutHostedSwitchesTheBypassOffForGood")) return;
  const std::string key = NewNodeKey().privateText;
  // The switch belongs to the process, so this needs the fresh child process, where no earlier
  // test has turned it off.
  ASSERT_TRUE(mesh::OwnTrafficBypass());
  // The hosted case has to come first: once the plain netstack engine below has started, the
  // bypass stays off for the rest of the process.
  auto hosted = Start(key, Options{.Netstack = true, .Hosted = true});
  ASSERT_TRUE(hosted);
  EXPECT_TRUE(mesh::OwnTrafficBypass()) << "a hosted stack keeps the bypass";
  (*hosted)->Close();
  auto e = Start(key, Options{.Netstack = true});
  ASSERT_TRUE(e);
  EXPECT_FALSE(mesh::OwnTrafficBypass());
  (*e)->Close();
  EXPECT_FALSE(mesh::OwnTrafficBypass()) << "never switched back";
}

TEST_F(EngineLab, EnableForwardingWritesTheNamespacesSwitchesOnly) {
  // InChild isn't the first step here because the parent has work of its own: it reads its
  // switches before and after the child run.
  if (!netlab::ChildNamespace().empty()) {
    ASSERT_TRUE(enableForwarding(true, true));
    EXPECT_EQ(ReadText("/proc/sys/net/ipv4/ip_forward"), "1\n");
    EXPECT_EQ(ReadText("/proc/sys/net/ipv6/conf/all/forwarding"), "1\n");
    return;
  }
  const std::string v4 = ReadText("/proc/sys/net/ipv4/ip_forward");
  const std::string v6 = ReadText("/proc/sys/net/ipv6/conf/all/forwarding");
  // In the parent InChild gives false whether the child passed or not, so these comparisons run
  // once the child is done. A parent value of "0\n" that became "1\n" would mean the write left
  // the namespace.
  if (!InChild("EnableForwardingWritesTheNamespacesSwitchesOnly")) {
    EXPECT_EQ(ReadText("/proc/sys/net/ipv4/ip_forward"), v4);
    EXPECT_EQ(ReadText("/proc/sys/net/ipv6/conf/all/forwarding"), v6);
  }
}

TEST_F(EngineLab, HundredNetstackCyclesLeaveNothing) {
  if (!InChild("HundredNetstackCyclesLeaveNothing")) return;
  // One runtime serves all the engines and is declared first, so it outlives them, and whatever it
  // keeps open is in both descriptor counts.
  http::Runtime rt(2, 1);
  const std::string key = NewNodeKey().privateText;
  // One engine first: what the process makes once (the lister, pools).
  // Closed as each engine below is, so that the count is not read while
  // a dropped engine's sockets are still being shut.
  {
    auto first = Start(key, Options{.Netstack = true, .Hosted = true, .Runtime = &rt});
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ((*first)->TUNName(), "netstack");
    (*first)->Close();
  }
  const std::size_t fds = OpenDescriptors();
  for (int i = 0; i < 100; ++i) {
    auto e = Start(key, Options{.Netstack = true, .Hosted = true, .Runtime = &rt});
    ASSERT_TRUE(e) << e.error().message();
    std::weak_ptr<Engine> weak = *e;
    (*e)->Close();
    // Assigning an error over the result drops the test's own reference, so the weak pointer
    // expires only if nothing else still holds the engine.
    e = base::Fail("dropped");
    EXPECT_TRUE(weak.expired()) << "no task holds the engine after Close";
  }
  // One descriptor lost per cycle would show here as fds + 100.
  EXPECT_EQ(OpenDescriptors(), fds);
}

TEST_F(EngineLab, KernelTUNAppliesRoutesAndFollowsNetworkChanges) {
  // The parent part is written out instead of using InChild, because this test needs two
  // namespaces joined by a veth pair.
  if (netlab::ChildNamespace().empty()) {
    auto lab = netlab::Lab::Create();
    ASSERT_TRUE(lab);
    auto a = (*lab)->AddNamespace("a");
    auto b = (*lab)->AddNamespace("b");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE((*lab)->AddVeth({*a, "va", {"10.77.0.1/24"}}, {*b, "vb", {"10.77.0.2/24"}}));
    auto out = netlab::RunTestInNamespace(**lab, *a, "EngineLab.KernelTUNAppliesRoutesAndFollowsNetworkChanges");
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return;
  }
  // The interface is found by its ending, so whatever the lab puts in front of "va" doesn't
  // matter.
  const std::string veth = [] {
    const auto list = mesh::ListSystemInterfaces();
    if (list)
      for (const auto& i : *list)
        if (i.name.ends_with("va")) return i.name;
    return std::string();
  }();
  ASSERT_FALSE(veth.empty());
  // The callbacks hold references to these two, so they are declared before the engine and
  // destroyed after it.
  base::EventCount changes;
  std::atomic<int> lines{0};
  Options o;
  o.OnNetChange = [&changes] { changes.Add(); };
  o.Logf = [&lines](std::string_view) { lines++; };
  auto started = Start(NewNodeKey().privateText, o);
  ASSERT_TRUE(started) << started.error().message();
  auto& e = **started;

  controlproto::Netmap nm;
  nm.self.name = "self";
  nm.self.addresses = {netip::Addr::Parse("100.64.0.1").value()};
  nm.status.state = "active";
  controlproto::Node p;
  p.id = "n2";
  p.name = "peer";
  controlproto::KeyBytes kb{};
  kb[0] = 2;
  p.nodeKey = controlproto::NodeKey::FromBytes(kb);
  p.addresses = {netip::Addr::Parse("100.64.0.2").value()};
  p.routes = {netip::Prefix::Parse("10.77.0.0/24").value(), netip::Prefix::Parse("10.88.0.0/16").value()};
  nm.peers.push_back(p);
  nm.services.jump = controlproto::JumpService{.routes = {{.cidr = netip::Prefix::Parse("10.88.0.0/16").value()}}};
  ASSERT_TRUE(e.Apply(nm));

  const std::string shown = RouteTable();
  // The quotes are part of the search text, so a match is a whole JSON value and not a piece of a
  // longer address.
  for (const char* want : {"\"100.64.0.2\"", "\"10.88.0.0/16\"", "\"100.100.100.101\"", "\"fd7a:6b6d:7273::101\""})
    EXPECT_NE(shown.find(want), std::string::npos) << want << " in " << shown;
  EXPECT_EQ(shown.find("\"10.77.0.0/24\",\"dev\":\"kestramar0\""), std::string::npos)
      << "the subnet the host is on stays out of the tunnel";
  EXPECT_EQ(ReadText("/proc/sys/net/ipv4/ip_forward"), "1\n") << "a kernel jump prefix turns forwarding on";
  EXPECT_EQ(e.LocalNets(), std::vector<netip::Prefix>{netip::Prefix::Parse("10.77.0.0/24").value()});
  EXPECT_TRUE(e.Routed(netip::Addr::Parse("100.64.0.2").value()));
  EXPECT_TRUE(e.Routed(netip::Addr::Parse("10.88.1.1").value()));
  // No peer prefix covers 10.99.0.1.
  EXPECT_FALSE(e.Routed(netip::Addr::Parse("10.99.0.1").value()));

  // An address added to the veth: one reconfigure, one OnNetChange.
  ASSERT_EQ(std::system(("ip addr add 10.66.0.1/24 dev " + veth).c_str()), 0);
  ASSERT_TRUE(changes.WaitFor(1, 20s));
  const std::string after = RouteTable();
  EXPECT_NE(after.find("\"10.66.0.0/24\""), std::string::npos) << "the new local network is kept out: " << after;
  e.Close();
  // Read after Close. Exactly one means that the engine's own interface and routes were not
  // reported as network changes.
  EXPECT_EQ(changes.Load(), 1u);
}

}  // namespace
}  // namespace kestramar::dataplane
