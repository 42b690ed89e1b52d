#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/policy/health.h"
#include "internal/policy/server.h"
#include "internal/policy/test_util.h"

namespace kestramar::policy {
namespace {

using testing::kNow;
using testing::Load;

constexpr std::string_view kHealth = R"({
  "org": {"id": "o1", "slug": "acme"},
  "networks": {"n1": "office"},
  "healthChecks": true,
  "devices": [
    {"id": "diag1", "kind": "gateway_stack", "addrs": ["100.64.9.1"], "diagnostic": true},
    {"id": "diag2", "kind": "gateway_stack", "addrs": ["100.64.9.2"], "diagnostic": true},
    {"id": "srv", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.3", "fd7a::3"]},
    {"id": "srv6", "kind": "stationary_network", "network": "n1", "addrs": ["fd7a::6"]},
    {"id": "gw", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.4"], "caps": ["jump", "jump_names"]}
  ],
  "routes": [{"device": "gw", "cidr": "10.0.0.0/24"}],
  "apps": [
    {"id": "web", "hostDevice": "srv", "ports": ["ssh=tcp/22:ssh", "http=tcp/8000-8010:http", "udp/53"]},
    {"id": "shell", "hostDevice": "srv", "ports": ["ssh=tcp/22:ssh", "udp/53"]},
    {"id": "v6", "hostDevice": "srv6", "ports": ["tcp/80:http"]},
    {"id": "named", "gateway": "gw", "host": "db.lan", "ports": ["tcp/5432"]},
    {"id": "named2", "gateway": "gw", "host": "db2.lan", "ports": ["tcp/5432"]},
    {"id": "byip", "gateway": "gw", "host": "10.0.0.7", "ports": ["tcp/443:https"]},
    {"id": "onstack", "hostDevice": "diag1", "ports": ["tcp/80"]},
    {"id": "lan", "kind": "subnet", "gateway": "gw", "cidr": "10.0.0.0/24"}
  ],
  "appAddrs": {"named2": "100.96.0.2"},
  "serverReach": [{"app": "byip", "port": 443}, {"app": "web", "port": 8005}, {"app": "byip", "port": 443},
                  {"app": "web", "port": 22}, {"app": "web", "port": 9000}, {"app": "lan", "port": 80},
                  {"app": "gone", "port": 80}]
})";

std::vector<std::string> ProbeFlows(const OrgState& s, bool health) {
  std::vector<std::string> out;
  for (const Flow& f : s.accessAt(kNow)->flows) {
    if (health ? !f.health : !f.server) continue;
    const AppPort& p = f.ports.at(0);
    out.push_back(fmt::format("{}>{} {} {}-{}", deviceOf(s, f.src).ID, deviceOf(s, f.dst).ID, f.app->ID, p.First, p.Last));
  }
  return out;
}

std::string Targets(const OrgState& s) {
  std::string out;
  for (const HealthTarget& t : HealthTargets(s, kNow)) out += t.AppID + "=" + t.Addr.ToString() + ":" + t.Mode + " ";
  return out;
}

TEST(Health, FlowsAndTargets) {
  auto s = Load(kHealth);
  // The first TCP port that is not SSH, narrowed to its first port; no
  // flow for SSH or UDP only, or without an IPv4 address on the host; a
  // stack that is itself the target gets no flow to itself; a resource
  // reached by name gets flows even before it has an address.
  EXPECT_EQ(ProbeFlows(*s, true),
            (std::vector<std::string>{"diag1>gw byip 443-443", "diag2>gw byip 443-443",
                                      "diag1>gw named 5432-5432", "diag2>gw named 5432-5432",
                                      "diag1>gw named2 5432-5432", "diag2>gw named2 5432-5432",
                                      "diag2>diag1 onstack 80-80", "diag1>srv web 8000-8000",
                                      "diag2>srv web 8000-8000"}));
  EXPECT_EQ(Targets(*s), "byip=10.0.0.7:443:https named2=100.96.0.2:5432:raw onstack=100.64.9.1:80:raw "
                         "web=100.64.0.3:8000:http ");

  // Health checks off, or no usable diagnostic stack: nothing.
  std::string off(kHealth);
  off.replace(off.find(R"("healthChecks": true)"), 20, R"("healthChecks": false)");
  EXPECT_TRUE(ProbeFlows(*Load(off), true).empty());
  EXPECT_EQ(Targets(*Load(off)), "");
  std::string blocked(kHealth);
  for (const char* id : {R"("id": "diag1",)", R"("id": "diag2",)"}) {
    blocked.replace(blocked.find(id), std::string_view(id).size(), std::string(id) + R"( "blocked": true,)");
  }
  EXPECT_EQ(Targets(*Load(blocked)), "");
}

TEST(Health, ServerTargets) {
  auto s = Load(kHealth);
  // Repeated entries give flows each but one target; a port in an
  // SSH range only, outside every range, of a subnet or of a missing
  // resource gives nothing.
  EXPECT_EQ(ProbeFlows(*s, false),
            (std::vector<std::string>{"diag1>gw byip 443-443", "diag2>gw byip 443-443", "diag1>gw byip 443-443",
                                      "diag2>gw byip 443-443", "diag1>srv web 8005-8005", "diag2>srv web 8005-8005"}));
  std::string got;
  for (const auto& [key, at] : ServerTargets(*s, kNow)) got += key.AppID + ":" + std::to_string(key.Port) + "=" + at.ToString() + " ";
  EXPECT_EQ(got, "byip:443=10.0.0.7:443 web:8005=100.64.0.3:8005 ");
}

}  // namespace
}  // namespace kestramar::policy
