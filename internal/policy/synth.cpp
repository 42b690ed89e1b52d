#include "internal/policy/synth.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "internal/controlproto/json.h"
#include "internal/policy/fixture.h"

namespace kestramar::policy {
namespace {

using namespace std::chrono_literals;

// splitmix64: small, fast and the same on every platform, so a seed names
// one organisation everywhere (the standard distributions do not promise
// that).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n); 0 when n is 0.
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(Next() % n); }
  // True with the given chance in percent.
  bool Percent(int p) { return static_cast<int>(Next() % 100) < p; }
  // Skewed towards small values: a few popular choices and a long tail.
  std::size_t Skewed(std::size_t n) {
    if (n == 0) return 0;
    std::size_t a = Below(n), b = Below(n);
    return std::min(a, b);
  }

 private:
  std::uint64_t s_;
};

Addr A(std::string_view text) {
  auto a = Addr::Parse(text);
  if (!a) throw std::logic_error("synth: bad address " + std::string(text));
  return *a;
}

Prefix P(std::string_view text) {
  auto p = Prefix::Parse(text);
  if (!p) throw std::logic_error("synth: bad prefix " + std::string(text));
  return *p;
}

AppPort Port(std::string_view text) {
  auto p = ParsePort(text);
  if (!p) throw std::logic_error("synth: bad port " + std::string(text));
  return *p;
}

// The n-th mesh address of an address space based at 100.<base>.0.0.
Addr MeshV4(int base, std::uint32_t n) {
  std::uint32_t v = (100u << 24) + (static_cast<std::uint32_t>(base) << 16) + n;
  return Addr::V4(v);
}

Addr MeshV6(std::uint32_t n) { return A(fmt::format("fd7a:115c:a1e0::{:x}:{:x}", n >> 16, n & 0xffff)); }

// Builds one organisation's rows; the partners use a reduced form.
class Builder {
 public:
  Builder(const SynthOptions& opt) : opt_(opt), rng_(opt.seed), now_(opt.now) {}

  SynthOrg Build();

 private:
  // The id of a record: its readable name, or a UUID derived from it.
  std::string I(std::string_view readable) const {
    if (!opt_.uuid_ids) return std::string(readable);
    std::uint64_t a = 0xcbf29ce484222325ULL, b = 0x84222325cbf29ce4ULL;
    for (unsigned char c : readable) {
      a = (a ^ c) * 0x100000001b3ULL;
      b = (b ^ c) * 0x100000001b3ULL + 0x9e3779b97f4a7c15ULL;
    }
    b ^= a >> 29;
    return fmt::format("{:08x}-{:04x}-7{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                       0x8000 | ((b >> 48) & 0x3fff), b & 0xffffffffffffULL);
  }
  Device& NewDevice(std::string id, DeviceKind kind) {
    Device d;
    d.ID = I(id);
    d.Name = std::move(id);
    d.Kind = kind;
    d.NodeKey = FixtureKey(d.ID);
    d.Approved = true;
    std::uint32_t n = next_addr_++;
    d.Addrs = {MeshV4(64, n), MeshV6(n)};
    d.HomeRelay = 1 + static_cast<int>(rng_.Below(2));
    d.Online = rng_.Percent(60);
    if (d.Online) {
      d.Endpoints = {AddrPort(Addr::V4(198, 51, 100, static_cast<std::uint8_t>(1 + n % 250)),
                              static_cast<std::uint16_t>(41641 + n % 1000))};
    }
    d.LastSeen = now_ - std::chrono::minutes(rng_.Below(600));
    out_.rows.Devices.push_back(std::move(d));
    return out_.rows.Devices.back();
  }
  void Server(int i, const std::string& network);
  void Users(int user_devices);
  void Sites();
  void Exits();
  void WireGuard(int count);
  void Apps();
  void Domains();
  void Rules();
  void Partners();
  void Settings();

  AccessRule& NewRule(std::string subject_text, const App& app) {
    AccessRule r;
    r.ID = I(fmt::format("r-{:05d}", out_.rows.AccessRules.size()));
    auto s = ParseSubject(subject_text);
    if (!s) throw std::logic_error("synth: bad subject " + subject_text);
    r.Subject = *s;
    r.AppID = app.ID;
    r.Path = "any";
    r.Created = now_ - std::chrono::hours(24 * 30) + std::chrono::minutes(out_.rows.AccessRules.size());
    out_.rows.AccessRules.push_back(std::move(r));
    return out_.rows.AccessRules.back();
  }
  void Member(const std::string& user, const std::string& team, std::string role = "") {
    out_.rows.Memberships.emplace_back(user, Membership{team, std::move(role)});
  }

  const SynthOptions& opt_;
  Rng rng_;
  TimePoint now_;
  SynthOrg out_;
  std::uint32_t next_addr_ = 1;

  int sites_ = 0;
  std::vector<std::string> primaries_, secondaries_, site_nets_;
  std::vector<std::string> servers_, exits_, ext_exits_;
  std::vector<std::string> users_;
  // Devices per user, in user order.
  std::vector<std::vector<std::string>> user_devices_;
  std::vector<std::string> teams_;
  std::vector<std::string> roles_;
  std::vector<std::string> checks_;
  // Resources by kind of place.
  std::vector<std::size_t> server_apps_, gateway_apps_, internet_apps_;
  std::map<std::string, std::vector<std::string>> app_domains_;
};

void Builder::Server(int i, const std::string& network) {
  Device& d = NewDevice(fmt::format("srv-{:04d}", i), DeviceKind::kStationaryNetwork);
  d.NetworkID = network;
  d.OS = "linux";
  d.OSVersion = "6.1";
  d.AgentVersion = "1.8.2";
  d.Capabilities = {"tun", "ssh"};
  servers_.push_back(d.ID);
}

void Builder::Sites() {
  for (int k = 0; k < sites_; ++k) {
    std::string net = I(fmt::format("n-site-{:02d}", k));
    out_.rows.Networks.emplace_back(net, fmt::format("site-{:02d}", k));
    site_nets_.push_back(net);
    for (int g = 0; g < 2; ++g) {
      Device& d = NewDevice(fmt::format("gw-{:02d}{}", k, g == 0 ? 'a' : 'b'), DeviceKind::kStationaryNetwork);
      d.NetworkID = net;
      d.OS = "linux";
      d.AgentVersion = "1.8.2";
      d.Online = true;
      d.Capabilities = {"tun", "jump", "jump_names"};
      if (k % 2 == 0) d.Capabilities.push_back("docker");
      std::string cidr = fmt::format("10.{}.0.0/16", k);
      out_.rows.Routes.emplace_back(d.ID, Route{P(cidr), Prefix(), true, g == 1, g == 0 ? 10 : 20});
      if (g == 0 && k % 3 == 0) {
        out_.rows.Routes.emplace_back(
            d.ID, Route{P(fmt::format("192.168.{}.0/24", k)), P(fmt::format("100.97.{}.0/24", k)), true, false, 0});
      }
      if (g == 1 && k % 4 == 1) {
        // A route an administrator has not approved yet.
        out_.rows.Routes.emplace_back(d.ID, Route{P(fmt::format("172.20.{}.0/24", k)), Prefix(), false, false, 0});
      }
      (g == 0 ? primaries_ : secondaries_).push_back(d.ID);
    }
  }
  // The first two sites' primaries are the organisation's relay and entry
  // nodes.
  for (int k = 0; k < std::min(2, sites_); ++k) {
    Device& d = *std::find_if(out_.rows.Devices.begin(), out_.rows.Devices.end(),
                              [&](const Device& x) { return x.ID == primaries_[k]; });
    d.Flags = {"entry"};
    d.Capabilities.insert(d.Capabilities.end(), {"entry", "relay"});
    d.RelayCert = fmt::format("{:064x}", k + 1);
    out_.rows.OrgNodes.emplace_back(
        d.ID, OrgNode{900 + k, fmt::format("site-{:02d}", k), fmt::format("relay-{}.synth.test", k), 443, 3478,
                      true, true, "", ""});
  }
  out_.hub_gateway = primaries_[0];
}

void Builder::Exits() {
  int x = std::max(2, opt_.devices / 1000);
  for (int k = 0; k < x; ++k) {
    Device& d = NewDevice(fmt::format("exit-{:02d}", k), DeviceKind::kStationaryNetwork);
    d.NetworkID = site_nets_[static_cast<std::size_t>(k % sites_)];
    d.Online = true;
    d.Flags = {"exit"};
    d.Capabilities = {"tun", "exit"};
    d.ExitAllowLAN = k % 3 == 1;
    exits_.push_back(d.ID);
  }
  out_.hub_exit = exits_[0];
  int e = std::max(1, opt_.devices / 2500);
  for (int k = 0; k < e; ++k) {
    Device& d = NewDevice(fmt::format("xexit-{:02d}", k), DeviceKind::kExternalExit);
    ext_exits_.push_back(d.ID);
    // Hosted by a site's secondary gateway, which can run exit stacks.
    const std::string& gw = secondaries_[static_cast<std::size_t>(k % sites_)];
    out_.rows.ExternalExits.emplace_back(d.ID, ExternalExit{gw, fmt::format("v{}", k + 1)});
    for (Device& g : out_.rows.Devices) {
      if (g.ID == gw && std::find(g.Capabilities.begin(), g.Capabilities.end(), "exit") == g.Capabilities.end())
        g.Capabilities.push_back("exit");
    }
  }
  // Two instance gateway stacks: a diagnostic one of the built-in gateway,
  // and a shared entry stack.
  Device& diag = NewDevice("stack-diag", DeviceKind::kGatewayStack);
  diag.Diagnostic = true;
  diag.Online = true;
  diag.Capabilities = {"relay"};
  Device& shared = NewDevice("stack-shared", DeviceKind::kGatewayStack);
  shared.Online = true;
  shared.Flags = {"entry"};
  shared.Capabilities = {"entry"};
  shared.ExitDown = true;
}

void Builder::Users(int user_devices) {
  static const char* kOS[] = {"linux", "macos", "windows", "ios", "android"};
  int u = 0;
  while (user_devices > 0) {
    std::string uid = I(fmt::format("u-{:05d}", u));
    User user{uid, fmt::format("user{}@synth.test", u), fmt::format("User {}", u), !rng_.Percent(1), {}};
    if (u == 0) user.Active = true;
    if (rng_.Percent(90)) user.LastLogin = now_ - std::chrono::minutes(rng_.Below(48 * 60));
    out_.rows.Users.push_back(user);
    users_.push_back(uid);
    user_devices_.emplace_back();
    int n = (u % 2 == 0 || user_devices == 1) ? 1 : 2;
    for (int k = 0; k < n && user_devices > 0; ++k, --user_devices) {
      Device& d = NewDevice(fmt::format("{}-{:05d}", k == 0 ? "lap" : "phone", u),
                            k == 0 ? DeviceKind::kStationaryUser : DeviceKind::kOtgUser);
      d.OwnerUserID = uid;
      d.OS = k == 0 ? kOS[rng_.Below(3)] : kOS[3 + rng_.Below(2)];
      d.OSVersion = fmt::format("{}.{}", 12 + rng_.Below(4), rng_.Below(5));
      d.AgentVersion = fmt::format("1.{}.{}", 6 + rng_.Below(3), rng_.Below(4));
      d.Posture.diskEncryption = rng_.Percent(80);
      d.Posture.screenLock = rng_.Percent(85);
      d.Posture.rooted = rng_.Percent(2);
      d.Capabilities = {"tun"};
      if (rng_.Percent(5)) d.Capabilities.push_back("local_sites");
      d.KeyExpiry = now_ + std::chrono::hours(24 * (30 + rng_.Below(150)));
      int r = static_cast<int>(rng_.Below(1000));
      if (r < 10) d.KeyExpiry = now_ - 1h;                                  // expired
      else if (r < 15) d.KeyExpiry = now_ + std::chrono::minutes(30 + r);  // expires soon
      else if (r < 20) d.Blocked = true;
      else if (r < 30) d.Approved = false;
      if (u == 0) {
        d.Blocked = false;
        d.Approved = true;
        d.KeyExpiry = now_ + std::chrono::hours(24 * 90);
        d.Online = true;
      }
      user_devices_.back().push_back(d.ID);
    }
    ++u;
  }
  out_.client = user_devices_[0][0];
  // An online device with a plain life, for live patches: the last user's
  // laptop.
  out_.roaming = user_devices_.back()[0];
  for (Device& d : out_.rows.Devices) {
    if (d.ID == out_.roaming) {
      d.Online = true;
      d.Blocked = false;
      d.Approved = true;
      d.KeyExpiry = now_ + std::chrono::hours(24 * 90);
    }
  }
}

void Builder::WireGuard(int count) {
  // The hosting gateways: the primaries of the first sites.
  std::vector<std::string> hosts;
  for (int k = 0; k < std::min(4, sites_); ++k) hosts.push_back(primaries_[static_cast<std::size_t>(k)]);
  for (Device& d : out_.rows.Devices) {
    if (std::find(hosts.begin(), hosts.end(), d.ID) == hosts.end()) continue;
    d.Flags.push_back("wireguard");
    std::sort(d.Flags.begin(), d.Flags.end());
    d.Capabilities.push_back("wireguard");
    d.WireGuardPort = 51820;
  }
  out_.rows.Networks.emplace_back(I("n-homes"), "homes");
  for (int i = 0; i < count; ++i) {
    bool phone = i % 2 == 0;
    Device& d = NewDevice(fmt::format("wg-{}-{:04d}", phone ? "phone" : "router", i),
                          phone ? DeviceKind::kStationaryUser : DeviceKind::kStationaryNetwork);
    d.WireGuard = phone ? "phone" : "network";
    d.Online = false;
    d.Endpoints.clear();
    if (phone) {
      std::size_t u = 1 + rng_.Below(users_.size() - 1);
      d.OwnerUserID = users_[u];
      user_devices_[u].push_back(d.ID);
    } else {
      d.NetworkID = I("n-homes");
    }
    controlproto::WireGuardDevice h;
    h.id = d.ID;
    h.orgId = out_.rows.Org.ID;
    h.name = d.Name;
    h.kind = d.WireGuard;
    h.listenerKey = "listener";
    h.clientKey = fmt::format("client-{}", i);
    h.addresses = {d.Addrs[0]};
    if (!phone) h.lan = {P(fmt::format("192.168.{}.0/24", 100 + i % 100))};
    h.version = controlproto::WireGuardDeviceVersion(h);
    out_.rows.WireGuard.emplace_back(d.ID, WireGuardDevice{hosts[static_cast<std::size_t>(i) % hosts.size()], h});
  }
}

void Builder::Apps() {
  auto add = [&](App a) -> App& {
    out_.rows.Apps.push_back(std::move(a));
    return out_.rows.Apps.back();
  };
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    App a;
    a.Kind = AppKind::kApp;
    a.Name = fmt::format("service-{:04d}", i);
    a.ID = I(fmt::format("a-srv-{:04d}", i));
    a.HostDevice = servers_[i];
    a.Ports.push_back(Port(i % 3 == 0 ? "web=tcp/443:https" : "web=tcp/8080:http"));
    if (i % 2 == 0) a.Ports.push_back(Port("ssh=tcp/22:ssh"));
    if (i % 5 == 0) a.Ports.push_back(Port("metrics=udp/8125"));
    server_apps_.push_back(out_.rows.Apps.size());
    add(std::move(a));
  }
  for (int k = 0; k < sites_; ++k) {
    const std::string& gw = primaries_[static_cast<std::size_t>(k)];
    App net;
    net.ID = I(k == 0 ? "a-office" : fmt::format("a-site-{:02d}-net", k));
    net.Name = k == 0 ? "office" : fmt::format("site-{:02d}-net", k);
    net.Kind = AppKind::kSubnet;
    net.GatewayDevice = gw;
    net.CIDR = P(fmt::format("10.{}.0.0/16", k));
    gateway_apps_.push_back(out_.rows.Apps.size());
    add(std::move(net));

    App db;
    db.Kind = AppKind::kApp;
    db.Name = fmt::format("a-site-{:02d}-db", k).substr(2);
    db.ID = I(fmt::format("a-site-{:02d}-db", k));
    db.GatewayDevice = gw;
    db.Host = fmt::format("10.{}.1.10", k);
    db.Ports = {Port("pg=tcp/5432")};
    gateway_apps_.push_back(out_.rows.Apps.size());
    add(std::move(db));

    App web;
    web.Kind = AppKind::kApp;
    web.Name = fmt::format("a-site-{:02d}-web", k).substr(2);
    web.ID = I(fmt::format("a-site-{:02d}-web", k));
    web.GatewayDevice = gw;
    web.Host = fmt::format("intranet-{}.site.internal", k);
    web.Ports = {Port("web=tcp/80:http")};
    out_.rows.AppAddrs.emplace_back(web.ID, MeshV4(100, static_cast<std::uint32_t>(k + 1)));
    gateway_apps_.push_back(out_.rows.Apps.size());
    add(std::move(web));

    if (k % 2 == 0) {
      App c;
      c.Kind = AppKind::kApp;
      c.Name = fmt::format("a-site-{:02d}-ctr", k).substr(2);
    c.ID = I(fmt::format("a-site-{:02d}-ctr", k));
      c.GatewayDevice = gw;
      c.Host = "grafana";
      c.Container = true;
      c.Network = "mon";
      c.Ports = {Port("web=tcp/3000:http")};
      out_.rows.AppAddrs.emplace_back(c.ID, MeshV4(100, static_cast<std::uint32_t>(1000 + k)));
      if (k == 0) out_.rows.LocalAppAddrs.emplace_back(c.ID, MeshV4(101, 1));
      gateway_apps_.push_back(out_.rows.Apps.size());
      add(std::move(c));
    }
    if (k % 3 == 0) {
      App lan;
      lan.Name = fmt::format("a-site-{:02d}-lan", k).substr(2);
    lan.ID = I(fmt::format("a-site-{:02d}-lan", k));
      lan.Kind = AppKind::kSubnet;
      lan.GatewayDevice = gw;
      lan.CIDR = P(fmt::format("192.168.{}.0/24", k));
      gateway_apps_.push_back(out_.rows.Apps.size());
      add(std::move(lan));
    }
  }
  for (std::size_t k = 0; k < exits_.size(); ++k) {
    App inet;
    inet.ID = I(fmt::format("a-inet-{:02d}", k));
    inet.Name = fmt::format("internet-{:02d}", k);
    inet.Kind = AppKind::kInternet;
    inet.GatewayDevice = exits_[k];
    inet.Failure = k == 0 ? "failover" : "block";
    if (k == 0) inet.Failover = exits_[1];
    internet_apps_.push_back(out_.rows.Apps.size());
    add(std::move(inet));
    if (k % 2 == 0) {
      App s;
      s.Name = fmt::format("a-stream-{:02d}", k).substr(2);
    s.ID = I(fmt::format("a-stream-{:02d}", k));
      s.Kind = AppKind::kInternet;
      s.GatewayDevice = exits_[k];
      s.Failure = "direct";
      s.Patterns = {fmt::format("*.video{}.test", k), fmt::format("live.video{}.test", k)};
      s.Blocks = {P(fmt::format("100.99.{}.0/24", k)), P(fmt::format("fd00:99:{:x}::/64", k))};
      internet_apps_.push_back(out_.rows.Apps.size());
      add(std::move(s));
    }
  }
  for (std::size_t k = 0; k < ext_exits_.size(); ++k) {
    App vpn;
    vpn.Name = fmt::format("a-vpn-{:02d}", k).substr(2);
    vpn.ID = I(fmt::format("a-vpn-{:02d}", k));
    vpn.Kind = AppKind::kInternet;
    vpn.GatewayDevice = ext_exits_[k];
    vpn.Failure = "block";
    internet_apps_.push_back(out_.rows.Apps.size());
    add(std::move(vpn));
  }
}

void Builder::Domains() {
  int n = std::min<int>(opt_.domains, static_cast<int>(server_apps_.size()));
  for (int i = 0; i < n; ++i) {
    const App& a = out_.rows.Apps[server_apps_[static_cast<std::size_t>(i)]];
    Domain d;
    d.ID = I(fmt::format("d-{:04d}", i));
    d.FQDN = fmt::format("app-{}.synth.test", i);
    d.External = true;
    d.Verified = i % 11 != 10;
    d.AppID = a.ID;
    d.PortID = "web";
    d.InternalOnly = i % 5 == 4;
    d.InjectHeaders = i % 7 == 0;
    if (i % 4 == 0) d.PublicPaths = {"/health"};
    d.CertName = "synth.test";
    app_domains_[a.ID].push_back(d.ID);
    out_.rows.Domains.push_back(std::move(d));
  }
  // Names inside the mesh.
  for (int i = 0; i < std::min(3, sites_); ++i) {
    Domain d;
    d.ID = I(fmt::format("d-mesh-{}", i));
    d.FQDN = fmt::format("intranet-{}.corp.internal", i);
    d.AppID = I(fmt::format("a-site-{:02d}-web", i));
    d.PortID = "web";
    app_domains_[d.AppID].push_back(d.ID);
    out_.rows.Domains.push_back(std::move(d));
  }
}

void Builder::Rules() {
  const auto& apps = out_.rows.Apps;
  auto app_by_id = [&](std::string_view id) -> const App& {
    return *std::find_if(apps.begin(), apps.end(), [&](const App& a) { return a.ID == id; });
  };
  // The hub: a large team reaches the office subnet.
  int hub = opt_.hub_peers > 0 ? opt_.hub_peers : opt_.devices / 2;
  const std::string staff = I("t-staff");
  teams_.push_back(staff);
  out_.rows.Teams.emplace_back(staff, "staff");
  int reached = 0;
  for (std::size_t u = 1; u < users_.size() && reached < hub; ++u) {
    Member(users_[u], staff, rng_.Percent(10) ? I("r-lead") : "");
    reached += static_cast<int>(user_devices_[u].size());
  }
  NewRule("team:" + staff, app_by_id(I("a-office")));

  // The hub exit: a team of travellers with a default exit.
  int travel = opt_.exit_users > 0 ? opt_.exit_users : std::max(1, opt_.devices / 10);
  const std::string travellers = I("t-travel");
  teams_.push_back(travellers);
  out_.rows.Teams.emplace_back(travellers, "travel");
  for (int i = 0; i < travel && i + 1 < static_cast<int>(users_.size()); ++i) {
    Member(users_[users_.size() - 1 - static_cast<std::size_t>(i)], travellers);
  }
  AccessRule& tr = NewRule("team:" + travellers, app_by_id(I("a-inet-00")));
  tr.Internet = "default";

  // Ordinary teams of about 25 users each.
  int team_count = std::max(3, static_cast<int>(users_.size()) / 25);
  for (int t = 0; t < team_count; ++t) {
    std::string id = I(fmt::format("t-{:04d}", t));
    teams_.push_back(id);
    out_.rows.Teams.emplace_back(id, fmt::format("team-{:04d}", t));
  }
  for (const char* r : {"r-lead", "r-oncall", "r-admin", "r-intern", "r-auditor", "r-contractor"}) {
    roles_.push_back(I(r));
    out_.rows.Roles.emplace_back(roles_.back(), std::string(r + 2));
  }
  for (std::size_t u = 1; u < users_.size(); ++u) {
    int n = rng_.Percent(40) ? 2 : 1;
    for (int k = 0; k < n; ++k) {
      std::string role = rng_.Percent(8) ? roles_[rng_.Below(roles_.size())] : "";
      Member(users_[u], teams_[2 + rng_.Below(static_cast<std::size_t>(team_count))], role);
    }
  }
  // The client: direct rules to 46 services and a membership of the least
  // popular team (teams are drawn skewed towards the first ones).
  Member(users_[0], teams_.back());
  for (int i = 0; i < 46 && i < static_cast<int>(server_apps_.size()); ++i) {
    NewRule("user:" + users_[0], apps[server_apps_[server_apps_.size() - 1 - static_cast<std::size_t>(i)]]);
  }
  // Services for everyone: few, as in real organisations.
  int everyone = std::clamp(opt_.rules / 250, 1, 4);
  for (int i = 0; i < everyone; ++i) {
    AccessRule& r = NewRule("everyone", apps[server_apps_[static_cast<std::size_t>(i)]]);
    if (i == 0) r.Ports = {"web"};
  }
  // Domains that everyone may use from the outside, and one rule for a
  // domain only.
  if (!out_.rows.Domains.empty()) {
    const Domain& d = out_.rows.Domains.front();
    AccessRule& r = NewRule("team:" + teams_[3 % teams_.size()], app_by_id(d.AppID));
    r.Path = "domains";
    r.Domains = {d.ID};
  }
  // Monitoring: a server that opens connections to a site's database.
  NewRule("device:" + servers_[0], apps[gateway_apps_[1]]);

  // The rest, at random.
  while (static_cast<int>(out_.rows.AccessRules.size()) < opt_.rules) {
    int place = static_cast<int>(rng_.Below(100));
    const App* app;
    if (place < 62) app = &apps[server_apps_[rng_.Skewed(server_apps_.size())]];
    else if (place < 92) app = &apps[gateway_apps_[rng_.Below(gateway_apps_.size())]];
    else app = &apps[internet_apps_[rng_.Below(internet_apps_.size())]];
    int k = static_cast<int>(rng_.Below(100));
    std::string subject;
    if (app->Kind == AppKind::kInternet) {
      subject = k < 70 ? "team:" + teams_[2 + rng_.Skewed(static_cast<std::size_t>(team_count))]
                       : "user:" + users_[1 + rng_.Below(users_.size() - 1)];
    } else if (k < 45) {
      subject = "team:" + teams_[2 + rng_.Skewed(static_cast<std::size_t>(team_count))];
    } else if (k < 72) {
      subject = "user:" + users_[1 + rng_.Below(users_.size() - 1)];
    } else if (k < 84) {
      subject = "role:" + roles_[rng_.Below(roles_.size())];
    } else {
      // A server or gateway that opens connections itself.
      subject = "device:" + (rng_.Percent(70) ? servers_[rng_.Below(servers_.size())]
                                              : secondaries_[rng_.Below(secondaries_.size())]);
    }
    AccessRule& r = NewRule(subject, *app);
    if (app->Kind == AppKind::kInternet) {
      static const char* kModes[] = {"", "optional", "default", "required"};
      r.Internet = kModes[rng_.Below(4)];
    }
    int p = static_cast<int>(rng_.Below(100));
    auto dom = app_domains_.find(app->ID);
    if (p < 4) r.Path = "internal_only";
    else if (p < 8 && dom != app_domains_.end()) r.Path = "external_only";
    else if (p < 12 && dom != app_domains_.end()) r.Path = "domains", r.Domains = {dom->second.front()};
    if (app->Ports.size() > 1 && rng_.Percent(20)) r.Ports = {app->Ports.front().ID};
    if (rng_.Percent(10)) r.DeviceCheckID = checks_[rng_.Below(checks_.size())];
    int w = static_cast<int>(rng_.Below(100));
    if (w < 3) r.ValidFrom = now_ + std::chrono::hours(1 + rng_.Below(72));
    else if (w < 6) r.ValidUntil = now_ + std::chrono::hours(1 + rng_.Below(72));
    else if (w < 7) r.ValidUntil = now_ - 1h;
    if (rng_.Percent(5)) r.MaxSessionAge = std::chrono::hours(8);
    if (rng_.Percent(3)) {
      r.NeedsApproval = true;
      r.Approved = rng_.Percent(50);
    }
    bool ssh = std::any_of(app->Ports.begin(), app->Ports.end(), [](const AppPort& x) { return x.Mode == "ssh"; });
    if (ssh && rng_.Percent(50)) r.SSHUsers = {"deploy"};
  }
}

void Builder::Partners() {
  if (opt_.partners <= 0) return;
  out_.rows.Partners.emplace();
  const App& shared_out = out_.rows.Apps[server_apps_[1 % server_apps_.size()]];
  for (int p = 0; p < opt_.partners; ++p) {
    OrgRows pr;
    pr.Org = {I(fmt::format("org-partner-{}", p)), fmt::format("partner{}", p), fmt::format("Partner {}", p), true};
    const std::string eng = I(fmt::format("p{}-eng", p));
    const std::string dc = I(fmt::format("p{}-dc", p));
    pr.Teams.emplace_back(eng, "eng");
    pr.Networks.emplace_back(dc, "dc");
    std::uint32_t n = 1;
    auto add = [&](std::string id, DeviceKind kind) -> Device& {
      Device d;
      d.Name = fmt::format("p{}-{}", p, id);
      d.ID = I(d.Name);
      d.Kind = kind;
      d.NodeKey = FixtureKey(d.ID);
      d.Approved = true;
      d.Online = true;
      d.Addrs = {MeshV4(70 + p, n++)};
      pr.Devices.push_back(std::move(d));
      return pr.Devices.back();
    };
    Device& gw = add("gw", DeviceKind::kStationaryNetwork);
    const std::string gw_id = gw.ID;
    gw.NetworkID = dc;
    gw.Capabilities = {"tun", "jump", "entry", "relay"};
    gw.Flags = {"entry"};
    gw.RelayCert = fmt::format("{:064x}", 100 + p);
    gw.HomeRelay = 900;
    pr.OrgNodes.emplace_back(gw_id, OrgNode{900, "dc", fmt::format("relay.partner{}.test", p), 443, 3478, true,
                                             false, "", ""});
    pr.Routes.emplace_back(gw_id, Route{P(fmt::format("10.{}.0.0/16", 200 + p)), Prefix(), true, false, 0});
    for (int i = 1; i < opt_.partner_devices; ++i) {
      std::string uid = I(fmt::format("p{}-u{:03d}", p, i));
      pr.Users.push_back(User{uid, fmt::format("u{}@partner{}.test", i, p), "", true, now_ - 1h});
      pr.Memberships.emplace_back(uid, Membership{eng, ""});
      Device& d = add(fmt::format("lap{:03d}", i), DeviceKind::kStationaryUser);
      d.OwnerUserID = uid;
    }
    App api;
    api.Kind = AppKind::kApp;
    api.ID = I(fmt::format("p{}-api", p));
    api.Name = "api";
    api.GatewayDevice = gw_id;
    api.Host = fmt::format("10.{}.0.8", 200 + p);
    api.Ports = {Port("tcp/8080")};
    pr.Apps.push_back(api);

    // Our service shared to the partner's engineers; the partner's API
    // shared to one of our teams and the client.
    Share out;
    out.ID = I(fmt::format("s-out-{}", p));
    out.Source = out_.rows.Org.ID;
    out.Target = pr.Org.ID;
    out.AppID = shared_out.ID;
    out.Subjects = {*ParseSubject("team:" + eng)};
    out.Created = now_ - std::chrono::hours(24 * (10 + p));
    Share in;
    in.ID = I(fmt::format("s-in-{}", p));
    in.Source = pr.Org.ID;
    in.Target = out_.rows.Org.ID;
    in.AppID = api.ID;
    in.Subjects = {*ParseSubject("team:" + teams_[2 + static_cast<std::size_t>(p) % (teams_.size() - 2)]),
                   *ParseSubject("user:" + users_[0])};
    in.Created = now_ - std::chrono::hours(24 * (20 + p));
    if (p == 1) in.ValidUntil = now_ + std::chrono::hours(48);
    pr.Shares = {out, in};
    out_.rows.Shares.push_back(out);
    out_.rows.Shares.push_back(in);

    // Addresses across the two address spaces.
    for (std::size_t i = 0; i < pr.Devices.size(); ++i) {
      out_.rows.ForeignAddrs.emplace_back(pr.Devices[i].ID,
                                          std::vector<Addr>{MeshV4(120 + p, static_cast<std::uint32_t>(i + 1))});
    }
    for (std::size_t i = 0; i < out_.rows.Devices.size(); ++i) {
      const Device& d = out_.rows.Devices[i];
      if (d.Kind == DeviceKind::kGatewayStack || d.Kind == DeviceKind::kExternalExit || !d.WireGuard.empty()) {
        continue;
      }
      out_.rows.AddrsAbroad.push_back(
          AbroadAddrsRow{pr.Org.ID, d.ID, {MeshV4(80 + p, static_cast<std::uint32_t>(i + 1))}});
    }
    out_.rows.ForeignAppAddrs.emplace_back(api.ID, MeshV4(96, static_cast<std::uint32_t>(200 * 256 + p)));
    out_.rows.AppAddrsAbroad.push_back(AbroadAppAddrRow{pr.Org.ID, shared_out.ID, MeshV4(71, static_cast<std::uint32_t>(p + 5))});
    out_.rows.Partners->push_back(BuildSnapshot(std::move(pr)));
  }
}

void Builder::Settings() {
  auto& r = out_.rows;
  for (int i = 1; i <= 2; ++i) {
    controlproto::RelayRegion region;
    region.id = i;
    region.code = fmt::format("inst-{}", i);
    region.name = fmt::format("Instance {}", i);
    controlproto::RelayNode node;
    node.name = fmt::format("gw{}", i);
    node.hostName = fmt::format("gw{}.instance.test", i);
    node.relayPort = 443;
    node.stunPort = 3478;
    region.nodes.push_back(node);
    r.SharedRelays.push_back(region);
  }
  r.Zones = {"corp.internal"};
  r.Upstreams = {"https://dns.instance.test/dns-query"};
  r.CA = {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", true};
  r.DNSVersion = fmt::format("{:016x}", opt_.seed);
  r.TunnelHost = "ctrl.synth.test";
  r.ACMEEmail = "certs@synth.test";
  r.HealthChecks = true;
  if (!server_apps_.empty()) {
    App& idp = r.Apps[server_apps_[0]];
    r.ServerReaches.push_back(ServerReach{idp.ID, idp.Ports.front().First});
  }
  r.Subscriptions.push_back(Subscription{I("fl-ads"), "org", "", "", "ads", now_ - std::chrono::hours(24 * 100)});
  r.Subscriptions.push_back(
      Subscription{I("fl-malware"), "team", teams_[2], "", "malware", now_ - std::chrono::hours(24 * 50)});
  for (std::size_t u = 0; u < users_.size(); u += 97) {
    r.DNSRules.emplace_back(users_[u], DNSRule{"*.social.test", false});
  }
}

SynthOrg Builder::Build() {
  if (opt_.devices < 40) throw std::invalid_argument("synth: at least 40 devices");
  out_.rows.Org = {I("org-synth"), "synth", "Synthetic", true};
  checks_ = {I("c-agent"), I("c-disk"), I("c-lock"), I("c-os")};
  out_.rows.DeviceChecks.emplace_back(I("c-disk"), DeviceCheck{"disk", "", {}, true, false, false});
  out_.rows.DeviceChecks.emplace_back(I("c-lock"), DeviceCheck{"lock", "", {}, false, true, true});
  out_.rows.DeviceChecks.emplace_back(I("c-agent"), DeviceCheck{"agent", "1.7.0", {}, false, false, false});
  out_.rows.DeviceChecks.emplace_back(
      I("c-os"), DeviceCheck{"os", "", {{"macos", "14"}, {"windows", "13"}, {"linux", "12"}}, false, false, false});

  sites_ = std::max(2, opt_.devices / 400);
  int servers = std::max(4, opt_.devices / 20);
  int wireguard = std::max(2, opt_.devices / 50);
  int exits = std::max(2, opt_.devices / 1000);
  int ext = std::max(1, opt_.devices / 2500);
  int fixed = 2 * sites_ + servers + wireguard + exits + ext + 2;
  int user_devices = opt_.devices - fixed;
  if (user_devices < 10) throw std::invalid_argument("synth: too few devices for the layout");

  Sites();
  for (int i = 0; i < servers; ++i) Server(i, site_nets_[static_cast<std::size_t>(i % sites_)]);
  Exits();
  Users(user_devices);
  WireGuard(wireguard);
  Apps();
  Domains();
  Rules();
  Partners();
  Settings();
  return std::move(out_);
}

}  // namespace

SynthOrg Synthesize(const SynthOptions& options) { return Builder(options).Build(); }

}  // namespace kestramar::policy
