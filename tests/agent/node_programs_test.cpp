// kestramard and kestramar as a new user meets them, in a network namespace
// of the test's own: kestramar-server serving a data directory that
// km-agent-seed prepared, the daemon started on a state directory, and the
// command line logging in as a shared node, stopping, starting, logging
// out; then two devices, one in userspace and one on a TUN interface,
// logging in by user code and by pre-auth key and pinging each other.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <boost/json.hpp>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "tests/common/curl.h"
#include "tests/common/device_list.h"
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
  // to the log once it ends; waits until it serves. `mode` is "--netstack"
  // or "--tun NAME"; the state directory and socket are the test's first
  // unless given.
  void StartDaemon(const std::string& log, const std::string& mode = "--netstack", std::string state = "",
                   std::string sock = "") {
    if (state.empty()) state = state_;
    if (sock.empty()) sock = sock_;
    const std::string pidfile = dir_.File(log + ".pid");
    auto started = lab_->Start(
        ns_,
        {"sh", "-c",
         fmt::format("{} {} --state-dir '{}' --socket '{}' & echo $! > '{}'; wait $!; echo \"exit status $?\"",
                     KM_KESTRAMARD, mode, state, sock, pidfile)},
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
  // kestramar in the namespace, as `user` when given, on the first
  // daemon's socket unless given.
  base::testutil::CmdResult Cli(const std::string& args, const std::string& user = "", std::string sock = "") {
    if (sock.empty()) sock = sock_;
    const std::string as = user.empty() ? "" : fmt::format("setpriv --reuid={0} --regid={0} --clear-groups ", user);
    return lab_->Exec(ns_, fmt::format("{}{} --socket '{}' {}", as, KM_KESTRAMAR, sock, args));
  }
  // A REST call of the server's API with `token`, from inside the
  // namespace; `body` is JSON text or empty.
  testutil::CurlReply Api(const std::string& method, const std::string& path, const std::string& token,
                          const std::string& body = "") {
    testutil::CurlRequest req{.method = method,
                              .url = fmt::format("https://{}/api/v1{}", kServerAddr, path),
                              .headers = {"Authorization: Bearer " + token},
                              .prefix = "ip netns exec " + ns_};
    if (!body.empty()) {
      req.body_file = dir_.File("body.json");
      std::ofstream(req.body_file) << body;
      req.headers.push_back("Content-Type: application/json");
    }
    return testutil::Curl(req);
  }
  // The owner's view of the device with the host name, or null.
  boost::json::object Device(const std::string& hostname) {
    const auto list = Api("GET", "/org/devices", seed_["owner_token"]);
    EXPECT_EQ(list.status, 200) << list.raw;
    return testutil::DeviceNamed(list.body, hostname);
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

// Two devices in the namespace, both reachable on a veth pair whose ends
// are both there: A in userspace, logged in by a user code the member
// approves through the REST API; B on a TUN interface, logged in with the
// pre-auth key as a stationary device. The owner gives the member a
// resource on B, so A's status lists B beside host-a and A pings B
// directly; B's advertised route reaches the owner's list of routes, and
// B made an exit is listed, chosen and turned off on A.
TEST_F(NodePrograms, DevicesLogInByCodeAndByKeyAndPingEachOther) {
  // Without IPv6 addresses of the kernel's own making: those would come
  // while the daemons log in, and a change of the host's network closes
  // the control connection, failing a login in flight.
  const std::string va = lab_->prefix() + "va", vb = lab_->prefix() + "vb";
  const auto veth = lab_->Run(ns_, fmt::format("ip link add {0} type veth peer name {1} && "
                                               "ip link set {0} addrgenmode none && ip link set {1} addrgenmode none && "
                                               "ip addr add 10.55.0.1/24 dev {0} && ip addr add 10.55.0.2/24 dev {1} && "
                                               "ip link set {0} up && ip link set {1} up",
                                               va, vb));
  ASSERT_TRUE(veth) << veth.error().message();
  StartDaemon("daemon-a");
  const std::string sock_b = dir_.File("run/b.sock");
  StartDaemon("daemon-b", "--tun " + lab_->prefix() + "t0", dir_.File("state-b"), sock_b);

  // A: the code, approved by the member.
  auto login_a = lab_->Start(ns_,
                             {KM_KESTRAMAR, "--socket", sock_, "login", "--server",
                              "https://" + std::string(kServerAddr), "--server-ca", ca_, "--org", "alpha",
                              "--hostname", "dev-a"},
                             "login-a");
  ASSERT_TRUE(login_a) << login_a.error().message();
  std::string code;
  ASSERT_TRUE(netlab::WaitFor([&] {
    std::smatch m;
    const std::string text = lab_->Log("login-a");
    if (!std::regex_search(text, m, std::regex("To log in, open \\S+ and enter the code ([A-Za-z0-9-]+)\n"))) return false;
    code = m[1].str();
    return true;
  }, 30s)) << lab_->Log("login-a");
  const auto approved = Api("POST", "/me/device-registrations/" + code + "/approve", seed_["member_token"]);
  ASSERT_EQ(approved.status, 200) << approved.raw;
  ASSERT_TRUE(netlab::WaitFor([&] { return lab_->Log("login-a").find("Logged in; the node is ") != std::string::npos; },
                              30s))
      << lab_->Log("login-a") << lab_->Log("daemon-a");

  // B: the pre-auth key.
  auto r = Cli(fmt::format("login --server https://{} --server-ca '{}' --auth-key '{}' --hostname dev-b --stationary", kServerAddr,
                           ca_, seed_["auth_key"]),
               "", sock_b);
  ASSERT_EQ(r.status, 0) << r.out << lab_->Log("daemon-b");
  EXPECT_TRUE(r.out == "Logged in; the node is running.\n" || r.out == "Logged in; the node is starting.\n") << r.out;

  // The owner gives the member a resource hosted on B.
  const std::string b_id = Device("dev-b").contains("id") ? std::string(Device("dev-b").at("id").as_string()) : "";
  ASSERT_FALSE(b_id.empty());
  const auto svc = Api("POST", "/org/resources", seed_["owner_token"],
                       fmt::format(R"({{"name":"svc-b","description":"on B","kind":"app","hostDeviceId":"{}",)"
                                   R"("ports":[{{"name":"web","protocol":"tcp","portFrom":8081,"portTo":8081,"mode":"raw"}}]}})",
                                   b_id));
  ASSERT_EQ(svc.status, 201) << svc.raw;
  const auto rule = Api("POST", "/org/access-rules", seed_["owner_token"],
                        fmt::format(R"({{"subject":{{"type":"user","id":"user-member"}},"resourceId":"{}","portIds":[],)"
                                    R"("description":"","path":"any","approvalRequired":false}})",
                                    svc.text("id")));
  ASSERT_EQ(rule.status, 201) << rule.raw;

  // A's status: one line per peer, host-a (seeded, never online) and B.
  // B's TUN coming up is a change of A's host network, after which A is
  // "offline" until its control connection is back.
  std::string status;
  ASSERT_TRUE(netlab::WaitFor([&] {
    status = Cli("status").out;
    return status.starts_with("State: running\n") && status.find("\nhost-a\t") != std::string::npos &&
           status.find("\ndev-b\t") != std::string::npos;
  }, 30s)) << status;
  EXPECT_NE(status.find("\nDevice: dev-a "), std::string::npos) << status;

  // A pings B on the direct path over the veth.
  ASSERT_TRUE(netlab::WaitFor([&] {
    r = Cli("ping dev-b");
    return r.status == 0;
  }, 30s)) << r.out << lab_->Log("daemon-a") << lab_->Log("daemon-b");
  EXPECT_TRUE(std::regex_match(r.out, std::regex("pong from dev-b \\(100\\.[0-9.]+\\) via (10\\.55\\.0\\.[12]:[0-9]+|relay [0-9]+) in [0-9]+\\.[0-9]ms\n")))
      << r.out;

  // B advertises a route, which the owner sees.
  r = Cli("set --advertise-routes 10.9.0.0/16", "", sock_b);
  ASSERT_EQ(r.status, 0) << r.out;
  testutil::CurlReply routes;
  ASSERT_TRUE(netlab::WaitFor([&] {
    routes = Api("GET", "/org/routes", seed_["owner_token"]);
    return routes.raw.find("10.9.0.0/16") != std::string::npos;
  }, 30s)) << routes.raw;
  r = Cli("status --json", "", sock_b);
  EXPECT_NE(r.out.find(R"("advertiseRoutes":["10.9.0.0/16"])"), std::string::npos) << r.out;

  // No exit is allowed yet: the list is empty. Then B is made an exit the
  // member may use; A lists it, chooses it and turns it off again.
  r = Cli("internet list");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  const auto flagged = Api("PATCH", "/org/devices/" + b_id, seed_["owner_token"], R"({"flags":["exit"]})");
  ASSERT_EQ(flagged.status, 200) << flagged.raw;
  const auto internet = Api("POST", "/org/resources", seed_["owner_token"],
                            fmt::format(R"({{"name":"internet-b","description":"B as an exit","kind":"internet",)"
                                        R"("gatewayDeviceId":"{}","failureMode":"block"}})",
                                        b_id));
  ASSERT_EQ(internet.status, 201) << internet.raw;
  const auto rule_body = [&](std::string_view mode) {
    return fmt::format(R"({{"subject":{{"type":"user","id":"user-member"}},"resourceId":"{}","portIds":[],)"
                       R"("description":"","path":"any","approvalRequired":false,"internetMode":"{}"}})",
                       internet.text("id"), mode);
  };
  const auto granted = Api("POST", "/org/access-rules", seed_["owner_token"], rule_body("optional"));
  ASSERT_EQ(granted.status, 201) << granted.raw;
  const std::regex listed(b_id + "\tinternet-b\t(alive|dead)\n");
  ASSERT_TRUE(netlab::WaitFor([&] {
    r = Cli("internet list");
    return std::regex_match(r.out, listed);
  }, 30s)) << r.out;
  r = Cli("internet use internet-b");
  ASSERT_EQ(r.status, 0) << r.out;
  r = Cli("internet list");
  EXPECT_TRUE(std::regex_match(r.out, std::regex(b_id + "\tinternet-b\t(alive|dead)\tselected(\tactive)?\n")))
      << r.out;
  r = Cli("internet off");
  ASSERT_EQ(r.status, 0) << r.out;
  r = Cli("internet list");
  EXPECT_TRUE(std::regex_match(r.out, listed)) << r.out;

  // The rule makes B the member's default exit: with no choice of A's own,
  // the map's assignment is what A uses; turned off, it stays assigned.
  const auto by_default =
      Api("PUT", "/org/access-rules/" + granted.text("id"), seed_["owner_token"], rule_body("default"));
  ASSERT_EQ(by_default.status, 200) << by_default.raw;
  const std::regex assigned(b_id + "\tinternet-b\t(alive|dead)\tassigned\tselected(\tactive)?\n");
  ASSERT_TRUE(netlab::WaitFor([&] {
    r = Cli("internet list");
    return std::regex_match(r.out, assigned);
  }, 30s)) << r.out;
  r = Cli("status --json");
  EXPECT_EQ(r.out.find(R"("exitNode")"), std::string::npos) << r.out;
  r = Cli("internet off");
  ASSERT_EQ(r.status, 0) << r.out;
  r = Cli("internet list");
  EXPECT_TRUE(std::regex_match(r.out, std::regex(b_id + "\tinternet-b\t(alive|dead)\tassigned\n"))) << r.out;

  r = Cli("logout", "", sock_b);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(Cli("status --json", "", sock_b).out.find(R"({"state":"needs_login")"), std::string::npos);
  r = Cli("logout");
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
}  // namespace kestramar
