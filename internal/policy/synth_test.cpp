/*
 * Checks the synthetic organisation at two levels: the raw rows, and what the policy code makes of
 * them. Each test starts from the options of Small, adjusts them where needed and calls
 * Synthesize. Record coverage and id format are read straight from the rows, while the determinism
 * and shape tests first pass them through BuildSnapshot and then render or compile maps for a
 * chosen list of device ids. Time is pinned to kNow throughout, so results depend on the options
 * alone.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "internal/policy/report.h"
#include "internal/policy/synth.h"
#include "internal/policy/test_util.h"

namespace kestramar::policy {
namespace {

using testing::kNow;

// Sets both team sizes explicitly, since a zero would derive them from the device count: 400
// devices would give 200 hub peers, not 120. Partners stay at the default of 2, which the share
// count below relies on.
SynthOptions Small(std::uint64_t seed = 1) {
  SynthOptions o;
  o.seed = seed;
  o.devices = 400;
  o.rules = 150;
  o.hub_peers = 120;
  o.exit_users = 40;
  o.now = kNow;
  return o;
}

TEST(Synth, HasEveryKindOfRecordTheCompilerReads) {
  SynthOrg org = Synthesize(Small());
  const OrgRows& r = org.rows;
  EXPECT_EQ(r.Devices.size(), 400u);
  EXPECT_EQ(r.AccessRules.size(), 150u);
  std::set<std::string> kinds, wireguard, subjects, paths, app_kinds;
  for (const Device& d : r.Devices) {
    kinds.insert(std::string(DeviceKindText(d.Kind)));
    if (!d.WireGuard.empty()) wireguard.insert(d.WireGuard);
  }
  for (const AccessRule& x : r.AccessRules) {
    const Subject& s = x.Subject;
    // The first filled selector wins, and "device" is the fallback when none of the others is set.
    subjects.insert(s.Everyone ? "everyone" : !s.UserID.empty() ? "user" : !s.TeamID.empty() ? "team"
                                            : !s.RoleID.empty() ? "role" : "device");
    paths.insert(x.Path);
  }
  bool container = false, named = false, patterns = false;
  for (const App& a : r.Apps) {
    app_kinds.insert(std::string(AppKindText(a.Kind)));
    container |= a.Container;
    named |= a.Kind == AppKind::kApp && !a.Container && a.Host.find(".internal") != std::string::npos;
    patterns |= !a.Patterns.empty();
  }
  // Exact set equality, so an unexpected extra kind fails as well as a missing one.
  EXPECT_EQ(kinds, (std::set<std::string>{"external_exit", "gateway_stack", "otg_user", "stationary_network",
                                          "stationary_user"}));
  EXPECT_EQ(wireguard, (std::set<std::string>{"network", "phone"}));
  EXPECT_EQ(subjects, (std::set<std::string>{"device", "everyone", "role", "team", "user"}));
  EXPECT_EQ(paths, (std::set<std::string>{"any", "domains", "external_only", "internal_only"}));
  EXPECT_EQ(app_kinds, (std::set<std::string>{"app", "internet", "subnet"}));
  EXPECT_TRUE(container && named && patterns);
  EXPECT_FALSE(r.OrgNodes.empty());
  EXPECT_FALSE(r.ExternalExits.empty());
  EXPECT_FALSE(r.WireGuard.empty());
  EXPECT_FALSE(r.Domains.empty());
  ASSERT_TRUE(r.Partners.has_value());
  EXPECT_EQ(r.Partners->size(), 2u);
  // Two partners, each with one share in each direction: 2 x 2 = 4.
  EXPECT_EQ(r.Shares.size(), 4u);
}

// The maps of the shaped devices and of the first devices in id order.
std::string Sample(const SynthOptions& o) {
  SynthOrg org = Synthesize(o);
  auto s = BuildSnapshot(org.rows);
  std::vector<std::string> ids{org.hub_gateway, org.hub_exit, org.client, org.roaming};
  for (DevIdx i = 0; i < 10; ++i) ids.push_back(s->DeviceAt(i).ID);
  return RenderMaps(*s, kNow, &ids);
}

TEST(Synth, OneSeedOneOrganisation) {
  const std::string a = Sample(Small(7));
  EXPECT_EQ(a, Sample(Small(7)));
  // Without this, a generator that ignored its seed would pass.
  EXPECT_NE(a, Sample(Small(8)));
}

TEST(Synth, ShapedDevicesHaveTheirShapes) {
  // Large enough for the client's 46 services.
  SynthOptions o = Small();
  // Only the device count grows; the teams stay at 120 and 40 because Small fixed them.
  o.devices = 1200;
  SynthOrg org = Synthesize(o);
  auto s = BuildSnapshot(org.rows);
  std::vector<std::string> ids{org.hub_gateway, org.hub_exit, org.client, org.roaming};
  Compiled c = Compile(*s, kNow, &ids);
  EXPECT_GE(c.maps[org.hub_gateway].peers.size(), 110u) << "most of the 120 devices of the office team";
  // A set, because one user may own several peers; peers without a user are skipped.
  std::set<std::string> exit_users;
  for (const controlproto::Node& p : c.maps[org.hub_exit].peers)
    if (p.user) exit_users.insert(p.user->id);
  EXPECT_GE(exit_users.size(), 36u) << "most of the 40 travellers";
  EXPECT_GE(c.maps[org.client].peers.size(), 45u);
  EXPECT_LE(c.maps[org.client].peers.size(), 55u);
  EXPECT_EQ(c.maps[org.roaming].status.state, "active");
  EXPECT_TRUE(s->FindDevice(org.roaming)->Online);
}

TEST(Synth, UuidIdsAreWellFormedAndDistinct) {
  SynthOptions o = Small();
  o.uuid_ids = true;
  SynthOrg org = Synthesize(o);
  // The 7 is the UUID version digit, and [89ab] holds the variant bits.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Shared by all four tables, so a device and a user with the same id also fail.
  std::set<std::string> seen;
  auto check = [&](const std::string& id) {
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  };
  for (const Device& d : org.rows.Devices) check(d.ID);
  for (const User& u : org.rows.Users) check(u.ID);
  for (const App& a : org.rows.Apps) check(a.ID);
  for (const AccessRule& r : org.rows.AccessRules) check(r.ID);
  // Names stay readable, and the snapshot compiles the same shapes.
  EXPECT_EQ(BuildSnapshot(org.rows)->FindDevice(org.client)->Name, "lap-00000");
}

}  // namespace
}  // namespace kestramar::policy
