/*
 * Checks, against real files in a temporary directory, how a resolv.conf is parsed, taken over,
 * given back and repaired after a killed process. The usual path writes an original, creates the
 * configurator, applies a config with SetDNS and compares the file and its backup byte for byte;
 * an empty config, Close or CleanUpOsDns then has to undo it. The fixture supplies the directory,
 * the two paths and a vector that collects log lines. Two tests do their work in a forked child,
 * one so that it can be killed with the file still taken over, the other to have its own mount
 * namespace.
 */
#include "platform/mesh/resolv_conf.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/base/read_file.h"

namespace kestramar::mesh {
namespace {

namespace fs = std::filesystem;

// Of the three nameserver lines the tests expect the first alone to survive parsing: the scoped
// address and the word that is no address are to be skipped. The search line must also lose its
// trailing comment.
const char kOriginal[] = "# the host's own\nnameserver 192.0.2.53\nnameserver fe80::1%eth0\nnameserver bogus\n"
                         "search corp.example lab.example ; trailing comment\noptions edns0\n";

// The first search domain ends in a dot and the second does not; the expected file text has
// neither dot, so writing has to normalise them.
OsDnsConfig Ours() {
  OsDnsConfig c;
  c.nameservers = {*netip::Addr::Parse("100.100.100.100")};
  c.search_domains = {"tail.example.", "corp.example"};
  c.options = {"ndots:1"};
  return c;
}

// A read error comes back as text in angle brackets, so a failed comparison prints the reason.
std::string ReadFile(const fs::path& p) {
  auto r = base::ReadWholeFile(p.string());
  return r ? *r : "<" + r.error().message() + ">";
}

void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

class ResolvConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/km-resolv-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "resolv.conf";
    backup_ = dir_ / "resolv.conf.kestramar-backup";
  }
  void TearDown() override { fs::remove_all(dir_); }
  ResolvConfOptions Options() {
    // The log function captures the fixture, so nothing that holds it may outlive the test.
    return ResolvConfOptions{path_.string(), [this](std::string_view l) { logs_.emplace_back(l); }};
  }
  fs::path dir_, path_, backup_;
  std::vector<std::string> logs_;
};

TEST(ParseResolvConf, TakesNameserversAndTheLastSearchAndSkipsTheRest) {
  // The comment makes this line longer than 70 KiB. Its address is missing from the expected
  // result, so an overlong line has to be skipped whole.
  std::string long_line = "nameserver 198.51.100.9 #" + std::string(70 * 1024, 'x') + "\n";
  auto c = ParseResolvConf(std::string(kOriginal) + long_line + "domain only.example\n;nameserver 203.0.113.1\n");
  EXPECT_EQ(c.nameservers, (std::vector<netip::Addr>{*netip::Addr::Parse("192.0.2.53")}));
  EXPECT_EQ(c.search_domains, (std::vector<std::string>{"only.example"}));
}

TEST_F(ResolvConfTest, EveryKindOfOriginalComesBackByteForByte) {
  const std::string first = "# written by kestramar for km0; the original is " + backup_.string() + "\n";
  const std::string ours = first + "nameserver 100.100.100.100\nsearch tail.example corp.example\noptions ndots:1\n";
  struct Case {
    const char* what;
    std::function<void()> prepare;                           // makes the original
    std::function<void(ResolvConfDns&)> meanwhile;           // while ours is in place
    std::function<void()> check;                             // after the original is back
  };
  const Case cases[] = {
      {"a regular file",
       [&] {
         WriteFile(path_, kOriginal);
         // Set with chmod because the umask would alter a mode given at creation; 0640 coming back
         // shows that the permissions were restored along with the bytes.
         chmod(path_.c_str(), 0640);
       },
       [&](ResolvConfDns& d) {
         auto base = d.BaseConfig();
         ASSERT_TRUE(base);
         EXPECT_EQ(base->nameservers, (std::vector<netip::Addr>{*netip::Addr::Parse("192.0.2.53")}));
         EXPECT_EQ(base->search_domains, (std::vector<std::string>{"corp.example", "lab.example"}));
       },
       [&] {
         EXPECT_EQ(ReadFile(path_), kOriginal);
         EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
       }},
      {"a symlink",
       [&] {
         WriteFile(dir_ / "real.conf", kOriginal);
         // The target is relative and the check compares the link's text, so the link itself has
         // to move to the backup and back. It still resolves there because the backup sits in the
         // same directory.
         fs::create_symlink("real.conf", path_);
       },
       [&](ResolvConfDns&) {
         EXPECT_FALSE(fs::is_symlink(path_));
         EXPECT_TRUE(fs::is_symlink(backup_));
       },
       [&] {
         ASSERT_TRUE(fs::is_symlink(path_));
         EXPECT_EQ(fs::read_symlink(path_), "real.conf");
         EXPECT_EQ(ReadFile(dir_ / "real.conf"), kOriginal);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path_);
    fs::remove(dir_ / "real.conf");
    c.prepare();
    auto dns = ResolvConfDns::Create("km0", Options());
    ASSERT_TRUE(dns) << dns.error().message();
    ASSERT_TRUE((*dns)->SetDNS(Ours()));
    EXPECT_EQ(ReadFile(path_), ours);
    EXPECT_EQ(ReadFile(backup_), kOriginal);
    ASSERT_TRUE((*dns)->SetDNS(Ours()));  // again: the backup stays the original
    EXPECT_EQ(ReadFile(backup_), kOriginal);
    c.meanwhile(**dns);
    // An empty config means giving the file up, which has to restore the original without Close.
    ASSERT_TRUE((*dns)->SetDNS(OsDnsConfig{}));
    // symlink_status looks at the link itself, so a backup left as a dangling link would still be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(backup_)));
    c.check();
    auto base = (*dns)->BaseConfig();
    ASSERT_TRUE(base);
    EXPECT_EQ(base->nameservers.size(), 1u) << "the file's own once ours is gone";
    (*dns)->Close();
  }
}

TEST_F(ResolvConfTest, AFileReplacedMeanwhileIsLeftAloneWithAWarning) {
  WriteFile(path_, kOriginal);
  auto dns = ResolvConfDns::Create("km0", Options());
  ASSERT_TRUE(dns);
  ASSERT_TRUE((*dns)->SetDNS(Ours()));
  WriteFile(dir_ / "theirs", "nameserver 198.51.100.1\n");
  // The rename puts a different file under the same name, as programs that replace the file whole
  // do. Close must then leave it, drop the backup and log exactly one line.
  fs::rename(dir_ / "theirs", path_);
  (*dns)->Close();
  EXPECT_EQ(ReadFile(path_), "nameserver 198.51.100.1\n");
  EXPECT_FALSE(fs::exists(backup_));
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_NE(logs_[0].find("was replaced by someone else"), std::string::npos) << logs_[0];
}

TEST_F(ResolvConfTest, AnUnwritablePlaceRefusesTheConfigurator) {
  // Not even root can create directories in /proc, so this path fails for whichever user runs the
  // tests. The refusal has to come from Create, before any SetDNS.
  auto dns = ResolvConfDns::Create("km0", ResolvConfOptions{"/proc/km-no-such/resolv.conf", {}});
  ASSERT_FALSE(dns);
  EXPECT_EQ(dns.error().message(), "resolv.conf: /proc/km-no-such/resolv.conf is not writable");
}

// Runs `body` in a child process; its failures come back as the child's
// output (empty: it passed).
std::string InChild(const std::function<std::string()>& body, bool kill_after = false) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    std::string failure = body();
    std::string message = failure.empty() ? "ok" : failure;
    static_cast<void>(write(out[1], message.data(), message.size()));
    // The child stays alive with its state intact until the parent's SIGKILL, so no cleanup of its
    // own can run.
    if (kill_after) {
      close(out[1]);
      for (;;) pause();
    }
    // _exit skips the exit handlers and static destructors the child inherited from the test
    // process.
    _exit(0);
  }
  // The parent has to drop its own write end, or the read loop would not see the end of the
  // output.
  close(out[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) {
    got.append(buf, static_cast<std::size_t>(n));
    if (kill_after) break;
  }
  close(out[0]);
  if (kill_after) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return got == "ok" ? "" : got;
}

TEST_F(ResolvConfTest, AKilledRunIsUndoneAtTheNextStart) {
  WriteFile(path_, kOriginal);
  std::string child = InChild(
      [&]() -> std::string {
        auto dns = ResolvConfDns::Create("km0", Options());
        if (!dns) return dns.error().message();
        auto st = (*dns)->SetDNS(Ours());
        if (!st) return st.error().message();
        dns->release();  // killed before any destructor runs
        return "";
      },
      true);
  ASSERT_EQ(child, "");
  ASSERT_TRUE(fs::exists(backup_));
  ASSERT_TRUE(CleanUpOsDns("km1", Options()));  // another interface's: not ours to undo
  EXPECT_TRUE(fs::exists(backup_));
  ASSERT_TRUE(CleanUpOsDns("km0", Options()));
  EXPECT_EQ(ReadFile(path_), kOriginal);
  EXPECT_FALSE(fs::exists(backup_));
  ASSERT_TRUE(CleanUpOsDns("km0", Options()));  // nothing left: nothing done
  EXPECT_EQ(ReadFile(path_), kOriginal);
}

TEST_F(ResolvConfTest, ABindMountedFileIsRewrittenInPlace) {
  WriteFile(dir_ / "mounted", kOriginal);
  // Different text from the mounted file, so the last check can tell the covered file from the one
  // mounted over it.
  WriteFile(path_, "underneath\n");
  std::string child = InChild([&]() -> std::string {
    // A private mount namespace of this child alone.
    if (unshare(CLONE_NEWNS) != 0) return "skip: unshare";
    // Makes the whole tree private first, so the bind mount below does not spread to the host's
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: private";
    // A file that is a mount point cannot be renamed or replaced, so the configurator has to write
    // through it.
    if (mount((dir_ / "mounted").c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) return "skip: bind";
    auto dns = ResolvConfDns::Create("km0", Options());
    if (!dns) return dns.error().message();
    if (auto st = (*dns)->SetDNS(Ours()); !st) return st.error().message();
    if (ReadFile(path_).rfind("# written by kestramar for km0;", 0) != 0) return "not ours: " + ReadFile(path_);
    if (ReadFile(backup_) != kOriginal) return "backup: " + ReadFile(backup_);
    auto base = (*dns)->BaseConfig();
    if (!base || base->nameservers.size() != 1) return "base config";
    if (auto st = (*dns)->SetDNS(OsDnsConfig{}); !st) return st.error().message();
    if (ReadFile(path_) != kOriginal) return "restored: " + ReadFile(path_);
    if (fs::exists(backup_)) return "backup left";
    return "";
  });
  // Mounting needs privileges the test run may lack; a refusal there skips the test instead of
  // failing it.
  if (child.rfind("skip:", 0) == 0) GTEST_SKIP() << child;
  EXPECT_EQ(child, "");
  // Read from the parent's namespace, where the mount does not exist: the restored bytes must have
  // reached the mounted file, and the covered one must be untouched.
  EXPECT_EQ(ReadFile(dir_ / "mounted"), kOriginal);
  EXPECT_EQ(ReadFile(path_), "underneath\n");
}

}  // namespace
}  // namespace kestramar::mesh
