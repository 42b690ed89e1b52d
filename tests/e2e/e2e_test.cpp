// The whole system on one machine, in the order an administrator and a
// user meet it: kestramar-server with its built-in gateway in one lab
// namespace, node B (a gateway to a LAN, an internet exit, a host of an
// app and of SSH) and node A (a user's laptop) in two more, all on one
// bridge; then traffic, rule changes, a browser through the entry proxy,
// the sidecar and the SSH server. Every step waits for something it names,
// within a limit of its own, and prints what it measured.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "tests/common/curl.h"
#include "tests/common/seed_lines.h"
#include "tests/netlab/lab.h"

namespace kestramar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kServerIP = "10.77.0.1";
constexpr const char* kPublicHost = "ctl.e2e.test";
constexpr const char* kAppHost = "app.e2e.test";
constexpr const char* kLanIP = "10.78.0.2";
constexpr const char* kEchoIP = "10.78.0.3";
constexpr const char* kNetIP = "10.79.0.2";
constexpr const char* kPassword = "correct horse battery e2e";
constexpr int kLanPort = 8080;
constexpr int kEchoPort = 9000;
constexpr int kSidePort = 8443;
constexpr const char* kSideHost = "side.e2e.internal";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

boost::json::value ParseJSON(const std::string& text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  return ec ? boost::json::value() : v;
}

std::string Text(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->get_string()) : "";
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One node: kestramard on a kernel TUN device in its namespace, under a
// shell that logs the daemon's exit status once it ends.
struct Node {
  std::string name, ns, state, sock, log;
  int pid = -1;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why =
        netlab::Unavailable({"iperf3", "curl", "ssh", "openssl", "node", "/usr/bin/python3", "/usr/bin/chromium"});
    if (!why.empty()) GTEST_SKIP() << why;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    if (base::testutil::Sh("/usr/bin/python3 -c 'import jwcrypto'").status != 0) {
      GTEST_SKIP() << "python3-jwcrypto is not installed";
    }
    if (!std::filesystem::exists(std::string(KM_E2E_MODULES) + "/playwright-core")) {
      GTEST_SKIP() << "playwright-core is not installed in " << KM_E2E_MODULES << " (scripts/setup.sh)";
    }
    auto lab = netlab::Lab::Create();
    ASSERT_TRUE(lab) << lab.error().message();
    lab_ = std::move(*lab);
    dir_ = lab_->scratch();
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(BuildLab());
    ASSERT_NO_FATAL_FAILURE(MakeCertificates());
  }

  void TearDown() override {
    if (!lab_) return;
    // Whatever a failed step left running is ended by the lab.
    if (HasFailure()) {
      for (const char* log : {"server", "node-a", "node-b", "login-a", "side-app", "lan-echo", "browser"}) {
        std::printf("---- %s\n%s\n", log, Tail(lab_->Log(log)).c_str());
      }
    }
  }

  static std::string Tail(const std::string& text, size_t n = 6000) {
    return text.size() <= n ? text : text.substr(text.size() - n);
  }

  void Say(const std::string& line) {
    std::printf("e2e: %s\n", line.c_str());
    std::fflush(stdout);
  }

  // Waits for `ready`, failing with what it waited for.
  void Await(const std::string& what, std::chrono::milliseconds limit, const std::function<bool()>& ready) {
    const auto start = Clock::now();
    const bool ok = netlab::WaitFor(ready, limit);
    ASSERT_TRUE(ok) << "waited " << Seconds(limit) << " s for " << what;
    Say(fmt::format("{} after {:.2f} s", what, Seconds(Clock::now() - start)));
  }

  std::string Run(const std::string& ns, const std::string& cmd) {
    auto r = lab_->Run(ns, cmd);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : "";
  }

  // The bridge in $P-sw with the server, A and B on it; the LAN and the
  // internet behind B; hosts files and the CA bundle of each namespace.
  void BuildLab() {
    for (const char* suffix : {"sw", "srv", "a", "b", "lan", "net"}) {
      auto ns = lab_->AddNamespace(suffix);
      ASSERT_TRUE(ns) << ns.error().message();
      ns_[suffix] = *ns;
    }
    Run(ns_["sw"], "ip link add br0 type bridge && ip link set br0 up");
    const std::vector<std::pair<std::string, std::string>> on_bridge = {
        {"srv", "10.77.0.1/24"}, {"a", "10.77.0.2/24"}, {"b", "10.77.0.3/24"}};
    for (const auto& [who, addr] : on_bridge) {
      ASSERT_TRUE(lab_->AddVeth({.ns = ns_[who], .ifname = who, .addresses = {addr}},
                                {.ns = ns_["sw"], .ifname = "s" + who}));
      Run(ns_["sw"], fmt::format("ip link set {}s{} master br0", lab_->prefix(), who));
    }
    ASSERT_TRUE(lab_->AddVeth({.ns = ns_["b"], .ifname = "bl", .addresses = {"10.78.0.1/24"}},
                              {.ns = ns_["lan"], .ifname = "l", .addresses = {"10.78.0.2/24", "10.78.0.3/24"}}));
    ASSERT_TRUE(lab_->AddVeth({.ns = ns_["b"], .ifname = "bn", .addresses = {"10.79.0.1/24"}},
                              {.ns = ns_["net"], .ifname = "n", .addresses = {"10.79.0.2/24"}}));
    Run(ns_["lan"], "ip route add default via 10.78.0.1");
    const std::string bundle = ReadFile("/etc/ssl/certs/ca-certificates.crt");
    ASSERT_FALSE(bundle.empty()) << "no system CA bundle";
    bundle_ = bundle;
  }

  // The run's CA, the server's certificate and the published name's, each
  // valid for 30 days; the CA joins every namespace's bundle.
  void MakeCertificates() {
    const std::string d = dir_ + "/pki";
    std::filesystem::create_directories(d);
    const std::string script = fmt::format(
        "set -e; cd '{0}'\n"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt "
        "-days 30 -subj '/CN=e2e run CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null\n"
        "for n in {1} {2}; do\n"
        "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $n.key -out $n.csr "
        "-subj /CN=$n 2>/dev/null\n"
        "  printf 'subjectAltName=DNS:%s\\nextendedKeyUsage=serverAuth\\nbasicConstraints=CA:FALSE\\n' $n > $n.ext\n"
        "  openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -extfile $n.ext "
        "-out $n.leaf 2>/dev/null\n"
        "  cat $n.leaf ca.crt > $n.crt\n"
        "done\n",
        d, kPublicHost, kAppHost);
    const auto r = base::testutil::Sh(script);
    ASSERT_EQ(r.status, 0) << r.out;
    ca_ = d + "/ca.crt";
    const std::string with_ca = bundle_ + "\n" + ReadFile(ca_);
    for (const auto& [suffix, ns] : ns_) {
      std::filesystem::create_directories("/etc/netns/" + ns + "/ssl/certs");
      WriteFile("/etc/netns/" + ns + "/ssl/certs/ca-certificates.crt", with_ca);
      WriteFile("/etc/netns/" + ns + "/hosts",
                fmt::format("127.0.0.1 localhost\n{0} {1}\n{0} {2}\n", kServerIP, kPublicHost, kAppHost));
    }
  }

  // ---- The REST API, as the administrator calls it with curl from the
  // server's namespace.
  testutil::CurlReply Api(const std::string& method, const std::string& path, const boost::json::value& body = {}) {
    testutil::CurlRequest req;
    req.method = method;
    req.url = fmt::format("https://{}/api/v1{}", kPublicHost, path);
    req.prefix = "ip netns exec " + ns_["srv"];
    req.headers = {"Authorization: Bearer " + seed_["api_token"], "Content-Type: application/json"};
    if (!body.is_null()) {
      const std::string file = fmt::format("{}/body-{}.json", dir_, ++bodies_);
      WriteFile(file, boost::json::serialize(body));
      req.body_file = file;
    }
    return testutil::Curl(req);
  }
  // A call that must answer `want`; its JSON body.
  boost::json::value Must(int want, const std::string& method, const std::string& path,
                          const boost::json::value& body = {}) {
    const auto r = Api(method, path, body);
    EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.raw;
    return r.body;
  }

  // ---- The server: a fresh data directory, then `serve` with the
  // built-in gateway on the public host.
  void StartServer() {
    const std::string key = base::Base64Encode(std::string(32, 'e'));
    const std::string data = dir_ + "/data";
    const std::string pki = dir_ + "/pki/";
    const auto seeded = base::testutil::Sh(fmt::format("{} '{}' '{}' 'https://{}' '{}' '{}' '{}' '{}' '{}' 2>&1",
                                                       KM_E2E_SEED, data, key, kPublicHost, kPassword,
                                                       pki + kPublicHost + ".crt", pki + kPublicHost + ".key",
                                                       pki + kAppHost + ".crt", pki + kAppHost + ".key"));
    ASSERT_EQ(seeded.status, 0) << seeded.out;
    seed_ = testutil::SeedLines(seeded.out);
    server_pid_ = StartLogged(ns_["srv"],
                              fmt::format("env KESTRAMAR_PUBLIC_URL=https://{} KESTRAMAR_MASTER_KEY={} "
                                          "KESTRAMAR_DATA_DIR='{}' KESTRAMAR_LISTEN_HTTPS={}:443 "
                                          "KESTRAMAR_LISTEN_HTTP={}:80 KESTRAMAR_GATEWAY=builtin {} serve --log-level debug",
                                          kPublicHost, key, data, kServerIP, kServerIP, KM_SERVER_BIN),
                              "server");
    ASSERT_GT(server_pid_, 0);
    ASSERT_NO_FATAL_FAILURE(Await("the server to log \"built-in gateway enrolled\"", 60s, [&] {
      return lab_->Log("server").find("built-in gateway enrolled") != std::string::npos;
    }));
    // The public host answers with the run's certificate.
    const auto chain = lab_->Exec(ns_["srv"], fmt::format("openssl s_client -connect {}:443 -servername {} "
                                                          "-showcerts </dev/null 2>/dev/null",
                                                          kServerIP, kPublicHost));
    WriteFile(dir_ + "/served.pem", chain.out);
    const auto verified = base::testutil::Sh(
        fmt::format("openssl verify -CAfile '{}' -untrusted '{}/served.pem' '{}/served.pem' 2>&1", ca_, dir_, dir_));
    EXPECT_EQ(verified.status, 0) << verified.out;
  }

  // Starts `cmd` under a shell in `ns` that writes the command's PID to a
  // file and its exit status to the log once it ends; returns the PID.
  int StartLogged(const std::string& ns, const std::string& cmd, const std::string& log) {
    const std::string pidfile = fmt::format("{}/{}.pid", dir_, log);
    auto started = lab_->Start(
        ns, {"sh", "-c", fmt::format("{} & echo $! > '{}'; wait $!; echo \"exit status $?\"", cmd, pidfile)}, log);
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return -1;
    int pid = -1;
    netlab::WaitFor([&] {
      const std::string text = ReadFile(pidfile);
      if (text.empty() || text.back() != '\n') return false;
      pid = std::atoi(text.c_str());
      return true;
    }, 10s);
    return pid;
  }
  // SIGTERM to a process of StartLogged; its exit status once logged
  // within `limit`, else -1.
  int Terminate(int pid, const std::string& log, std::chrono::milliseconds limit) {
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    if (!netlab::WaitFor([&] { return lab_->Log(log).find("exit status ") != std::string::npos; }, limit)) return -1;
    const std::string text = lab_->Log(log);
    return std::atoi(text.c_str() + text.find("exit status ") + 12);
  }

  // The threads of `pid` and of every process below it, for a process
  // that did not end on SIGTERM.
  static void PrintThreads(int pid, const std::string& what) {
    const auto stacks = base::testutil::Sh(fmt::format(
        "ps -eo pid=,ppid= | awk -v root={0} '{{kids[$2]=kids[$2]\" \"$1}} END {{n=split(root,q,\" \"); "
        "for(i=1;i<=n;i++){{print q[i]; m=split(kids[q[i]],k,\" \"); for(j=1;j<=m;j++) q[++n]=k[j]}}}}' | "
        "while read p; do echo \"== process $p: $(cat /proc/$p/comm 2>/dev/null)\"; "
        "gdb -p $p -batch -ex 'thread apply all bt 15' 2>&1 | grep -E '^(Thread|#)' | head -400; done",
        pid));
    std::printf("---- the threads of %s after SIGTERM\n%s\n", what.c_str(), stacks.out.c_str());
  }

  // ---- The nodes.
  void StartNode(Node& n, const std::string& name) {
    n.name = name;
    n.ns = ns_[name];
    n.state = fmt::format("{}/state-{}", dir_, name);
    n.sock = fmt::format("{}/kestramard-{}.sock", dir_, name);
    n.log = "node-" + name;
    // Each node gets an /etc of its own (the host's under a private upper
    // layer, with the namespace's files bound in as `ip netns exec` does),
    // so that what a node keeps beside /etc/resolv.conf stays its own.
    const std::string etc = fmt::format("{}/etc-{}", dir_, name);
    std::filesystem::create_directories(etc + "/upper");
    std::filesystem::create_directories(etc + "/work");
    WriteFile(etc + "/start.sh",
              fmt::format("set -e\n"
                          "mkdir -p {0}/keep/ssl && touch {0}/keep/resolv.conf {0}/keep/hosts\n"
                          "for f in resolv.conf hosts ssl; do mount --bind /etc/netns/{1}/$f {0}/keep/$f; done\n"
                          "mount -t overlay overlay -o lowerdir=/etc,upperdir={0}/upper,workdir={0}/work /etc\n"
                          "for f in resolv.conf hosts ssl; do mount --bind {0}/keep/$f /etc/$f; done\n"
                          "exec {2} --verbose --state-dir '{3}' --socket '{4}' --hostname {5}\n",
                          etc, n.ns, KM_KESTRAMARD, n.state, n.sock, name));
    n.pid = StartLogged(n.ns, fmt::format("unshare -m sh '{}/start.sh'", etc), n.log);
    ASSERT_GT(n.pid, 0);
    ASSERT_NO_FATAL_FAILURE(Await(fmt::format("kestramard of {} to serve its local API", name), 30s, [&] {
      return lab_->Log(n.log).find("serving the local API") != std::string::npos;
    }));
  }
  base::testutil::CmdResult Cli(const Node& n, const std::string& args) {
    return lab_->Exec(n.ns, fmt::format("{} --socket '{}' {} 2>&1", KM_KESTRAMAR, n.sock, args));
  }
  boost::json::value Status(const Node& n) { return ParseJSON(Cli(n, "status --json").out); }
  void AwaitRunning(const Node& n) {
    ASSERT_NO_FATAL_FAILURE(Await(fmt::format("node {} to report \"running\"", n.name), 60s,
                                  [&] { return Text(Status(n), "state") == "running"; }));
  }
  // The node's mesh IPv4 address, from its status.
  std::string MeshIPv4(const Node& n) {
    const auto st = Status(n);
    const auto* o = st.if_object();
    const auto* addrs = o ? o->if_contains("addresses") : nullptr;
    if (addrs && addrs->is_array()) {
      for (const auto& a : addrs->as_array()) {
        if (a.is_string() && std::string_view(a.get_string()).find('.') != std::string_view::npos) {
          return std::string(a.get_string());
        }
      }
    }
    return "";
  }
  // The device id the REST API gives the node.
  std::string DeviceID(const std::string& name) {
    const auto list = Must(200, "GET", "/org/devices");
    const auto* arr = list.if_array();
    if (!arr) {
      if (const auto* o = list.if_object(); o && o->if_contains("items")) arr = o->at("items").if_array();
    }
    if (arr) {
      for (const auto& d : *arr) {
        if (Text(d, "name") == name) return Text(d, "id");
      }
    }
    ADD_FAILURE() << "no device " << name << " in " << boost::json::serialize(list);
    return "";
  }

  // What the nodes and their namespaces looked like when a step failed.
  void Diagnose() {
    for (const Node* n : {&a_, &b_}) {
      if (n->pid <= 0) continue;
      const auto st = Cli(*n, "status --json");
      std::printf("---- status of %s (exit %d)\n%s\n", n->name.c_str(), st.status, st.out.c_str());
      std::printf("---- the server's view of the devices\n%s\n", Api("GET", "/org/devices").raw.c_str());
      std::printf("---- routes and links of %s\n%s\n", n->name.c_str(),
                  lab_->Exec(n->ns, "ip -4 route show table all; ip -br addr; nft list ruleset 2>&1 | head -80").out.c_str());
    }
  }

  // ---- The steps of the run.

  // B enrols with a pre-auth key; A with a user code its owner approves.
  void EnrolNodes() {
    const auto network = Must(201, "POST", "/org/networks", {{"name", "lab"}, {"description", "end-to-end run"}});
    const auto expires = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 24h);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&expires));
    const auto key = Must(201, "POST", "/org/auth-keys",
                          {{"description", "node b"}, {"ephemeral", false}, {"expiresAt", stamp},
                           {"flags", boost::json::array()}, {"networkId", Text(network, "id")}, {"reusable", false}});
    ASSERT_FALSE(Text(key, "token").empty()) << boost::json::serialize(key);

    ASSERT_NO_FATAL_FAILURE(StartNode(b_, "b"));
    const auto t0 = Clock::now();
    const auto login_b =
        Cli(b_, fmt::format("login --server https://{} --auth-key '{}' --hostname b", kPublicHost, Text(key, "token")));
    ASSERT_EQ(login_b.status, 0) << login_b.out;
    Say(fmt::format("B logged in with a pre-auth key in {:.2f} s: {}", Seconds(Clock::now() - t0), login_b.out));

    ASSERT_NO_FATAL_FAILURE(StartNode(a_, "a"));
    const auto t1 = Clock::now();
    auto login_a = lab_->Start(a_.ns,
                               {KM_KESTRAMAR, "--socket", a_.sock, "login", "--server",
                                std::string("https://") + kPublicHost, "--org", "e2e", "--hostname", "a"},
                               "login-a");
    ASSERT_TRUE(login_a) << login_a.error().message();
    std::string code;
    ASSERT_NO_FATAL_FAILURE(Await("kestramar login on A to print its user code", 30s, [&] {
      std::smatch m;
      const std::string text = lab_->Log("login-a");
      if (!std::regex_search(text, m, std::regex("enter the code ([A-Za-z0-9-]+)"))) return false;
      code = m[1].str();
      return true;
    }));
    Must(200, "POST", "/me/device-registrations/" + code + "/approve");
    ASSERT_NO_FATAL_FAILURE(Await("kestramar login on A to end once the code was approved", 30s, [&] {
      return lab_->Log("login-a").find("Logged in;") != std::string::npos;
    }));
    Say(fmt::format("A logged in with the user code {} in {:.2f} s", code, Seconds(Clock::now() - t1)));
    ASSERT_NO_FATAL_FAILURE(AwaitRunning(b_));
    ASSERT_NO_FATAL_FAILURE(AwaitRunning(a_));
    b_ip_ = MeshIPv4(b_);
    Say(fmt::format("mesh addresses: A {}, B {}", MeshIPv4(a_), b_ip_));
  }

  // The administrator's set-up: B is an exit, the LAN app behind it with
  // its published name, the UDP echo service, and rules for A's owner.
  void SetUpThroughTheAPI() {
    b_id_ = DeviceID("b");
    ASSERT_FALSE(b_id_.empty());
    // The lab's internet is a private range, which an exit serves only
    // when allowed to reach its LAN.
    Must(200, "PATCH", "/org/devices/" + b_id_, {{"flags", {"exit"}}, {"exitAllowLan", true}});

    const auto port = [](const char* name, const char* proto, int n, const char* mode) {
      return boost::json::object{{"name", name}, {"protocol", proto}, {"portFrom", n}, {"portTo", n}, {"mode", mode}};
    };
    const auto lan = Must(201, "POST", "/org/resources",
                          {{"name", "lan-app"},
                           {"description", "the app on B's LAN"},
                           {"kind", "app"},
                           {"gatewayDeviceId", b_id_},
                           {"hostType", "address"},
                           {"hostAddress", kLanIP},
                           {"ports", {port("web", "tcp", kLanPort, "http"), port("iperf", "tcp", 5201, "raw")}}});
    lan_id_ = Text(lan, "id");
    ASSERT_FALSE(lan_id_.empty()) << boost::json::serialize(lan);
    std::string web_port;
    if (const auto* ports = lan.as_object().if_contains("ports"); ports && ports->is_array()) {
      for (const auto& p : ports->as_array()) {
        if (Text(p, "name") == "web") web_port = Text(p, "id");
      }
    }
    Must(201, "POST", "/org/domains",
         {{"fqdn", kAppHost}, {"kind", "external"}, {"injectHeaders", true}, {"internalOnly", false},
          {"publicPaths", boost::json::array()}, {"resourceId", lan_id_}, {"resourcePortId", web_port}});
    const auto echo = Must(201, "POST", "/org/resources",
                           {{"name", "lan-echo"},
                            {"description", "the UDP echo service on B's LAN"},
                            {"kind", "app"},
                            {"gatewayDeviceId", b_id_},
                            {"hostType", "address"},
                            {"hostAddress", kEchoIP},
                            {"ports", {port("echo", "udp", kEchoPort, "raw")}}});
    echo_id_ = Text(echo, "id");
    ASSERT_FALSE(echo_id_.empty()) << boost::json::serialize(echo);
    const auto internet = Must(201, "POST", "/org/resources",
                               {{"name", "internet via b"},
                                {"description", "B as an internet exit"},
                                {"kind", "internet"},
                                {"gatewayDeviceId", b_id_},
                                {"failureMode", "block"}});
    ASSERT_FALSE(Text(internet, "id").empty()) << boost::json::serialize(internet);
    Grant(lan_id_);
    echo_rule_ = Grant(echo_id_);
    Grant(Text(internet, "id"), {}, "optional");
  }
  // A rule giving A's owner the resource; its id.
  std::string Grant(const std::string& resource, const boost::json::array& ssh_users = {},
                    const std::string& internet_mode = "") {
    boost::json::object body{{"approvalRequired", false},
                             {"description", "the owner"},
                             {"path", "any"},
                             {"portIds", boost::json::array()},
                             {"resourceId", resource},
                             {"subject", {{"type", "user"}, {"id", seed_["owner"]}}}};
    if (!ssh_users.empty()) body["sshUsers"] = ssh_users;
    if (!internet_mode.empty()) body["internetMode"] = internet_mode;
    const auto rule = Must(201, "POST", "/org/access-rules", body);
    return Text(rule, "id");
  }

  // A reaches the LAN through B: ping, iperf3 and the app.
  void TrafficThroughB() {
    ASSERT_GT(StartLogged(ns_["lan"], fmt::format("/usr/bin/python3 {} http {}", KM_E2E_TOOLS, kLanPort), "lan-app"), 0);
    ASSERT_NO_FATAL_FAILURE(Await("the LAN app to listen", 10s, [&] {
      return lab_->Log("lan-app").find("listening") != std::string::npos;
    }));
    std::string out;
    ASSERT_NO_FATAL_FAILURE(Await("A to reach the LAN app through B", 30s, [&] {
      out = lab_->Exec(a_.ns, fmt::format("curl -s --max-time 3 http://{}:{}/hello", kLanIP, kLanPort)).out;
      return out.find("\"path\": \"/hello\"") != std::string::npos;
    }));
    Say("the LAN app saw A's request from " + Text(ParseJSON(out), "client"));
    // No rule gives ICMP: the filter of B admits echo requests only where
    // a rule lists the protocol, so the answers are a figure, not a check.
    const auto ping = lab_->Ping(a_.ns, b_ip_, 10, 0.2);
    ASSERT_TRUE(ping) << ping.error().message();
    Say(fmt::format("ping from A to B's mesh address {}: {} of {} answered (no rule gives ICMP)", b_ip_,
                    ping->received, ping->sent));
    // A gateway carries TCP and UDP flows to its LAN on its own sockets;
    // an echo request to a LAN host has no such flow and gets no answer.
    const auto lan_ping = lab_->Ping(a_.ns, kLanIP, 3, 0.2);
    if (lan_ping) Say(fmt::format("ping from A to the LAN host {}: {} of {} answered (not carried by a gateway)",
                                  kLanIP, lan_ping->received, lan_ping->sent));
    const auto iperf = lab_->Iperf3(ns_["lan"], a_.ns, kLanIP, 5);
    ASSERT_TRUE(iperf) << iperf.error().message();
    EXPECT_GT(iperf->bits_per_second, 1e6);
    Say(fmt::format("iperf3 from A to the LAN through B: {:.1f} Mbit/s over {:.1f} s, {} retransmits",
                    iperf->bits_per_second / 1e6, iperf->seconds, iperf->retransmits));
    // The health checks probe a resource's first TCP port in its stored
    // order (by number), here iperf's 5201: a server stays on it for them
    // once the measured run's one-shot server has ended.
    ASSERT_GT(StartLogged(ns_["lan"], "iperf3 -s -p 5201", "lan-iperf"), 0);
    ASSERT_NO_FATAL_FAILURE(Await("an iperf3 server to listen on 5201 in the LAN", 10s, [&] {
      return !lab_->Exec(ns_["lan"], "ss -Hltn 'sport = :5201'").out.empty();
    }));
  }

  // A's internet through B: on, the internet host sees B's address; off,
  // it is out of A's reach.
  void TheExit() {
    ASSERT_GT(StartLogged(ns_["net"], fmt::format("/usr/bin/python3 {} http 80", KM_E2E_TOOLS), "net-app"), 0);
    ASSERT_NO_FATAL_FAILURE(Await("the internet host's app to listen", 10s, [&] {
      return lab_->Log("net-app").find("listening") != std::string::npos;
    }));
    std::string list;
    const bool listed = netlab::WaitFor([&] {
      list = Cli(a_, "internet list").out;
      return list.find(b_id_) != std::string::npos;
    }, 20s);
    ASSERT_TRUE(listed) << "waited 20 s for A to list B as an internet exit: " << list;
    Say("A's internet exits: " + list);
    const auto use = Cli(a_, "internet use " + b_id_);
    ASSERT_EQ(use.status, 0) << use.out;
    const auto t0 = Clock::now();
    std::string out;
    ASSERT_NO_FATAL_FAILURE(Await("A to reach the internet host through its exit B", 20s, [&] {
      out = lab_->Exec(a_.ns, fmt::format("curl -s --max-time 3 http://{}/", kNetIP)).out;
      return !Text(ParseJSON(out), "client").empty();
    }));
    EXPECT_EQ(Text(ParseJSON(out), "client"), "10.79.0.1") << out;
    Say(fmt::format("through the exit the internet host saw {} ({:.2f} s after the choice)",
                    Text(ParseJSON(out), "client"), Seconds(Clock::now() - t0)));
    const auto off = Cli(a_, "internet off");
    ASSERT_EQ(off.status, 0) << off.out;
    ASSERT_NO_FATAL_FAILURE(Await("the internet host to be out of A's reach with the exit off", 30s, [&] {
      return lab_->Exec(a_.ns, fmt::format("curl -s --max-time 2 http://{}/", kNetIP)).status != 0;
    }));
  }

  // The echo service's pauses and resumptions so far, in order.
  struct FlowEvent {
    bool stop;
    double at;
  };
  std::vector<FlowEvent> FlowEvents() {
    std::vector<FlowEvent> out;
    std::istringstream lines(lab_->Log("lan-echo"));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("stop ")) out.push_back({true, std::atof(line.c_str() + 5)});
      if (line.starts_with("resume ")) out.push_back({false, std::atof(line.c_str() + 7)});
    }
    return out;
  }

  // A's 1 kHz UDP flow to the LAN stops at the receiver soon after its
  // rule is deleted, stays stopped, and flows again soon after the rule is
  // created again.
  void Revocation() {
    ASSERT_GT(StartLogged(ns_["lan"], fmt::format("/usr/bin/python3 {} udp-echo {}", KM_E2E_TOOLS, kEchoPort),
                          "lan-echo"), 0);
    ASSERT_NO_FATAL_FAILURE(Await("the LAN echo service to listen", 10s, [&] {
      return lab_->Log("lan-echo").find("listening") != std::string::npos;
    }));
    ASSERT_GT(StartLogged(a_.ns, fmt::format("/usr/bin/python3 {} udp-flow {} {}", KM_E2E_TOOLS, kEchoIP, kEchoPort),
                          "udp-flow"), 0);
    ASSERT_NO_FATAL_FAILURE(Await("A's UDP flow to reach the LAN echo service", 20s, [&] {
      const auto ev = FlowEvents();
      return !ev.empty() && !ev.back().stop;
    }));
    const size_t before = FlowEvents().size();
    const double asked = WallNow();
    const auto deleted = Api("DELETE", "/org/access-rules/" + echo_rule_);
    const double answered = WallNow();
    ASSERT_EQ(deleted.status, 204) << deleted.raw;
    const bool stopped_in_time = netlab::WaitFor([&] {
      const auto ev = FlowEvents();
      return ev.size() > before && ev.back().stop;
    }, 10s);
    if (!stopped_in_time) {
      // Whether a new flow is refused, which tells a filter that was not
      // replaced from one that kept the old flow.
      const auto fresh = lab_->Exec(a_.ns, fmt::format(
          "/usr/bin/python3 -c \"import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
          "s.settimeout(1); s.sendto(b'x', ('{}', {})); print(s.recv(100))\" 2>&1", kEchoIP, kEchoPort));
      ADD_FAILURE() << "waited 10 s for the flow to stop at the receiver once its rule was deleted; a new flow "
                    << (fresh.status == 0 ? "still passes" : "is refused") << ": " << fresh.out;
      return;
    }
    const auto stopped = FlowEvents();
    const double stop_after = stopped.back().at - answered;
    Say(fmt::format("revocation: the last datagram reached the receiver {:.0f} ms after the 204 "
                    "(the deletion took {:.0f} ms to answer)", stop_after * 1000, (answered - asked) * 1000));
    EXPECT_LE(stop_after, 2.0);
    const size_t paused = stopped.size();
    echo_rule_ = Grant(echo_id_);
    const double granted = WallNow();
    ASSERT_FALSE(echo_rule_.empty());
    ASSERT_NO_FATAL_FAILURE(Await("the flow to resume once its rule was created again", 10s, [&] {
      return FlowEvents().size() > paused;
    }));
    const auto resumed = FlowEvents();
    ASSERT_FALSE(resumed[paused].stop);
    // Nothing reopened the flow in between: the first datagram that came
    // through again came after the new rule.
    EXPECT_GE(resumed[paused].at, granted - 0.5) << "the flow resumed before the rule was created again";
    const double resume_after = resumed[paused].at - granted;
    Say(fmt::format("grant: the first datagram reached the receiver {:.0f} ms after the 201", resume_after * 1000));
    EXPECT_LE(resume_after, 2.0);
  }

  // The published app in Chromium on A: through the server's HTTPS port
  // and the built-in gateway's entry stack to the LAN app, after the
  // owner's password, with the user's identity and a signed assertion.
  void Entry() {
    // The chain the server's port presents for the published name.
    const auto chain = lab_->Exec(a_.ns, fmt::format("openssl s_client -connect {}:443 -servername {} -showcerts "
                                                     "</dev/null 2>/dev/null", kServerIP, kAppHost));
    WriteFile(dir_ + "/app-served.pem", chain.out);
    const auto verified = base::testutil::Sh(fmt::format(
        "openssl verify -CAfile '{0}' -untrusted '{1}/app-served.pem' '{1}/app-served.pem' 2>&1", ca_, dir_));
    EXPECT_EQ(verified.status, 0) << "the certificate served for " << kAppHost << ": " << verified.out;
    Say(fmt::format("openssl verify of the chain served for {}: {}", kAppHost, verified.out));

    const std::string url = fmt::format("https://{}/x?y=1", kAppHost);
    const auto t0 = Clock::now();
    const auto run = lab_->Exec(a_.ns, fmt::format("KM_NODE_MODULES='{}' timeout 120 node '{}' '{}' 'https://{}' "
                                                   "'{}' '{}' '{}' 2>&1",
                                                   KM_E2E_MODULES, KM_E2E_BROWSER, url, kPublicHost,
                                                   seed_["owner_email"], kPassword, dir_));
    boost::json::value result;
    for (std::istringstream lines(run.out); std::getline(lines, line_);) {
      if (line_.starts_with("{")) result = ParseJSON(line_);
    }
    Say(fmt::format("Chromium through the entry proxy ({:.2f} s): {}", Seconds(Clock::now() - t0), run.out));
    ASSERT_EQ(run.status, 0) << run.out;
    ASSERT_TRUE(Text(result, "error").empty()) << run.out;
    EXPECT_EQ(Text(result, "url"), url) << run.out;
    const auto app = ParseJSON(Text(result, "body"));
    EXPECT_EQ(Text(app, "path"), "/x?y=1") << run.out;
    std::map<std::string, std::string> headers;
    if (const auto* h = app.is_object() ? app.as_object().if_contains("headers") : nullptr; h && h->is_object()) {
      for (const auto& [k, v] : h->as_object()) {
        if (v.is_string()) headers[base::ToLower(std::string(k))] = std::string(v.as_string());
      }
    }
    EXPECT_EQ(headers["x-kestramar-user"], seed_["owner"]) << run.out;
    ASSERT_FALSE(headers["x-kestramar-assertion"].empty()) << run.out;
    WriteFile(dir_ + "/signing-keys.json", Api("GET", "/org/signing-keys").raw);
    const auto jwt = base::testutil::Sh(fmt::format("/usr/bin/python3 {} verify-jwt '{}/signing-keys.json' '{}' {} 2>&1",
                                                    KM_E2E_TOOLS, dir_, headers["x-kestramar-assertion"], kAppHost));
    EXPECT_EQ(jwt.status, 0) << jwt.out;
    Say("the assertion verifies for " + std::string(kAppHost) + ": " + jwt.out);
  }

  // An app hosted on B under a name in the organisation's zone, served
  // by B's sidecar: A finds the name through its DNS stub, trusts only the
  // organisation's CA, and the app sees who called.
  void Sidecar() {
    const std::string pki = dir_ + "/pki/";
    ASSERT_GT(StartLogged(ns_["b"], fmt::format("/usr/bin/python3 {} https {} '{}' '{}'", KM_E2E_TOOLS, kSidePort,
                                                pki + kAppHost + ".crt", pki + kAppHost + ".key"),
                          "side-app"), 0);
    ASSERT_NO_FATAL_FAILURE(Await("the app on B to listen", 10s, [&] {
      return lab_->Log("side-app").find("listening") != std::string::npos;
    }));
    const auto side = Must(201, "POST", "/org/resources",
                           {{"name", "side-app"},
                            {"description", "an app on B behind its sidecar"},
                            {"kind", "app"},
                            {"hostDeviceId", b_id_},
                            {"ports", {boost::json::object{{"name", "web"}, {"protocol", "tcp"}, {"portFrom", kSidePort},
                                                           {"portTo", kSidePort}, {"mode", "https"}}}}});
    const std::string side_id = Text(side, "id");
    ASSERT_FALSE(side_id.empty()) << boost::json::serialize(side);
    std::string port_id;
    if (const auto* ports = side.as_object().if_contains("ports"); ports && ports->is_array() && !ports->as_array().empty()) {
      port_id = Text(ports->as_array().front(), "id");
    }
    Must(201, "POST", "/org/domains",
         {{"fqdn", kSideHost}, {"kind", "internal"}, {"injectHeaders", true}, {"internalOnly", false},
          {"publicPaths", boost::json::array()}, {"resourceId", side_id}, {"resourcePortId", port_id}});
    Grant(side_id);
    const auto ca = Must(200, "GET", "/org/ca");
    ASSERT_FALSE(Text(ca, "certPem").empty()) << boost::json::serialize(ca);
    WriteFile(dir_ + "/org-ca.pem", Text(ca, "certPem"));

    const std::string resolv = ReadFile("/etc/netns/" + a_.ns + "/resolv.conf");
    Say("A's resolv.conf: " + resolv);
    std::string out;
    const auto t0 = Clock::now();
    const bool served = netlab::WaitFor([&] {
      out = lab_->Exec(a_.ns, fmt::format("curl -sS --max-time 5 --cacert '{}/org-ca.pem' https://{}/side?q=1 2>&1",
                                          dir_, kSideHost)).out;
      return out.find("\"path\": \"/side?q=1\"") != std::string::npos;
    }, 30s);
    ASSERT_TRUE(served) << "waited 30 s for A to get the app through B's sidecar by its name; last: " << out;
    Say(fmt::format("the sidecar served {} to A in {:.2f} s: {}", kSideHost, Seconds(Clock::now() - t0), out));
    const auto body = ParseJSON(out);
    const auto* headers = body.is_object() ? body.as_object().if_contains("headers") : nullptr;
    ASSERT_TRUE(headers && headers->is_object()) << out;
    bool user = false;
    for (const auto& [k, v] : headers->as_object()) {
      if (base::ToLower(std::string(k)) == "x-kestramar-user") user = v.is_string() && !v.as_string().empty();
    }
    EXPECT_TRUE(user) << "no X-Kestramar-User from the sidecar: " << out;
  }

  // OpenSSH from A to B's mesh address: a command as root, another user
  // refused, a forward refused.
  void Ssh() {
    const auto ssh = Must(201, "POST", "/org/resources",
                          {{"name", "b-ssh"},
                           {"description", "SSH on B"},
                           {"kind", "app"},
                           {"hostDeviceId", b_id_},
                           {"ports", {boost::json::object{{"name", "ssh"}, {"protocol", "tcp"}, {"portFrom", 22},
                                                          {"portTo", 22}, {"mode", "ssh"}}}}});
    ASSERT_FALSE(Text(ssh, "id").empty()) << boost::json::serialize(ssh);
    Grant(Text(ssh, "id"), {"root"});
    const std::string opts =
        "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o ConnectTimeout=5 "
        "-o LogLevel=ERROR";
    base::testutil::CmdResult r;
    const auto t0 = Clock::now();
    const bool ran = netlab::WaitFor([&] {
      r = lab_->Exec(a_.ns, fmt::format("ssh {} root@{} 'exit 7' 2>&1", opts, b_ip_));
      return r.status == 7;
    }, 30s);
    ASSERT_TRUE(ran) << "waited 30 s for ssh root@B 'exit 7' to exit 7; the last run exited " << r.status << ": "
                     << r.out;
    Say(fmt::format("ssh root@B 'exit 7' exited 7 ({:.2f} s after the rule)", Seconds(Clock::now() - t0)));
    r = lab_->Exec(a_.ns, fmt::format("ssh {} nobody@{} true 2>&1", opts, b_ip_));
    EXPECT_NE(r.status, 0) << r.out;
    Say(fmt::format("ssh nobody@B exited {}: {}", r.status, r.out));
    // -W opens the same kind of channel as a local forward (-L), at once.
    // Without LogLevel=ERROR, which would hide the server's reason.
    const std::string loud = opts.substr(0, opts.find(" -o LogLevel"));
    r = lab_->Exec(a_.ns, fmt::format("ssh {} -W 127.0.0.1:80 root@{} </dev/null 2>&1", loud, b_ip_));
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("channel 0: open failed"), std::string::npos) << r.out;
    // The refusal's text is libssh's default reply: its server API has no
    // call that sets the reason or the message of a refused channel.
    Say(fmt::format("a forward through B exited {} ({} the text \"only sessions are supported\"): {}", r.status,
                    r.out.find("only sessions are supported") == std::string::npos ? "without" : "with", r.out));
  }

  // The built-in gateway pings B for the REST API, and health checks see
  // the LAN app reachable.
  void GatewayChecks() {
    const auto tested = Api("POST", "/org/devices/" + b_id_ + "/test-connection");
    EXPECT_EQ(tested.status, 200) << tested.raw;
    Say("TestDeviceConnection of B: " + tested.raw);
    std::string health;
    const bool reachable = netlab::WaitFor([&] {
      const auto r = Api("GET", "/org/resources/" + lan_id_);
      const auto* o = r.body.if_object();
      const auto* h = o ? o->if_contains("health") : nullptr;
      health = h ? boost::json::serialize(*h) : r.raw;
      return h && h->is_object() && h->as_object().if_contains("reachable") &&
             h->as_object().at("reachable").is_bool() && h->as_object().at("reachable").as_bool();
    }, 70s);
    EXPECT_TRUE(reachable) << "waited 70 s for the LAN resource's health to read reachable: " << health;
    Say("the LAN resource's health: " + health);
  }

  // SIGTERM to both nodes and the server: each ends with 0 in time, and
  // leaves no TUN link and A's resolv.conf as it was.
  void ShutDown() {
    for (Node* n : {&a_, &b_}) {
      if (n->pid <= 0) continue;
      const auto t0 = Clock::now();
      const int node_exit = Terminate(n->pid, n->log, 20s);
      EXPECT_EQ(node_exit, 0) << lab_->Log(n->log);
      if (node_exit == -1) PrintThreads(n->pid, "kestramard of " + n->name);
      Say(fmt::format("kestramard of {} ended in {:.2f} s", n->name, Seconds(Clock::now() - t0)));
      n->pid = -1;
      EXPECT_NE(lab_->Exec(n->ns, "ip link show kestramar0").status, 0) << "a TUN link is left in " << n->ns;
    }
    EXPECT_EQ(ReadFile("/etc/netns/" + ns_["a"] + "/resolv.conf"), "nameserver 127.0.0.1\n");
    const auto t0 = Clock::now();
    const int pid = server_pid_;
    const int server_exit = Terminate(server_pid_, "server", 30s);
    EXPECT_EQ(server_exit, 0) << Tail(lab_->Log("server"));
    if (server_exit == -1) PrintThreads(pid, "the server");
    Say(fmt::format("the server ended in {:.2f} s", Seconds(Clock::now() - t0)));
    server_pid_ = -1;
  }

  std::unique_ptr<netlab::Lab> lab_;
  std::string dir_, ca_, bundle_;
  std::map<std::string, std::string> ns_;
  std::map<std::string, std::string> seed_;
  int bodies_ = 0;
  int server_pid_ = -1;
  Node a_, b_;
  std::string line_;
  std::string b_ip_, b_id_, lan_id_, echo_id_, echo_rule_;
};

// The first steps build what every later one needs and run only while
// all before them passed; the later ones are independent of each other.
TEST_F(EndToEnd, TheWholeSystemOnOneMachine) {
  const auto start = Clock::now();
  bool ready = true;
  const auto step = [&](const char* name, bool needed, const std::function<void()>& fn) {
    if (!ready) return;
    const auto t0 = Clock::now();
    Say(fmt::format("step: {}", name));
    const bool failed_before = HasFailure();
    fn();
    if (HasFailure() && !failed_before) Diagnose();
    if (needed && HasFatalFailure()) ready = false;
    Say(fmt::format("step done: {} ({:.2f} s)", name, Seconds(Clock::now() - t0)));
  };
  step("the server with its built-in gateway", true, [&] { StartServer(); });
  step("enrolment of A and B", true, [&] { EnrolNodes(); });
  step("set-up through the REST API", true, [&] { SetUpThroughTheAPI(); });
  step("traffic from A through B", true, [&] { TrafficThroughB(); });
  step("the internet exit", false, [&] { TheExit(); });
  step("revocation and grant of a flow", false, [&] { Revocation(); });
  step("Chromium through the entry proxy", false, [&] { Entry(); });
  step("the sidecar on B through A's DNS stub", false, [&] { Sidecar(); });
  step("SSH to B", false, [&] { Ssh(); });
  step("the built-in gateway's ping and health checks", false, [&] { GatewayChecks(); });
  ShutDown();
  Say(fmt::format("the whole run took {:.1f} s", Seconds(Clock::now() - start)));
}

// Not a check of its own (disabled; run by name with
// --gtest_also_run_disabled_tests): the first three steps' lab, held for
// the command in KM_E2E_LAB_COMMAND, which measures it. The command finds
// the lab's namespaces, addresses, processes, ids and API token as shell
// variables in the file named by KM_E2E_LAB_ENV; once it ends, the nodes
// and the server are stopped as in the run above.
TEST_F(EndToEnd, DISABLED_HeldForACommand) {
  const char* command = std::getenv("KM_E2E_LAB_COMMAND");
  ASSERT_TRUE(command && *command) << "KM_E2E_LAB_COMMAND names the command to run in the lab";
  const bool built = [&] {
    StartServer();
    if (HasFatalFailure()) return false;
    EnrolNodes();
    if (HasFatalFailure()) return false;
    SetUpThroughTheAPI();
    return !HasFatalFailure();
  }();
  if (built) {
    const auto quoted = [](const std::string& v) {
      std::string out = "'";
      for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return out + "'";
    };
    const std::vector<std::pair<std::string, std::string>> vars = {
        {"E2E_DIR", dir_}, {"E2E_CA", ca_}, {"E2E_PKI", dir_ + "/pki"},
        {"E2E_NS_SRV", ns_["srv"]}, {"E2E_NS_A", a_.ns}, {"E2E_NS_B", b_.ns},
        {"E2E_NS_LAN", ns_["lan"]}, {"E2E_NS_NET", ns_["net"]},
        {"E2E_SERVER_PID", std::to_string(server_pid_)}, {"E2E_A_PID", std::to_string(a_.pid)},
        {"E2E_B_PID", std::to_string(b_.pid)}, {"E2E_A_SOCK", a_.sock}, {"E2E_B_SOCK", b_.sock},
        {"E2E_KESTRAMAR", KM_KESTRAMAR}, {"E2E_TOOLS", KM_E2E_TOOLS},
        {"E2E_SERVER_IP", kServerIP}, {"E2E_PUBLIC_HOST", kPublicHost}, {"E2E_APP_HOST", kAppHost},
        {"E2E_LAN_IP", kLanIP}, {"E2E_LAN_PORT", std::to_string(kLanPort)}, {"E2E_ECHO_IP", kEchoIP},
        {"E2E_ECHO_PORT", std::to_string(kEchoPort)}, {"E2E_B_IP", b_ip_}, {"E2E_B_ID", b_id_},
        {"E2E_LAN_ID", lan_id_}, {"E2E_ECHO_ID", echo_id_}, {"E2E_ECHO_RULE", echo_rule_},
        {"E2E_TOKEN", seed_["api_token"]}, {"E2E_OWNER", seed_["owner"]},
        {"E2E_OWNER_EMAIL", seed_["owner_email"]}, {"E2E_PASSWORD", kPassword}};
    std::string env;
    for (const auto& [k, v] : vars) env += k + "=" + quoted(v) + "\n";
    const std::string file = dir_ + "/lab.env";
    WriteFile(file, env);
    Say(fmt::format("the lab is up; running {}", command));
    std::fflush(stdout);
    const int status = std::system(fmt::format("KM_E2E_LAB_ENV={} {}", quoted(file), command).c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " ended with " << status;
  }
  ShutDown();
}

}  // namespace
}  // namespace kestramar
