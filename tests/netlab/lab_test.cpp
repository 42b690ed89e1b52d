#include "tests/netlab/lab.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace kestramar::netlab {
namespace {

using base::testutil::Sh;

const std::vector<std::string> kTools = {"wireguard-go", "wg", "iperf3", "nft", "ping", "ss", "tc"};

// What is left of a lab with `prefix` and processes `pids` (empty: nothing).
std::string Remains(const std::string& prefix, const std::vector<pid_t>& pids) {
  // Only names with the prefix count: ip's complaints about other labs'
  // links, whose peers' namespaces go away meanwhile, are not ours.
  std::string left = Sh("ip netns list 2>/dev/null | grep " + prefix + "; ls /etc/netns /var/run/wireguard 2>/dev/null | grep " +
                        prefix + "; ip -br link 2>/dev/null | grep " + prefix)
                         .out;
  for (pid_t p : pids) {
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = s.rfind(')');
    if (close != std::string::npos && s.size() > close + 2 && s[close + 2] != 'Z') left += "pid " + std::to_string(p) + "\n";
  }
  return left;
}

// Two namespaces joined by a veth, in `lab`.
std::pair<std::string, std::string> Pair(Lab& lab, const std::string& net) {
  auto h1 = lab.AddNamespace("h1");
  auto h2 = lab.AddNamespace("h2");
  EXPECT_TRUE(h1 && h2);
  const auto st = lab.AddVeth({*h1, "v1", {net + ".1/24", "fd10::1/64"}, 1500}, {*h2, "v2", {net + ".2/24", "fd10::2/64"}, 1500});
  EXPECT_TRUE(st) << st.error().message();
  return {*h1, *h2};
}

TEST(Netlab, TunnelLossAndTeardownOfTwoLabs) {
  if (auto why = Unavailable(kTools); !why.empty()) GTEST_SKIP() << why;
  auto lab1 = Lab::Create();
  auto lab2 = Lab::Create();
  ASSERT_TRUE(lab1 && lab2);
  const std::string p1 = (*lab1)->prefix(), p2 = (*lab2)->prefix();
  EXPECT_NE(p1, p2);
  EXPECT_LE(p1.size(), 8u);

  // A wireguard-go tunnel between the two namespaces of the first lab.
  Lab& a = **lab1;
  const auto [h1, h2] = Pair(a, "10.210.0");
  std::string wg[2];
  std::pair<std::string, std::string> keys[2];
  for (int i = 0; i < 2; ++i) {
    auto name = a.StartWireguardGo(i ? h2 : h1, "wg" + std::to_string(i + 1));
    ASSERT_TRUE(name) << name.error().message();
    wg[i] = *name;
    auto k = a.WgKeyPair();
    ASSERT_TRUE(k);
    keys[i] = *k;
  }
  for (int i = 0; i < 2; ++i) {
    const int j = 1 - i;
    const std::string ns = i ? h2 : h1, me = std::to_string(i + 1), peer = std::to_string(j + 1);
    std::ofstream(a.scratch() + "/priv" + me) << keys[i].first << "\n";
    ASSERT_TRUE(a.Wg(ns, "set " + wg[i] + " listen-port 51820 private-key " + a.scratch() + "/priv" + me + " peer " +
                             keys[j].second + " endpoint 10.210.0." + peer + ":51820 allowed-ips 100.71.0." + peer +
                             "/32,fd71::" + peer + "/128"));
    const auto up = a.Run(ns, "ip addr add 100.71.0." + me + "/32 peer 100.71.0." + peer + "/32 dev " + wg[i] +
                                  " && ip addr add fd71::" + me + "/128 dev " + wg[i] + " nodad && ip link set " +
                                  wg[i] + " up mtu 1420 && ip -6 route add fd71::" + peer + "/128 dev " + wg[i]);
    ASSERT_TRUE(up) << up.error().message();
  }
  // The first handshake may wait for a retry about 5 s after an early initiation.
  ASSERT_TRUE(WaitFor([&] { return a.Exec(h1, "ping -c1 -W1 100.71.0.2").status == 0; }, std::chrono::seconds(6)))
      << a.Log("wireguard-go-" + wg[0]);
  const auto v6 = a.Ping(h1, "fd71::2", 3, 0.05);
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(v6->received, 3);
  // The client's side of the veth limited to 20 Mbit/s.
  ASSERT_TRUE(a.SetRate(h1, *a.Name("v1"), "20mbit"));
  const auto iperf = a.Iperf3(h2, h1, "100.71.0.2", 2);
  ASSERT_TRUE(iperf) << iperf.error().message();
  EXPECT_GT(iperf->bits_per_second, 1e6);
  EXPECT_LT(iperf->bits_per_second, 25e6);
  EXPECT_GT(iperf->seconds, 1.5);
  const auto cpu = Lab::CpuSeconds(a.pids().front());
  ASSERT_TRUE(cpu);
  EXPECT_GT(*cpu, 0.0);

  // A 30 % loss rule in the second lab.
  Lab& b = **lab2;
  const auto [l1, l2] = Pair(b, "10.211.0");
  ASSERT_TRUE(b.AddLoss(l2, "icmp type echo-request", 30));
  const auto lossy = b.Ping(l1, "10.211.0.2", 200, 0.01);
  ASSERT_TRUE(lossy) << lossy.error().message();
  EXPECT_GE(lossy->LossPercent(), 15);
  EXPECT_LE(lossy->LossPercent(), 45);
  const auto dropped = b.LossCount(l2);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, static_cast<std::uint64_t>(lossy->sent - lossy->received));

  const auto pids1 = a.pids();
  lab1->reset();
  lab2->reset();
  EXPECT_EQ(Remains(p1, pids1), "");
  EXPECT_EQ(Remains(p2, {}), "");
}

// Run by the next test in a child process that it kills: holds a lab with a
// namespace, a veth, a wireguard-go and a sleeping process, and prints its
// prefix and PIDs.
TEST(NetlabChild, HoldsALab) {
  if (!std::getenv("KM_NETLAB_CHILD")) GTEST_SKIP() << "started by GuardTearsDownAfterSigkill";
  auto lab = Lab::Create();
  ASSERT_TRUE(lab);
  const auto [h1, h2] = Pair(**lab, "10.212.0");
  ASSERT_TRUE((*lab)->StartWireguardGo(h1, "wg"));
  ASSERT_TRUE((*lab)->Start(h2, {"sleep", "60"}, "sleep"));
  std::printf("%s", (*lab)->prefix().c_str());
  for (pid_t p : (*lab)->pids()) std::printf(" %d", p);
  std::printf("\n");
  std::fflush(stdout);
  // Held until the parent's SIGKILL, or the parent's end.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return;
  for (;;) ::pause();
}

TEST(Netlab, GuardTearsDownAfterSigkill) {
  if (auto why = Unavailable({"wireguard-go"}); !why.empty()) GTEST_SKIP() << why;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> env = {"KM_NETLAB_CHILD=1"};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=NetlabChild.HoldsALab";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The child's line (gtest's own output comes before it), awaited for at most 20 s.
  std::string text;
  const auto has_line = [&text] {
    const auto at = text.find("\nkm");
    return at != std::string::npos && text.find('\n', at + 1) != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!has_line() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(child, SIGKILL);
  int st;
  ::waitpid(child, &st, 0);
  ::close(out[0]);
  std::istringstream lines(text);
  std::string line, prefix;
  std::vector<pid_t> pids;
  while (std::getline(lines, line)) {
    if (line.rfind("km", 0) != 0) continue;
    std::istringstream words(line);
    words >> prefix;
    for (pid_t p; words >> p;) pids.push_back(p);
  }
  ASSERT_FALSE(prefix.empty()) << text;
  ASSERT_EQ(pids.size(), 2u) << text;
  EXPECT_NE(Remains(prefix, {}), "");  // the lab was there
  std::string left;
  EXPECT_TRUE(WaitFor([&] { return (left = Remains(prefix, pids)).empty(); }, std::chrono::seconds(10))) << left;
}

}  // namespace
}  // namespace kestramar::netlab
