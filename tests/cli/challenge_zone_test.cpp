// The ACME DNS-01 challenge zone of kestramar-server, tried as a user would:
// the server started with listen.dns inside a loopback-only namespace of the
// test's own.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "platform/dns/netns_fixture.h"
#include "tests/common/process.h"

namespace {

namespace fs = std::filesystem;
using kestramar::dns::testing::InNetns;
using kestramar::dns::testing::LoopbackNetns;
using kestramar::testutil::Env;
using kestramar::testutil::Process;

// The server run through "ip netns exec", so that it also gets the
// namespace's own resolv.conf.
std::vector<std::string> InNamespace(const LoopbackNetns& ns) { return {"netns", "exec", ns.name(), KM_SERVER_BIN, "serve"}; }

// The value of `key` in the first log line holding `marker`.
std::string LogValue(const std::string& log, std::string_view marker, std::string_view key) {
  const auto line_at = log.find(marker);
  if (line_at == std::string::npos) return "";
  const std::string line = log.substr(line_at, log.find('\n', line_at) - line_at);
  const auto at = line.find(" " + std::string(key) + "=");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

// Whether UDP and TCP can both bind `port` on 127.0.0.1 in `ns`.
bool PortFree(const LoopbackNetns& ns, int port) {
  InNetns in(ns);
  if (!in.ok()) return false;
  bool free = true;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    free = free && fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
  }
  return free;
}

TEST(ChallengeZoneServe, ServesTheZoneFailsOnATakenPortAndFreesItOnSigterm) {
  if (::getuid() != 0 || kestramar::base::testutil::Sh("command -v dig").status != 0) {
    GTEST_SKIP() << "needs root and dig";
  }
  LoopbackNetns ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  const fs::path dir = fs::temp_directory_path() / ("km-cli-acmedns-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Env env = {{"KESTRAMAR_PUBLIC_URL", "https://Access.Example.test"},
             {"KESTRAMAR_MASTER_KEY", kestramar::base::Base64Encode(std::string(32, 'k'))},
             {"KESTRAMAR_DATA_DIR", (dir / "one").string()},
             {"KESTRAMAR_LISTEN_HTTPS", "127.0.0.1:0"},
             {"KESTRAMAR_LISTEN_HTTP", "-"},
             {"KESTRAMAR_LISTEN_DNS", "127.0.0.1:0"}};
  Process server("/bin/ip", InNamespace(ns), env);
  ASSERT_TRUE(server.WaitForStderr("msg=listening https=")) << server.err();
  const std::string dns = LogValue(server.err(), "msg=listening dns=", "dns");
  EXPECT_EQ(LogValue(server.err(), "msg=listening dns=", "zone"), "acme.access.example.test") << server.err();
  ASSERT_TRUE(dns.starts_with("127.0.0.1:")) << server.err();
  const std::string port = dns.substr(dns.rfind(':') + 1);
  ASSERT_NE(port, "0");
  for (const char* transport : {"+notcp", "+tcp"}) {
    auto r = kestramar::base::testutil::Sh(ns.Exec() + "dig @127.0.0.1 -p " + port + " +time=5 +tries=1 +short " +
                                           transport + " acme.access.example.test. NS");
    EXPECT_EQ(r.out, "access.example.test.\n") << transport;
  }

  // A second server on the same address ends its start with the listener's failure.
  Env second = env;
  second["KESTRAMAR_DATA_DIR"] = (dir / "two").string();
  second["KESTRAMAR_LISTEN_DNS"] = dns;
  Process taken("/bin/ip", InNamespace(ns), second);
  EXPECT_EQ(taken.Wait(), 1) << taken.err();
  EXPECT_NE(taken.err().find("\nerror: challenge zone: dns listen " + dns + ": "), std::string::npos) << taken.err();

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(std::chrono::seconds(10)), 0) << server.err();
  EXPECT_TRUE(PortFree(ns, std::stoi(port)));
  fs::remove_all(dir);
}

}  // namespace
