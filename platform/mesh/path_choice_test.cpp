// Path choice and home-region choice, each alone, in virtual time.

#include <gtest/gtest.h>

#include <set>

#include "platform/mesh/home_region.h"
#include "platform/mesh/peer_path.h"

namespace kestramar::mesh {
namespace {

using std::chrono::milliseconds;

// The last octet carries n, so a test can name an endpoint by a small number and read it back from
// the address.
netip::AddrPort Ep(int n) { return netip::AddrPort(netip::Addr::V4(198, 51, 100, static_cast<std::uint8_t>(n)), 41641); }

// One event in a peer's scripted life, at a time in milliseconds from the start of its case. Only
// a kTick checks anything; the other kinds just feed the path.
struct Step {
  enum Op { kTraffic, kReply, kChange, kTick } op;
  int at_ms = 0;
  int ep = 0;          // kReply: the candidate answered
  int latency_ms = 0;  // kReply
  // kTick: what is sent, and the trusted path after (0: none).
  std::set<int> probes = {};
  bool relay = false;
  int trusted = 0;
};

Step Traffic(int at) { return {Step::kTraffic, at}; }
Step Reply(int at, int ep, int latency) { return {Step::kReply, at, ep, latency}; }
Step Change(int at) { return {Step::kChange, at}; }
Step Tick(int at, std::set<int> probes, bool relay, int trusted) {
  return {Step::kTick, at, 0, 0, std::move(probes), relay, trusted};
}

TEST(PeerPath, ChoosesProbesAndFallsBack) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Times and latencies sit right at the limits. With 20 ms trusted, 17 ms is 15 % faster and does
  // not switch, while 16 ms is 20 % faster and does. A Reply at 10 still counts at 4010 but no
  // longer at 5010, when the relay and both candidates come back. In the idle case the only
  // traffic is at 0, so at 46100 no probe goes out, yet endpoint 1 stays trusted because its Reply
  // is just 2.1 s old.
  const std::vector<Case> cases = {
      {"two candidates: the faster wins",
       {Traffic(0), Tick(0, {1, 2}, true, 0), Reply(30, 1, 30), Reply(31, 2, 10), Tick(32, {2}, false, 2)}},
      {"15 % faster does not switch, 20 % does",
       {Traffic(0), Tick(0, {1, 2}, true, 0), Reply(20, 1, 20), Reply(21, 2, 17), Tick(22, {1}, false, 1),
        Reply(2000, 2, 16), Tick(2022, {2}, false, 2)}},
      {"no Reply for 5 s: back to the relay and every candidate",
       {Traffic(0), Tick(0, {1, 2}, true, 0), Reply(10, 1, 10), Tick(10, {1}, false, 1), Tick(2010, {1}, false, 1),
        Traffic(4000), Tick(4010, {1}, false, 1), Tick(5010, {1, 2}, true, 0)}},
      {"while relayed every candidate again each 5 s",
       {Traffic(0), Tick(0, {1, 2}, true, 0), Tick(4999, {}, false, 0), Traffic(4000), Tick(5000, {1, 2}, true, 0),
        Tick(9999, {}, false, 0), Tick(10000, {1, 2}, true, 0)}},
      {"idle for 45 s: heartbeats stop",
       {Traffic(0), Tick(0, {1, 2}, true, 0), Reply(44000, 1, 5), Tick(44001, {1}, false, 1),
        Tick(46100, {}, false, 1)}},
      {"network change: trust dropped, every candidate probed, Reach sent",
       {Traffic(0), Tick(0, {1, 2}, true, 0), Reply(10, 2, 10), Tick(1000, {2}, false, 2), Change(1500),
        Tick(1500, {1, 2}, true, 0)}},
      {"never any traffic: nothing sent", {Tick(0, {}, false, 0), Tick(60000, {}, false, 0)}},
  };
  const base::TimePoint t0 = base::TimePoint{} + std::chrono::hours(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the path, which is given a pointer to it.
    PathTimings timings;
    PeerPath path(&timings);
    const netip::AddrPort netmap[] = {Ep(1), Ep(2)};
    path.SetNetmapEndpoints(netmap);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(testing::Message() << "step " << i);
      const base::TimePoint now = t0 + milliseconds(s.at_ms);
      switch (s.op) {
        case Step::kTraffic: path.NoteTraffic(now); break;
        case Step::kReply: path.OnReply(Ep(s.ep), milliseconds(s.latency_ms), now); break;
        // Takes no time; its effect shows at the next Tick.
        case Step::kChange: path.OnNetworkChange(); break;
        case Step::kTick: {
          const auto plan = path.Tick(now);
          std::set<int> sent;
          for (std::size_t k = 0; k < plan.count; ++k) sent.insert(plan.probes[k].addr().As4()[3]);
          EXPECT_EQ(sent, s.probes);
          EXPECT_EQ(plan.via_relay, s.relay);
          // Reach is expected exactly when the relay is used, so a Step has no field of its own
          // for it.
          EXPECT_EQ(plan.reach, s.relay);
          const auto trusted = path.Trusted(now);
          // 0 can stand for no trusted path because no case uses Ep(0).
          EXPECT_EQ(trusted ? trusted->addr().As4()[3] : 0, s.trusted);
          break;
        }
      }
    }
  }
}

TEST(PeerPath, CandidatesAreBoundedAndLearnedOnesGoFirst) {
  PathTimings timings;
  PeerPath path(&timings);
  std::vector<netip::AddrPort> netmap;
  for (int i = 1; i <= 10; ++i) netmap.push_back(Ep(i));
  path.SetNetmapEndpoints(netmap);
  const base::TimePoint t0 = base::TimePoint{} + std::chrono::hours(1);
  // Later numbers are learned later, so the highest are the most recent.
  for (int i = 100; i < 120; ++i) path.Learn(Ep(i), CandidateSource::kReach, t0 + milliseconds(i));
  // 10 map endpoints and 20 learned ones compete for 16 places: the map's all stay, which leaves 6
  // for the newest learned, 114 to 119.
  ASSERT_EQ(path.Candidates().size(), 16u);
  std::set<int> kept;
  for (const auto& c : path.Candidates()) kept.insert(c.endpoint.addr().As4()[3]);
  for (int i = 1; i <= 10; ++i) EXPECT_TRUE(kept.contains(i)) << "map endpoint " << i;
  for (int i = 114; i < 120; ++i) EXPECT_TRUE(kept.contains(i)) << "recently learned " << i;
  // A new map keeps the learned ones that still fit.
  path.SetNetmapEndpoints(std::span(netmap).subspan(0, 2));
  // The 2 endpoints of the new map plus the 6 learned ones.
  EXPECT_EQ(path.Candidates().size(), 8u);
}

TEST(HomeChooser, RoundsWithHysteresisAndFailures) {
  using R = std::vector<RegionLatency>;
  auto ms = [](int v) { return std::optional<std::chrono::nanoseconds>(milliseconds(v)); };
  // A region that was measured but gave no answer, unlike one missing from the round altogether.
  const std::optional<std::chrono::nanoseconds> none;
  struct Case {
    const char* name;
    std::vector<std::pair<R, int>> rounds;  // a round and the home after it
  };
  // A move needs both margins. From 50 ms, 36 is 28 % faster and holds, while 35 is 30 % and
  // moves. From 20 ms, 13 is 35 % faster but gains only 7 ms and holds, while 10 gains 10 ms and
  // moves. A home that fails to answer is given up in its second failed round in a row, and only
  // if another region answered. A home absent from the round is replaced at once, even by a slower
  // region.
  const std::vector<Case> cases = {
      {"the first round takes the fastest", {{R{{1, ms(50)}, {2, ms(30)}}, 2}}},
      {"holds below 30 % faster, moves at it",
       {{R{{1, ms(50)}}, 1}, {R{{1, ms(50)}, {2, ms(36)}}, 1}, {R{{1, ms(50)}, {2, ms(35)}}, 2}}},
      {"holds below 10 ms faster, moves at it",
       {{R{{1, ms(20)}}, 1}, {R{{1, ms(20)}, {2, ms(13)}}, 1}, {R{{1, ms(20)}, {2, ms(10)}}, 2}}},
      {"two failed rounds running move home",
       {{R{{1, ms(20)}}, 1}, {R{{1, none}, {2, ms(40)}}, 1}, {R{{1, none}, {2, ms(40)}}, 2}}},
      {"a failure between answers does not",
       {{R{{1, ms(20)}}, 1}, {R{{1, none}, {2, ms(40)}}, 1}, {R{{1, ms(25)}, {2, ms(40)}}, 1},
        {R{{1, none}, {2, ms(40)}}, 1}}},
      {"no answer at all keeps home", {{R{{1, ms(20)}}, 1}, {R{{1, none}}, 1}, {R{{1, none}}, 1}}},
      {"a home no longer measured is replaced", {{R{{1, ms(20)}}, 1}, {R{{2, ms(80)}}, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One chooser for all rounds of a case, since the current home and its failures carry over
    // from round to round.
    HomeChooser chooser;
    for (std::size_t i = 0; i < c.rounds.size(); ++i) {
      EXPECT_EQ(chooser.Round(c.rounds[i].first), c.rounds[i].second) << "round " << i;
    }
  }
}

TEST(HomeChooser, NoHomeRegionsAreNeverMeasuredAndHttpsIsRationed) {
  RelayMap map;
  for (int id = 1; id <= 40; ++id) {
    RelayRegion r;
    r.id = id;
    r.no_home = id == 2;
    // Region 3 gets no nodes, so there is nothing in it to measure.
    if (id != 3) r.nodes.push_back(RelayMapNode{.name = std::to_string(id) + "a", .region_id = id});
    map.regions.push_back(r);
  }
  const auto measured = RegionsToMeasure(map);
  // Of 40 regions, 2 and 3 drop out; the 38 left are cut to 32.
  ASSERT_EQ(measured.size(), 32u);
  EXPECT_EQ(measured[0], 1);
  EXPECT_EQ(measured[1], 4) << "no-home and empty regions are skipped";

  HomeChooser chooser;
  const base::TimePoint t0 = base::TimePoint{} + std::chrono::hours(1);
  EXPECT_TRUE(chooser.HttpsAllowed(t0));
  chooser.NoteHttps(t0);
  // The wait is 60 s from the last noted use: refused at 59 s, allowed again at exactly 60 s.
  EXPECT_FALSE(chooser.HttpsAllowed(t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(chooser.HttpsAllowed(t0 + std::chrono::seconds(60)));
}

}  // namespace
}  // namespace kestramar::mesh
