#pragma once
// Snapshots written by hand: a readable JSON fixture format and a small
// builder for table tests. Both end in BuildSnapshot, like every other
// producer of snapshots.
//
// Fixture format: one JSON object per organisation; ids are free text, so
// fixtures use short ids ("u1", "gw", "web"). Members (all optional):
//   org            {"id","slug","name","active"(true)}
//   users          [{"id","email","name","active"(true),"lastLogin"}]
//   teams, networks, roles   {"id": "name", ...}
//   memberships    [{"user","team","role"}]
//   devices        [{"id","name"(=id),"kind"("stationary_user"),"owner","network",
//                    "nodeKey"(derived from the id; "" for none),"discoKey",
//                    "addrs":[..],"endpoints":[..],"homeRelay","approved"(true),
//                    "blocked","keyExpiry","online","lastSeen","os","osVersion",
//                    "agentVersion","posture":{..},"flags":[..],"caps":[..],
//                    "relayCert","exitAllowLan","exitDown","collisions":[..],
//                    "diagnostic","wireguard","wireguardPort"}]
//   apps           [{"id","name"(=id),"kind"("app"),"description","icon",
//                    "hostDevice","gateway","host","container","network",
//                    "ports":["web=tcp/80:http","udp/53","tcp/1000-2000"],
//                    "cidr","failure","failover","patterns","blocks"}]
//                  a port is [id "="] proto "/" first ["-" last] [":" mode];
//                  without an id its id is the text before ":" ("tcp/80");
//                  the mode defaults to "raw"
//   rules          [{"id","subject","app","ports","path"("any"),"check",
//                    "validFrom","validUntil","maxSessionAge","needsApproval",
//                    "approved","domains","sshUsers","internet","created"}]
//                  a subject is "user:ID", "team:ID", "role:ID", "device:ID"
//                  or "everyone"; durations are "90s", "30m", "2h", "1d"
//   routes         [{"device","cidr","virtual","approved"(true),"masquerade","priority"}]
//   deviceChecks   {"id": {"name","minAgentVersion","os":[{"os","minVersion"}],
//                    "diskEncryption","screenLock","forbidRoot"}}
//   shares         [{"id","source","target","app","ports","check","validUntil",
//                    "subjects":[..],"created"}]
//   partners       [fixture, ...]
//   foreignAddrs   {"device": [addr, ..]}    addrsAbroad {"org": {"device": [..]}}
//   foreignAppAddrs {"app": addr}            appAddrsAbroad {"org": {"app": addr}}
//   appAddrs, localAppAddrs {"app": addr}
//   sharedRelays   [RelayRegion as the map writes it]
//   orgNodes       {"device": {"regionId","region","hostname","relayPort",
//                    "stunPort","relayEnabled","entryEnabled","ipv4","ipv6"}}
//   zones, upstreams [..]; ca {"certPem","install"}
//   domains        [{"id","fqdn","external","verified","app","port",
//                    "internalOnly","publicPaths","injectHeaders",
//                    "maxSessionAge","cert","certName"}]
//   subscriptions  [{"list","scope","team","user","listName","created"}]
//   dnsRules       {"user": [{"pattern","allow"}]}
//   externalExits  {"device": {"gateway","version"}}
//   serverReach    [{"app","port"}]
//   wireguard      {"device": {"gateway","hosted": WireGuardDevice as written}}
//   dnsVersion, tunnelHost, acmeEmail, entryStrict, healthChecks, wireguardOff
// Unknown members are refused, so a misspelt member never passes silently.

#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "internal/policy/builder.h"
#include "platform/base/result.h"

namespace kestramar::policy {

base::Result<OrgRows> ReadFixture(std::string_view json);
base::Result<std::shared_ptr<OrgState>> LoadFixture(std::string_view json);

// The node key that fixtures give a device by default: its id's bytes,
// zero-padded to 32.
controlproto::NodeKey FixtureKey(std::string_view device_id);

// Builds snapshots for table tests in a few lines. Records are kept in
// deques, so a returned reference stays valid while more are added.
class TableBuilder {
 public:
  explicit TableBuilder(std::string org_id = "o1", std::string slug = "acme");

  policy::Org& Org() { return org_; }
  User& AddUser(std::string id);
  // A device with a node key, approved, owned by `owner` when not empty.
  Device& AddDevice(std::string id, std::string owner = "", std::vector<std::string> addrs = {});
  App& AddApp(std::string id, std::string kind = "app");
  // A rule on the resource for a subject written as in fixtures ("user:u1").
  AccessRule& AddRule(std::string id, std::string_view subject, std::string app);
  void AddRoute(std::string device, std::string_view cidr, bool approved = true,
                std::string_view virt = "", int priority = 0, bool masquerade = false);
  void AddMembership(std::string user, std::string team, std::string role = "");
  OrgRows& rows() { return extra_; }

  std::shared_ptr<OrgState> Build() const;

 private:
  policy::Org org_;
  std::deque<User> users_;
  std::deque<Device> devices_;
  std::deque<App> apps_;
  std::deque<AccessRule> rules_;
  OrgRows extra_;
};

// A subject written as in fixtures: "user:ID", "team:ID", "role:ID",
// "device:ID" or "everyone".
base::Result<Subject> ParseSubject(std::string_view text);
// A port written as in fixtures: [id "="] proto "/" first ["-" last] [":" mode].
base::Result<AppPort> ParsePort(std::string_view text);

}  // namespace kestramar::policy
