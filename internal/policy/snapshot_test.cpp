#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <random>

#include "internal/policy/test_util.h"

namespace kestramar::policy {

// Holds a snapshot's lock as a Clone or a patch of it would.
struct OrgStateTestPeer {
  static std::unique_lock<std::mutex> Hold(const OrgState& s) { return std::unique_lock(s.mu_); }
};

namespace {

using testing::kNow;
using testing::Load;
using testing::T;

constexpr std::string_view kPartnered = R"({
  "org": {"id": "o1", "slug": "acme"},
  "users": [{"id": "u1", "email": "ann@acme.test"}],
  "devices": [{"id": "d1", "owner": "u1", "addrs": ["100.64.0.1"]},
              {"id": "d2", "owner": "u1", "addrs": ["100.64.0.2"]}],
  "apps": [{"id": "web", "hostDevice": "d2", "ports": ["tcp/80"]}],
  "rules": [{"id": "r1", "subject": "user:u1", "app": "web"}],
  "shares": [{"id": "s1", "source": "o2", "target": "o1", "app": "db", "subjects": ["user:u1"]}],
  "partners": [{"org": {"id": "o2", "slug": "beta"},
                "devices": [{"id": "p1", "kind": "stationary_network", "addrs": ["100.70.0.1"]}]}]
})";

TEST(Snapshot, CloneIsolatesDevicesAndPartners) {
  auto src = Load(kPartnered);
  auto copy = src->Clone();

  ASSERT_TRUE(copy->PatchDevice("d1", [](Device& d) { d.Online = true; }));
  ASSERT_TRUE(copy->MutablePartner("o2")->PatchDevice("p1", [](Device& d) { d.HomeRelay = 901; }));
  EXPECT_FALSE(copy->PatchDevice("nope", [](Device&) {}));

  EXPECT_TRUE(copy->FindDevice("d1")->Online);
  EXPECT_FALSE(src->FindDevice("d1")->Online);
  EXPECT_EQ(copy->FindPartner("o2")->FindDevice("p1")->HomeRelay, 901);
  EXPECT_EQ(src->FindPartner("o2")->FindDevice("p1")->HomeRelay, 0);
  // Unpatched records and every other table stay shared.
  EXPECT_EQ(copy->FindDevice("d2"), src->FindDevice("d2"));
  EXPECT_EQ(&copy->tables(), &src->tables());
  EXPECT_NE(copy->FindPartner("o2"), src->FindPartner("o2"));

  // A snapshot without partners clones to one without partners.
  auto lone = Load(R"({"org": {"id": "o3"}})");
  EXPECT_FALSE(lone->Clone()->has_partners());
  EXPECT_TRUE(copy->has_partners());
}

TEST(Snapshot, PatchMayNotChangeIndexedFields) {
  auto s = Load(kPartnered)->Clone();
  EXPECT_THROW(s->PatchDevice("d1", [](Device& d) { d.OwnerUserID = "u2"; }), std::logic_error);
  EXPECT_EQ(s->FindDevice("d1")->OwnerUserID, "u1");
}

TEST(Snapshot, CloneStartsWithoutMemo) {
  auto src = Load(kPartnered);
  auto before = src->accessAt(kNow);
  EXPECT_EQ(src->accessAt(kNow), before);

  auto copy = src->Clone();
  copy->PatchDevice("d2", [](Device& d) { d.Blocked = true; });
  auto fresh = copy->accessAt(kNow);
  EXPECT_NE(fresh, before);
  EXPECT_TRUE(fresh->flows.empty());
  EXPECT_EQ(before->flows.size(), 1u);
}

TEST(Snapshot, LiveStatePatchesKeepTheAccessRecord) {
  auto src = Load(kPartnered);
  auto before = src->accessAt(kNow);

  auto live = src->Clone();
  live->PatchDevice("d2", [](Device& d) {
    d.Online = true;
    d.Endpoints = {AddrPort(Addr::V4(192, 0, 2, 7), 41641)};
  });
  EXPECT_EQ(live->accessAt(kNow), before);
  EXPECT_EQ(live->Clone()->accessAt(kNow), before) << "a clone of the clone keeps it too";
  // The maps read the patched record through the shared flows.
  std::vector<std::string> ids{"d1"};
  const controlproto::Netmap nm = Compile(*live, kNow, &ids).maps.at("d1");
  ASSERT_EQ(nm.peers.size(), 1u);
  EXPECT_EQ(nm.peers[0].endpoints, live->FindDevice("d2")->Endpoints);
  // A moment outside the record's window computes afresh.
  EXPECT_NE(src->Clone()->accessAt(kNow - std::chrono::seconds(1)), before);

  // Patches that change what the computation reads, on the snapshot or on
  // a partner, compute afresh; so does a patch after a computation.
  const std::pair<const char*, std::function<void(OrgState&)>> inputs[] = {
      {"posture", [](OrgState& s) { s.PatchDevice("d1", [](Device& d) { d.OSVersion = "99"; }); }},
      {"capabilities", [](OrgState& s) { s.PatchDevice("d2", [](Device& d) { d.Capabilities = {"ssh"}; }); }},
      {"partner key expiry", [](OrgState& s) {
         s.MutablePartner("o2")->PatchDevice("p1", [](Device& d) { d.KeyExpiry = kNow; });
       }},
  };
  for (const auto& [what, patch] : inputs) {
    auto copy = src->Clone();
    patch(*copy);
    EXPECT_NE(copy->Clone()->accessAt(kNow), before) << what << ", on a clone of the clone";
    EXPECT_NE(copy->accessAt(kNow), before) << what;
  }
  live->PatchDevice("d1", [](Device& d) { d.Blocked = true; });
  EXPECT_NE(live->accessAt(kNow), before);
}

TEST(Snapshot, PatchAfterComputationDropsTheResult) {
  auto s = Load(kPartnered)->Clone();
  auto before = s->accessAt(kNow);
  s->PatchDevice("d2", [](Device& d) { d.Blocked = true; });
  EXPECT_EQ(before->flows.size(), 1u);  // the old record stays readable
  EXPECT_TRUE(s->accessAt(kNow)->flows.empty());
}

// One organisation's snapshot held inside a Clone or a patch holds up no
// other organisation's, and its own work goes on once it is let go.
TEST(Snapshot, OrganisationsNeverWaitForEachOthersLock) {
  auto held = Load(kPartnered);
  auto other = Load(kPartnered);
  std::future<std::shared_ptr<OrgState>> other_done, held_done;  // joined after the lock is let go
  auto lock = OrgStateTestPeer::Hold(*held);

  other_done = std::async(std::launch::async, [&] {
    auto copy = other->Clone();
    // Both patches change what the access computation reads, so both take
    // the patched snapshot's lock.
    copy->PatchDevice("d2", [](Device& d) { d.Blocked = true; });
    copy->MutablePartner("o2")->PatchDevice("p1", [](Device& d) { d.Blocked = true; });
    return copy->Clone();
  });
  ASSERT_EQ(other_done.wait_for(std::chrono::minutes(2)), std::future_status::ready)
      << "another organisation's Clone and patches waited for this snapshot's lock";
  EXPECT_TRUE(other_done.get()->accessAt(kNow)->flows.empty());

  held_done = std::async(std::launch::async, [&] { return held->Clone(); });
  lock.unlock();
  EXPECT_EQ(held_done.get()->accessAt(kNow)->flows.size(), 1u);
}

TEST(Snapshot, Status) {
  TableBuilder b;
  b.AddUser("ann");
  b.AddUser("gone").Active = false;
  b.AddDevice("active", "ann");
  b.AddDevice("blocked", "gone").Blocked = true;
  b.AddDevice("owner_off", "gone");
  b.AddDevice("no_user", "ghost");
  b.AddDevice("expired", "ann").KeyExpiry = kNow;
  b.AddDevice("expires_later", "ann").KeyExpiry = kNow + std::chrono::seconds(1);
  b.AddDevice("unapproved", "ann").Approved = false;
  b.AddDevice("no_key", "ann").NodeKey = {};
  b.AddDevice("network_dev");
  auto s = b.Build();
  const std::pair<const char*, const char*> want[] = {
      {"active", "active"},          {"blocked", "blocked"},
      {"owner_off", "owner_suspended"}, {"no_user", "owner_suspended"},
      {"expired", "key_expired"},    {"expires_later", "active"},
      {"unapproved", "pending_approval"}, {"no_key", "pending_approval"},
      {"network_dev", "active"},
  };
  for (auto [id, state] : want) EXPECT_EQ(s->Status(*s->FindDevice(id), kNow), state) << id;

  b.Org().Active = false;
  auto off = b.Build();
  for (auto [id, state] : want) EXPECT_EQ(off->Status(*off->FindDevice(id), kNow), "org_suspended") << id;
}

TEST(Snapshot, OrdersDoNotDependOnRowOrder) {
  OrgRows rows;
  rows.Org = {"o1", "acme", "Acme", true};
  App a, b;
  a.ID = "a1";
  a.Name = "alpha";
  b.ID = "b1";
  b.Name = "beta";
  rows.Apps = {b, a};
  auto rule = [](std::string id, std::string app, TimePoint created) {
    AccessRule r;
    r.ID = std::move(id);
    r.AppID = std::move(app);
    r.Created = created;
    return r;
  };
  TimePoint t1 = T("2026-01-01T00:00:00Z"), t2 = T("2026-01-02T00:00:00Z");
  rows.AccessRules = {rule("r4", "b1", t1), rule("r3", "a1", t2), rule("r2", "a1", t1),
                      rule("r1", "a1", t1)};
  auto share = [](std::string id, std::string src, TimePoint created) {
    Share s;
    s.ID = std::move(id);
    s.Source = std::move(src);
    s.Target = "x";
    s.Created = created;
    return s;
  };
  rows.Shares = {share("in1", "o9", t2), share("out2", "o1", t1), share("out1", "o1", t1),
                 share("out3", "o1", t2), share("in0", "o9", t1)};

  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    OrgRows shuffled = rows;
    std::shuffle(shuffled.AccessRules.begin(), shuffled.AccessRules.end(), rng);
    std::shuffle(shuffled.Shares.begin(), shuffled.Shares.end(), rng);
    std::shuffle(shuffled.Apps.begin(), shuffled.Apps.end(), rng);
    auto s = BuildSnapshot(shuffled);
    std::vector<std::string> rule_ids, share_ids;
    for (const auto& r : s->access_rules()) rule_ids.push_back(r.ID);
    for (const auto& sh : s->shares()) share_ids.push_back(sh.ID);
    // By resource name, then creation time, then id.
    EXPECT_EQ(rule_ids, (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
    // Outgoing first, newest first, then incoming newest first; ties by id.
    EXPECT_EQ(share_ids, (std::vector<std::string>{"out3", "out1", "out2", "in1", "in0"}));
  }
}

TEST(Fixture, RefusesUnknownMembersAndBadValues) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({"devcies": []})", "fixture: unknown member \"devcies\""},
      {R"({"devices": [{"id": "d1", "adrs": []}]})", "fixture.devices[0]: unknown member \"adrs\""},
      {R"({"devices": [{"id": "d1", "addrs": ["100.64.0.300"]}]})", "fixture.devices[0].addrs"},
      {R"({"rules": [{"id": "r", "subject": "group:g"}]})", "invalid subject"},
      {R"({"apps": [{"id": "a", "ports": ["sctp80"]}]})", "invalid port"},
      {R"({"devices": [{"id": "d1", "kind": "gateway"}]})", "fixture.devices[0].kind: unknown device kind \"gateway\""},
      {R"({"apps": [{"id": "a", "kind": "Subnet"}]})", "fixture.apps[0].kind: unknown resource kind \"Subnet\""},
  };
  for (const Case& c : cases) {
    auto r = ReadFixture(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
  auto port = ParsePort("web=tcp/8000-8100:https");
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(*port, (AppPort{"web", 6, 8000, 8100, "https"}));
  EXPECT_EQ(*ParsePort("udp/53"), (AppPort{"udp/53", 17, 53, 53, "raw"}));
}

}  // namespace
}  // namespace kestramar::policy
