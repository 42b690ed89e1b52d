#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/testing.h"
#include "internal/core/wireguard.h"

namespace kestramar::core {
namespace {

using testing::DeviceSpec;
using testing::Must;
using ::testing::ElementsAre;

netip::Addr HostAddr(std::string_view t) { return *netip::Addr::Parse(t); }

class WireGuardHostsTest : public testing::DomainTest {
 protected:
  struct GatewaySpec {
    std::string name = "";
    bool builtin = false;
    bool wireguard = true;
    std::string status = "active";
    std::vector<std::string> orgs = {};  // empty: every organisation
    std::string public_addresses = "[]";
    std::int64_t max = 200;
    std::int64_t port = 51820;
  };
  std::string Gateway(const GatewaySpec& g) {
    const std::string id = MakeInstanceGateway({.name = g.name, .status = g.status, .orgs = g.orgs});
    Exec("UPDATE shared_gateways SET builtin = ?1, wireguard_enabled = ?2, public_addresses = ?3, "
         "wireguard_max_devices = ?4, wireguard_port = ?5 WHERE id = ?6",
         {g.builtin ? 1 : 0, g.wireguard ? 1 : 0, g.public_addresses, g.max, g.port, id});
    return id;
  }
  // A gateway device of `org` with a "wireguard" flag of `config`.
  std::string OrgGateway(const std::string& org, const std::string& name, const std::string& config,
                         bool blocked = false) {
    return MakeDevice(org, DeviceSpec::Person().With({"wireguard"}).Named(name),
                      {.blocked = blocked, .flag_configs = {{"wireguard", config}}});
  }
  std::string Chosen(const std::string& org, const std::string& id) {
    auto h = ChooseWireGuardHost(org, id);
    if (!h) {
      const Error* e = AsError(h.error());
      return e ? e->Code + " " + e->Field : h.error().message();
    }
    return h->Name;
  }
};

TEST_F(WireGuardHostsTest, ChoosesTheHostOrRefuses) {
  // Each organisation sees only the instance gateways offered to it.
  const std::string both = MakeOrg("both").ID;
  Gateway({.name = "builtin", .builtin = true, .orgs = {both}});
  OrgGateway(both, "home-gw", R"({"endpoint":"gw.home.test"})");

  const std::string one = MakeOrg("one").ID;
  OrgGateway(one, "only-gw", R"({"endpoint":"192.0.2.5"})");
  const std::string no_endpoint = OrgGateway(one, "no-endpoint", R"({"port":51821})");
  const std::string blocked = OrgGateway(one, "blocked-gw", R"({"endpoint":"gw2.test"})", true);
  const std::string disabled = Gateway({.name = "disabled", .status = "disabled", .orgs = {one}});
  const std::string role_off = Gateway({.name = "role-off", .wireguard = false, .orgs = {one}});

  const std::string two = MakeOrg("two").ID;
  OrgGateway(two, "a-gw", R"({"endpoint":"a.test"})");
  const std::string b = OrgGateway(two, "b-gw", R"({"endpoint":"b.test"})");
  const std::string elsewhere = Gateway({.name = "elsewhere", .orgs = {both}});

  const std::string none = MakeOrg("none").ID;

  const struct {
    std::string org, id, want;
  } cases[] = {
      {both, "", "builtin"},
      {one, "", "only-gw"},
      {two, "", "wireguard_gateway_required gatewayId"},
      {none, "", "no_wireguard_gateway "},
      {two, b, "b-gw"},
      {one, disabled, "invalid_wireguard_gateway gatewayId"},
      {one, role_off, "invalid_wireguard_gateway gatewayId"},
      {two, elsewhere, "invalid_wireguard_gateway gatewayId"},
      {one, no_endpoint, "invalid_wireguard_gateway gatewayId"},
      {one, blocked, "invalid_wireguard_gateway gatewayId"},
      {one, "nothing", "invalid_wireguard_gateway gatewayId"},
  };
  for (const auto& c : cases) EXPECT_EQ(Chosen(c.org, c.id), c.want) << c.org << " " << c.id;
}

TEST_F(WireGuardHostsTest, AFullHostIsRefusedAndListedFull) {
  const std::string org = MakeOrg("acme").ID;
  const std::string other = MakeOrg("other").ID;
  const std::string shared = Gateway({.name = "shared", .max = 2});
  const std::string gw = OrgGateway(org, "home", R"({"endpoint":"h.test","max_devices":1})");
  const std::string other_gw = OrgGateway(other, "home", R"({"endpoint":"h.test","max_devices":1})");
  MakeWireGuardRecord(other, {.shared_gateway = shared});
  MakeWireGuardRecord(other, {.gateway_device = other_gw});

  const auto room = [&](const std::string& id) -> std::string {
    const wgHost h = Must(ChooseWireGuardHost(org, id));
    Status st = store().Write(ctx_, [&](store::Tx& tx) { return wireGuardRoom(ctx_, tx, org, h); });
    if (st) return "room";
    return AsError(st.error())->Text();
  };
  const auto full = [&] {
    std::vector<std::string> out;
    for (const auto& g : Must(svc_->ListWireGuardGateways(ctx_, User(org)))) {
      out.push_back(g.Name + (g.Full ? " full" : ""));
    }
    return out;
  };
  EXPECT_EQ(room(shared), "room");
  EXPECT_EQ(room(gw), "room") << "an organisation gateway counts only its own organisation";
  EXPECT_THAT(full(), ElementsAre("home", "shared"));

  MakeWireGuardRecord(org, {.shared_gateway = shared});
  MakeWireGuardRecord(org, {.gateway_device = gw});
  EXPECT_EQ(room(shared), "wireguard_gateway_full: the gateway already hosts its maximum of 2 WireGuard devices")
      << "an instance gateway counts every organisation";
  EXPECT_EQ(room(gw), "wireguard_gateway_full: the gateway already hosts its maximum of 1 WireGuard devices");
  EXPECT_THAT(full(), ElementsAre("home full", "shared full"));
}

TEST_F(WireGuardHostsTest, ListPutsBuiltinFirstThenNamesAndHonoursTheSetting) {
  const std::string org = MakeOrg("acme").ID;
  Gateway({.name = "zulu"});
  Gateway({.name = "yankee", .builtin = true});
  OrgGateway(org, "alpha", R"({"endpoint":"a.test"})");
  Gateway({.name = "bravo"});
  std::vector<std::string> got;
  for (const auto& g : Must(svc_->ListWireGuardGateways(ctx_, User(org)))) {
    got.push_back(g.Name + (g.Instance ? " instance" : "") + (g.Builtin ? " builtin" : ""));
  }
  EXPECT_THAT(got, ElementsAre("yankee instance builtin", "alpha", "bravo instance", "zulu instance"));

  Exec("UPDATE org_settings SET wireguard_devices = 0 WHERE org_id = ?1", {org});
  EXPECT_EQ(ErrorOf(svc_->ListWireGuardGateways(ctx_, User(org))).Code, "wireguard_disabled");
}

TEST_F(WireGuardHostsTest, HostsOfRowsTakeAddressesPortsAndRoles) {
  sqlcgen::SharedGateway g;
  g.ID = "gw-1";
  g.Name = "edge";
  g.Hostname = "192.0.2.1";
  g.PublicAddresses = R"(["2001:db8::1"," 192.0.2.9","nonsense","192.0.2.1","::ffff:192.0.2.3"])";
  g.AllOrgs = 0;
  g.Status = "pending";
  g.WireGuardEnabled = 1;
  g.WireGuardPort = 51000;
  g.WireGuardMaxDevices = 0;
  const wgHost served = sharedWGHost({"org-1"}, "org-1", g);
  EXPECT_TRUE(served.Hosting);
  EXPECT_EQ(served.Max, 200);
  EXPECT_EQ(served.Port, 51000);
  EXPECT_THAT(served.Addrs, ElementsAre(HostAddr("2001:db8::1"), HostAddr("192.0.2.1"), HostAddr("::ffff:192.0.2.3")));
  EXPECT_FALSE(sharedWGHost({"org-2"}, "org-1", g).Hosting);

  sqlcgen::Device d;
  d.ID = "dev-9";
  d.Name = "phone-gw";
  d.Kind = "otg_user";
  sqlcgen::DeviceFlag f{.OrgID = "o", .DeviceID = "dev-9", .Flag = "wireguard",
                        .Config = R"({"endpoint":"2001:db8::5","port":51999})", .CreatedAt = 1};
  EXPECT_FALSE(deviceWGHost(&f, d).Hosting) << "a device on the go hosts nothing";
  d.Kind = "stationary_network";
  const wgHost h = deviceWGHost(&f, d);
  EXPECT_TRUE(h.Hosting);
  EXPECT_EQ(h.Port, 51999);
  EXPECT_THAT(h.Addrs, ElementsAre(HostAddr("2001:db8::5")));
  const wgHost lost = deviceWGHost(nullptr, d);
  EXPECT_FALSE(lost.Hosting);
  EXPECT_EQ(lost.Port, 51820);
  EXPECT_EQ(lost.Max, 200);
  f.Config = "not json";
  EXPECT_EQ(deviceWGHost(&f, d).Port, 51820);
}

TEST(WireGuardEndpoint, PicksFamilyAddressOrHostName) {
  const wgHost named{.Host = "gw.example.test", .Addrs = {HostAddr("2001:db8::1"), HostAddr("192.0.2.1")}, .Port = 51820};
  const wgHost v6_only{.Host = "gw.example.test", .Addrs = {HostAddr("2001:db8::1"), HostAddr("2001:db8::2")}, .Port = 0};
  const wgHost mapped{.Addrs = {HostAddr("::ffff:192.0.2.7"), HostAddr("192.0.2.8")}, .Port = 51820};
  const wgHost org_gw{.Host = "2001:db8::5", .Addrs = {HostAddr("2001:db8::5")}, .Port = 51820};
  const wgHost bare{.Port = 51820};
  const struct {
    const char* platform;
    const char* family;
    bool strict;
    const wgHost& host;
    const char* want;  // endpoint, or the refusal's code
  } cases[] = {
      {"iphone", "auto", true, named, "gw.example.test:51820"},
      {"fritzbox", "auto", true, named, "192.0.2.1:51820"},
      {"fritzbox", "auto", true, v6_only, "[2001:db8::1]:51820"},
      {"fritzbox", "auto", true, mapped, "192.0.2.8:51820"},
      {"iphone", "ipv6", true, mapped, "[::ffff:192.0.2.7]:51820"},
      {"iphone", "auto", true, org_gw, "[2001:db8::5]:51820"},
      {"iphone", "auto", true, mapped, "gateway_no_endpoint"},
      {"router", "ipv4", true, v6_only, "no_endpoint_address"},
      {"router", "ipv4", false, v6_only, "gw.example.test:51820"},
      {"iphone", "auto", true, bare, "gateway_no_endpoint"},
      {"iphone", "auto", false, bare, ""},
      {"other", "ipv6", false, wgHost{.Host = "2001:db8::9", .Port = 7}, "[2001:db8::9]:7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.family + (c.strict ? " strict" : ""));
    auto got = wgEndpoint(c.platform, c.family, c.strict, c.host);
    EXPECT_EQ(got ? *got : AsError(got.error())->Code, c.want);
  }
  const auto r = wgEndpoint("router", "ipv4", true, v6_only);
  EXPECT_EQ(AsError(r.error())->Text(), "no_endpoint_address: the gateway has no ipv4 address");
  EXPECT_EQ(AsError(r.error())->Field, "endpointFamily");
}

TEST(WireGuardLAN, AppliesThePlatformRules) {
  OrgSettings s;
  s.IPv4Range = "100.64.0.0/10";
  s.VirtualPoolV4 = "10.200.0.0/16";
  s.MappingPoolV4 = "100.120.0.0/14";
  const struct {
    const char* platform;
    const char* address;
    const char* lan;
    std::vector<std::string> sources;
    const char* want;  // "address|lan|sources" or "code field: message"
  } cases[] = {
      {"fritzbox", " 192.168.178.1/24", "", {}, "192.168.178.1/24|192.168.178.0/24|"},
      {"fritzbox", "192.168.178.0/24", "", {}, "invalid_lan_address lanAddress"},
      {"fritzbox", "", "", {}, "invalid_lan lanAddress: \"\" is not a private IPv4 network with prefix /8 to /30"},
      {"fritzbox", "192.168.178.1/24", "192.168.178.0/24", {}, "invalid_lan lan"},
      {"router", "", "192.168.8.1/24", {}, "invalid_lan lan: \"192.168.8.1/24\" is not a network address"},
      {"router", "", "192.168.8.0/31", {}, "invalid_lan lan"},
      {"router", "", "10.0.0.0/7", {}, "invalid_lan lan"},
      {"router", "", "100.64.0.0/24", {}, "invalid_lan lan"},
      {"router", "", "10.200.4.0/24", {}, "lan_overlaps_org lan: the LAN overlaps the organization's range 10.200.0.0/16"},
      {"router", "", "", {}, "||"},
      {"router", "", " 192.168.8.0/24",
       {"192.168.8.20", " 192.168.8.3", "192.168.8.20"}, "|192.168.8.0/24|192.168.8.20,192.168.8.3"},
      {"router", "", "192.168.8.0/24", {"192.168.9.1"},
       "invalid_allowed_source allowedSources: 192.168.9.1 is outside the LAN 192.168.8.0/24"},
      {"router", "", "192.168.8.0/24", {"x"}, "invalid_allowed_source allowedSources: \"x\" is not an address"},
      {"iphone", "", "", {"192.168.8.3"}, "allowed_sources_need_lan allowedSources"},
      {"iphone", "", "", {"bad", "192.168.8.3"}, "invalid_allowed_source allowedSources"},
      {"iphone", "", "192.168.8.0/24", {}, "invalid_lan lan: only routers carry a LAN"},
      {"android_tv", "192.168.1.1/24", "", {}, "invalid_lan_address lanAddress: only a FRITZ!Box takes a LAN address"},
      // Blanks are given values, not "none": creation refuses them as the
      // values they are (an update trims before it gets here).
      {"router", "", "  ", {}, "invalid_lan lan: \"  \" is not a private IPv4 network with prefix /8 to /30"},
      {"iphone", "", " ", {}, "invalid_lan lan: only routers carry a LAN"},
      {"fritzbox", "192.168.178.1/24", " ", {}, "invalid_lan lan: a FRITZ!Box takes its LAN address"},
      {"router", "\t", "", {}, "invalid_lan_address lanAddress: only a FRITZ!Box takes a LAN address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " [" + c.address + "] [" + c.lan + "]");
    auto r = checkLAN(c.platform, c.address, c.lan, c.sources, s);
    std::string got;
    if (r) {
      got = r->LANAddress + "|" + r->LAN + "|";
      for (std::size_t i = 0; i < r->AllowedSources.size(); ++i) got += (i ? "," : "") + r->AllowedSources[i];
    } else {
      const Error* e = AsError(r.error());
      got = e->Code + " " + e->Field + ": " + e->Message;
    }
    const std::string want = c.want;
    if (want.find(':') == std::string::npos && want.find('|') == std::string::npos) {
      EXPECT_EQ(got.substr(0, want.size()), want);
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

TEST_F(WireGuardHostsTest, ParametersFollowTheRecordHostAndOrganisation) {
  const std::string org = MakeOrg("acme", "Acme Inc").ID;
  Exec("UPDATE orgs SET branding_name = 'Acme' WHERE id = ?1", {org});
  Exec("UPDATE org_settings SET install_root_ca = 1, ipv6_range = 'fd12:3456:789a::/48' WHERE org_id = ?1", {org});
  Exec("INSERT INTO dns_zones (id, org_id, zone, created_at) VALUES ('z-2', ?1, 'Lab.Example', 2)", {org});
  Exec("INSERT INTO org_cas (org_id, cert_pem, private_key_enc, expires_at, created_at) "
       "VALUES (?1, 'PEM', x'00', 1, 1)",
       {org});
  const std::string gw = Gateway({.name = "edge", .public_addresses = R"(["192.0.2.1"])", .port = 51000});
  const auto phone = MakeWireGuardRecord(org, {.platform = "iphone", .shared_gateway = gw, .name = "tom"});
  const auto router = MakeWireGuardRecord(org, {.platform = "fritzbox", .shared_gateway = gw,
                                                .lan_cidr = "192.168.178.0/24", .lan_address = "192.168.178.1/24"});

  const wgConfParams p = Must(WireGuardParams(org, phone.device, true));
  EXPECT_EQ(p.Platform, "iphone");
  EXPECT_EQ(p.ClientPublicKey, phone.client_public);
  EXPECT_EQ(p.ListenerPublicKey, phone.listener_public);
  EXPECT_TRUE(p.PrivateKey.empty());
  EXPECT_EQ(p.Addresses.size(), 2u);
  EXPECT_EQ(joinPrefixes(p.AllowedIPs),
            "100.64.0.0/10, fd12:3456:789a::/48, 10.200.0.0/16, 100.100.100.100/32, fd7a:115c:a1e0::53/128, "
            "100.100.100.101/32, fd7a:6b6d:7273::101/128");
  EXPECT_EQ(p.DNS.back(), "lab.example");
  EXPECT_EQ(p.Endpoint, "edge.example.test:51000") << "an iPhone is given the host name under auto";
  EXPECT_EQ(p.CAPEM, "PEM");
  EXPECT_EQ(p.DeviceName, "tom");
  EXPECT_EQ(p.OrgName, "Acme");

  const wgConfParams r = Must(WireGuardParams(org, router.device, true));
  EXPECT_EQ(r.Endpoint, "192.0.2.1:51000");
  EXPECT_EQ(r.LANAddress->ToString(), "192.168.178.1/24");
  EXPECT_TRUE(r.CAPEM.empty()) << "only iPhones and iPads carry the CA";
  EXPECT_EQ(joinPrefixes(r.AllowedIPs),
            "100.64.0.0/10, fd12:3456:789a::/48, 10.200.0.0/16, 100.100.100.100/32, fd7a:115c:a1e0::53/128");
}

TEST_F(WireGuardHostsTest, ARecordOnAGatewayThatLostItsFlagHasNoEndpoint) {
  const std::string org = MakeOrg("acme").ID;
  const std::string gw = OrgGateway(org, "home", R"({"endpoint":"h.test","port":51001})");
  const auto rec = MakeWireGuardRecord(org, {.gateway_device = gw});
  EXPECT_EQ(Must(WireGuardHostOf(org, rec.device)).Port, 51001);
  Exec("DELETE FROM device_flags WHERE device_id = ?1", {gw});
  const wgHost h = Must(WireGuardHostOf(org, rec.device));
  EXPECT_FALSE(h.Hosting);
  EXPECT_EQ(h.Port, 51820);
  EXPECT_EQ(Must(WireGuardParams(org, rec.device, false)).Endpoint, "");
  EXPECT_EQ(ErrorOf(WireGuardParams(org, rec.device, true)).Code, "gateway_no_endpoint");
}

}  // namespace
}  // namespace kestramar::core
