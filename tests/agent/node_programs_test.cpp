// kestramard and kestramar as a new user meets them, in a network namespace
// of the test's own: kestramar-server serving a data directory that
// km-agent-seed prepared, the daemon started on a state directory, and the
// command line logging in as a shared node, stopping, starting, logging out.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "tests/common/seed_lines.h"
#include "tests/netlab/lab.h"

namespace kestramar {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kServerAddr = "127.0.0.1:8443";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class NodePrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = netlab::Unavailable({"setpriv"}); !why.empty()) GTEST_SKIP() << why;
    auto lab = netlab::Lab::Create();
    ASSERT_TRUE(lab) << lab.error().message();
    lab_ = std::move(*lab);
    auto ns = lab_->AddNamespace("node");
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = *ns;
    // Other users reach the socket through this directory.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    sock_ = dir_.File("run/kestramard.sock");
    state_ = dir_.File("state");

    const std::string key = base::Base64Encode(std::string(32, 'n'));
    const std::string data = dir_.File("data");
    const auto seeded = base::testutil::Sh(fmt::format("{} '{}' '{}' 'https://{}'", KM_AGENT_SEED, data, key, kServerAddr));
    ASSERT_EQ(seeded.status, 0) << seeded.out;
    seed_ = testutil::SeedLines(seeded.out);
    auto server = lab_->Start(ns_,
                              {"env", "KESTRAMAR_PUBLIC_URL=https://" + std::string(kServerAddr),
                               "KESTRAMAR_MASTER_KEY=" + key, "KESTRAMAR_DATA_DIR=" + data,
                               "KESTRAMAR_LISTEN_HTTPS=" + std::string(kServerAddr), "KESTRAMAR_LISTEN_HTTP=-",
                               KM_SERVER_BIN, "serve"},
                              "server");
    ASSERT_TRUE(server) << server.error().message();
    ASSERT_TRUE(netlab::WaitFor([&] { return lab_->Log("server").find("msg=listening") != std::string::npos; }, 60s))
        << lab_->Log("server");
    ca_ = data + "/tls/selfsigned.crt";
  }

  // kestramard in the namespace, under a shell that writes its exit status
  // to the log once it ends; waits until it serves.
  void StartDaemon(const std::string& log) {
    const std::string pidfile = dir_.File(log + ".pid");
    auto started = lab_->Start(
        ns_,
        {"sh", "-c",
         fmt::format("{} --netstack --state-dir '{}' --socket '{}' & echo $! > '{}'; wait $!; echo \"exit status $?\"",
                     KM_KESTRAMARD, state_, sock_, pidfile)},
        log);
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(netlab::WaitFor([&] { return lab_->Log(log).find("serving the local API") != std::string::npos; }, 30s))
        << lab_->Log(log);
    daemon_pid_ = std::stoi(ReadFile(pidfile));
  }
  // SIGTERM to the daemon; its exit status.
  int StopDaemon(const std::string& log) {
    ::kill(daemon_pid_, SIGTERM);
    EXPECT_TRUE(netlab::WaitFor([&] { return lab_->Log(log).find("exit status") != std::string::npos; }, 30s))
        << lab_->Log(log);
    const std::string text = lab_->Log(log);
    const auto at = text.find("exit status ");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 12);
  }
  // kestramar in the namespace, as `user` when given.
  base::testutil::CmdResult Cli(const std::string& args, const std::string& user = "") {
    const std::string as = user.empty() ? "" : fmt::format("setpriv --reuid={0} --regid={0} --clear-groups ", user);
    return lab_->Exec(ns_, fmt::format("{}{} --socket '{}' {}", as, KM_KESTRAMAR, sock_, args));
  }
  std::string State() {
    const auto r = Cli("status --json");
    boost::system::error_code ec;
    const auto v = boost::json::parse(r.out, ec);
    if (ec || !v.is_object()) return "?" + r.out;
    return std::string(v.at("state").as_string());
  }

  base::testutil::TempDir dir_{"km-node-"};
  std::unique_ptr<netlab::Lab> lab_;
  std::string ns_, sock_, state_, ca_;
  std::map<std::string, std::string> seed_;
  int daemon_pid_ = -1;
};

TEST_F(NodePrograms, ASharedNodeLogsInStopsStartsAndLogsOut) {
  StartDaemon("daemon1");

  // Before any login.
  auto r = Cli("up");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out, "error: not logged in; run kestramar login\n");
  r = Cli("status");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "State: needs_login\n");
  r = Cli("ping");
  EXPECT_EQ(r.status, 2) << r.out;

  // A second daemon on the same socket.
  const auto second = lab_->Exec(
      ns_, fmt::format("{} --netstack --state-dir '{}' --socket '{}'", KM_KESTRAMARD, dir_.File("state2"), sock_));
  EXPECT_EQ(second.status, 1) << second.out;
  EXPECT_NE(second.out.find("error: another kestramard is running on " + sock_), std::string::npos) << second.out;

  r = Cli(fmt::format("login --server https://{} --server-ca '{}' --node-token '{}'", kServerAddr, ca_,
                      seed_["node_token"]));
  EXPECT_EQ(r.status, 0) << r.out << lab_->Log("daemon1");
  EXPECT_TRUE(r.out == "Logged in; the node is running.\n" || r.out == "Logged in; the node is starting.\n") << r.out;
  r = Cli("status --json");
  EXPECT_NE(r.out.find("\"sharedNode\":{"), std::string::npos) << r.out;

  // A user who is neither root nor the operator may look but not change.
  r = Cli("up", "4343");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: permission denied; run with sudo (sudo kestramar set --operator=$USER lets you skip it)\n");
  r = Cli("status", "4343");
  EXPECT_EQ(r.status, 0) << r.out;

  r = Cli("down");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(State(), "stopped");
  r = Cli("up");
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string up = State();
  EXPECT_TRUE(up == "starting" || up == "running") << up;

  // SIGTERM ends the daemon with 0 and the state file whole; the next one
  // starts from it.
  EXPECT_EQ(StopDaemon("daemon1"), 0) << lab_->Log("daemon1");
  boost::system::error_code ec;
  const auto saved = boost::json::parse(ReadFile(state_ + "/state.json"), ec);
  ASSERT_FALSE(ec) << ReadFile(state_ + "/state.json");
  EXPECT_TRUE(saved.as_object().contains("sharedNode"));
  StartDaemon("daemon2");
  r = Cli("status --json");
  EXPECT_NE(r.out.find("\"sharedNode\":{"), std::string::npos) << r.out;

  r = Cli("logout");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(State(), "needs_login");
  EXPECT_EQ(StopDaemon("daemon2"), 0) << lab_->Log("daemon2");
}

}  // namespace
}  // namespace kestramar
