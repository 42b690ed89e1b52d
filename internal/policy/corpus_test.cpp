// Whole-compiler properties over a corpus of realistic organisations (the
// fixtures in testdata/corpus) and a small synthetic one:
//   - golden maps and verdicts (KM_UPDATE_GOLDEN=1 rewrites the files);
//   - the same bytes from rows read in any order, from repeated and
//     concurrent compilations;
//   - maps that stay equal across each validity window;
//   - Diff and Apply, through the compressed stream, rebuild every
//     successive map of a device (up to the order of its peers);
//   - Affected names every device whose map a device or user change alters;
//   - a Clone and its patches leave the original's maps and memo untouched;
//   - a clone patched with live state alone keeps its original's access
//     record and compiles the maps of a snapshot built with that state;
//   - maps updated from their previous ones after a live patch are the
//     bytes of a full compilation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "internal/controlproto/delta.h"
#include "internal/controlproto/json.h"
#include "internal/controlproto/stream.h"
#include "internal/policy/access.h"
#include "internal/policy/impact.h"
#include "internal/policy/live.h"
#include "internal/policy/report.h"
#include "internal/policy/synth.h"
#include "internal/policy/test_util.h"

namespace kestramar::policy {
namespace {

using namespace std::chrono_literals;
using testing::kNow;
using testing::ReadFile;

std::string CorpusDir() { return testing::DataPath("corpus/"); }

// One organisation of the corpus. The synthetic one is sampled: its
// change-impact checks take a few devices and users, not all.
struct Case {
  std::string name;
  OrgRows rows;
  std::size_t sample = 0;  // 0: every device and user
};

std::vector<std::string> CaseNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(CorpusDir(), ec)) {
    if (e.path().extension() == ".json") names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  names.push_back("synthetic");
  return names;
}

Case LoadCase(const std::string& name) {
  Case c;
  c.name = name;
  if (name == "synthetic") {
    SynthOptions o;
    o.devices = 60;
    o.rules = 60;
    o.partner_devices = 5;
    o.domains = 6;
    o.now = kNow;
    c.rows = Synthesize(o).rows;
    c.sample = 4;
    return c;
  }
  auto rows = ReadFixture(ReadFile(CorpusDir() + name + ".json"));
  EXPECT_TRUE(rows.has_value()) << name << ": " << (rows ? "" : rows.error().message());
  if (rows) c.rows = std::move(*rows);
  return c;
}

std::string Render(const OrgState& s, TimePoint now) { return RenderMaps(s, now) + RenderVerdicts(s, now); }

// The first line where two renderings part, for a readable failure.
std::string FirstDifference(const std::string& want, const std::string& got) {
  std::istringstream a(want), b(got);
  std::string la, lb;
  for (int line = 1;; ++line) {
    bool ea = !std::getline(a, la), eb = !std::getline(b, lb);
    if (ea && eb) return "no difference";
    if (ea != eb || la != lb) {
      return "line " + std::to_string(line) + ":\n  want: " + (ea ? "<end>" : la.substr(0, 400)) +
             "\n  got:  " + (eb ? "<end>" : lb.substr(0, 400));
    }
  }
}

// Where two one-line texts part, with some context.
std::string TextDifference(const std::string& want, const std::string& got) {
  std::size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  std::size_t from = i > 150 ? i - 150 : 0;
  return "at byte " + std::to_string(i) + ":\n  want ..." + want.substr(from, 300) + "\n  got  ..." +
         got.substr(from, 300);
}

template <class V>
void Shuffle(std::vector<V>& v, std::mt19937& rng) {
  std::shuffle(v.begin(), v.end(), rng);
}

// Every table of the rows in another order, and the lists whose order the
// snapshot defines itself.
void ShuffleRows(OrgRows& r, std::mt19937& rng) {
  Shuffle(r.Devices, rng);
  Shuffle(r.Users, rng);
  Shuffle(r.Teams, rng);
  Shuffle(r.Networks, rng);
  Shuffle(r.Roles, rng);
  Shuffle(r.Memberships, rng);
  Shuffle(r.OrgNodes, rng);
  Shuffle(r.Apps, rng);
  Shuffle(r.AccessRules, rng);
  Shuffle(r.Routes, rng);
  Shuffle(r.DeviceChecks, rng);
  Shuffle(r.Shares, rng);
  Shuffle(r.ForeignAddrs, rng);
  Shuffle(r.AddrsAbroad, rng);
  Shuffle(r.ForeignAppAddrs, rng);
  Shuffle(r.AppAddrsAbroad, rng);
  Shuffle(r.Domains, rng);
  Shuffle(r.Subscriptions, rng);
  Shuffle(r.ExternalExits, rng);
  Shuffle(r.AppAddrs, rng);
  Shuffle(r.LocalAppAddrs, rng);
  Shuffle(r.WireGuard, rng);
  Shuffle(r.SharedRelays, rng);
  for (Device& d : r.Devices) Shuffle(d.Flags, rng);
  for (App& a : r.Apps) Shuffle(a.Ports, rng);
}

class Corpus : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    c_ = LoadCase(GetParam());
    ASSERT_FALSE(c_.rows.Devices.empty()) << GetParam();
  }
  std::shared_ptr<OrgState> Build() const { return BuildSnapshot(c_.rows); }
  Case c_;
};

TEST_P(Corpus, GoldenMapsAndVerdicts) {
  if (c_.name == "synthetic") GTEST_SKIP() << "the synthetic organisation has no golden file";
  const std::string path = CorpusDir() + c_.name + ".golden";
  const std::string got = Render(*Build(), kNow);
  const char* update = std::getenv("KM_UPDATE_GOLDEN");
  if (update && *update) std::ofstream(path, std::ios::binary) << got;
  const std::string want = ReadFile(path);
  EXPECT_TRUE(got == want) << path << " differs at " << FirstDifference(want, got);
}

TEST_P(Corpus, SameBytesWhateverTheRowOrderAndTheCallers) {
  auto s = Build();
  const std::string want = Render(*s, kNow);
  EXPECT_EQ(Render(*s, kNow), want) << "a second compilation of one snapshot";

  std::mt19937 rng(20260301);
  for (int round = 0; round < 4; ++round) {
    OrgRows r = c_.rows;
    ShuffleRows(r, rng);
    std::string got = Render(*BuildSnapshot(std::move(r)), kNow);
    EXPECT_TRUE(got == want) << "round " << round << ": " << FirstDifference(want, got);
  }

  // Fresh snapshot: the threads race for its first access computation.
  auto fresh = Build();
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = Render(*fresh, kNow); });
  for (std::thread& t : threads) t.join();
  for (const std::string& g : got) EXPECT_TRUE(g == want) << FirstDifference(want, g);
}

// The moments at which a fixture's maps are compiled in turn: now, then
// each next change time the compiler reports (a few of them), then a day
// and a month later.
std::vector<TimePoint> Moments(const OrgRows& rows) {
  std::vector<TimePoint> out{kNow};
  TimePoint t = kNow;
  for (int i = 0; i < 6; ++i) {
    Compiled c = Compile(*BuildSnapshot(rows), t, nullptr);
    if (!c.next) break;
    EXPECT_GT(*c.next, t) << "the next change lies after the moment of compilation";
    t = *c.next;
    out.push_back(t);
  }
  out.push_back(std::max(t, kNow + 24h) + 1s);
  out.push_back(out.back() + 24h * 30);
  return out;
}

TEST_P(Corpus, MapsHoldForTheirWholeValidityWindow) {
  for (TimePoint t : Moments(c_.rows)) {
    Compiled at = Compile(*Build(), t, nullptr);
    if (!at.next) continue;
    // A fresh snapshot, so the later moment gets an access computation of
    // its own instead of the remembered one.
    Compiled before_next = Compile(*Build(), *at.next - 1s, nullptr);
    for (const auto& [id, nm] : at.maps) {
      EXPECT_TRUE(before_next.maps[id] == nm)
          << id << " changed between " << controlproto::FormatTime(t) << " and one second before "
          << controlproto::FormatTime(*at.next);
    }
  }
}

controlproto::Netmap ByPeerId(controlproto::Netmap m) {
  m.peers.sort([](const auto& a, const auto& b) { return a.id < b.id; });
  return m;
}

// What a node holds after reading a map stream: the messages that Diff
// makes of successive maps, compressed, decoded and applied.
class Receiver {
 public:
  Receiver() : writer_(controlproto::NewStreamWriter([this](std::string_view b) {
                 bytes_.append(b);
                 return base::Ok();
               }).value()) {}

  // Sends the change to `next` and returns the map that the node rebuilt.
  std::optional<controlproto::Netmap> Send(const controlproto::Netmap& next) {
    std::optional<controlproto::MapResponse> msg = controlproto::Diff(sent_ ? &*sent_ : nullptr, next);
    sent_ = next;
    if (!msg) return held_;
    EXPECT_TRUE(writer_.Write(*msg));
    EXPECT_TRUE(decoder_.Feed(bytes_));
    bytes_.clear();
    controlproto::MapResponse got;
    auto more = decoder_.Next(got);
    EXPECT_TRUE(more.has_value() && *more) << "one message per change";
    if (!more || !*more) return std::nullopt;
    held_ = controlproto::Apply(held_ ? &*held_ : nullptr, got);
    return held_;
  }

 private:
  std::string bytes_;
  controlproto::StreamWriter writer_;
  controlproto::StreamDecoder decoder_;
  std::optional<controlproto::Netmap> sent_, held_;
};

TEST_P(Corpus, DiffAndApplyRebuildEverySuccessiveMap) {
  // Successive snapshots: the moments above, then live state that changes
  // on one device after another (online state, endpoints, home relay).
  std::vector<std::map<std::string, controlproto::Netmap>> steps;
  const std::vector<TimePoint> moments = Moments(c_.rows);
  for (TimePoint t : moments) steps.push_back(Compile(*Build(), t, nullptr).maps);
  std::shared_ptr<OrgState> s = Build();
  std::size_t n = c_.sample ? std::min(c_.sample, s->DeviceCount()) : s->DeviceCount();
  for (DevIdx i = 0; i < n; ++i) {
    s = s->Clone();
    std::string id = s->DeviceAt(i).ID;
    s->PatchDevice(id, [&](Device& d) {
      d.Online = !d.Online;
      d.Endpoints = {AddrPort(Addr::V4(203, 0, 113, static_cast<std::uint8_t>(i)), 41641)};
      d.HomeRelay = d.HomeRelay == 1 ? 2 : 1;
    });
    steps.push_back(Compile(*s, moments.back(), nullptr).maps);
  }

  std::map<std::string, Receiver> nodes;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    for (const auto& [id, nm] : steps[k]) {
      std::optional<controlproto::Netmap> held = nodes[id].Send(nm);
      ASSERT_TRUE(held.has_value()) << id << " at step " << k;
      // A receiver keeps its own order of peers (new ones go to the end), so
      // peers compare in id order.
      controlproto::Netmap want = ByPeerId(nm), got = ByPeerId(*held);
      EXPECT_TRUE(got == want) << id << " at step " << k << ": the node rebuilt another map, "
                               << TextDifference(testing::J(want), testing::J(got));
    }
  }
}

// One change of a device or a user between two snapshots.
struct Change {
  std::string what;
  int kind = 0;
  std::string id;
  std::shared_ptr<OrgState> after;
};

std::vector<Change> Changes(const Case& c, const std::shared_ptr<OrgState>& before) {
  std::vector<Change> out;
  const OrgRows& rows = c.rows;
  auto rebuilt = [&](const std::function<void(OrgRows&)>& edit) {
    OrgRows r = rows;
    edit(r);
    return BuildSnapshot(std::move(r));
  };
  std::size_t nd = c.sample ? std::min(c.sample, rows.Devices.size()) : rows.Devices.size();
  for (std::size_t i = 0; i < nd; ++i) {
    const std::string id = rows.Devices[i].ID;
    auto device = [&](const std::string& what, const std::function<void(Device&)>& edit) {
      out.push_back({what + " " + id, static_cast<int>(ChangeKind::Device), id, rebuilt([&](OrgRows& r) {
                       for (Device& d : r.Devices)
                         if (d.ID == id) edit(d);
                     })});
    };
    auto live = before->Clone();
    live->PatchDevice(id, [&](Device& d) {
      d.Online = !d.Online;
      d.Endpoints = {AddrPort(Addr::V4(192, 0, 2, 200), 4000)};
      d.DiscoKey = controlproto::DiscoKey::FromBytes(controlproto::KeyBytes{1, 2, 3});
    });
    out.push_back({"live state of " + id, static_cast<int>(ChangeKind::Device), id, live});
    device("blocked toggled on", [](Device& d) { d.Blocked = !d.Blocked; });
    device("approval toggled on", [](Device& d) { d.Approved = !d.Approved; });
    device("flags and capabilities cleared on", [](Device& d) { d.Flags.clear(), d.Capabilities.clear(); });
    device("key expired on", [](Device& d) { d.KeyExpiry = kNow - 1s; });
    device("new node key on", [](Device& d) { d.NodeKey = FixtureKey(d.ID + "-rekeyed"); });
    out.push_back({"removal of " + id, static_cast<int>(ChangeKind::Device), id, rebuilt([&](OrgRows& r) {
                     std::erase_if(r.Devices, [&](const Device& d) { return d.ID == id; });
                   })});
  }
  std::size_t nu = c.sample ? std::min(c.sample, rows.Users.size()) : rows.Users.size();
  for (std::size_t i = 0; i < nu; ++i) {
    const std::string id = rows.Users[i].ID;
    auto user = [&](const std::string& what, const std::function<void(User&)>& edit) {
      out.push_back({what + " " + id, static_cast<int>(ChangeKind::User), id, rebuilt([&](OrgRows& r) {
                       for (User& u : r.Users)
                         if (u.ID == id) edit(u);
                     })});
    };
    user("activity toggled of", [](User& u) { u.Active = !u.Active; });
    user("a fresh sign-in of", [](User& u) { u.LastLogin = kNow - 1min; });
    user("a stale sign-in of", [](User& u) { u.LastLogin = kNow - 24h * 10; });
    user("a new e-mail address of", [](User& u) { u.Email = "renamed-" + u.Email; });
  }
  return out;
}

TEST_P(Corpus, AffectedNamesEveryChangedMap) {
  auto before = Build();
  const Compiled old = Compile(*before, kNow, nullptr);
  for (const Change& ch : Changes(c_, before)) {
    std::set<std::string> affected = Affected(*before, *ch.after, ch.kind, ch.id, kNow);
    const Compiled now = Compile(*ch.after, kNow, nullptr);
    for (const auto& [id, nm] : now.maps) {
      auto it = old.maps.find(id);
      bool changed = it == old.maps.end() || !(it->second == nm);
      if (changed && !affected.count(id)) ADD_FAILURE() << ch.what << ": the map of " << id << " changed unannounced";
    }
  }
}

TEST_P(Corpus, CloneAndItsPatchesLeaveTheOriginalAlone) {
  auto s = Build();
  const std::string want = Render(*s, kNow);
  std::shared_ptr<Access> memo = s->accessAt(kNow);

  auto clone = s->Clone();
  EXPECT_TRUE(Render(*clone, kNow) == want) << "an unpatched clone compiles like its original";
  for (DevIdx i = 0; i < clone->DeviceCount(); ++i) {
    std::string id = clone->DeviceAt(i).ID;
    clone->PatchDevice(id, [&](Device& d) {
      d.Online = !d.Online;
      d.Endpoints = {AddrPort(Addr::V4(198, 51, 100, 99), static_cast<std::uint16_t>(1000 + i))};
      d.NodeKey = FixtureKey("patched-" + d.ID);
    });
  }
  for (const auto& [org, partner] : s->partners()) {
    OrgState* p = clone->MutablePartner(org);
    ASSERT_NE(p, nullptr);
    for (DevIdx i = 0; i < p->DeviceCount(); ++i) {
      std::string id = p->DeviceAt(i).ID;
      p->PatchDevice(id, [](Device& d) { d.Online = !d.Online; });
    }
  }
  auto grandchild = clone->Clone();
  grandchild->PatchDevice(grandchild->DeviceAt(0).ID, [](Device& d) { d.Blocked = !d.Blocked; });

  const std::string patched = Render(*clone, kNow);
  Render(*grandchild, kNow);
  EXPECT_NE(patched, want) << "the patches show in the clone";
  EXPECT_TRUE(Render(*s, kNow) == want) << FirstDifference(want, Render(*s, kNow));
  EXPECT_EQ(s->accessAt(kNow), memo) << "the original keeps its remembered access record";
  EXPECT_TRUE(Render(*clone, kNow) == patched) << "a clone of the clone left the clone alone";
}

TEST_P(Corpus, LiveStatePatchesKeepTheAccessRecord) {
  auto s = Build();
  const std::shared_ptr<Access> original = s->accessAt(kNow);
  auto clone = s->Clone();
  OrgRows rows = c_.rows;
  std::uint8_t n = 0;
  auto live = [&](Device& d) {
    ++n;
    d.Online = !d.Online;
    d.Endpoints = {AddrPort(Addr::V4(198, 51, 100, n), static_cast<std::uint16_t>(2000 + n))};
    d.DiscoKey = controlproto::DiscoKey::FromBytes(controlproto::KeyBytes{n, 7});
    d.HomeRelay = d.HomeRelay == 1 ? 2 : 1;
    d.LastSeen = kNow - std::chrono::seconds(n);
    d.RelayCert = d.RelayCert.empty() ? "" : "ab" + d.RelayCert;
  };
  // The same live state on the clone's records and on the rows of a fresh
  // snapshot, partners included.
  for (Device& d : rows.Devices) {
    live(d);
    Device want = d;
    clone->PatchDevice(d.ID, [&](Device& patched) { patched = want; });
  }
  if (rows.Partners) {
    for (std::shared_ptr<OrgState>& p : *rows.Partners) {
      p = p->Clone();
      OrgState* mine = clone->MutablePartner(p->org().ID);
      ASSERT_NE(mine, nullptr);
      for (DevIdx i = 0; i < p->DeviceCount(); ++i) {
        Device want = p->DeviceAt(i);
        live(want);
        p->PatchDevice(want.ID, [&](Device& d) { d = want; });
        mine->PatchDevice(want.ID, [&](Device& d) { d = want; });
      }
    }
  }
  auto fresh = BuildSnapshot(std::move(rows));

  EXPECT_EQ(clone->accessAt(kNow), original) << "the clone computed its access again";
  const std::string want = Render(*fresh, kNow), got = Render(*clone, kNow);
  EXPECT_TRUE(got == want) << FirstDifference(want, got);
}

// Each device of the organisation and of its partners in turn goes online
// or offline with new endpoints, keys and home relay; the maps CompileLive
// builds from the previous ones are the bytes of a full compilation of the
// patched snapshot. The corpus has plain peers, exits, relays, gateways
// with competing routes, devices seen by many maps and devices with shares.
// A patch of more than live state and a moment outside the previous maps'
// access record compile whole, to the same bytes; many patches at once
// (each map's peers walked once) update the previous maps to them too.
TEST_P(Corpus, LivePatchesUpdateMapsToTheBytesOfACompilation) {
  auto before = Build();
  const Compiled prev = Compile(*before, kNow, nullptr);
  std::vector<std::string> ids;
  for (const auto& [id, nm] : prev.maps) ids.push_back(id);
  const PreviousMap lookup = testing::PreviousIn(prev);
  auto check = [&](const std::string& what, const OrgState& after, TimePoint at) {
    const Compiled got = CompileLive(*before, after, at, ids, prev.access, lookup);
    const Compiled want = Compile(after, at, &ids);
    EXPECT_EQ(got.next, want.next) << what;
    EXPECT_EQ(got.maps.size(), want.maps.size()) << what;
    for (const auto& [id, nm] : want.maps) {
      auto g = got.maps.find(id);
      if (g == got.maps.end()) {
        ADD_FAILURE() << what << ": no map of " << id;
      } else if (controlproto::ToJSON(g->second) != controlproto::ToJSON(nm)) {
        ADD_FAILURE() << what << ", map of " << id << ": "
                      << FirstDifference(RenderMap(id, nm), RenderMap(id, g->second));
      }
      if (auto c = got.changed.find(id); c != got.changed.end()) {
        EXPECT_EQ(c->second, !(prev.maps.at(id) == nm)) << what << ": whether the map of " << id << " changed";
      }
    }
    return got.updated;
  };
  std::uint8_t n = 0;
  auto live = [&](Device& d) {
    ++n;
    d.Online = !d.Online;
    d.LastSeen = kNow - std::chrono::seconds(n);
    d.Endpoints = {AddrPort(Addr::V4(198, 51, 100, n), static_cast<std::uint16_t>(3000 + n))};
    d.DiscoKey = controlproto::DiscoKey::FromBytes(controlproto::KeyBytes{n, 9});
    d.HomeRelay = d.HomeRelay == 901 ? 1 : 901;
    // A relay's certificate is replaced or withdrawn.
    if (!d.RelayCert.empty()) d.RelayCert = n % 2 ? std::string() : "f0" + std::to_string(n);
  };
  // Every other patch lands later than the previous maps were compiled, yet
  // within their access record: what the maps copy must not read the moment.
  const TimePoint later =
      prev.access && prev.access->next ? kNow + (*prev.access->next - kNow) / 2 : kNow + std::chrono::hours(1);
  const std::size_t step = c_.sample ? std::max<std::size_t>(1, before->DeviceCount() / c_.sample) : 1;
  std::size_t updated = 0;
  for (DevIdx i = 0; i < before->DeviceCount(); i += static_cast<DevIdx>(step)) {
    auto after = before->Clone();
    after->PatchDevice(before->DeviceAt(i).ID, live);
    const bool late = (i / step) % 2 == 1;
    updated += check("online patch of " + before->DeviceAt(i).ID + (late ? " later" : ""), *after, late ? later : kNow);
  }
  for (const auto& [org, partner] : before->partners()) {
    for (DevIdx i = 0; partner && i < partner->DeviceCount(); i += static_cast<DevIdx>(step)) {
      auto after = before->Clone();
      after->MutablePartner(org)->PatchDevice(partner->DeviceAt(i).ID, live);
      updated += check("online patch of partner device " + partner->DeviceAt(i).ID, *after, kNow);
    }
  }
  const bool any_active = std::any_of(prev.maps.begin(), prev.maps.end(),
                                      [](const auto& m) { return m.second.status.state == "active"; });
  if (any_active) {
    EXPECT_GT(updated, 0u) << "no map was updated from its previous one";
  }

  auto blocked = before->Clone();
  blocked->PatchDevice(before->DeviceAt(0).ID, [](Device& d) { d.Blocked = !d.Blocked; });
  EXPECT_EQ(check("a blocked device", *blocked, kNow), 0u);
  // More patched devices than kLivePatchLimit: each map walks its peers.
  auto all = before->Clone();
  for (DevIdx i = 0; i < before->DeviceCount() && i <= kLivePatchLimit; ++i) all->PatchDevice(before->DeviceAt(i).ID, live);
  if (before->DeviceCount() > kLivePatchLimit) {
    const std::size_t walked = check("many patches", *all, kNow);
    if (any_active) {
      EXPECT_GT(walked, 0u) << "no map was updated from its previous one";
    }
  }
  if (prev.access && prev.access->next) {
    auto later = before->Clone();
    later->PatchDevice(before->DeviceAt(0).ID, live);
    EXPECT_EQ(check("past the access record", *later, *prev.access->next), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Organisations, Corpus, ::testing::ValuesIn(CaseNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace kestramar::policy
