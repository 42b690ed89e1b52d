// The OpenVPN exit's supervision with a stand-in `openvpn` (a shell script
// that records what it was given) in virtual time, and its refusals.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/extexit/openvpn.h"
#include "platform/base/testing/io_loop.h"
#include "platform/base/testing/temp_dir.h"

namespace kestramar::extexit {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;

constexpr const char* kConfig = "client\nremote 198.51.100.7 1194\n";
constexpr auto kLimit = seconds(20);

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines the tunnel logged, with the virtual time of each.
struct Lines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<base::TimePoint, std::string>> got;
  LogFunc Func(const base::Clock& clock) {
    return [this, &clock](std::string_view line) {
      std::lock_guard lock(mu);
      got.emplace_back(clock.Now(), std::string(line));
      cv.notify_all();
    };
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kLimit, [&] { return got.size() >= n; });
  }
  std::size_t Size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// A folder on the search path holding an `openvpn` script of `body`, run
// with /bin/sh; it may use $REC, a folder for what it records.
struct FakeProgram {
  explicit FakeProgram(const std::string& body) {
    fs::create_directories(bin);
    fs::create_directories(rec);
    std::ofstream(bin + "/openvpn") << "#!/bin/sh\nREC=" << rec << "\n" << body;
    ::chmod((bin + "/openvpn").c_str(), 0755);
  }
  base::testutil::TempDir tmp;
  std::string bin = tmp.File("bin");
  std::string rec = tmp.File("rec");
  std::string dir = tmp.File("state/external-exits");
};

// Records its arguments, working directory and descriptors, prints 1,000
// bytes (the last 400 recognisable) and fails.
constexpr const char* kFailAtOnce =
    "printf '%s\\n' \"$@\" > $REC/args\npwd > $REC/pwd\n"
    // A child lists the script's descriptors, so no redirection of the
    // script's own is among them.
    "sh -c 'ls -l /proc/$PPID/fd > \"$1\"' x $REC/fds\n"
    "head -c 600 /dev/zero | tr '\\0' a\nhead -c 399 /dev/zero | tr '\\0' b\necho\nexit 1\n";

TEST(OpenVPNExit, RestartsWithGrowingPausesAndLogsTheOutputsTail) {
  FakeProgram fake(kFailAtOnce);
  base::ManualClock clock(base::TimePoint{} + std::chrono::hours(1000));
  Lines lines;
  // A descriptor someone left inheritable: the program must not get it.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto tunnel = StartOpenVPN(kConfig, fake.dir, "kmx0badcafe", lines.Func(clock), {&clock, fake.bin});
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  ASSERT_TRUE(lines.WaitFor(1));
  const std::string want = "external exit kmx0badcafe: openvpn exited: exit status 1: " + std::string(399, 'b') + "\n";
  EXPECT_EQ(lines.got[0].second, want);

  std::size_t n = 1;
  for (int pause : {1, 2, 4, 8, 16, 32, 60, 60}) {
    ASSERT_TRUE(clock.WaitArmedTimers(1, kLimit));
    clock.Advance(seconds(pause) - milliseconds(1));
    EXPECT_EQ(clock.ArmedTimers(), 1u) << "started again before " << pause << " s";
    clock.Advance(milliseconds(1));
    ASSERT_TRUE(lines.WaitFor(++n)) << "not started again after " << pause << " s";
    std::lock_guard lock(lines.mu);
    EXPECT_EQ(lines.got[n - 1].first - lines.got[n - 2].first, seconds(pause));
  }

  // The recorded arguments, folder and descriptors of the last run.
  const std::string abs_dir = fs::canonical(fake.dir).string();
  const auto args = openVPNArgs(abs_dir + "/kmx0badcafe.conf", "kmx0badcafe");
  ASSERT_EQ(args.size(), 24u);
  std::string joined;
  for (const auto& a : args) joined += a + "\n";
  EXPECT_EQ(Slurp(fake.rec + "/args"), joined);
  EXPECT_EQ(Slurp(fake.rec + "/pwd"), abs_dir + "\n");
  std::istringstream fds(Slurp(fake.rec + "/fds"));
  std::vector<std::string> open;
  for (std::string line; std::getline(fds, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + 4);
    if (target.ends_with("/openvpn")) continue;  // the shell's hold on its script
    const std::string fd = line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
    open.push_back(fd + " " + (target.starts_with("pipe:") ? "pipe" : target));
  }
  EXPECT_EQ(open, (std::vector<std::string>{"0 /dev/null", "1 pipe", "2 pipe"}));
  ::close(leaked);

  // The file as given, private; the folder private too.
  struct stat st{};
  ASSERT_EQ(::stat((abs_dir + "/kmx0badcafe.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Slurp(abs_dir + "/kmx0badcafe.conf"), kConfig);
  ASSERT_EQ(::stat(abs_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Close during a pause returns at once, starting nothing.
  ASSERT_TRUE(clock.WaitArmedTimers(1, kLimit));
  (*tunnel)->Close();
  (*tunnel)->Close();
  EXPECT_EQ(lines.Size(), n);
  // The file stays, and the next tunnel of the name replaces it.
  EXPECT_TRUE(fs::exists(abs_dir + "/kmx0badcafe.conf"));
  const std::string other = std::string(kConfig) + "verb 3\n";
  auto next = StartOpenVPN(other, fake.dir, "kmx0badcafe", {}, {&clock, fake.bin});
  ASSERT_TRUE(next);
  (*next)->Close();
  EXPECT_EQ(Slurp(abs_dir + "/kmx0badcafe.conf"), other);
}

// A run that lasts 90 s is followed by a 1 s pause; Close during a run ends
// the process, logs nothing for that end and leaves no process.
TEST(OpenVPNExit, ALongRunStartsThePausesOverAndCloseEndsARun) {
  FakeProgram fake(
      "echo $$ > $REC/pid.tmp && mv $REC/pid.tmp $REC/pid\n"
      "echo started > $REC/started\n"  // a FIFO: waits for the test to read
      "read line < $REC/go\n"          // a FIFO: waits for the test to write
      "echo done; exit 3\n");
  ASSERT_EQ(::mkfifo((fake.rec + "/started").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((fake.rec + "/go").c_str(), 0600), 0);
  base::ManualClock clock(base::TimePoint{} + std::chrono::hours(1000));
  Lines lines;
  auto tunnel = StartOpenVPN(kConfig, fake.dir, "kmx00000001", lines.Func(clock), {&clock, fake.bin});
  ASSERT_TRUE(tunnel) << tunnel.error().message();

  EXPECT_EQ(Slurp(fake.rec + "/started"), "started\n");  // the first run is going
  clock.Advance(seconds(90));
  std::ofstream(fake.rec + "/go") << "go\n";
  ASSERT_TRUE(lines.WaitFor(1));
  EXPECT_EQ(lines.got[0].second, "external exit kmx00000001: openvpn exited: exit status 3: done\n");
  ASSERT_TRUE(clock.WaitArmedTimers(1, kLimit));
  clock.Advance(milliseconds(999));
  EXPECT_EQ(clock.ArmedTimers(), 1u);
  clock.Advance(milliseconds(1));

  EXPECT_EQ(Slurp(fake.rec + "/started"), "started\n");  // the second run is going
  const pid_t pid = std::stoi(Slurp(fake.rec + "/pid"));
  ASSERT_EQ(::kill(pid, 0), 0);
  (*tunnel)->Close();
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(lines.Size(), 1u);
}

// What StartOpenVPN refuses writes nothing.
TEST(OpenVPNExit, RefusalsWriteNothing) {
  FakeProgram fake(kFailAtOnce);
  base::testutil::TempDir empty_bin;
  struct Case {
    const char* name;
    std::string config, dev, path, want;
  };
  const Case cases[] = {
      {"no program", kConfig, "kmx00000002", empty_bin.path().string(), "openvpn is not installed on the gateway"},
      {"failing check", std::string(kConfig) + "up /bin/sh\n", "kmx00000002", fake.bin, "line 3: up is not allowed"},
      {"refused proxy", std::string(kConfig) + "socks-proxy 10.0.0.1 1080 /root/creds\n", "kmx00000002", fake.bin,
       "line 3: socks-proxy is not allowed"},
      {"no client mode", "remote 198.51.100.7\n", "kmx00000002", fake.bin,
       "the configuration must be a client configuration (client)"},
      {"a path as the name", kConfig, "../escape", fake.bin, "invalid interface name \"../escape\""},
  };
  for (const auto& c : cases) {
    base::ManualClock clock(base::TimePoint{});
    auto t = StartOpenVPN(c.config, fake.dir, c.dev, {}, {&clock, c.path});
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().message(), c.want) << c.name;
    EXPECT_FALSE(fs::exists(fs::path(fake.dir).parent_path())) << c.name;
    EXPECT_TRUE(fs::is_empty(fake.rec)) << c.name;
  }
}

// Dial's refusals on this host: a destination of the other family, and an
// interface that is not there.
TEST(OpenVPNExit, DialBeforeTheInterfaceExists) {
  FakeProgram fake("exec sleep 1000\n");
  base::ManualClock clock(base::TimePoint{});
  auto tunnel = StartOpenVPN(kConfig, fake.dir, "kmxnothere0", {}, {&clock, fake.bin});
  ASSERT_TRUE(tunnel);
  base::testutil::IoLoop loop;
  for (const auto& [at, want] : std::vector<std::pair<const char*, const char*>>{
           {"[2001:db8::1]:80", "the external exit has no address of this family"},
           {"192.0.2.1:80", "the external tunnel is not up"}}) {
    auto r = loop.Run([&, at = at]() -> base::Task<std::string> {
      auto c = co_await (*tunnel)->Dial(base::Context::Background(), "tcp", *netip::AddrPort::Parse(at));
      co_return c ? "ok" : c.error().message();
    }());
    EXPECT_EQ(r, want) << at;
  }
  (*tunnel)->Close();
}

// A program that ignores SIGTERM gets SIGKILL 5 s (on the clock) after
// Close asked it to end; Close returns once it is gone.
TEST(OpenVPNExit, CloseKillsAProgramThatIgnoresTerm) {
  FakeProgram fake("trap '' TERM\necho $$ > $REC/pid.tmp && mv $REC/pid.tmp $REC/pid\n"
                   "echo started > $REC/started\nread line < $REC/go\n");
  ASSERT_EQ(::mkfifo((fake.rec + "/started").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((fake.rec + "/go").c_str(), 0600), 0);
  base::ManualClock clock(base::TimePoint{});
  auto tunnel = StartOpenVPN(kConfig, fake.dir, "kmx00000003", {}, {&clock, fake.bin});
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(Slurp(fake.rec + "/started"), "started\n");
  const pid_t pid = std::stoi(Slurp(fake.rec + "/pid"));
  std::thread closer([&] { (*tunnel)->Close(); });
  ASSERT_TRUE(clock.WaitArmedTimers(1, kLimit));  // SIGTERM sent, SIGKILL armed
  clock.Advance(seconds(5) - milliseconds(1));
  EXPECT_EQ(::kill(pid, 0), 0) << "ended before its grace period";
  clock.Advance(milliseconds(1));
  closer.join();
  EXPECT_EQ(::kill(pid, 0), -1);
}

}  // namespace
}  // namespace kestramar::extexit
