#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "internal/policy/test_util.h"

namespace kestramar::policy {
namespace {

using testing::kNow;

// Test data lives beside this file; ctest runs in the source directory and
// also names the checkout in KM_SOURCE_DIR.
std::string DataPath(const std::string& name) {
  const char* root = std::getenv("KM_SOURCE_DIR");
  return (root && *root ? std::string(root) + "/internal/policy/testdata/" : std::string("testdata/")) + name;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every map of the snapshot as canonical bytes: one line per device, in id
// order, followed by the next change time.
std::string Render(const OrgState& s, TimePoint now) {
  Compiled c = Compile(s, now, nullptr);
  std::string out;
  for (const auto& [id, nm] : c.maps) out += id + " " + controlproto::ToJSON(nm) + "\n";
  out += "next " + (c.next ? controlproto::FormatTime(*c.next) : std::string("none")) + "\n";
  auto [needs, app_needs] = Needs(s, now);
  for (const AddrNeed& n : needs) out += "need " + n.Owner + " " + n.DeviceOrg + " " + n.DeviceID + "\n";
  for (const AppNeed& n : app_needs)
    out += "appNeed " + n.Owner + " " + n.AppOrg + " " + n.AppID + (n.Local ? " local" : "") + "\n";
  return out;
}

template <class V>
void Shuffle(std::vector<V>& v, std::mt19937& rng) {
  std::shuffle(v.begin(), v.end(), rng);
}

TEST(Golden, MeshMapsAreCanonicalAndStable) {
  const std::string fixture = ReadFile(DataPath("mesh.json"));
  ASSERT_FALSE(fixture.empty());
  auto rows = ReadFixture(fixture);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  auto s = BuildSnapshot(*rows);
  const std::string got = Render(*s, kNow);

  const char* update = std::getenv("KM_UPDATE_GOLDEN");
  if (update && *update) {
    std::ofstream(DataPath("mesh.golden"), std::ios::binary) << got;
  }
  EXPECT_EQ(got, ReadFile(DataPath("mesh.golden")));

  // Compiling again, and from rows read in any order, gives the same bytes.
  EXPECT_EQ(Render(*s, kNow), got);
  std::mt19937 rng(42);
  for (int round = 0; round < 8; ++round) {
    OrgRows r = *rows;
    Shuffle(r.Devices, rng);
    Shuffle(r.Users, rng);
    Shuffle(r.Teams, rng);
    Shuffle(r.Networks, rng);
    Shuffle(r.Memberships, rng);
    Shuffle(r.Apps, rng);
    Shuffle(r.AccessRules, rng);
    Shuffle(r.Routes, rng);
    Shuffle(r.Shares, rng);
    Shuffle(r.ForeignAddrs, rng);
    Shuffle(r.AddrsAbroad, rng);
    Shuffle(r.AppAddrs, rng);
    for (Device& d : r.Devices) Shuffle(d.Flags, rng);
    for (App& a : r.Apps) Shuffle(a.Ports, rng);
    EXPECT_EQ(Render(*BuildSnapshot(std::move(r)), kNow), got) << "round " << round;
  }
}

}  // namespace
}  // namespace kestramar::policy
