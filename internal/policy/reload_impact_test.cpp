// A new load of a generated organisation against the snapshot whose maps
// are held: over a seeded run of rule changes (added, removed, subjects,
// resources, services, time windows, approvals, checks, paths) applied one
// after another, every map that a full compilation changes is among the
// devices named, and publishing those maps over the held ones gives the
// full compilation. Changes to any other table name nothing: every map is
// compiled then.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "internal/policy/impact.h"
#include "internal/policy/synth.h"
#include "internal/policy/test_util.h"

namespace kestramar::policy {
namespace {

using namespace std::chrono_literals;
using testing::kNow;

class Pick {
 public:
  explicit Pick(std::uint32_t seed) : rng_(seed) {}
  std::size_t Below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  template <class T>
  T& Of(std::vector<T>& v) {
    return v[Below(v.size())];
  }
  bool Coin() { return Below(2) == 0; }

 private:
  std::mt19937 rng_;
};

Subject AnySubject(OrgRows& rows, Pick& pick) {
  Subject s;
  switch (pick.Below(5)) {
    case 0: s.UserID = pick.Of(rows.Users).ID; break;
    case 1: s.TeamID = pick.Of(rows.Teams).first; break;
    case 2: s.RoleID = pick.Of(rows.Roles).first; break;
    case 3: s.DeviceID = pick.Of(rows.Devices).ID; break;
    default: s.Everyone = true; break;
  }
  return s;
}

App& AppOf(OrgRows& rows, const AccessRule& r) {
  return *std::find_if(rows.Apps.begin(), rows.Apps.end(), [&](const App& a) { return a.ID == r.AppID; });
}

// Some of the resource's ports, by id; empty means all of them.
std::vector<std::string> SomePorts(const App& a, Pick& pick) {
  std::vector<std::string> out;
  for (const AppPort& p : a.Ports)
    if (pick.Coin()) out.push_back(p.ID);
  return out;
}

struct Mutation {
  const char* what;
  // Whether the comparison can confine the change (else it names nothing).
  bool confined;
  std::function<void(OrgRows&, Pick&)> apply;
};

const std::vector<Mutation>& Mutations() {
  static const std::vector<Mutation> kMutations = {
      {"add a rule", true,
       [](OrgRows& rows, Pick& pick) {
         AccessRule r = pick.Of(rows.AccessRules);
         r.ID = "added-" + std::to_string(rows.AccessRules.size()) + "-" + std::to_string(pick.Below(1 << 20));
         r.Subject = AnySubject(rows, pick);
         r.AppID = pick.Of(rows.Apps).ID;
         r.Ports = SomePorts(AppOf(rows, r), pick);
         r.Created = kNow - 1min;
         rows.AccessRules.push_back(std::move(r));
       }},
      {"remove a rule", true,
       [](OrgRows& rows, Pick& pick) {
         rows.AccessRules.erase(rows.AccessRules.begin() + static_cast<std::ptrdiff_t>(pick.Below(rows.AccessRules.size())));
       }},
      {"another subject", true, [](OrgRows& rows, Pick& pick) { pick.Of(rows.AccessRules).Subject = AnySubject(rows, pick); }},
      {"another resource", true,
       [](OrgRows& rows, Pick& pick) {
         AccessRule& r = pick.Of(rows.AccessRules);
         r.AppID = pick.Of(rows.Apps).ID;
         r.Ports = SomePorts(AppOf(rows, r), pick);
       }},
      {"other services", true,
       [](OrgRows& rows, Pick& pick) {
         AccessRule& r = pick.Of(rows.AccessRules);
         r.Ports = SomePorts(AppOf(rows, r), pick);
       }},
      {"a time window", true,
       [](OrgRows& rows, Pick& pick) {
         AccessRule& r = pick.Of(rows.AccessRules);
         switch (pick.Below(4)) {
           case 0: r.ValidFrom = kNow + 1h; break;
           case 1: r.ValidUntil = kNow - 1h; break;
           case 2: r.ValidUntil = kNow + 30min; break;
           default: r.ValidFrom = {}, r.ValidUntil.reset(); break;
         }
       }},
      {"approval", true,
       [](OrgRows& rows, Pick& pick) {
         AccessRule& r = pick.Of(rows.AccessRules);
         r.NeedsApproval = pick.Coin();
         r.Approved = pick.Coin();
       }},
      {"a device check", true,
       [](OrgRows& rows, Pick& pick) {
         AccessRule& r = pick.Of(rows.AccessRules);
         r.DeviceCheckID = pick.Coin() ? std::string() : pick.Of(rows.DeviceChecks).first;
       }},
      {"path, SSH logins and internet mode", true,
       [](OrgRows& rows, Pick& pick) {
         AccessRule& r = pick.Of(rows.AccessRules);
         static const char* const kPaths[] = {"any", "internal_only", "external_only"};
         static const char* const kModes[] = {"", "optional", "default", "required"};
         r.Path = kPaths[pick.Below(3)];
         r.SSHUsers = pick.Coin() ? std::vector<std::string>{} : std::vector<std::string>{"root", "ops"};
         r.Internet = kModes[pick.Below(4)];
       }},
      {"a rule and a device's live state", true,
       [](OrgRows& rows, Pick& pick) {
         pick.Of(rows.AccessRules).Subject = AnySubject(rows, pick);
         Device& d = pick.Of(rows.Devices);
         d.Online = !d.Online;
         d.Endpoints = {netip::AddrPort(*netip::Addr::Parse("192.0.2.7"), 41641)};
       }},
      {"a rule and a device's name", true,
       [](OrgRows& rows, Pick& pick) {
         pick.Of(rows.AccessRules).Ports.clear();
         pick.Of(rows.Devices).Name += "-renamed";
       }},
      {"a rule and a team's name", false,
       [](OrgRows& rows, Pick& pick) {
         pick.Of(rows.AccessRules).Subject = AnySubject(rows, pick);
         pick.Of(rows.Teams).second += "-renamed";
       }},
      {"a resource's description", false, [](OrgRows& rows, Pick& pick) { pick.Of(rows.Apps).Description += " (moved)"; }},
      {"a membership", false,
       [](OrgRows& rows, Pick& pick) {
         std::string& role = pick.Of(rows.Memberships).second.RoleID;
         role = role.empty() ? rows.Roles.front().first : std::string();
       }},
      {"a partner's rows", false,
       [](OrgRows& rows, Pick&) {
         // A partner loaded anew with other rows.
         OrgRows p;
         p.Org = rows.Partners->front()->org();
         p.Org.Name += " (renamed)";
         rows.Partners->front() = BuildSnapshot(std::move(p));
       }},
  };
  return kMutations;
}

TEST(AffectedByReload, NamesEveryMapThatARuleChangeChanges) {
  SynthOptions o;
  o.seed = 11;
  o.devices = 120;
  o.rules = 80;
  o.domains = 8;
  o.now = kNow;
  OrgRows rows = Synthesize(o).rows;
  std::shared_ptr<OrgState> before = BuildSnapshot(rows);
  std::map<std::string, controlproto::Netmap> held = Compile(*before, kNow, nullptr).maps;

  Pick pick(20261217);
  std::size_t named = 0, confined = 0;
  for (int step = 0; step < 32; ++step) {
    const Mutation& m = Mutations()[step < 15 ? static_cast<std::size_t>(step) % Mutations().size()
                                              : pick.Below(Mutations().size())];
    SCOPED_TRACE(::testing::Message() << "step " << step << ": " << m.what);
    m.apply(rows, pick);
    std::shared_ptr<OrgState> after = BuildSnapshot(rows);
    const std::optional<std::set<std::string>> got = AffectedByReload(*before, *after, kNow);
    const Compiled full = Compile(*after, kNow, nullptr);
    ASSERT_EQ(got.has_value(), m.confined);
    if (got) {
      ++confined;
      named += got->size();
      for (const auto& [id, nm] : full.maps) {
        if (!(held.at(id) == nm)) {
          EXPECT_TRUE(got->contains(id)) << "map of " << id << " changed";
        }
      }
      const std::vector<std::string> ids(got->begin(), got->end());
      for (auto& [id, nm] : Compile(*after, kNow, &ids).maps) held.insert_or_assign(id, std::move(nm));
      ASSERT_EQ(held.size(), full.maps.size());
      for (const auto& [id, nm] : full.maps) EXPECT_TRUE(held.at(id) == nm) << "published map of " << id;
    } else {
      held = full.maps;
    }
    before = std::move(after);
  }
  // Most rules reach a few devices: the maps named stay far below all.
  ASSERT_GT(confined, 0u);
  EXPECT_LT(named, confined * before->DeviceCount() / 2);
}

// Without any difference nothing is named; a change of one device's record
// names what a change of that device names.
TEST(AffectedByReload, AnEqualLoadNamesNothingAndADeviceWhatItReaches) {
  SynthOptions o;
  o.devices = 80;
  o.rules = 70;
  o.now = kNow;
  SynthOrg org = Synthesize(o);
  auto before = BuildSnapshot(org.rows);
  auto same = AffectedByReload(*before, *BuildSnapshot(org.rows), kNow);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());

  for (Device& d : org.rows.Devices)
    if (d.ID == org.client) d.Online = !d.Online;
  auto after = BuildSnapshot(org.rows);
  auto got = AffectedByReload(*before, *after, kNow);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Affected(*before, *after, static_cast<int>(ChangeKind::Device), org.client, kNow));
}

}  // namespace
}  // namespace kestramar::policy
