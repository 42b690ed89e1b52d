/*
 * Checks version parsing, version comparison and the device check with tables of cases, each row
 * printing its input or name on failure. The device-check test runs every check against two
 * devices, one with reported facts and one left at its defaults, so that missing information is
 * tested beside good and bad values.
 */
#include "internal/policy/posture.h"

#include <gtest/gtest.h>

#include "internal/policy/policy.h"

namespace kestramar::policy {
namespace {

TEST(Version, Parse) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::int64_t>> want;
  };
  const Case cases[] = {
      {"v1.2.3", std::vector<std::int64_t>{1, 2, 3}},
      {"  2.10-beta.4 ", std::vector<std::int64_t>{2, 10}},
      {"1..5", std::vector<std::int64_t>{1}},
      {"1.2.", std::vector<std::int64_t>{1, 2}},
      {"01.2", std::vector<std::int64_t>{1, 2}},
      {"9223372036854775807", std::vector<std::int64_t>{9223372036854775807}},
      {"v", std::nullopt},
      {".1", std::nullopt},
      {"V1", std::nullopt},
      {"beta", std::nullopt},
      {"", std::nullopt},
      {"1.99999999999999999999", std::nullopt},  // fails even after a taken part
      {"9223372036854775808", std::nullopt},
  };
  // Comparing whole optionals keeps a rejected text apart from one that yields a shortened list.
  for (const Case& c : cases) EXPECT_EQ(parseVersion(c.text), c.want) << c.text;
}

TEST(Version, Compare) {
  struct Case {
    std::string a, b;
    bool at_least, outdated;
  };
  // Both expectations are written out because the functions are not opposites: with "x" on either
  // side both are false, even for equal texts.
  const Case cases[] = {
      {"1.2", "1.2.0", true, false},   {"1.2.0", "1.2", true, false},
      {"1.10", "1.9", true, false},    {"2", "10", false, true},
      {"1.2", "x", false, false},      {"x", "x", false, false},
      {"x", "1.0", false, false},      {"1.0", "1.0", true, false},
      {"v2.0.1", "2.0.2", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionAtLeast(c.a, c.b), c.at_least) << c.a << " vs " << c.b;
    EXPECT_EQ(Outdated(c.a, c.b), c.outdated) << c.a << " vs " << c.b;
  }
}

TEST(DeviceCheck, Satisfied) {
  Device reported;
  reported.AgentVersion = "1.4.0";
  reported.OS = "linux";
  reported.OSVersion = "6.1";
  reported.Posture.diskEncryption = true;
  // Set to false rather than left unset, so the screen lock row covers an explicit refusal here
  // and a missing value on the silent device.
  reported.Posture.screenLock = false;
  reported.Posture.rooted = false;
  const Device silent;  // never reported anything

  DeviceCheck none;
  DeviceCheck agent;
  agent.MinAgentVersion = "1.3";
  DeviceCheck os_ok;
  // The first entry fails on the name; the second passes, since 6.1 is above 5.10 at the first
  // component.
  os_ok.OS = {{"macos", ""}, {"linux", "5.10"}};
  DeviceCheck os_too_old;
  // Agent 1.4.0 clears this minimum, so for the reported device the failure comes from the OS
  // list, where 6.1 is below 6.2.
  os_too_old.MinAgentVersion = "1.0";
  os_too_old.OS = {{"linux", "6.2"}};
  DeviceCheck disk;
  disk.DiskEncryption = true;
  DeviceCheck lock;
  lock.ScreenLock = true;
  DeviceCheck root;
  root.ForbidRoot = true;

  struct Case {
    const char* name;
    // A reference, so the checks declared above must outlive the table.
    const DeviceCheck& check;
    bool reported, silent;
  };
  const Case cases[] = {
      {"empty check", none, true, true},
      {"agent version", agent, true, false},
      {"os list", os_ok, true, false},
      {"os version too low", os_too_old, false, false},
      {"disk encryption", disk, true, false},
      {"screen lock reported false", lock, false, false},
      {"forbid root", root, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Satisfied(c.check, reported), c.reported) << c.name;
    EXPECT_EQ(Satisfied(c.check, silent), c.silent) << c.name;
  }
}

}  // namespace
}  // namespace kestramar::policy
