// A plain WireGuard client reaching a network behind an organisation
// gateway, as a user sets it up: kestramar-server in one namespace,
// kestramard as the gateway in another (kernel TUN, logged in with a
// pre-auth key), 10.82.0.0/24 behind it with a web server and iperf3, the
// owner and a member acting through the REST API, and wg-quick (over
// wireguard-go) bringing the member's configuration up in a client
// namespace.
//
//   srv 10.81.0.1 ── 10.81.0.2 gw 10.82.0.1 ── 10.82.0.10 lan
//                              gw 10.83.0.1 ── 10.83.0.2 cli

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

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

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kServerAddr = "10.81.0.1:8443";

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

struct Reply {
  int status = 0;
  json::value body;
  std::string text;
};

class WireGuardHosting : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = netlab::Unavailable(
            {"wireguard-go", "wg", "wg-quick", "iperf3", "dig", "curl", "python3", "openssl"});
        !why.empty())
      GTEST_SKIP() << why;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    auto lab = netlab::Lab::Create();
    ASSERT_TRUE(lab) << lab.error().message();
    lab_ = std::move(*lab);
    for (auto [ns, suffix] :
         {std::pair<std::string*, const char*>{&srv_, "srv"}, {&gw_, "gw"}, {&lan_, "lan"}, {&cli_, "cli"}}) {
      auto made = lab_->AddNamespace(suffix);
      ASSERT_TRUE(made) << made.error().message();
      *ns = *made;
    }
    ASSERT_TRUE(lab_->AddVeth({srv_, "s0", {"10.81.0.1/24"}}, {gw_, "g0", {"10.81.0.2/24"}}));
    ASSERT_TRUE(lab_->AddVeth({gw_, "g1", {"10.82.0.1/24"}}, {lan_, "l0", {"10.82.0.10/24"}}));
    ASSERT_TRUE(lab_->AddVeth({gw_, "g2", {"10.83.0.1/24"}}, {cli_, "c0", {"10.83.0.2/24"}}));
    // The gateway forwards between the mesh and its network; the network
    // answers the mesh through it.
    ASSERT_TRUE(lab_->Run(gw_, "sysctl -qw net.ipv4.ip_forward=1"));
    ASSERT_TRUE(lab_->Run(lan_, "ip route add default via 10.82.0.1"));
    ASSERT_TRUE(lab_->Start(lan_, {"python3", "-m", "http.server", "8080", "--bind", "10.82.0.10"}, "web"));
    ASSERT_TRUE(lab_->Start(lan_, {"iperf3", "-s", "-B", "10.82.0.10"}, "iperf"));

    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    sock_ = dir_.File("run/kestramard.sock");
    state_ = dir_.File("gw-state");
    const std::string key = base::Base64Encode(std::string(32, 'w'));
    const std::string data = dir_.File("data");
    const auto seeded =
        base::testutil::Sh(fmt::format("{} '{}' '{}' 'https://{}'", KM_AGENT_SEED, data, key, kServerAddr));
    ASSERT_EQ(seeded.status, 0) << seeded.out;
    seed_ = testutil::SeedLines(seeded.out);
    // The server's certificate names the address the gateway reaches it on.
    const auto cert = base::testutil::Sh(fmt::format(
        "mkdir -p -m 0700 '{0}/tls' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-days 400 "
        "-subj /CN=kestramar -addext subjectAltName=IP:10.81.0.1 -keyout '{0}/tls/selfsigned.key' "
        "-out '{0}/tls/selfsigned.crt' 2>&1",
        data));
    ASSERT_EQ(cert.status, 0) << cert.out;
    auto server = lab_->Start(
        srv_,
        {"env", "KESTRAMAR_PUBLIC_URL=https://" + std::string(kServerAddr), "KESTRAMAR_MASTER_KEY=" + key,
         "KESTRAMAR_DATA_DIR=" + data, "KESTRAMAR_LISTEN_HTTPS=" + std::string(kServerAddr),
         "KESTRAMAR_LISTEN_HTTP=-", KM_SERVER_BIN, "serve"},
        "server");
    ASSERT_TRUE(server) << server.error().message();
    ASSERT_TRUE(
        netlab::WaitFor([&] { return lab_->Log("server").find("msg=listening") != std::string::npos; }, 60s))
        << lab_->Log("server");
    ca_ = data + "/tls/selfsigned.crt";
  }

  // kestramard as the gateway, under a shell that writes its exit status
  // to the log once it ends; waits until it serves.
  void StartGateway(const std::string& log) {
    const std::string pidfile = dir_.File(log + ".pid");
    auto tun = lab_->Name("t");
    ASSERT_TRUE(tun);
    auto started = lab_->Start(gw_,
                               {"sh", "-c",
                                fmt::format("{} --tun '{}' --verbose --hostname gw1 --wireguard-idle 3s "
                                            "--state-dir '{}' --socket '{}' & echo $! > '{}'; "
                                            "wait $!; echo \"exit status $?\"",
                                            KM_KESTRAMARD, *tun, state_, sock_, pidfile)},
                               log);
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(netlab::WaitFor(
        [&] { return lab_->Log(log).find("serving the local API") != std::string::npos; }, 30s))
        << lab_->Log(log);
    gateway_pid_ = std::stoi(ReadText(pidfile));
  }
  int StopGateway(const std::string& log) {
    ::kill(gateway_pid_, SIGTERM);
    EXPECT_TRUE(netlab::WaitFor([&] { return lab_->Log(log).find("exit status") != std::string::npos; }, 30s))
        << lab_->Log(log);
    const std::string text = lab_->Log(log);
    const auto at = text.find("exit status ");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 12);
  }
  base::testutil::CmdResult Cli(const std::string& args) {
    return lab_->Exec(gw_, fmt::format("{} --socket '{}' {}", KM_KESTRAMAR, sock_, args));
  }
  std::string State() {
    const json::value s = Status();
    const auto* v = s.is_object() ? s.as_object().if_contains("state") : nullptr;
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
  }
  json::value Status() {
    const auto r = Cli("status --json");
    boost::system::error_code ec;
    auto v = json::parse(r.out, ec);
    return ec ? json::value(r.out) : v;
  }
  // The gateway's hosted devices in its status.
  json::array HostedDevices() {
    const json::value s = Status();
    const auto* wg = s.is_object() ? s.as_object().if_contains("wireguard") : nullptr;
    if (wg == nullptr || !wg->is_object()) return {};
    return wg->as_object().at("devices").as_array();
  }
  std::string HostedState() {
    const auto devices = HostedDevices();
    return devices.empty() ? "" : std::string(devices[0].at("state").as_string());
  }

  // A REST call from the server's namespace with a personal access token.
  Reply Rest(const std::string& method, const std::string& path, const std::string& token,
             const std::optional<json::value>& body = std::nullopt) {
    const std::string in = dir_.File("rest-in.json"), out = dir_.File("rest-out.json");
    std::string args;
    if (body) {
      WriteText(in, json::serialize(*body));
      args = fmt::format("-H 'Content-Type: application/json' --data-binary @'{}'", in);
    }
    ::unlink(out.c_str());
    const auto r = lab_->Exec(
        srv_,
        fmt::format("curl -sS --max-time 10 --cacert '{}' -H 'Authorization: Bearer {}' -X {} {} -o '{}' "
                    "-w '%{{http_code}}' 'https://{}/api/v1{}'",
                    ca_, token, method, args, out, kServerAddr, path));
    Reply reply;
    reply.status = std::atoi(r.out.c_str());
    reply.text = ReadText(out);
    boost::system::error_code ec;
    reply.body = json::parse(reply.text, ec);
    if (ec) reply.body = nullptr;
    return reply;
  }
  Reply Owner(const std::string& method, const std::string& path,
              const std::optional<json::value>& body = {}) {
    return Rest(method, path, seed_["owner_token"], body);
  }
  Reply Member(const std::string& method, const std::string& path,
               const std::optional<json::value>& body = {}) {
    return Rest(method, path, seed_["member_token"], body);
  }

  // The HTTP status of a GET of the web server from the client namespace.
  int Curl(int seconds) {
    const auto r = lab_->Exec(
        cli_, fmt::format("curl -s -o /dev/null --max-time {} -w '%{{http_code}}' {}", seconds, web_));
    return std::atoi(r.out.c_str());
  }

  static double Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
  // The first zone the configuration names after its two resolvers.
  static std::string Zone(const std::string& conf) {
    const auto at = conf.find("DNS = ");
    if (at == std::string::npos) return "";
    std::string line = conf.substr(at + 6, conf.find('\n', at) - at - 6);
    std::vector<std::string> parts;
    for (std::size_t from = 0; from <= line.size();) {
      const auto comma = std::min(line.find(", ", from), line.size());
      parts.push_back(line.substr(from, comma - from));
      from = comma + 2;
    }
    return parts.size() > 2 ? parts[2] : "";
  }

  base::testutil::TempDir dir_{"km-wghost-"};
  std::unique_ptr<netlab::Lab> lab_;
  std::string srv_, gw_, lan_, cli_;
  std::string sock_, state_, ca_;
  std::map<std::string, std::string> seed_;
  int gateway_pid_ = -1;
  std::string web_;  // the web server as the client reaches it
};

TEST_F(WireGuardHosting, APlainClientReachesTheNetworkBehindTheGateway) {
  ASSERT_NO_FATAL_FAILURE(StartGateway("gw1"));
  const std::string login =
      fmt::format("login --server https://{} --server-ca '{}' --auth-key '{}' --stationary", kServerAddr, ca_,
                  seed_["auth_key"]);
  auto r = Cli(login);
  // A login at the daemon's start may meet the control client being
  // replaced after a network change, before its registration went out or
  // while it was on the way; a user runs it again.
  if (r.out == "error: control connection closed\n" || r.out == "error: http2: connection closed\n") r = Cli(login);
  ASSERT_EQ(r.status, 0) << r.out << lab_->Log("gw1") << lab_->Log("server");
  ASSERT_TRUE(netlab::WaitFor([&] { return State() == "running"; }, 30s)) << Cli("status").out;

  // The owner allows WireGuard devices, routes the network through the
  // gateway, lets the member reach it and makes the gateway a WireGuard host.
  Reply settings = Owner("GET", "/org/settings");
  ASSERT_EQ(settings.status, 200) << settings.text;
  settings.body.as_object()["wireguardDevices"] = true;
  Reply put = Owner("PUT", "/org/settings", settings.body);
  ASSERT_EQ(put.status, 200) << put.text;
  const std::string gw_id(Status().at("device").at("id").as_string());
  // A plain WireGuard client reaches a network through its addresses in the
  // organisation's virtual pool, which its configuration routes.
  const Reply route =
      Owner("POST", "/org/devices/" + gw_id + "/routes", json::object{{"cidr", "10.82.0.0/24"}});
  ASSERT_EQ(route.status, 201) << route.text;
  const std::string route_id(route.body.at("id").as_string());
  const Reply approved = Owner("PATCH", "/org/devices/" + gw_id + "/routes/" + route_id,
                               json::object{{"approved", true}, {"virtual", true}});
  ASSERT_EQ(approved.status, 200) << approved.text;
  // 10.82.0.10 at the same offset in the /24 it maps to.
  const std::string mapped(approved.body.at("virtualCidr").as_string());
  ASSERT_TRUE(mapped.ends_with(".0/24")) << approved.text;
  web_ = fmt::format("http://{}.10:8080/", mapped.substr(0, mapped.size() - 5));
  const Reply resource = Owner("POST", "/org/resources",
                               json::object{{"name", "lan"},
                                            {"description", ""},
                                            {"kind", "subnet"},
                                            {"cidr", "10.82.0.0/24"},
                                            {"gatewayDeviceId", gw_id}});
  ASSERT_EQ(resource.status, 201) << resource.text;
  const Reply rule = Owner("POST", "/org/access-rules",
                           json::object{{"approvalRequired", false},
                                        {"description", ""},
                                        {"path", "any"},
                                        {"portIds", json::array{}},
                                        {"resourceId", resource.body.at("id")},
                                        {"subject", json::object{{"type", "user"}, {"id", "user-member"}}}});
  ASSERT_EQ(rule.status, 201) << rule.text;
  const Reply flag = Owner("PATCH", "/org/devices/" + gw_id,
                           json::object{{"flags", json::array{"wireguard"}},
                                        {"wireguard", json::object{{"endpoint", "10.83.0.1"}}}});
  ASSERT_EQ(flag.status, 200) << flag.text;

  // The member's device and its configuration.
  const Reply made = Member("POST", "/me/wireguard-devices", json::object{{"platform", "other"}});
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string device_id(made.body.at("device").at("device").at("id").as_string());
  const std::string conf(made.body.at("config").at("conf").as_string());
  ASSERT_NE(conf.find("Endpoint = 10.83.0.1:51820"), std::string::npos) << conf;
  // wg-quick names the interface after the file.
  auto ifname = lab_->Name("wg");
  ASSERT_TRUE(ifname);
  const std::string conf_path = dir_.File(*ifname + ".conf");
  WriteText(conf_path, conf);
  ASSERT_EQ(::chmod(conf_path.c_str(), 0600), 0);
  // A stub resolvconf first on PATH records what wg-quick gives it.
  const std::string bin = dir_.File("bin"), resolv = dir_.File("resolvconf-input");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  WriteText(bin + "/resolvconf", fmt::format("#!/bin/sh\necho \"$*\" >> '{0}'\ncat >> '{0}'\n", resolv));
  ASSERT_EQ(::chmod((bin + "/resolvconf").c_str(), 0755), 0);
  const std::string env = fmt::format("PATH='{}':$PATH WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go", bin);
  const std::string wg_quick = fmt::format("{} wg-quick", env);
  auto started = std::chrono::steady_clock::now();
  const auto up = lab_->Exec(cli_, fmt::format("{} up '{}'", wg_quick, conf_path));
  ASSERT_EQ(up.status, 0) << up.out;

  // About 10.4 s here: the gateway learns the device's node from its map,
  // and its first handshake answer to the node is lost (sent while it has no
  // direct path to it), so the node's handshake is retried after 5 s.
  EXPECT_TRUE(netlab::WaitFor([&] { return Curl(2) == 200; }, 20s))
      << lab_->Log("gw1") << "\ngateway status: " << json::serialize(Status())
      << "\nserver log: " << lab_->Log("server");
  std::fprintf(stderr, "first answer %.1f s after wg-quick up\n", Since(started));
  const std::string resolv_in = ReadText(resolv);
  EXPECT_NE(resolv_in.find("nameserver 100.100.100.100"), std::string::npos) << resolv_in;
  EXPECT_NE(resolv_in.find("nameserver fd7a:115c:a1e0::53"), std::string::npos) << resolv_in;

  // The gateway's name resolves to its mesh address through the stub of the
  // device's nested node.
  const json::value gw_status = Status();
  const std::string gw_addr(gw_status.at("addresses").at(0).as_string());
  const std::string zone = Zone(conf);
  const auto dug =
      lab_->Exec(cli_, fmt::format("dig +short +time=3 +tries=2 @100.100.100.100 gw1.{} A", zone));
  EXPECT_EQ(dug.out, gw_addr + "\n") << "gw1." << zone << "\n" << conf;

  // The nested node reports its leg; the server shows it.
  Reply shown;
  EXPECT_TRUE(netlab::WaitFor(
      [&] {
        shown = Member("GET", "/org/devices/" + device_id + "/wireguard");
        const auto* leg = shown.body.is_object() ? shown.body.as_object().if_contains("leg") : nullptr;
        return leg != nullptr && leg->as_object().contains("lastHandshake");
      },
      15s))
      << shown.text;
  if (shown.status == 200 && shown.body.as_object().contains("leg")) {
    EXPECT_FALSE(shown.body.at("enrolling").as_bool());
    const auto& leg = shown.body.at("leg").as_object();
    EXPECT_TRUE(leg.contains("endpoint") && leg.at("endpoint").as_string().starts_with("10.83.0.2:"))
        << shown.text;
    EXPECT_GT(leg.at("rxBytes").to_number<std::int64_t>(), 0) << shown.text;
    EXPECT_GT(leg.at("txBytes").to_number<std::int64_t>(), 0) << shown.text;
  }
  const json::array hosted = HostedDevices();
  ASSERT_EQ(hosted.size(), 1u) << json::serialize(gw_status);
  EXPECT_EQ(hosted[0].at("id").as_string(), device_id);
  EXPECT_EQ(hosted[0].at("state").as_string(), "running");

  // Keepalives every second are no traffic: the nested node stops once
  // idle, and the next request wakes it.
  const std::string listener_key = lab_->Exec(cli_, fmt::format("wg show {} peers", *ifname)).out;
  ASSERT_TRUE(lab_->Run(
      cli_, fmt::format("wg set {} peer {} persistent-keepalive 1", *ifname, listener_key.substr(0, 44))));
  // Idle after 3 s; the bounds leave room for a loaded machine.
  EXPECT_TRUE(netlab::WaitFor([&] { return HostedState() == "stopped"; }, 30s)) << json::serialize(Status());
  started = std::chrono::steady_clock::now();
  // About 6 s here, for the same lost first handshake answer.
  EXPECT_TRUE(netlab::WaitFor([&] { return Curl(2) == 200; }, 30s)) << lab_->Log("gw1");
  std::fprintf(stderr, "woken and answered in %.1f s\n", Since(started));
  EXPECT_EQ(HostedState(), "running");

  // A restart on the same state directory enrols nobody again.
  EXPECT_EQ(StopGateway("gw1"), 0) << lab_->Log("gw1");
  ASSERT_NO_FATAL_FAILURE(StartGateway("gw2"));
  // The client's old session is unknown to the new listener; its next
  // handshake comes when its requests go unanswered for 15 s.
  started = std::chrono::steady_clock::now();
  EXPECT_TRUE(netlab::WaitFor([&] { return Curl(2) == 200; }, 50s))
      << lab_->Log("gw2") << "\ngateway status: " << json::serialize(Status())
      << "\nserver log: " << lab_->Log("server");
  std::fprintf(stderr, "answered %.1f s after the restart\n", Since(started));
  const Reply audit = Owner("GET", "/org/audit-events?action=wireguard.enroll");
  ASSERT_EQ(audit.status, 200) << audit.text;
  EXPECT_EQ(audit.body.at("items").as_array().size(), 1u) << audit.text;

  // A deleted device's client is no longer answered.
  const Reply deleted = Member("DELETE", "/org/devices/" + device_id);
  EXPECT_EQ(deleted.status, 204) << deleted.text;
  EXPECT_TRUE(netlab::WaitFor([&] { return HostedDevices().empty(); }, 15s)) << json::serialize(Status());
  ASSERT_TRUE(
      lab_->Run(cli_, fmt::format("{} down '{}' && {} up '{}'", wg_quick, conf_path, wg_quick, conf_path)));
  EXPECT_NE(Curl(3), 200);
  const std::string handshakes = lab_->Exec(cli_, fmt::format("wg show {} latest-handshakes", *ifname)).out;
  EXPECT_TRUE(handshakes.ends_with("\t0\n")) << handshakes;
  EXPECT_EQ(StopGateway("gw2"), 0) << lab_->Log("gw2");
  // Down by wg-quick, which also removes wireguard-go's control socket.
  EXPECT_TRUE(lab_->Run(cli_, fmt::format("{} down '{}'", wg_quick, conf_path)));
}

}  // namespace
}  // namespace kestramar
