// Golden maps of a fixture with exits, entry points, hosted WireGuard devices
// and resource states, and the verdicts read from the same snapshot. The
// bytes must not depend on the order of the rows or on concurrent callers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "internal/policy/entry.h"
#include "internal/policy/resources.h"
#include "internal/policy/test_util.h"
#include "internal/policy/wireguard.h"

namespace kestramar::policy {
namespace {

using testing::kNow;

// A file that cannot be opened yields an empty string, which is why the golden test checks the
// fixture for emptiness first. Binary mode keeps the bytes exact.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Puts the compiled maps and the verdicts into one string, so a single comparison covers them.
// Denied entries and empty group or WireGuard lists produce no line.
std::string Render(const OrgState& s, TimePoint now) {
  Compiled c = Compile(s, now, nullptr);
  std::string out;
  for (const auto& [id, nm] : c.maps) out += id + " " + controlproto::ToJSON(nm) + "\n";
  out += "next " + (c.next ? controlproto::FormatTime(*c.next) : std::string("none")) + "\n";
  for (const auto& [id, why] : Availability(s, now)) out += "unavailable " + id + " " + why + "\n";
  for (const auto& [uid, user] : s.users()) {
    for (const auto& [did, dom] : s.domains()) {
      EntryAccess ea = EntryAccessUntil(s, uid, did, now);
      if (!ea.ok) continue;
      // A default TimePoint together with ok means no end time, so it is printed as a word and not
      // formatted as a date.
      out += "entry " + uid + " " + did + " " +
             (ea.until == TimePoint{} ? std::string("unlimited") : controlproto::FormatTime(ea.until)) + "\n";
    }
    std::string groups;
    for (const std::string& g : Groups(s, uid)) groups += " " + g;
    if (!groups.empty()) out += "groups " + uid + groups + "\n";
    std::string wg;
    for (const std::string& a : WireGuardUnavailable(s, uid, now)) wg += " " + a;
    if (!wg.empty()) out += "wireguard-unreachable " + uid + wg + "\n";
  }
  auto [needs, app_needs] = Needs(s, now);
  for (const AppNeed& n : app_needs) out += "appNeed " + n.AppID + (n.Local ? " local" : "") + "\n";
  return out;
}

TEST(ServicesGolden, MapsAndVerdicts) {
  const std::string fixture = ReadFile("testdata/services.json");
  ASSERT_FALSE(fixture.empty());
  auto rows = ReadFixture(fixture);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  auto s = BuildSnapshot(*rows);
  const std::string got = Render(*s, kNow);
  const char* update = std::getenv("KM_UPDATE_GOLDEN");
  // With KM_UPDATE_GOLDEN set to a non-empty value the golden file is rewritten first. The
  // temporary stream closes at the end of this statement, so the comparison below reads the new
  // bytes.
  if (update && *update) std::ofstream("testdata/services.golden", std::ios::binary) << got;
  EXPECT_EQ(got, ReadFile("testdata/services.golden"));

  // The fixed seed repeats the same sequence of shuffles on each run with a given standard
  // library.
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    // A fresh copy per round, because the snapshot takes the shuffled rows by move.
    OrgRows r = *rows;
    std::shuffle(r.Devices.begin(), r.Devices.end(), rng);
    std::shuffle(r.Apps.begin(), r.Apps.end(), rng);
    std::shuffle(r.AccessRules.begin(), r.AccessRules.end(), rng);
    std::shuffle(r.Domains.begin(), r.Domains.end(), rng);
    std::shuffle(r.WireGuard.begin(), r.WireGuard.end(), rng);
    std::shuffle(r.Memberships.begin(), r.Memberships.end(), rng);
    EXPECT_EQ(Render(*BuildSnapshot(std::move(r)), kNow), got) << "round " << round;
  }
}

TEST(ServicesGolden, ConcurrentCompilationsAgree) {
  auto rows = ReadFixture(ReadFile("testdata/services.json"));
  ASSERT_TRUE(rows.has_value());
  // Rendered from a separate snapshot, so that the one shared by the threads is still untouched
  // when they start.
  const std::string want = Render(*BuildSnapshot(*rows), kNow);
  // A fresh snapshot, so that the threads also race for its first access
  // computation, and then compile and ask verdicts on it together.
  auto s = BuildSnapshot(*rows);
  // Sized before the threads start: each writes its own slot, so the strings need no lock and the
  // vector does not reallocate.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop changes it; the rest is captured by
    // reference and lives past the joins.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 3; ++k) got[i] = Render(*s, kNow);
    });
  }
  // The results may be read only after the joins, and destroying a thread that is still joinable
  // would end the process.
  for (std::thread& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace kestramar::policy
