// WireGuard devices tried against real WireGuard peers, as a new user
// would: two test namespaces joined by a veth, a wireguard-go listener in
// the gateway's namespace configured from the hosted record the gateway
// receives, and the issued configuration loaded into a wireguard-go
// interface in the client's namespace with `wg-quick strip` and
// `wg setconf`. Needs root, wireguard-go, wireguard-tools, iproute2 and
// ping; skipped without them. Traffic stays inside the two namespaces.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "internal/controlproto/proto.h"
#include "internal/core/testing.h"
#include "internal/core/wireguard_devices.h"
#include "platform/base/testing/shell.h"

namespace kestramar::core {
namespace {

using base::testutil::Sh;
using testing::Must;

constexpr const char* kGatewayAddr = "10.210.0.1";
constexpr const char* kClientAddr = "10.210.0.2";
constexpr int kPort = 51820;

// Everything one run makes, named from a unique prefix and removed by the
// destructor on every way out of the test: the processes it started (by
// PID), then the namespaces with whatever still runs in them, the
// interface sockets and the scratch folder.
class PeerNet {
 public:
  PeerNet() {
    std::random_device rd;
    std::ostringstream p;
    p << "kw" << std::hex << (static_cast<unsigned>(::getpid()) & 0xffff) << (rd() & 0xff);
    prefix_ = p.str();  // at most 8 characters, so interface names stay within 15
    char dir[] = "/tmp/km-wgpeers-XXXXXX";
    if (::mkdtemp(dir) != nullptr) run_ = dir;
  }
  ~PeerNet() {
    for (const auto& pid : pids_) Sh("kill " + pid + " 2>/dev/null");
    for (const auto& ns : namespaces_) {
      Sh("ip netns pids " + ns + " 2>/dev/null | xargs -r kill 2>/dev/null; ip netns del " + ns +
         " 2>/dev/null; rm -rf /etc/netns/" + ns);
    }
    Sh("rm -f /var/run/wireguard/" + prefix_ + "*.sock");
    std::error_code ec;
    if (!run_.empty()) std::filesystem::remove_all(run_, ec);
  }
  PeerNet(const PeerNet&) = delete;
  PeerNet& operator=(const PeerNet&) = delete;

  const std::string& run() const { return run_; }
  std::string Name(const std::string& suffix) const { return prefix_ + suffix; }

  // A namespace with only `lo` and a resolver file pointing at itself;
  // refused when the name exists.
  bool AddNamespace(const std::string& ns) {
    if (Sh("ip netns add " + ns).status != 0) return false;
    namespaces_.push_back(ns);
    return Sh("ip -n " + ns + " link set lo up && mkdir -p /etc/netns/" + ns +
              " && echo 'nameserver 127.0.0.1' >/etc/netns/" + ns + "/resolv.conf")
               .status == 0;
  }
  // Starts `cmd` in the background with its output in the scratch folder;
  // false when it did not start.
  bool Start(const std::string& cmd, const std::string& log) {
    auto r = Sh(cmd + " >" + run_ + "/" + log + ".log 2>&1 </dev/null & echo $!");
    std::string pid = r.out.substr(0, r.out.find('\n'));
    if (r.status != 0 || pid.empty()) return false;
    pids_.push_back(pid);
    return true;
  }
  std::string Log(const std::string& log) const { return Sh("cat " + run_ + "/" + log + ".log").out; }

 private:
  std::string prefix_;
  std::string run_;
  std::vector<std::string> pids_;
  std::vector<std::string> namespaces_;
};

// Watches a folder for files being created, so that a test can wait for a
// socket to appear instead of looking again and again.
class FolderWatch {
 public:
  explicit FolderWatch(const std::string& dir) : dir_(dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir_.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Whether every one of `names` is a socket in the folder within `limit`;
  // woken by each creation in the folder, the limit only stops a broken run.
  bool Sockets(const std::vector<std::string>& names, std::chrono::seconds limit) {
    if (fd_ < 0) return false;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const bool all = std::all_of(names.begin(), names.end(), [&](const std::string& n) {
        std::error_code ec;
        return std::filesystem::is_socket(dir_ + "/" + n, ec);
      });
      if (all) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
      alignas(inotify_event) char buf[4096];
      while (::read(fd_, buf, sizeof buf) > 0) {
      }
    }
  }

 private:
  std::string dir_;
  int fd_ = -1;
};

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
}

// The values of a "Key = a, b" line of a configuration.
std::vector<std::string> ValuesOf(const std::string& conf, const std::string& key) {
  std::istringstream in(conf);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + " = ", 0) != 0) continue;
    std::istringstream values(line.substr(key.size() + 3));
    for (std::string v; std::getline(values, v, ',');) {
      v.erase(0, v.find_first_not_of(' '));
      out.push_back(v);
    }
  }
  return out;
}

class WireGuardPeersTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (Sh("command -v wireguard-go && command -v wg && command -v wg-quick && command -v ip && command -v "
           "ping")
            .status != 0) {
      GTEST_SKIP() << "needs wireguard-go, wireguard-tools, iproute2 and ping";
    }
    org_ = MakeOrg("acme").ID;
    owner_ = MakeUser(org_);
    gateway_ = MakeInstanceGateway({.name = "edge"});
    Exec(
        "UPDATE shared_gateways SET builtin = 1, wireguard_enabled = 1, wireguard_port = ?1, "
        "public_addresses = ?2 WHERE id = ?3",
        {kPort, std::string(R"([")") + kGatewayAddr + R"("])", gateway_});
  }

  authn::Principal Me() { return User(org_, owner_); }

  // Both namespaces, the veth between them and a wireguard-go interface in
  // each, ready for configuration.
  void BuildNet() {
    gw_ns_ = net_.Name("-gw");
    cl_ns_ = net_.Name("-cl");
    listener_ = net_.Name("l");
    client_ = net_.Name("c");
    ASSERT_FALSE(net_.run().empty());
    ASSERT_TRUE(net_.AddNamespace(gw_ns_));
    ASSERT_TRUE(net_.AddNamespace(cl_ns_));
    const std::string v1 = net_.Name("v1"), v2 = net_.Name("v2");
    ASSERT_EQ(Sh("ip link add " + v1 + " type veth peer name " + v2 + " && ip link set " + v1 + " netns " +
                 gw_ns_ + " && ip link set " + v2 + " netns " + cl_ns_ + " && ip -n " + gw_ns_ +
                 " addr add " + kGatewayAddr + "/24 dev " + v1 + " && ip -n " + cl_ns_ + " addr add " +
                 kClientAddr + "/24 dev " + v2 + " && ip -n " + gw_ns_ + " link set " + v1 + " up && ip -n " +
                 cl_ns_ + " link set " + v2 + " up")
                  .status,
              0);
    // wireguard-go makes its interface before its control socket: once
    // both sockets are there, both interfaces are.
    FolderWatch sockets("/var/run/wireguard");
    ASSERT_TRUE(net_.Start("ip netns exec " + gw_ns_ + " wireguard-go -f " + listener_, "listener"));
    ASSERT_TRUE(net_.Start("ip netns exec " + cl_ns_ + " wireguard-go -f " + client_, "client"));
    ASSERT_TRUE(sockets.Sockets({listener_ + ".sock", client_ + ".sock"}, std::chrono::seconds(10)))
        << net_.Log("listener") << net_.Log("client");
    ASSERT_EQ(Sh("ip -n " + gw_ns_ + " addr add 100.100.100.100/32 dev " + listener_ + " && ip -n " + gw_ns_ +
                 " link set " + listener_ + " up mtu 1280 && ip -n " + cl_ns_ + " link set " + client_ +
                 " up mtu 1280")
                  .status,
              0);
  }

  // What the gateway receives for `device`.
  std::optional<controlproto::WireGuardDevice> Hosted(const std::string& device) {
    auto service = Must(svc_->GatewayWireGuard(ctx_, GatewayRow(gateway_)));
    if (!service) return std::nullopt;
    EXPECT_EQ(service->port, kPort);
    for (const auto& d : service->devices) {
      if (d.id == device) return d;
    }
    return std::nullopt;
  }

  // The listener interface as the gateway sets it up from a hosted record:
  // its key and port, the client key as the only peer with the device's
  // addresses and LAN, and routes back to them.
  void ConfigureListener(const controlproto::WireGuardDevice& d) {
    std::string allowed;
    std::vector<std::string> v4;
    for (const auto& a : d.addresses) {
      allowed += (allowed.empty() ? "" : ", ") + a.ToString() + (a.Is4() ? "/32" : "/128");
      if (a.Is4()) v4.push_back(a.ToString() + "/32");
    }
    for (const auto& p : d.lan) allowed += ", " + p.ToString();
    const std::string file = net_.run() + "/listener.conf";
    WriteFile(file, "[Interface]\nPrivateKey = " + d.listenerKey + "\nListenPort = " + std::to_string(kPort) +
                        "\n\n[Peer]\nPublicKey = " + d.clientKey + "\nAllowedIPs = " + allowed + "\n");
    ASSERT_EQ(Sh("ip netns exec " + gw_ns_ + " wg setconf " + listener_ + " " + file).status, 0);
    for (const auto& route : v4) {
      ASSERT_EQ(Sh("ip -n " + gw_ns_ + " route replace " + route + " dev " + listener_).status, 0);
    }
  }

  // The issued configuration loaded as a user would: stripped of what only
  // wg-quick reads, set on the interface, its addresses and routes applied.
  void LoadClient(const std::string& conf) {
    const std::string file = net_.run() + "/" + client_ + ".conf";
    WriteFile(file, conf);
    const std::string stripped = net_.run() + "/client.stripped";
    auto strip = Sh("wg-quick strip " + file + " >" + stripped);
    ASSERT_EQ(strip.status, 0) << strip.out;
    auto set = Sh("ip netns exec " + cl_ns_ + " wg setconf " + client_ + " " + stripped);
    ASSERT_EQ(set.status, 0) << set.out;
    ASSERT_EQ(Sh("ip -n " + cl_ns_ + " addr flush dev " + client_).status, 0);
    for (const auto& a : ValuesOf(conf, "Address")) {
      if (a.find(':') != std::string::npos) continue;  // the ping runs over IPv4
      ASSERT_EQ(Sh("ip -n " + cl_ns_ + " addr add " + a + " dev " + client_).status, 0) << a;
    }
    for (const auto& p : ValuesOf(conf, "AllowedIPs")) {
      if (p.find(':') != std::string::npos) continue;
      ASSERT_EQ(Sh("ip -n " + cl_ns_ + " route replace " + p + " dev " + client_).status, 0) << p;
    }
  }

  // Whether 100.100.100.100 answers from the client namespace within
  // `limit` (the first handshake may take one retry, about 5 s): one ping
  // that sends a probe a second and ends at the first answer or the limit.
  bool PingAnswers(std::chrono::seconds limit) {
    return Sh("ip netns exec " + cl_ns_ + " ping -c1 -w " + std::to_string(limit.count()) + " 100.100.100.100")
               .status == 0;
  }
  // The listener's last handshake time with `client_key`, 0 for none.
  long long LastHandshake(const std::string& client_key) {
    auto r = Sh("ip netns exec " + gw_ns_ + " wg show " + listener_ + " latest-handshakes");
    std::istringstream in(r.out);
    std::string key;
    long long t = 0;
    while (in >> key >> t) {
      if (key == client_key) return t;
    }
    return 0;
  }

  std::string org_, owner_, gateway_;
  PeerNet net_;
  std::string gw_ns_, cl_ns_, listener_, client_;
};

TEST_F(WireGuardPeersTest, IssuedConfigurationsReachTheGatewayUntilTheirKeyIsRotated) {
  BuildNet();
  if (HasFatalFailure()) return;

  // An iPhone and a router, as created by the user, on the instance gateway,
  // reached at its public IPv4 address.
  const auto [phone, phone_conf] = Must(svc_->CreateWireGuardDevice(
      ctx_, Me(), {.Platform = "iphone", .GatewayID = gateway_, .EndpointFamily = "ipv4"}));
  const auto [router, router_conf] = Must(svc_->CreateWireGuardDevice(
      ctx_, Me(),
      {.Platform = "router", .GatewayID = gateway_, .LAN = "192.168.20.0/24", .EndpointFamily = "ipv4"}));
  EXPECT_EQ(ValuesOf(phone_conf.Conf, "Endpoint"),
            std::vector<std::string>{std::string(kGatewayAddr) + ":51820"});

  const std::vector<std::pair<std::string, std::string>> issued = {{phone.Device.ID, phone_conf.Conf},
                                                                   {router.Device.ID, router_conf.Conf}};
  for (const auto& [id, conf] : issued) {
    SCOPED_TRACE(id == phone.Device.ID ? "iphone" : "router");
    const auto hosted = Hosted(id);
    ASSERT_TRUE(hosted);
    ConfigureListener(*hosted);
    LoadClient(conf);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(PingAnswers(std::chrono::seconds(12))) << net_.Log("listener") << net_.Log("client");
    EXPECT_NE(LastHandshake(hosted->clientKey), 0);
  }

  // A new key: the gateway takes the changed record; the old configuration
  // no longer gets through, the new one does.
  const WireGuardConfig rotated = Must(svc_->RotateWireGuardConfig(ctx_, Me(), router.Device.ID, ""));
  const auto after = Hosted(router.Device.ID);
  ASSERT_TRUE(after);
  ConfigureListener(*after);
  LoadClient(router_conf.Conf);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(PingAnswers(std::chrono::seconds(3)));
  EXPECT_EQ(LastHandshake(after->clientKey), 0) << "the old key never handshook with the updated listener";

  LoadClient(rotated.Conf);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(PingAnswers(std::chrono::seconds(12))) << net_.Log("listener") << net_.Log("client");
  EXPECT_NE(LastHandshake(after->clientKey), 0);
}

}  // namespace
}  // namespace kestramar::core
