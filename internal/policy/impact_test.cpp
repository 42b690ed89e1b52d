#include <gtest/gtest.h>

#include <functional>

#include "internal/policy/impact.h"
#include "internal/policy/synth.h"
#include "internal/policy/test_util.h"

namespace kestramar::policy {
namespace {

using namespace std::chrono_literals;
using testing::kNow;

using Set = std::set<std::string>;

// Ann's laptop and phone use "web" on srv and the external exit x1 that gw
// runs; gw hosts a WireGuard phone and a subnet; gw2 announces a route that
// is still pending; edge is an organisation node; Bob uses the subnet and
// the internet through an instance stack whose exit is marked down.
constexpr std::string_view kImpact = R"({
  "org": {"id": "o1", "slug": "acme"},
  "users": [{"id": "ann"}, {"id": "bob", "lastLogin": "2026-03-01T11:30:00Z"}, {"id": "cy"}],
  "networks": {"n1": "office"},
  "devices": [
    {"id": "laptop", "owner": "ann", "addrs": ["100.64.0.1"]},
    {"id": "phone", "owner": "ann", "addrs": ["100.64.0.2"]},
    {"id": "bob-pc", "owner": "bob", "addrs": ["100.64.0.3"]},
    {"id": "idle", "owner": "cy", "addrs": ["100.64.0.4"]},
    {"id": "srv", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.1.1"], "caps": ["ssh"]},
    {"id": "gw", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.1.2"],
     "flags": ["wireguard"], "caps": ["jump", "exit", "wireguard"]},
    {"id": "gw2", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.1.3"], "caps": ["jump"]},
    {"id": "x1", "kind": "external_exit", "addrs": ["100.64.2.1"]},
    {"id": "wgphone", "owner": "ann", "addrs": ["100.64.3.1"], "wireguard": "phone"},
    {"id": "edge", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.1.9"],
     "flags": ["entry"], "caps": ["entry", "relay"], "relayCert": "c"},
    {"id": "down", "kind": "gateway_stack", "addrs": ["100.64.9.1"], "flags": ["exit"], "caps": ["exit"],
     "exitDown": true}
  ],
  "orgNodes": {"edge": {"regionId": 900, "region": "hq", "hostname": "edge.acme.test", "relayEnabled": true}},
  "externalExits": {"x1": {"gateway": "gw", "version": "v1"}},
  "wireguard": {"wgphone": {"gateway": "gw", "hosted": {"id": "wgphone", "orgId": "o1", "kind": "phone"}}},
  "routes": [{"device": "gw", "cidr": "10.0.0.0/24"}, {"device": "gw2", "cidr": "10.5.0.0/16", "approved": false}],
  "apps": [
    {"id": "web", "hostDevice": "srv", "ports": ["tcp/80:http", "ssh=tcp/22:ssh"]},
    {"id": "lan", "kind": "subnet", "gateway": "gw", "cidr": "10.0.0.0/24"},
    {"id": "lan5", "kind": "subnet", "gateway": "gw", "cidr": "10.5.0.0/24"},
    {"id": "vpn", "kind": "internet", "gateway": "x1", "failure": "block"},
    {"id": "inst", "kind": "internet", "gateway": "down", "failure": "block"}
  ],
  "rules": [
    {"id": "r1", "subject": "user:ann", "app": "web", "sshUsers": ["ann"]},
    {"id": "r2", "subject": "user:ann", "app": "vpn"},
    {"id": "r3", "subject": "user:bob", "app": "lan", "maxSessionAge": "2h"},
    {"id": "r4", "subject": "user:bob", "app": "lan5"},
    {"id": "r5", "subject": "user:ann", "app": "lan"},
    {"id": "r6", "subject": "user:bob", "app": "inst"}
  ],
  "domains": [{"id": "d1", "fqdn": "web.acme.internal", "app": "web"}]
})";

OrgRows Rows(std::string_view json) {
  auto rows = ReadFixture(json);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
  return rows ? *rows : OrgRows{};
}

Set AffectedBy(const OrgRows& before, const std::function<void(OrgRows&)>& change, ChangeKind kind,
               std::string_view id) {
  OrgRows after = before;
  change(after);
  return Affected(*BuildSnapshot(before), *BuildSnapshot(std::move(after)), static_cast<int>(kind), id, kNow);
}

Device& Dev(OrgRows& r, std::string_view id) {
  for (Device& d : r.Devices)
    if (d.ID == id) return d;
  throw std::logic_error("no device " + std::string(id));
}

void Erase(OrgRows& r, std::string_view id) {
  std::erase_if(r.Devices, [&](const Device& d) { return d.ID == id; });
}

TEST(Impact, EdgeCases) {
  const OrgRows base = Rows(kImpact);
  Set all;
  for (const Device& d : base.Devices) all.insert(d.ID);
  auto nothing = [](OrgRows&) {};
  struct Case {
    const char* name;
    std::function<void(OrgRows&)> change;
    ChangeKind kind;
    const char* id;
    Set want;
  };
  const Case cases[] = {
      // A deleted device still names its former peers; an added one its new peers.
      {"deleted", [](OrgRows& r) { Erase(r, "laptop"); }, ChangeKind::Device, "laptop",
       {"laptop", "srv", "x1", "gw"}},
      {"added",
       [](OrgRows& r) {
         Device d = Dev(r, "phone");
         d.ID = "tablet";
         r.Devices.push_back(d);
       },
       ChangeKind::Device, "tablet", {"tablet", "srv", "x1", "gw"}},
      // The gateway that runs an exit names the exit and the exit's peers;
      // the exit names its gateway and every device that lists its
      // internet resource (the WireGuard phone lists it as unavailable). The gateway's subnet users and its
      // hosted WireGuard phone follow from its flows and resources.
      {"exit gateway", nothing, ChangeKind::Device, "gw",
       {"gw", "x1", "laptop", "phone", "bob-pc", "wgphone"}},
      {"exit device", nothing, ChangeKind::Device, "x1", {"x1", "gw", "laptop", "phone", "wgphone"}},
      {"hosted WireGuard device", nothing, ChangeKind::Device, "wgphone", {"wgphone", "gw", "srv"}},
      // A pending route that covers a subnet resource names its users.
      {"pending route", nothing, ChangeKind::Device, "gw2", {"gw2", "bob-pc"}},
      // Organisation nodes, also removed ones, name every device.
      {"org node", nothing, ChangeKind::Device, "edge", all},
      {"org node removed", [](OrgRows& r) { r.OrgNodes.clear(); }, ChangeKind::Device, "edge", all},
      // A user names the device rule of every device the user owns.
      // An exit marked down has no flow with its users, yet serves them.
      {"user of an exit marked down", nothing, ChangeKind::Device, "bob-pc", {"bob-pc", "gw", "down"}},
      {"user", nothing, ChangeKind::User, "bob", {"bob-pc", "gw", "down"}},
      {"user without devices", nothing, ChangeKind::User, "nobody", {}},
      {"anything", nothing, ChangeKind::Any, "laptop", all},
      {"unknown kind", nothing, static_cast<ChangeKind>(7), "", all},
  };
  for (const Case& c : cases) EXPECT_EQ(AffectedBy(base, c.change, c.kind, c.id), c.want) << c.name;
}

// Soundness over the fixture corpus: after any single change of one
// device, user, rule, resource or domain, every device whose compiled map
// changed is named.
TEST(Impact, NamesEveryChangedMap) {
  // Each entry with the stride at which its devices and users are changed.
  std::vector<std::pair<OrgRows, std::size_t>> corpus = {{Rows(kImpact), 1},
                                                         {Rows(testing::ReadFile(testing::DataPath("corpus/mesh.json"))), 1},
                                                         {Rows(testing::ReadFile(testing::DataPath("corpus/services.json"))), 1}};
  // A small synthetic organisation with every kind of subject, path,
  // resource, exit and share; a sample of its devices and users is changed,
  // so that the test stays quick.
  SynthOptions opt;
  opt.devices = 40;
  opt.rules = 70;
  opt.partners = 1;
  opt.partner_devices = 4;
  opt.now = kNow;
  corpus.emplace_back(Synthesize(opt).rows, 7);
  struct Change {
    std::string what;
    std::function<void(OrgRows&)> apply;
    ChangeKind kind;
    std::string id;
  };
  const std::vector<std::string> all_caps = {"jump", "jump_names", "docker", "local_sites", "ssh", "exit",
                                             "entry", "relay", "wireguard", "idp_tunnel"};
  int checked = 0;
  for (const auto& [base, stride] : corpus) {
    ASSERT_FALSE(base.Devices.empty());
    std::vector<Change> changes;
    for (std::size_t di = 0; di < base.Devices.size(); di += stride) {
      const std::string id = base.Devices[di].ID;
      auto dc = [&](std::string what, std::function<void(Device&)> f) {
        changes.push_back({what + " " + id, [id, f](OrgRows& r) { f(Dev(r, id)); }, ChangeKind::Device, id});
      };
      changes.push_back({"remove " + id, [id](OrgRows& r) { Erase(r, id); }, ChangeKind::Device, id});
      dc("block", [](Device& d) { d.Blocked = !d.Blocked; });
      dc("approve", [](Device& d) { d.Approved = !d.Approved; });
      dc("expire", [](Device& d) { d.KeyExpiry = kNow - 1s; });
      dc("online", [](Device& d) { d.Online = !d.Online; });
      dc("name", [](Device& d) { d.Name += "-x"; });
      dc("addrs", [](Device& d) { d.Addrs = {*Addr::Parse("100.127.0.1")}; });
      dc("no caps", [](Device& d) { d.Capabilities.clear(); });
      dc("all caps", [&](Device& d) { d.Capabilities = all_caps; });
      dc("no flags", [](Device& d) { d.Flags.clear(); });
      dc("all flags", [](Device& d) { d.Flags = {"entry", "exit", "wireguard"}; });
      dc("posture", [](Device& d) { d.Posture.diskEncryption = !d.Posture.diskEncryption.value_or(false); });
      dc("collisions", [](Device& d) { d.Collisions = {*Prefix::Parse("10.0.0.0/8")}; });
      dc("endpoints", [](Device& d) { d.Endpoints = {*AddrPort::Parse("192.0.2.1:41641")}; });
      changes.push_back({"routes " + id,
                         [id](OrgRows& r) {
                           for (auto& [dev_id, route] : r.Routes)
                             if (dev_id == id) route.Approved = !route.Approved;
                           Route extra;
                           extra.CIDR = *Prefix::Parse("10.0.0.0/8");
                           extra.Approved = true;
                           r.Routes.emplace_back(id, extra);
                         },
                         ChangeKind::Device, id});
    }
    for (std::size_t ui = 0; ui < base.Users.size(); ui += stride) {
      const std::string id = base.Users[ui].ID;
      auto uc = [&](std::string what, std::function<void(User&)> f) {
        changes.push_back({what + " " + id,
                           [id, f](OrgRows& r) {
                             for (User& u : r.Users)
                               if (u.ID == id) f(u);
                           },
                           ChangeKind::User, id});
      };
      uc("suspend", [](User& u) { u.Active = !u.Active; });
      uc("sign in", [](User& u) { u.LastLogin = kNow - 10min; });
      uc("never signed in", [](User& u) { u.LastLogin.reset(); });
      uc("email", [](User& u) { u.Email = "new@acme.test"; });
      changes.push_back({"remove user " + id,
                         [id](OrgRows& r) { std::erase_if(r.Users, [&](const User& u) { return u.ID == id; }); },
                         ChangeKind::User, id});
    }
    // Rules, resources and domains change everyone's maps as far as the
    // impact goes; the fixtures are enough to show that.
    for (std::size_t i = 0; stride == 1 && i < base.AccessRules.size(); ++i) {
      changes.push_back({"remove rule " + base.AccessRules[i].ID,
                         [i](OrgRows& r) { r.AccessRules.erase(r.AccessRules.begin() + static_cast<std::ptrdiff_t>(i)); },
                         ChangeKind::Any, ""});
    }
    for (std::size_t i = 0; stride == 1 && i < base.Apps.size(); ++i) {
      changes.push_back({"remove resource " + base.Apps[i].ID,
                         [i](OrgRows& r) { r.Apps.erase(r.Apps.begin() + static_cast<std::ptrdiff_t>(i)); },
                         ChangeKind::Any, ""});
    }
    for (std::size_t i = 0; stride == 1 && i < base.Domains.size(); ++i) {
      changes.push_back({"remove domain " + base.Domains[i].ID,
                         [i](OrgRows& r) { r.Domains.erase(r.Domains.begin() + static_cast<std::ptrdiff_t>(i)); },
                         ChangeKind::Any, ""});
    }

    auto before = BuildSnapshot(base);
    const auto old_maps = Compile(*before, kNow, nullptr).maps;
    for (const Change& c : changes) {
      OrgRows rows = base;
      c.apply(rows);
      auto after = BuildSnapshot(std::move(rows));
      const Set got = Affected(*before, *after, static_cast<int>(c.kind), c.id, kNow);
      const auto new_maps = Compile(*after, kNow, nullptr).maps;
      Set ids;
      for (const auto& [id, nm] : old_maps) ids.insert(id);
      for (const auto& [id, nm] : new_maps) ids.insert(id);
      for (const std::string& id : ids) {
        auto o = old_maps.find(id);
        auto n = new_maps.find(id);
        bool same = o != old_maps.end() && n != new_maps.end() && o->second == n->second;
        if (!same) {
          EXPECT_TRUE(got.contains(id)) << c.what << ": map of " << id << " changed";
        }
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

// A new load with one more rule names each exit whose users change, also
// one marked down, which has no flow with them; nobody the rule misses.
TEST(AffectedByReload, NamesTheExitsWhoseUsersChange) {
  const OrgRows base = Rows(kImpact);
  OrgRows more = base;
  AccessRule r;
  r.ID = "r7";
  r.Subject.UserID = "ann";
  r.AppID = "inst";
  r.Path = "any";
  more.AccessRules.push_back(r);
  auto before = BuildSnapshot(base);
  auto after = BuildSnapshot(std::move(more));
  const auto got = AffectedByReload(*before, *after, kNow);
  ASSERT_TRUE(got);
  EXPECT_FALSE(Compile(*before, kNow, nullptr).maps.at("down") == Compile(*after, kNow, nullptr).maps.at("down"));
  EXPECT_EQ(*got, (Set{"down", "laptop", "phone", "wgphone"}));
}

}  // namespace
}  // namespace kestramar::policy
