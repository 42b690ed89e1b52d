#include <gtest/gtest.h>

#include "internal/policy/test_util.h"

namespace kestramar::policy {
namespace {

using testing::J;
using testing::JList;
using testing::Load;
using testing::MapOf;

constexpr std::string_view kSSH = R"({
  "org": {"id": "o1", "slug": "acme"},
  "users": [{"id": "u1"}, {"id": "u2"}],
  "networks": {"n1": "office"},
  "devices": [
    {"id": "laptop", "owner": "u1", "addrs": ["100.64.0.1"]},
    {"id": "phone", "owner": "u2"},
    {"id": "srv", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.5", "fd7a::5"],
     "caps": ["ssh"]},
    {"id": "idle", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.6"], "caps": ["ssh"]},
    {"id": "web-box", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.7"], "caps": ["ssh"]},
    {"id": "no-cap", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.8"]},
    {"id": "gw", "kind": "stationary_network", "network": "n1", "caps": ["exit"]},
    {"id": "gw-plain", "kind": "stationary_network", "network": "n1"},
    {"id": "x2", "name": "vpn-b", "kind": "external_exit"},
    {"id": "x1", "name": "vpn-a", "kind": "external_exit"},
    {"id": "x3", "name": "vpn-c", "kind": "external_exit", "blocked": true},
    {"id": "x4", "name": "vpn-d", "kind": "external_exit"}
  ],
  "apps": [
    {"id": "shell", "hostDevice": "srv", "ports": ["ssh=tcp/22:ssh"]},
    {"id": "idle-shell", "hostDevice": "idle", "ports": ["ssh=tcp/22:ssh"]},
    {"id": "web", "hostDevice": "web-box", "ports": ["http=tcp/80:http"]},
    {"id": "shell2", "hostDevice": "no-cap", "ports": ["ssh=tcp/22:ssh"]}
  ],
  "rules": [
    {"id": "r1", "subject": "user:u1", "app": "shell", "sshUsers": ["root", "deploy"]},
    {"id": "r2", "subject": "user:u1", "app": "shell", "sshUsers": ["deploy"]},
    {"id": "r3", "subject": "user:u2", "app": "shell", "sshUsers": ["ops"]},
    {"id": "r4", "subject": "user:u1", "app": "web", "sshUsers": ["root"]},
    {"id": "r5", "subject": "user:u1", "app": "shell2", "sshUsers": ["root"]}
  ],
  "externalExits": {"x1": {"gateway": "gw", "version": "k1"}, "x2": {"gateway": "gw", "version": "k2"},
                    "x3": {"gateway": "gw", "version": "k3"}, "x4": {"gateway": "gw-plain", "version": "k4"}}
})";

TEST(SSH, SectionAndFilter) {
  auto s = Load(kSSH);
  auto srv = MapOf(*s, "srv");
  ASSERT_TRUE(srv.services.ssh);
  // One rule per source device, names sorted without repeats; a source
  // without addresses keeps its rule with no prefixes.
  EXPECT_EQ(J(*srv.services.ssh),
            R"({"rules":[{"srcs":["100.64.0.1/32"],"users":["deploy","root"]},{"srcs":[],"users":["ops"]}]})");
  // Port 22 on each of the node's addresses, IPv4 first.
  EXPECT_EQ(JList(srv.filter.rules),
            R"({"srcs":[],"dsts":[{"net":"100.64.0.5/32","first":22,"last":22},{"net":"fd7a::5/128","first":22,"last":22}],"protos":[6]},)"
            R"({"srcs":["100.64.0.1/32"],"dsts":[{"net":"100.64.0.5/32","first":22,"last":22},{"net":"fd7a::5/128","first":22,"last":22}],"protos":[6]})");

  // Offers SSH and hosts an SSH application, but nobody may log in.
  auto idle = MapOf(*s, "idle");
  ASSERT_TRUE(idle.services.ssh);
  EXPECT_EQ(J(*idle.services.ssh), R"({"rules":[]})");
  EXPECT_TRUE(idle.filter.rules.empty());

  // Offers SSH without an SSH application; hosts one without offering SSH.
  for (const char* id : {"web-box", "no-cap"}) {
    auto nm = MapOf(*s, id);
    EXPECT_FALSE(nm.services.ssh) << id;
    for (const auto& r : nm.filter.rules)
      for (const auto& d : r.dsts) EXPECT_NE(d.first, 22) << id;
  }
}

TEST(SSH, HostedStacks) {
  auto s = Load(kSSH);
  // Sorted by exit device id; a blocked exit is left out.
  EXPECT_EQ(JList(MapOf(*s, "gw").services.stacks),
            R"({"kind":"external_exit","ref":"x1","name":"vpn-a","version":"k1"},)"
            R"({"kind":"external_exit","ref":"x2","name":"vpn-b","version":"k2"})");
  // A gateway that does not report the "exit" capability runs none.
  EXPECT_TRUE(MapOf(*s, "gw-plain").services.stacks.empty());
}

}  // namespace
}  // namespace kestramar::policy
