// The device posture: the root file system's encryption over fixture trees
// of the mount table and the block devices, and the task that measures it
// again.

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/posture.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;
using testing::Access;
namespace fs = std::filesystem;

// A machine in a directory: "dev" with its links, "sys/class/block" with
// links into "sys/devices/virtual/block" as sysfs has them, and a mount
// table.
struct Machine {
  base::testutil::TempDir dir{"km-posture-"};
  // The paths are built from dir, which must therefore be declared before files.
  postureFiles files{.mountInfo = dir.File("mountinfo"), .sysBlock = dir.File("sys/class/block"),
                     .devRoot = dir.File("")};
  // Only directories are made here; without a call to Mounts there is no mount table, which one
  // case relies on.
  Machine() {
    fs::create_directories(files.sysBlock);
    fs::create_directories(dir.File("sys/devices/virtual/block"));
    fs::create_directories(dir.File("dev/mapper"));
  }
  // Block device `name` with its device-mapper uuid (none: not a mapper
  // target) and the devices below it.
  void Block(const std::string& name, std::optional<std::string> uuid, std::vector<std::string> below = {}) {
    const std::string real = dir.File("sys/devices/virtual/block/" + name);
    fs::create_directories(real + "/slaves");
    if (uuid) {
      fs::create_directories(real + "/dm");
      WriteAll(real + "/dm/uuid", *uuid + "\n");
    }
    // The link lies in block/NAME/slaves, so "../../" leads back to block, where the devices are
    // siblings. The target need not exist, as the search reads only the link's name.
    for (const auto& b : below) fs::create_symlink("../../" + b, real + "/slaves/" + b);
    fs::create_symlink("../../devices/virtual/block/" + name, files.sysBlock + "/" + name);
    // An empty ordinary file stands for the device node, enough for realpath to resolve a mount
    // source to it.
    WriteAll(dir.File("dev/" + name), "");
  }
  void Link(const std::string& path, const std::string& target) { fs::create_symlink(target, dir.File(path)); }
  // A mount table line for `mountPoint` from `source`.
  static std::string Line(const std::string& mountPoint, const std::string& source, const std::string& fstype = "ext4") {
    // Split at blanks this gives 11 fields, with the mount point at index 4, "-" at 7 and the
    // source at 9.
    return "29 1 253:1 / " + mountPoint + " rw,relatime shared:1 - " + fstype + " " + source + " rw\n";
  }
  void Mounts(const std::string& text) { WriteAll(files.mountInfo, text); }
};

TEST(RootEncrypted, OverFixtureTrees) {
  struct Case {
    const char* name;
    std::function<void(Machine&)> setup;
    std::optional<bool> want;
  };
  // vg-root resolves to dm-1, whose uuid is no match; dm-0 below it, at depth 1, has the CRYPT-
  // prefix and ends the search with true.
  const auto lvmOnCrypt = [](Machine& m) {
    m.Block("sda2", std::nullopt);
    m.Block("dm-0", "CRYPT-LUKS2-0123abcd-sda2_crypt", {"sda2"});
    m.Block("dm-1", "LVM-Hx5pWbQy", {"dm-0"});
    m.Link("dev/mapper/vg-root", "../dm-1");
  };
  const auto plainLVM = [](Machine& m) {
    m.Block("sda3", std::nullopt);
    m.Block("dm-2", "LVM-plain", {"sda3"});
    m.Link("dev/mapper/vg-plain", "../dm-2");
  };
  // c0 over c1 over ... over c9, which alone is encrypted.
  const auto chain = [](Machine& m) {
    // Counted from c1, c9 lies at depth 8 and is still examined; counted from c0 it lies at depth
    // 9, past the limit.
    m.Block("c9", "CRYPT-PLAIN-deep");
    for (int i = 8; i >= 0; --i) m.Block("c" + std::to_string(i), "LVM-" + std::to_string(i), {"c" + std::to_string(i + 1)});
  };
  const Case cases[] = {
      {"LVM on an encrypted device",
       [&](Machine& m) {
         // The /boot line comes first and must be passed over, since its mount point is not "/".
         lvmOnCrypt(m);
         m.Mounts(Machine::Line("/boot", "/dev/sda1") + Machine::Line("/", "/dev/mapper/vg-root"));
       },
       true},
      {"LVM without an encrypted layer",
       [&](Machine& m) {
         plainLVM(m);
         m.Mounts(Machine::Line("/", "/dev/mapper/vg-plain"));
       },
       false},
      {"a plain partition",
       [&](Machine& m) {
         m.Block("sda1", std::nullopt);
         m.Mounts(Machine::Line("/", "/dev/sda1"));
       },
       false},
      {"an overlay root", [&](Machine& m) { m.Mounts(Machine::Line("/", "overlay", "overlay")); }, std::nullopt},
      {"no mount table", [&](Machine&) {}, std::nullopt},
      {"no root line", [&](Machine& m) { m.Mounts(Machine::Line("/home", "/dev/sda1")); }, std::nullopt},
      {"a broken link",
       [&](Machine& m) {
         // The link's target dm-9 is never created, so realpath fails and the answer is none
         // rather than false.
         m.Link("dev/mapper/gone", "../dm-9");
         m.Mounts(Machine::Line("/", "/dev/mapper/gone"));
       },
       std::nullopt},
      {"a short line is no root line",
       [&](Machine& m) {
         // The encrypted stack is in place, so the answer would be true if this line of nine
         // fields were accepted; at least ten are required.
         lvmOnCrypt(m);
         m.Mounts("29 1 253:1 / / rw - ext4 /dev/mapper/vg-root\n");
       },
       std::nullopt},
      {"the last root line wins",
       [&](Machine& m) {
         lvmOnCrypt(m);
         plainLVM(m);
         m.Mounts(Machine::Line("/", "/dev/mapper/vg-root") + Machine::Line("/", "/dev/mapper/vg-plain"));
       },
       false},
      {"a line over 64 KiB ends the reading",
       [&](Machine& m) {
         // The middle line has 71680 characters, more than the buffer holds, so the plain root
         // after it is not read. Reading on would turn the answer to false.
         lvmOnCrypt(m);
         plainLVM(m);
         m.Mounts(Machine::Line("/", "/dev/mapper/vg-root") + std::string(70 << 10, 'x') + "\n" +
                  Machine::Line("/", "/dev/mapper/vg-plain"));
       },
       true},
      {"a device that lists itself below",
       [&](Machine& m) {
         // dm-5 is examined at depths 0 to 8, and the call at depth 9 returns false, so the search
         // ends.
         m.Block("dm-5", "LVM-loop", {"dm-5"});
         m.Mounts(Machine::Line("/", "/dev/dm-5"));
       },
       false},
      {"encrypted at depth 8",
       [&](Machine& m) {
         chain(m);
         m.Mounts(Machine::Line("/", "/dev/c1"));
       },
       true},
      {"encrypted at depth 9",
       [&](Machine& m) {
         chain(m);
         m.Mounts(Machine::Line("/", "/dev/c0"));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    c.setup(m);
    // Comparing optionals keeps "not encrypted" and "cannot be told" apart.
    EXPECT_EQ(rootEncrypted(m.files), c.want);
  }
}

class PostureTest : public AgentTest {};

TEST_F(PostureTest, MeasuredAtStartAndEveryFiveMinutesReportingOnlyAChange) {
  Machine m;
  m.Block("sda1", std::nullopt);
  m.Block("dm-0", "CRYPT-LUKS2-feed", {"sda1"});
  // The root is sda1 itself. The encrypted dm-0 sits above it and does not count, as the search
  // only goes down.
  m.Mounts(Machine::Line("/", "/dev/sda1"));
  Config c = MakeConfig();
  // With no posture configured, the value checked after the start has to come from the
  // measurement.
  c.Posture.reset();
  Access::SetPostureFrom(c, m.files);
  auto a = NewAgent(std::move(c));
  ASSERT_TRUE(a);
  EXPECT_EQ(Access::Posture(*a), (controlproto::Posture{.diskEncryption = false, .rooted = false}));
  EXPECT_FALSE(Access::ReportPending(*a));

  const auto tick = [&](std::size_t n) {
    // The n-th sleep must be armed before the clock moves; otherwise the advance could pass before
    // the timer is set and that run would not come. The count n is a running total, so the calls
    // go 1, 2, 3, 4.
    ASSERT_TRUE(counting.WaitArmed(kPostureInterval, n));
    clock.Advance(kPostureInterval);
    ASSERT_TRUE(changes.WaitUntil([&] { return Access::PostureRuns(*a) >= n; }));
  };
  tick(1);
  EXPECT_FALSE(Access::ReportPending(*a)) << "unchanged";
  // The root now lies on dm-0, which matches at depth 0, so the second run turns false into true
  // and reports.
  m.Mounts(Machine::Line("/", "/dev/dm-0"));
  tick(2);
  EXPECT_TRUE(Access::TakeReport(*a));
  EXPECT_EQ(Access::Posture(*a)->diskEncryption, true);
  // An overlay source does not begin with /dev/, so diskEncryption becomes absent while the
  // posture itself stays. That differs from true and is reported once; the fourth run finds the
  // same and stays silent.
  m.Mounts(Machine::Line("/", "overlay", "overlay"));
  tick(3);
  EXPECT_TRUE(Access::TakeReport(*a));
  EXPECT_EQ(Access::Posture(*a), (controlproto::Posture{.rooted = false}));
  EXPECT_FALSE(Access::Hostinfo(*a).posture->diskEncryption.has_value()) << "left out of the report";
  tick(4);
  EXPECT_FALSE(Access::ReportPending(*a));
  a->Close();
}

TEST_F(PostureTest, SetPostureWakesOnlyForAChange) {
  auto a = NewAgent(MakeConfig());
  ASSERT_TRUE(a);
  const controlproto::Posture locked{.diskEncryption = true, .screenLock = true, .rooted = false};
  struct Step {
    const char* name;
    std::optional<controlproto::Posture> p;
    bool wakes;
  };
  // The steps share one agent, and each expectation depends on the posture left by the step
  // before, so their order matters.
  const Step steps[] = {
      {"the configured one again", controlproto::Posture{}, false},
      {"a new one", locked, true},
      {"equal by value", controlproto::Posture{.diskEncryption = true, .screenLock = true, .rooted = false}, false},
      {"none", std::nullopt, true},
      {"none again", std::nullopt, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    a->SetPosture(s.p);
    // Taking the report after each step keeps one step's wake from being counted for the next.
    EXPECT_EQ(Access::TakeReport(*a), s.wakes);
    EXPECT_EQ(Access::Posture(*a), s.p);
  }
  a->Close();
}

}  // namespace
}  // namespace kestramar::agent
