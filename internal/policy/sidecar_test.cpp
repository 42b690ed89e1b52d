#include <gtest/gtest.h>

#include "internal/policy/sidecar.h"
#include "internal/policy/test_util.h"

namespace kestramar::policy {
namespace {

using testing::J;
using testing::kNow;
using testing::Load;
using testing::MapOf;

// A server that hosts "web", a gateway with a virtual prefix in front of
// "db" at 10.1.2.3, a second gateway on the same route that does not
// forward, and a server that uses its own application through a local site.
constexpr std::string_view kSidecar = R"({
  "org": {"id": "o1", "slug": "acme"},
  "users": [{"id": "u1"}],
  "networks": {"n1": "office"},
  "devices": [
    {"id": "laptop", "owner": "u1", "addrs": ["100.64.0.1", "fd7a::1"]},
    {"id": "srv", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.2", "fd7a::2"]},
    {"id": "gw", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.3"], "caps": ["jump"]},
    {"id": "gw2", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.4"]},
    {"id": "self", "kind": "stationary_network", "network": "n1", "addrs": ["fd7a::5", "100.64.0.5"],
     "caps": ["jump", "local_sites"]}
  ],
  "routes": [{"device": "gw", "cidr": "10.1.0.0/16", "virtual": "100.96.0.0/16"},
             {"device": "gw2", "cidr": "10.1.0.0/16"}],
  "apps": [
    {"id": "web", "hostDevice": "srv", "ports": ["http=tcp/8080:http", "raw=tcp/400-500"]},
    {"id": "db", "gateway": "gw", "host": "10.1.2.3", "ports": ["https=tcp/8443:https"]},
    {"id": "own", "hostDevice": "self", "ports": ["http=tcp/80:http"]}
  ],
  "domains": [
    {"id": "d-web", "fqdn": "web.acme.internal", "app": "web", "port": "http", "cert": "f1"},
    {"id": "d-pub", "fqdn": "pub.acme.test", "external": true, "app": "web", "port": "http"},
    {"id": "d-noport", "fqdn": "all.acme.internal", "app": "web"},
    {"id": "d-raw", "fqdn": "raw.acme.internal", "app": "web", "port": "raw"},
    {"id": "d-db", "fqdn": "db.acme.internal", "app": "db", "port": "https", "injectHeaders": true},
    {"id": "d-own", "fqdn": "own.acme.internal", "app": "own", "port": "http"}
  ],
  "localAppAddrs": {"own": "100.96.9.1"},
  %RULES%
})";

std::shared_ptr<OrgState> WithRules(std::string_view rules) {
  std::string text(kSidecar);
  text.replace(text.find("%RULES%"), 7, std::string(R"("rules": [)") + std::string(rules) + "]");
  return Load(text);
}

std::string SidecarOf(const OrgState& s, const std::string& id) {
  auto nm = MapOf(s, id);
  return nm.services.sidecar ? J(*nm.services.sidecar) : "absent";
}

TEST(Sidecar, ReachOfRules) {
  struct Case {
    const char* name;
    const char* rule;
    std::string ports;    // port ids that the flow keeps
    std::string sidecar;  // domain ids the sidecar serves on it
  };
  const Case cases[] = {
      {"any path keeps raw ports", R"({"id": "r", "subject": "user:u1", "app": "web"})", "raw http", "d-web"},
      {"listed domain takes its web port", R"({"id": "r", "subject": "user:u1", "app": "web",
        "path": "domains", "domains": ["d-web"]})", "", "d-web"},
      {"listed raw-mode domain keeps its port", R"({"id": "r", "subject": "user:u1", "app": "web",
        "path": "domains", "domains": ["d-web", "d-raw"]})", "raw", "d-web"},
      {"domain without a port takes nothing", R"({"id": "r", "subject": "user:u1", "app": "web",
        "path": "domains", "domains": ["d-web", "d-noport"]})", "raw http", "d-web"},
      {"unverified external domain is not served", R"({"id": "r", "subject": "user:u1", "app": "web",
        "path": "domains", "domains": ["d-pub"]})", "", ""},
  };
  for (const Case& c : cases) {
    auto s = WithRules(c.rule);
    auto acc = s->accessAt(kNow);
    std::string ports, sidecar;
    for (const Flow& f : acc->flows) {
      for (const AppPort& p : f.ports) ports += (ports.empty() ? "" : " ") + p.ID;
      for (const std::string& d : f.sidecar) sidecar += (sidecar.empty() ? "" : " ") + d;
    }
    EXPECT_EQ(ports, c.ports) << c.name;
    EXPECT_EQ(sidecar, c.sidecar) << c.name;
  }
}

TEST(Sidecar, Sites) {
  auto s = WithRules(R"({"id": "r1", "subject": "user:u1", "app": "web"},
                        {"id": "r2", "subject": "user:u1", "app": "db"},
                        {"id": "r3", "subject": "device:self", "app": "own"})");
  // Hosted on the node: one site per address, IPv4 first; the raw range
  // 400-500 holds 443, so the rule's sources may also pass through raw.
  const std::string web_domain =
      R"({"id":"d-web","fqdn":"web.acme.internal","port":8080,"cert":"f1","srcs":["100.64.0.1/32","fd7a::1/128"]})";
  EXPECT_EQ(SidecarOf(*s, "srv"),
            R"({"sites":[{"addr":"100.64.0.2","domains":[)" + web_domain +
                R"(],"rawPort":true,"rawSrcs":["100.64.0.1/32","fd7a::1/128"]},{"addr":"fd7a::2","domains":[)" +
                web_domain + R"(],"rawPort":true,"rawSrcs":["100.64.0.1/32","fd7a::1/128"]}]})");
  // Behind a gateway: the real address and its virtual twin, both
  // forwarding to the real address.
  const std::string db_domain =
      R"({"id":"d-db","fqdn":"db.acme.internal","port":8443,"tls":true,"injectHeaders":true,"srcs":["100.64.0.1/32","fd7a::1/128"]})";
  EXPECT_EQ(SidecarOf(*s, "gw"), R"({"sites":[{"addr":"10.1.2.3","domains":[)" + db_domain +
                                      R"(],"backend":"10.1.2.3"},{"addr":"100.96.2.3","domains":[)" + db_domain +
                                      R"(],"backend":"10.1.2.3"}]})");
  // A device on the route that does not forward is no target: no site.
  EXPECT_EQ(SidecarOf(*s, "gw2"), "absent");
  EXPECT_EQ(SidecarOf(*s, "laptop"), "absent");
  // A local site beside the node's own addresses: only the node's own IPv4
  // address may use it, and it forwards to that address.
  const std::string own = R"({"id":"d-own","fqdn":"own.acme.internal","port":80})";
  EXPECT_EQ(SidecarOf(*s, "self"),
            R"({"sites":[{"addr":"100.64.0.5","domains":[)" + own +
                R"(]},{"addr":"100.96.9.1","domains":[{"id":"d-own","fqdn":"own.acme.internal","port":80,)"
                R"("srcs":["100.64.0.5/32"]}],"backend":"100.64.0.5"},{"addr":"fd7a::5","domains":[)" + own + "]}]}");
}

TEST(Sidecar, Prefixes) {
  auto a = [](const char* t) { return *Addr::Parse(t); };
  EXPECT_EQ(testing::Prefixes(prefixes({a("fd7a::1"), a("100.64.0.9"), a("100.64.0.1"), a("100.64.0.9")})),
            "100.64.0.1/32 100.64.0.9/32 fd7a::1/128");
  Device d;
  d.Addrs = {a("fd7a::1"), a("100.64.0.2")};
  EXPECT_EQ(ownV4(d), std::vector<Addr>{a("100.64.0.2")});
}

}  // namespace
}  // namespace kestramar::policy
